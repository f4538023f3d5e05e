// A Python number with Python's own arithmetic, computed in C++ where Python's result is certain.
#pragma once

#include <nanobind/nanobind.h>

#include <climits>
#include <cstdint>
#include <cstring>

namespace nb = nanobind;

namespace pos {

// Python's arithmetic on an exact int that fits 64 bits or on an exact float is plain int64 or
// double arithmetic, so those are combined in C++; everything else (big ints, bools, user number
// types, an int result that overflows, a division by zero) goes through Python's operators. Each
// result has the value and the type Python's own arithmetic would give, and each error is
// Python's.
class Number {
public:
  // The int 0, where a running total starts.
  Number() = default;
  // A C++ value keeps no reference to the object it was read from: the views and the matching
  // read numbers off every lot, and their objects stay untouched.
  explicit Number(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyFloat_CheckExact(v)) {
      kind_ = Kind::float64;
      d_ = PyFloat_AS_DOUBLE(v);
      return;
    }
    if (PyLong_CheckExact(v)) {
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (!overflow) {
        i_ = i;
        return;
      }
    }
    kind_ = Kind::python;
    obj_ = Py_NewRef(value.ptr());
  }
  // The object is owned only by a Python-kind number, so copies of C++ values touch no object.
  Number(const Number &o) { take(o); }
  Number &operator=(const Number &o) {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~Number() { release(); }
  static Number of_int(long long value) {
    Number n;
    n.i_ = value;
    return n;
  }
  static Number of_float(double value) {
    Number n;
    n.kind_ = Kind::float64;
    n.d_ = value;
    return n;
  }

  // The Python object: the one a Python-kind number was made from, else a new int or float.
  nb::object object() const;

  Number operator+(const Number &b) const { return apply(Op::add, b, false); }
  Number operator-(const Number &b) const { return apply(Op::sub, b, false); }
  Number operator*(const Number &b) const { return apply(Op::mul, b, false); }
  Number operator/(const Number &b) const { return apply(Op::div, b, false); }
  // In place as Python's `+=` and `-=`: a user type may define those apart from `+` and `-`.
  Number &operator+=(const Number &b) { return *this = apply(Op::add, b, true); }
  Number &operator-=(const Number &b) { return *this = apply(Op::sub, b, true); }
  Number operator-() const {
    if (is_float())
      return of_float(-d_);
    if (is_int() && i_ != LLONG_MIN)
      return of_int(-i_);
    return python_negative();
  }

  // `self <op> 0` as an `if` sees it; op is Py_EQ, Py_NE, Py_GT or Py_LE (not the negation of
  // Py_GT: a NaN is neither).
  bool compare_zero(int op) const {
    switch (kind_) {
    case Kind::int64:
      return op == Py_EQ ? i_ == 0 : op == Py_NE ? i_ != 0 : op == Py_LE ? i_ <= 0 : i_ > 0;
    case Kind::float64:
      return op == Py_EQ ? d_ == 0.0 : op == Py_NE ? d_ != 0.0 : op == Py_LE ? d_ <= 0.0 : d_ > 0.0;
    case Kind::python:
      break;
    }
    return python_compare_zero(op);
  }
  bool is_zero() const { return compare_zero(Py_EQ); }

  // The C++ value, for kernels that take plain numbers.
  bool is_int() const { return kind_ == Kind::int64; }
  bool is_float() const { return kind_ == Kind::float64; }
  bool is_native() const { return kind_ != Kind::python; }
  long long int_value() const { return i_; }
  // The double Python turns a native int into in mixed arithmetic (correctly rounded).
  double as_double() const { return kind_ == Kind::float64 ? d_ : static_cast<double>(i_); }

private:
  enum class Kind : std::uint8_t { int64, float64, python };
  enum class Op : std::uint8_t { add, sub, mul, div };

  // `self op b` in C++ where Python's result is certain; false where Python has to compute it.
  // Inline, with plain values only: the views and the matching run it for every lot and piece.
  bool native_op(Op op, const Number &b, Kind &kind, long long &i, double &d) const {
    if (!is_native() || !b.is_native())
      return false;
    if (is_int() && b.is_int()) {
      kind = Kind::int64;
      switch (op) {
      case Op::add:
        return !__builtin_add_overflow(i_, b.i_, &i);
      case Op::sub:
        return !__builtin_sub_overflow(i_, b.i_, &i);
      case Op::mul:
        return !__builtin_mul_overflow(i_, b.i_, &i);
      case Op::div: {
        // Both convert to doubles exactly, so one correctly rounded division is Python's
        // quotient.
        constexpr long long exact = 1LL << 53;
        if (b.i_ == 0 || i_ > exact || i_ < -exact || b.i_ > exact || b.i_ < -exact)
          return false;
        kind = Kind::float64;
        d = static_cast<double>(i_) / static_cast<double>(b.i_);
        return true;
      }
      }
    }
    const double x = as_double(), y = b.as_double();
    kind = Kind::float64;
    switch (op) {
    case Op::add:
      d = x + y;
      return true;
    case Op::sub:
      d = x - y;
      return true;
    case Op::mul:
      d = x * y;
      return true;
    case Op::div:
      d = x / y;
      return y != 0.0; // else Python's ZeroDivisionError
    }
    return false;
  }
  Number apply(Op op, const Number &b, bool in_place) const {
    Number r;
    long long i = 0;
    double d = 0.0;
    if (native_op(op, b, r.kind_, i, d)) {
      if (r.kind_ == Kind::int64)
        r.i_ = i;
      else
        r.d_ = d;
      return r;
    }
    return python_op(op, b, in_place);
  }
  Number python_op(Op op, const Number &b, bool in_place) const;
  Number python_negative() const;
  bool python_compare_zero(int op) const;

  void release() {
    if (kind_ == Kind::python)
      Py_DECREF(obj_);
  }
  void take(const Number &o) {
    kind_ = o.kind_;
    // Whichever member is in use: the bytes of either are the value.
    std::memcpy(&i_, &o.i_, sizeof i_);
    if (kind_ == Kind::python)
      obj_ = Py_NewRef(o.obj_);
  }

  Kind kind_ = Kind::int64;
  union {
    long long i_ = 0;
    double d_;
  };
  static_assert(sizeof(long long) == sizeof(double), "a value is copied as 8 bytes");
  PyObject *obj_ = nullptr; // owned while kind_ is python
};

// obj[key] += value
void add_to_item(nb::handle obj, nb::handle key, nb::handle value);

// `a <op> b` computed by Number, for the test of Number against Python's operators: op is one of
// "+", "-", "*", "/", "+=", "-=" with `b`, or "neg", "==0", "!=0", ">0", "<=0" without it.
nb::object number_eval(const char *op, nb::handle a, nb::handle b);

// Python's round(x, 2) of a float: the 2-decimal value nearest to the exact binary value of x,
// an exact tie to the even digit, returned as the double nearest to that decimal. NaN and
// infinities come back as they are; the sign of a zero result is the sign of x.
double round_to_cents(double x);

} // namespace pos
