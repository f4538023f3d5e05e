// Python number arithmetic: int64 and double where Python's result is certain, else Python's.
#include "host/number.hpp"

#include "host/host.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace pos {

nb::object Number::object() const {
  if (kind_ == Kind::python)
    return nb::borrow(obj_);
  return checked(kind_ == Kind::int64 ? PyLong_FromLongLong(i_) : PyFloat_FromDouble(d_));
}

Number Number::python_op(Op op, const Number &b, bool in_place) const {
  const nb::object a_object = object(), b_object = b.object();
  PyObject *x = a_object.ptr(), *y = b_object.ptr();
  PyObject *r = nullptr;
  switch (op) {
  case Op::add:
    r = in_place ? PyNumber_InPlaceAdd(x, y) : PyNumber_Add(x, y);
    break;
  case Op::sub:
    r = in_place ? PyNumber_InPlaceSubtract(x, y) : PyNumber_Subtract(x, y);
    break;
  case Op::mul:
    r = PyNumber_Multiply(x, y);
    break;
  case Op::div:
    r = PyNumber_TrueDivide(x, y);
    break;
  }
  return Number(checked(r));
}

Number Number::python_negative() const {
  return Number(checked(PyNumber_Negative(object().ptr())));
}

bool Number::python_compare_zero(int op) const {
  return truth(compare(nb::handle(obj_), state().zero, op));
}

void add_to_item(nb::handle obj, nb::handle key, nb::handle value) {
  Number total = Number(item(obj, key));
  total += Number(value);
  set_item(obj, key, total.object());
}

nb::object number_eval(const char *op, nb::handle a, nb::handle b) {
  const Number x(a);
  auto is = [op](const char *name) { return std::strcmp(op, name) == 0; };
  if (is("neg"))
    return (-x).object();
  if (is("==0") || is("!=0") || is(">0") || is("<=0"))
    return nb::bool_(x.compare_zero(is("==0")   ? Py_EQ
                                    : is("!=0") ? Py_NE
                                    : is(">0")  ? Py_GT
                                                : Py_LE));
  const Number y(b);
  Number r = x;
  if (is("+"))
    return (x + y).object();
  if (is("-"))
    return (x - y).object();
  if (is("*"))
    return (x * y).object();
  if (is("/"))
    return (x / y).object();
  if (is("+="))
    return (r += y).object();
  if (is("-="))
    return (r -= y).object();
  raise(PyExc_ValueError, "unknown operation %s", op);
}

double round_to_cents(double x) {
  // From 2^46 on a double's spacing exceeds 0.01, so the decimal lies within half a spacing of x.
  if (!std::isfinite(x) || x == 0.0 || std::fabs(x) >= 0x1p46)
    return x;
  int exponent = 0;
  // x = mantissa * 2^shift exactly, with a 53-bit integer mantissa.
  const double fraction = std::frexp(std::fabs(x), &exponent);
  const auto mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
  const int shift = exponent - 53;
  // 100 * x = 25 * mantissa * 2^-down, with down >= 5 below 2^46.
  const int down = -(shift + 2);
  const uint64_t cents_scaled = 25 * mantissa; // below 2^58
  uint64_t cents = 0;
  if (down < 64) {
    cents = cents_scaled >> down;
    const uint64_t rest = cents_scaled & ((uint64_t{1} << down) - 1);
    const uint64_t half = uint64_t{1} << (down - 1);
    if (rest > half || (rest == half && (cents & 1)))
      ++cents;
  } // else below half a cent
  // cents < 2^53 below 2^46, so the quotient is the correctly rounded double of the decimal.
  return std::copysign(static_cast<double>(cents) / 100.0, x);
}

} // namespace pos
