// Positions: price rules, trade cost, first-in first-out matching of deals and realised profit.
#include "host.hpp"
#include "method.hpp"
#include "price_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace pos {
namespace {

// ---------------------------------------------------------------------------------------------
// Keys and fixed texts: interned once on first use and never freed, like the module state.

nb::str intern(const char *text) {
  PyObject *s = PyUnicode_InternFromString(text);
  if (!s)
    throw nb::python_error();
  return nb::steal<nb::str>(s);
}

struct Keys {
  // Deal, lot and settings keys
  nb::str code = intern("code"), action = intern("action"), price = intern("price");
  nb::str quantity = intern("quantity"), exchange_ts = intern("exchange_ts");
  nb::str buy = intern("buy"), sell = intern("sell"), up = intern("up"), down = intern("down");
  nb::str Buy = intern("Buy"), Sell = intern("Sell");
  nb::str stock = intern("stock"), future = intern("future");
  nb::str Stock = intern("Stock"), Future = intern("Future");
  nb::str fee = intern("fee"), tax = intern("tax"), per_trade_cost = intern("per_trade_cost");
  nb::str slippage = intern("slippage"), tick_count = intern("tick_count");
  nb::str direction = intern("direction");
  // Trade cost record
  nb::str fixed_cost = intern("fixed_cost"), qty = intern("qty"), min_qty = intern("min_qty");
  nb::str origin_price = intern("origin_price");
  // Members of Positions
  nb::str positions = intern("positions"), product_type_mapper = intern("product_type_mapper");
  nb::str account_infos = intern("_account_infos"), fee_settings = intern("_fee_settings");
  nb::str profit_report = intern("_profit_report"), current_capital = intern("current_capital");
  nb::str rows = intern("rows"), profit = intern("profit");
  // Account info
  nb::str entry_times = intern("entry_times"), cover_times = intern("cover_times");
  nb::str receive_amount = intern("receive_amount"), payable_amount = intern("payable_amount");
  nb::str net_profit = intern("net_profit"), extra_fee = intern("extra_fee");
  // Cover result
  nb::str receivable_total = intern("receivable_total"), payable_total = intern("payable_total");
  nb::str origin_profit = intern("origin_profit"), cover_cost_total = intern("cover_cost_total");
  nb::str trade_cost_total = intern("trade_cost_total"), cost = intern("cost");
  nb::str is_covered = intern("is_covered"), un_cover_qty = intern("un_cover_qty");
  // Profit row
  nb::str entry_dt = intern("entry_dt"), entry_price = intern("entry_price");
  nb::str entry_origin_price = intern("entry_origin_price"), exit_dt = intern("exit_dt");
  nb::str exit_price = intern("exit_price"), exit_origin_price = intern("exit_origin_price");
  nb::str trade_cost = intern("trade_cost"), cover_cost = intern("cover_cost");
  nb::str profit_ratio = intern("profit_ratio");
  // Attribute names
  nb::str ceil_method = intern("_Positions__ceil_price_by_tick");
  nb::str slippage_method = intern("_Positions__calculate_slippage_price");
  nb::str contract_method = intern("_Positions__apply_future_contract_value");
  nb::str trade_cost_method = intern("_Positions__calculate_trade_cost");
  nb::str profit_method = intern("_Positions__calculate_profit");
  nb::str init_account_info_method = intern("_Positions__init_account_info");
  nb::str deepcopy = intern("deepcopy"), lower = intern("lower"), BUY = intern("BUY");
  nb::str value = intern("value");
  // Numbers
  nb::object zero = nb::int_(0), one = nb::int_(1), five = nb::int_(5);
  nb::object thousand = nb::int_(1000), two_thousand = nb::int_(2000);
  // Module-level names
  nb::str console = intern("console"), print = intern("print"), Action = intern("Action");
  nb::str copy = intern("copy"), contract_table = intern("FutureIndexContractValue");
  nb::str empty = intern("");
  // Console texts
  nb::str short_cover = intern("[bold yellow][做空沖銷]本金: ");
  nb::str long_cover = intern("[bold yellow][做多沖銷]本金: ");
  nb::str receivable_label = intern(", 應收金額: ");
  nb::str cover_cost_label = intern(", 沖銷成本: ");
  nb::str bold_yellow_end = intern("[/bold yellow]");
  nb::str cover_line = intern("[bold red][回測] 沖銷 ");
  nb::str profit_label = intern(", 損益: ");
  nb::str long_entry = intern("[bold pink1][做多進場]本金: ");
  nb::str short_entry = intern("[bold pink1][做空進場]本金: ");
  nb::str payable_label = intern(", 應付金額: ");
  nb::str entry_cost_label = intern(", 進場成本: ");
  nb::str bold_pink_end = intern("[/bold pink1]");
  nb::str entry_line = intern("[bold red][回測] 進場 ");
  nb::str price_label = intern(", 價格: ");
  nb::str fee_label = intern(", 手續費: ");
  nb::str tax_label = intern(", 交易稅: ");
  nb::str fixed_cost_label = intern(", 固定成本: ");
  nb::str bold_red_end = intern("[/bold red]");
  nb::str bold_red_end_spaced = intern(" [/bold red]");
  nb::str blue = intern("[blue]");
  nb::str blue_end = intern("[/blue]");
  nb::str yellow = intern("[yellow]被沖銷的成本資訊: ");
  nb::str yellow_end = intern("[/yellow]");
  nb::str direction_label = intern(", 沖銷部位方向: ");
  nb::str lots = intern("張");
  nb::str contracts = intern("口");
  nb::str space = intern(" ");
  // Key orders of the records built here: copies of these (every value None) are filled in, so a
  // record never grows its table key by key.
  nb::object record_shape = shape({fee, tax, fixed_cost, qty, min_qty, price, origin_price});
  nb::object row_shape =
      shape({code, entry_dt, entry_price, entry_origin_price, exit_dt, exit_price,
             exit_origin_price, qty, min_qty, trade_cost, cover_cost, profit, profit_ratio});
  nb::object result_shape = shape({receivable_total, payable_total, origin_profit, cover_cost_total,
                                   trade_cost_total, cost, profit, is_covered, un_cover_qty});
  nb::object enum_type = nb::module_::import_("enum").attr("EnumMeta");
  // Action.BUY.value of the enumeration `buy_of` (see buy_value)
  nb::object buy_of, buy_value;

  static nb::object shape(std::initializer_list<nb::handle> names) {
    nb::dict record;
    for (nb::handle name : names)
      record[name] = nb::none();
    return std::move(record);
  }
};

Keys &keys() {
  static Keys *k = new Keys();
  return *k;
}

// ---------------------------------------------------------------------------------------------
// Host operations that raise as the host does.

nb::object attr(nb::handle obj, nb::handle name) {
  return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0)
    throw nb::python_error();
}

void set_item(nb::handle obj, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0)
    throw nb::python_error();
}

void del_item(nb::handle obj, nb::handle key) {
  if (PyObject_DelItem(obj.ptr(), key.ptr()) < 0)
    throw nb::python_error();
}

void append(nb::handle list, nb::handle value) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0)
      throw nb::python_error();
    return;
  }
  list.attr("append")(value);
}

bool truth(nb::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0)
    throw nb::python_error();
  return result != 0;
}

// A record with the key order of `shape` (a dict of those keys made once), filled with `values`.
nb::object shaped_record(const nb::object &shape,
                         std::initializer_list<std::pair<nb::handle, nb::handle>> values) {
  nb::object record = checked(PyDict_Copy(shape.ptr()));
  for (const auto &[key, value] : values)
    if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0)
      throw nb::python_error();
  return record;
}

// The truth of `a <op> b` as an `if` sees it (no identity shortcut).
bool compare(nb::handle a, nb::handle b, int op) {
  if (op == Py_EQ && PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
    return a.is(b) || PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
  return truth(checked(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
}

bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

nb::object module_global(nb::handle name) {
  PyObject *value = PyDict_GetItemWithError(host().globals.ptr(), name.ptr());
  if (!value) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw nb::python_error();
  }
  return nb::borrow(value);
}

// console.print(text) of the module's current console (the frame's print with interned names).
void show(nb::handle text) {
  Keys &k = keys();
  nb::object console = module_global(k.console);
  PyObject *args[] = {nullptr, console.ptr(), text.ptr()};
  checked(PyObject_VectorcallMethod(k.print.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    nullptr));
}

// ---------------------------------------------------------------------------------------------
// Console texts, built as the host's str() and repr() would write them.

// Writes repr() of a float at `out` (room for 32 chars) and returns the end: the shortest digits
// that read back to the same double (nearest the value when several are as short), laid out as the
// host does: positional for decimal exponents from -4 to 16 with ".0" added to whole numbers,
// otherwise d.ddde+XX.
char *write_float(char *out, double x) {
  if (std::isnan(x))
    return std::copy_n("nan", 3, out);
  if (std::signbit(x)) {
    *out++ = '-';
    x = -x;
  }
  if (std::isinf(x))
    return std::copy_n("inf", 3, out);
  char sci[32];
  const char *end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char *e =
      static_cast<const char *>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
  char digits[24];
  int n = 0;
  for (const char *q = sci; q < e; ++q)
    if (*q != '.')
      digits[n++] = *q;
  int exponent = 0;
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  const int point = exponent + 1; // digits before the decimal point
  if (point <= -4 || point > 16) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      out = std::copy_n(digits + 1, n - 1, out);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
      *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    return std::copy_n(digits, n, out);
  }
  if (point < n) {
    out = std::copy_n(digits, point, out);
    *out++ = '.';
    return std::copy_n(digits + point, n - point, out);
  }
  out = std::copy_n(digits, n, out);
  out = std::fill_n(out, point - n, '0');
  *out++ = '.';
  *out++ = '0';
  return out;
}

// A key whose repr() is the key between single quotes.
bool plain_key(PyObject *key) {
  if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key))
    return false;
  const char *chars = static_cast<const char *>(PyUnicode_DATA(key));
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(key); i < n; ++i)
    if (chars[i] < 0x20 || chars[i] > 0x7e || chars[i] == '\\' || chars[i] == '\'')
      return false;
  return true;
}

bool plain_value(PyObject *value) {
  return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyUnicode_CheckExact(value) ||
         PyBool_Check(value) || value == Py_None;
}

// One priced fill, a Trade cost record. Priced here, its values are held directly and the record
// is made only when it leaves the module; priced by a replaced method, `record` is whatever that
// returned and every value is read from it by key where it is used.
struct Fill {
  nb::object record;
  nb::object fee, tax, fixed_cost, qty, min_qty, price, origin_price;

  nb::object get(nb::handle key, const nb::object &held) const {
    return record.is_valid() ? item(record, key) : held;
  }

  nb::object dict() const {
    Keys &k = keys();
    return shaped_record(k.record_shape, {{k.fee, fee},
                                          {k.tax, tax},
                                          {k.fixed_cost, fixed_cost},
                                          {k.qty, qty},
                                          {k.min_qty, min_qty},
                                          {k.price, price},
                                          {k.origin_price, origin_price}});
  }
};

// A console line: host texts and the ASCII texts of numbers and records written here, joined once
// at the end into a text of the widest kind among them. A line of the usual size lives on the
// stack. The values added are borrowed: a Text is built and finished within one expression.
class Text {
public:
  // str(value)
  Text &add(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyUnicode_CheckExact(v))
      add_text(v);
    else if (PyFloat_CheckExact(v))
      add_float(PyFloat_AS_DOUBLE(v));
    else if (!add_integer(v) && !(PyDict_CheckExact(v) && add_dict(v)))
      add_text(own(checked(PyObject_Str(v))));
    return *this;
  }

  // str() of the fill's record
  Text &add(const Fill &fill) {
    if (fill.record.is_valid())
      return add(fill.record);
    // What the host writes for the record: repr() of each value, keys in order.
    const std::pair<const char *, nb::handle> values[] = {
        {"{'fee': ", fill.fee},
        {", 'tax': ", fill.tax},
        {", 'fixed_cost': ", fill.fixed_cost},
        {", 'qty': ", fill.qty},
        {", 'min_qty': ", fill.min_qty},
        {", 'price': ", fill.price},
        {", 'origin_price': ", fill.origin_price}};
    for (const auto &[label, value] : values) {
      add_ascii(label, std::strlen(label));
      add_repr(value.ptr());
    }
    add_ascii("}", 1);
    return *this;
  }

  nb::object finish() const {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 127;
    for (std::size_t i = 0; i < count_; ++i) {
      const Segment &s = segment(i);
      if (s.text) {
        length += PyUnicode_GET_LENGTH(s.text);
        widest = std::max(widest, static_cast<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(s.text)));
      } else {
        length += static_cast<Py_ssize_t>(s.end - s.begin);
      }
    }
    nb::object out = checked(PyUnicode_New(length, widest));
    const int kind = PyUnicode_KIND(out.ptr());
    void *data = PyUnicode_DATA(out.ptr());
    const char *ascii = chars();
    Py_ssize_t at = 0;
    for (std::size_t i = 0; i < count_; ++i) {
      const Segment &s = segment(i);
      if (s.text) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(s.text);
        if (PyUnicode_CopyCharacters(out.ptr(), at, s.text, 0, n) < 0)
          throw nb::python_error();
        at += n;
        continue;
      }
      const char *from = ascii + s.begin, *to = ascii + s.end;
      if (kind == PyUnicode_1BYTE_KIND)
        std::copy(from, to, static_cast<Py_UCS1 *>(data) + at);
      else if (kind == PyUnicode_2BYTE_KIND)
        std::copy(from, to, static_cast<Py_UCS2 *>(data) + at);
      else
        std::copy(from, to, static_cast<Py_UCS4 *>(data) + at);
      at += to - from;
    }
    return out;
  }

private:
  struct Segment {
    PyObject *text = nullptr;       // a host text, or
    std::size_t begin = 0, end = 0; // a stretch of the ASCII characters
  };

  const Segment &segment(std::size_t i) const {
    return i < kSegments ? segments_[i] : more_segments_[i - kSegments];
  }
  Segment &push_segment() {
    ++count_;
    if (count_ <= kSegments)
      return segments_[count_ - 1];
    return more_segments_.emplace_back();
  }
  Segment &last_segment() {
    return count_ <= kSegments ? segments_[count_ - 1] : more_segments_.back();
  }
  const char *chars() const { return more_chars_.empty() ? chars_ : more_chars_.data(); }

  void add_text(PyObject *text) { push_segment().text = text; }

  // A text made here, kept until the line is finished.
  PyObject *own(nb::object text) {
    owned_.push_back(std::move(text));
    return owned_.back().ptr();
  }

  void add_ascii(const char *from, std::size_t n) {
    if (count_ == 0 || last_segment().text) {
      Segment &s = push_segment();
      s.begin = s.end = size_;
    }
    if (more_chars_.empty() && size_ + n <= kChars) {
      std::memcpy(chars_ + size_, from, n);
    } else {
      if (more_chars_.empty())
        more_chars_.assign(chars_, size_);
      more_chars_.append(from, n);
    }
    size_ += n;
    last_segment().end = size_;
  }

  void add_float(double x) {
    char chars[32];
    add_ascii(chars, static_cast<std::size_t>(write_float(chars, x) - chars));
  }

  bool add_integer(PyObject *v) {
    if (!PyLong_CheckExact(v))
      return false;
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow)
      return false;
    char digits[24];
    add_ascii(digits, static_cast<std::size_t>(
                          std::to_chars(digits, digits + sizeof digits, i).ptr - digits));
    return true;
  }

  // repr(value)
  void add_repr(PyObject *v) {
    if (PyFloat_CheckExact(v))
      add_float(PyFloat_AS_DOUBLE(v));
    else if (!add_integer(v))
      add_text(own(checked(PyObject_Repr(v))));
  }

  // The host's text of a dict of plain keys and values; false for any other dict, which the host
  // then writes itself.
  bool add_dict(PyObject *d) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(d, &pos, &key, &value))
      if (!plain_key(key) || !plain_value(value))
        return false;
    add_ascii("{", 1);
    pos = 0;
    bool first = true;
    while (PyDict_Next(d, &pos, &key, &value)) {
      if (!first)
        add_ascii(", ", 2);
      first = false;
      add_ascii("'", 1);
      add_ascii(static_cast<const char *>(PyUnicode_DATA(key)),
                static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)));
      add_ascii("': ", 3);
      add_repr(value);
    }
    add_ascii("}", 1);
    return true;
  }

  static constexpr std::size_t kSegments = 24, kChars = 480;
  Segment segments_[kSegments];
  std::vector<Segment> more_segments_;
  std::vector<nb::object> owned_;
  std::size_t count_ = 0;
  char chars_[kChars];
  std::string more_chars_;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Host numbers. Python's arithmetic on an exact int that fits int64 or on an exact float is plain
// int64 or double arithmetic, so those are combined natively; everything else (big ints, bools,
// user number types, an int overflow) goes through the host's operators. Each result has the
// value and the type the host's own arithmetic would give.

class Num {
public:
  Num() : Num(Kind::integer, 0, 0.0, nb::handle()) {}
  static Num of(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyFloat_CheckExact(v))
      return real(PyFloat_AS_DOUBLE(v));
    if (PyLong_CheckExact(v)) {
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (!overflow)
        return integer(i);
    }
    return Num(Kind::host, 0, 0.0, value);
  }
  static Num integer(long long i) { return Num(Kind::integer, i, 0.0, nb::handle()); }
  static Num real(double d) { return Num(Kind::real, 0, d, nb::handle()); }

  nb::object object() const {
    if (!obj_.is_valid())
      obj_ = checked(kind_ == Kind::integer ? PyLong_FromLongLong(i_) : PyFloat_FromDouble(d_));
    return obj_;
  }

  bool is_zero() const {
    switch (kind_) {
    case Kind::integer:
      return i_ == 0;
    case Kind::real:
      return d_ == 0.0;
    case Kind::host:
      break;
    }
    return equal(obj_, keys().zero);
  }

  bool is_integer() const { return kind_ == Kind::integer; }
  bool is_real() const { return kind_ == Kind::real; }
  bool is_native() const { return kind_ != Kind::host; }
  long long integer_value() const { return i_; }
  // The double Python converts a native int to in mixed arithmetic (correctly rounded).
  double as_double() const { return kind_ == Kind::real ? d_ : static_cast<double>(i_); }

  enum class Op : std::uint8_t { add, sub, mul, div };
  static Num arith(Op op, const Num &a, const Num &b, bool in_place);

private:
  enum class Kind : std::uint8_t { integer, real, host };
  Num(Kind kind, long long i, double d, nb::handle obj)
      : kind_(kind), i_(i), d_(d), obj_(nb::borrow(obj)) {}

  static Num host_op(Op op, const Num &a, const Num &b, bool in_place);

  Kind kind_;
  long long i_;
  double d_;
  mutable nb::object obj_;
};

Num Num::host_op(Op op, const Num &a, const Num &b, bool in_place) {
  nb::object x = a.object(), y = b.object();
  PyObject *r = nullptr;
  switch (op) {
  case Op::add:
    r = in_place ? PyNumber_InPlaceAdd(x.ptr(), y.ptr()) : PyNumber_Add(x.ptr(), y.ptr());
    break;
  case Op::sub:
    r = in_place ? PyNumber_InPlaceSubtract(x.ptr(), y.ptr()) : PyNumber_Subtract(x.ptr(), y.ptr());
    break;
  case Op::mul:
    r = in_place ? PyNumber_InPlaceMultiply(x.ptr(), y.ptr()) : PyNumber_Multiply(x.ptr(), y.ptr());
    break;
  case Op::div:
    r = in_place ? PyNumber_InPlaceTrueDivide(x.ptr(), y.ptr())
                 : PyNumber_TrueDivide(x.ptr(), y.ptr());
    break;
  }
  return of(checked(r));
}

Num Num::arith(Op op, const Num &a, const Num &b, bool in_place) {
  if (!a.is_native() || !b.is_native())
    return host_op(op, a, b, in_place);
  if (a.is_integer() && b.is_integer()) {
    long long r = 0;
    bool overflow = false;
    switch (op) {
    case Op::add:
      overflow = __builtin_add_overflow(a.i_, b.i_, &r);
      break;
    case Op::sub:
      overflow = __builtin_sub_overflow(a.i_, b.i_, &r);
      break;
    case Op::mul:
      overflow = __builtin_mul_overflow(a.i_, b.i_, &r);
      break;
    case Op::div: {
      // int / int is one correctly rounded division when both convert exactly
      constexpr long long exact = 1LL << 53;
      if (b.i_ == 0 || a.i_ > exact || a.i_ < -exact || b.i_ > exact || b.i_ < -exact)
        return host_op(op, a, b, in_place);
      return real(static_cast<double>(a.i_) / static_cast<double>(b.i_));
    }
    }
    return overflow ? host_op(op, a, b, in_place) : integer(r);
  }
  double x = a.as_double(), y = b.as_double();
  switch (op) {
  case Op::add:
    return real(x + y);
  case Op::sub:
    return real(x - y);
  case Op::mul:
    return real(x * y);
  case Op::div:
    if (y == 0.0)
      return host_op(op, a, b, in_place); // the host's ZeroDivisionError
    return real(x / y);
  }
  return real(0.0);
}

Num add(const Num &a, const Num &b) { return Num::arith(Num::Op::add, a, b, false); }
Num sub(const Num &a, const Num &b) { return Num::arith(Num::Op::sub, a, b, false); }
Num mul(const Num &a, const Num &b) { return Num::arith(Num::Op::mul, a, b, false); }
Num true_div(const Num &a, const Num &b) { return Num::arith(Num::Op::div, a, b, false); }
Num iadd(const Num &a, const Num &b) { return Num::arith(Num::Op::add, a, b, true); }
Num isub(const Num &a, const Num &b) { return Num::arith(Num::Op::sub, a, b, true); }

// obj[key] += value
void iadd_item(nb::handle obj, nb::handle key, nb::handle value) {
  Num total = iadd(Num::of(item(obj, key)), Num::of(value));
  set_item(obj, key, total.object());
}

// ---------------------------------------------------------------------------------------------
// Calls between the private methods. They go through the instance under the mangled name, so a
// subclass or an instance attribute that replaces one is honoured; when the name resolves to this
// module's own method, its body runs directly instead of through the host's call machinery.

nb::object contract_value_body(const Call &c);
nb::object ceil_price_by_tick_body(const Call &c);
nb::object slippage_price_body(const Call &c);
nb::object trade_cost_body(const Call &c);
nb::object profit_body(const Call &c);

bool is_own(nb::handle method, nb::handle self, Body body) {
  PyObject *m = method.ptr();
  return PyMethod_Check(m) && PyMethod_GET_SELF(m) == self.ptr() &&
         native_body(PyMethod_GET_FUNCTION(m)) == body;
}

// Attribute look-ups of the instance run no host code, so one look-up stands for a run of them
// with nothing in between.
bool plain_lookup(nb::handle self) {
  return Py_TYPE(self.ptr())->tp_getattro == PyObject_GenericGetAttr;
}

// ---------------------------------------------------------------------------------------------
// Price rules

// The only part of a code the ladder reads: whether it starts with "00".
std::string_view ladder_prefix(nb::handle code) {
  PyObject *s = code.ptr();
  bool zero_zero = PyUnicode_GET_LENGTH(s) >= 2 && PyUnicode_READ_CHAR(s, 0) == '0' &&
                   PyUnicode_READ_CHAR(s, 1) == '0';
  return zero_zero ? "00" : "";
}

[[noreturn]] void raise_status(price::Status status) {
  PyObject *type = status == price::Status::nan_price ? PyExc_ValueError : PyExc_OverflowError;
  PyErr_SetString(type, std::string(price::status_message(status)).c_str());
  throw nb::python_error();
}

// (grid price, step) with the host's types: ints in the bands of step 1 and 5, floats elsewhere.
nb::object grid_pair(const price::Grid &grid) {
  if (!grid.integral)
    return nb::make_tuple(nb::float_(grid.price), nb::float_(grid.step));
  nb::object ceiling = checked(PyLong_FromDouble(grid.ceiling));
  if (grid.step == 1.0)
    return nb::make_tuple(ceiling, keys().one);
  nb::object price = checked(PyNumber_Multiply(ceiling.ptr(), keys().five.ptr()));
  return nb::make_tuple(price, keys().five);
}

nb::object contract_value(nb::handle code) {
  nb::object table = module_global(keys().contract_table);
  if (contains(table, code))
    return item(table, code);
  return keys().two_thousand;
}

// `price, step = pair`
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
  nb::object it = checked(PyObject_GetIter(pair.ptr()));
  nb::object values[2];
  for (int i = 0; i < 2; ++i) {
    PyObject *value = PyIter_Next(it.ptr());
    if (!value) {
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw nb::python_error();
    }
    values[i] = nb::steal(value);
  }
  PyObject *extra = PyIter_Next(it.ptr());
  if (extra) {
    nb::object drop = nb::steal(extra);
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    throw nb::python_error();
  }
  if (PyErr_Occurred())
    throw nb::python_error();
  return {std::move(values[0]), std::move(values[1])};
}

// `price` (a host float) moved `tick_count` (a host int) steps in `direction`.
nb::object slippage_price(nb::handle self, nb::handle code, nb::handle price, nb::handle tick_count,
                          nb::handle direction) {
  int overflow = 0;
  long long count = PyLong_AsLongLongAndOverflow(tick_count.ptr(), &overflow);
  if (count == -1 && PyErr_Occurred())
    throw nb::python_error();
  if (overflow)
    count = overflow > 0 ? std::numeric_limits<long long>::max() : 0;
  if (count <= 0)
    return nb::borrow(price);

  Keys &k = keys();
  nb::object ceil = attr(self, k.ceil_method);
  if (plain_lookup(self) && is_own(ceil, self, ceil_price_by_tick_body) &&
      PyUnicode_CheckExact(direction.ptr())) {
    double moved = 0.0;
    price::Status status = price::slippage_price(
        ladder_prefix(code), PyFloat_AS_DOUBLE(price.ptr()), count, equal(direction, k.up), moved);
    if (status != price::Status::ok)
      raise_status(status);
    return nb::float_(moved);
  }

  // Some step is the host's: walk the repetitions through the instance one call at a time.
  nb::object current = nb::borrow(price);
  for (long long i = 0; i < count; ++i) {
    if (i > 0)
      ceil = attr(self, k.ceil_method);
    auto [grid, step] = unpack_pair(ceil(code, current));
    bool up = equal(direction, k.up);
    nb::object ceil_moved = attr(self, k.ceil_method);
    nb::object moved = checked(up ? PyNumber_Add(grid.ptr(), step.ptr())
                                  : PyNumber_Subtract(grid.ptr(), step.ptr()));
    nb::object landed = item(ceil_moved(code, moved), k.zero);
    current = checked(PyNumber_Float(landed.ptr()));
  }
  return checked(PyNumber_Float(current.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Trade cost

// The side key of an action: its lower-case form.
nb::object side_key(nb::handle action) {
  Keys &k = keys();
  if (PyUnicode_CheckExact(action.ptr())) {
    if (equal(action, k.Buy))
      return k.buy;
    if (equal(action, k.Sell))
      return k.sell;
  }
  return attr(action, k.lower)();
}

// ((rate × quantity) × unit value) × price, left to right.
nb::object rate_amount(nb::handle rate, const Num &quantity, const Num &unit, const Num &price) {
  if (PyFloat_CheckExact(rate.ptr()) && quantity.is_integer() && unit.is_native() &&
      price.is_real())
    return nb::float_(price::rate_amount(PyFloat_AS_DOUBLE(rate.ptr()), quantity.integer_value(),
                                         unit.as_double(), price.as_double()));
  return mul(mul(mul(Num::of(rate), quantity), unit), price).object();
}

// `price` is a host float, `quantity` a host int, the flags any objects taken by their truth.
Fill trade_cost(nb::handle self, nb::handle code, nb::handle action, nb::handle price,
                nb::handle quantity, nb::handle product_type, nb::handle ignore_tax,
                nb::handle is_cover) {
  Keys &k = keys();
  bool stock = equal(product_type, k.Stock);
  nb::object settings;
  if (stock)
    settings = item(attr(self, k.fee_settings), k.stock);
  else if (equal(product_type, k.Future))
    settings = item(attr(self, k.fee_settings), k.future);
  else
    raise_with_value(PyExc_Exception, "不支援的商品類型: ", product_type);

  nb::object sides = item(settings, k.slippage);
  nb::object side_name = side_key(action);
  nb::object side = item(sides, side_name);
  nb::object direction;
  if (truth(is_cover)) {
    direction = item(side, k.direction);
  } else {
    nb::object set = item(side, k.direction);
    direction = equal(set, k.down) ? k.up : k.down;
  }

  nb::object slippage_method = attr(self, k.slippage_method);
  nb::object tick_count = item(side, k.tick_count);
  Fill fill;
  if (is_own(slippage_method, self, slippage_price_body) && PyLong_CheckExact(tick_count.ptr()))
    fill.price = slippage_price(self, code, price, tick_count, direction);
  else
    fill.price = slippage_method(code, price, tick_count, direction);

  // Looked up after the slippage, and the type compared again, as the rules are written.
  nb::object unit;
  if (PyUnicode_CheckExact(product_type.ptr()) ? stock : equal(product_type, k.Stock)) {
    unit = k.thousand;
  } else {
    nb::object contract_method = attr(self, k.contract_method);
    unit = is_own(contract_method, self, contract_value_body) ? contract_value(code)
                                                              : contract_method(code);
  }

  Num qty = Num::of(quantity), unit_value = Num::of(unit), slipped = Num::of(fill.price);
  fill.fee = rate_amount(item(settings, k.fee), qty, unit_value, slipped);
  nb::object tax = rate_amount(item(settings, k.tax), qty, unit_value, slipped);
  fill.tax = truth(ignore_tax) ? nb::object(k.zero) : tax;
  fill.fixed_cost = item(settings, k.per_trade_cost);
  fill.qty = nb::borrow(quantity);
  fill.min_qty = mul(qty, unit_value).object();
  fill.origin_price = nb::borrow(price);
  return fill;
}

// method(code, action, price, quantity, product_type, [ignore_tax=...,] is_cover=...) for the
// instance's trade-cost method looked up beforehand; `ignore_tax` < 0 leaves it at its default.
Fill price_fill(nb::handle method, nb::handle self, nb::handle code, nb::handle action,
                nb::handle price, nb::handle quantity, nb::handle product_type, int ignore_tax,
                bool is_cover) {
  if (is_own(method, self, trade_cost_body) && PyUnicode_CheckExact(code.ptr()) &&
      PyFloat_CheckExact(price.ptr()) && PyLong_CheckExact(quantity.ptr()))
    return trade_cost(self, code, action, price, quantity, product_type,
                      ignore_tax > 0 ? Py_True : Py_False, is_cover ? Py_True : Py_False);
  // The binding converts or refuses the arguments.
  Fill fill;
  if (ignore_tax < 0)
    fill.record = method(code, action, price, quantity, product_type,
                         nb::arg("is_cover") = nb::bool_(is_cover));
  else
    fill.record = method(code, action, price, quantity, product_type,
                         nb::arg("ignore_tax") = nb::bool_(ignore_tax > 0),
                         nb::arg("is_cover") = nb::bool_(is_cover));
  return fill;
}

// fee + tax + fixed_cost of a fill
Num fill_cost(const Fill &fill) {
  Keys &k = keys();
  Num fee = Num::of(fill.get(k.fee, fill.fee));
  Num tax = Num::of(fill.get(k.tax, fill.tax));
  Num fee_and_tax = add(fee, tax);
  return add(fee_and_tax, Num::of(fill.get(k.fixed_cost, fill.fixed_cost)));
}

// price × min_qty of a fill: its money amount
Num fill_value(const Fill &fill) {
  Keys &k = keys();
  Num price = Num::of(fill.get(k.price, fill.price));
  return mul(price, Num::of(fill.get(k.min_qty, fill.min_qty)));
}

// ---------------------------------------------------------------------------------------------
// Matching

// The totals of one cover (a Cover result). Computed here, they are held directly; computed by a
// replaced method, `result` is what it returned and each total is read from it by key.
struct Cover {
  nb::object result;
  Num receivable_total, payable_total, origin_profit, cover_cost_total, trade_cost_total, cost,
      profit;
  nb::object is_covered, un_cover_qty;

  nb::object get(nb::handle key, const Num &held) const {
    return result.is_valid() ? item(result, key) : held.object();
  }
  nb::object get(nb::handle key, const nb::object &held) const {
    return result.is_valid() ? item(result, key) : held;
  }

  nb::object dict() const {
    Keys &k = keys();
    return shaped_record(k.result_shape, {{k.receivable_total, receivable_total.object()},
                                          {k.payable_total, payable_total.object()},
                                          {k.origin_profit, origin_profit.object()},
                                          {k.cover_cost_total, cover_cost_total.object()},
                                          {k.trade_cost_total, trade_cost_total.object()},
                                          {k.cost, cost.object()},
                                          {k.profit, profit.object()},
                                          {k.is_covered, is_covered},
                                          {k.un_cover_qty, un_cover_qty}});
  }
};

// Action.BUY.value. The members of an enumeration and their values cannot be reassigned, so the
// value is kept for as long as `Action` is the same enumeration; anything else is asked each time.
nb::object buy_value() {
  Keys &k = keys();
  nb::object action = module_global(k.Action);
  if (k.buy_of.is_valid() && action.is(k.buy_of))
    return k.buy_value;
  nb::object value = attr(attr(action, k.BUY), k.value);
  int is_enum = PyObject_IsInstance(action.ptr(), k.enum_type.ptr());
  if (is_enum < 0)
    throw nb::python_error();
  if (is_enum) {
    k.buy_of = action;
    k.buy_value = value;
  }
  return value;
}

Cover calculate_profit(nb::handle self, nb::handle cover, nb::handle product_type) {
  Keys &k = keys();
  Cover totals;
  nb::object remaining = item(cover, k.quantity);
  nb::object cover_action = item(cover, k.action);
  const bool buy_cover = equal(cover_action, buy_value());
  nb::object positions = attr(self, k.positions);
  nb::object code = item(cover, k.code);
  nb::object matched_list = item(item(positions, code), buy_cover ? k.sell : k.buy);

  while (compare(remaining, k.zero, Py_GT) && truth(matched_list)) {
    nb::object head = item(matched_list, k.zero);
    nb::object matched =
        compare(item(head, k.quantity), remaining, Py_LT) ? item(head, k.quantity) : remaining;

    nb::object method = attr(self, k.trade_cost_method);
    nb::object cover_code = item(cover, k.code);
    nb::object cover_action_now = item(cover, k.action);
    nb::object cover_price = item(cover, k.price);
    Fill exit = price_fill(method, self, cover_code, cover_action_now, cover_price, matched,
                           product_type, -1, true);
    show(Text()
             .add(k.blue)
             .add(exit)
             .add(k.direction_label)
             .add(item(cover, k.action))
             .add(k.blue_end)
             .finish());
    Num cover_cost = fill_cost(exit);
    totals.cover_cost_total = iadd(totals.cover_cost_total, cover_cost);
    Num exit_value = fill_value(exit);

    method = attr(self, k.trade_cost_method);
    nb::object head_code = item(head, k.code);
    nb::object head_action = item(head, k.action);
    nb::object head_price = item(head, k.price);
    Fill entry = price_fill(method, self, head_code, head_action, head_price, matched, product_type,
                            1, true);
    show(Text()
             .add(k.yellow)
             .add(entry)
             .add(k.direction_label)
             .add(item(head, k.action))
             .add(k.yellow_end)
             .finish());
    Num trade_cost = fill_cost(entry);
    totals.trade_cost_total = iadd(totals.trade_cost_total, trade_cost);
    Num entry_value = fill_value(entry);

    Num gross = buy_cover ? sub(entry_value, exit_value) : sub(exit_value, entry_value);
    totals.origin_profit = iadd(totals.origin_profit, gross);
    Num piece_cost = add(cover_cost, trade_cost);
    Num piece_profit = sub(gross, piece_cost);
    // A piece with neither entry value nor cost has no ratio; it must not stop the cover.
    Num denominator = add(entry_value, trade_cost);
    Num ratio = denominator.is_zero() ? Num::real(0.0) : true_div(piece_profit, denominator);
    totals.profit = iadd(totals.profit, piece_profit);
    totals.cost = iadd(totals.cost, piece_cost);

    nb::object rows = item(attr(self, k.profit_report), k.rows);
    nb::object row = shaped_record(
        k.row_shape, {{k.code, item(cover, k.code)},
                      {k.entry_dt, item(head, k.exchange_ts)},
                      {k.entry_price, entry.get(k.price, entry.price)},
                      {k.entry_origin_price, entry.get(k.origin_price, entry.origin_price)},
                      {k.exit_dt, item(cover, k.exchange_ts)},
                      {k.exit_price, exit.get(k.price, exit.price)},
                      {k.exit_origin_price, exit.get(k.origin_price, exit.origin_price)},
                      {k.qty, entry.get(k.qty, entry.qty)},
                      {k.min_qty, entry.get(k.min_qty, entry.min_qty)},
                      {k.trade_cost, trade_cost.object()},
                      {k.cover_cost, cover_cost.object()},
                      {k.profit, piece_profit.object()},
                      {k.profit_ratio, ratio.object()}});
    append(rows, row);

    remaining = checked(PyNumber_InPlaceSubtract(remaining.ptr(), matched.ptr()));
    nb::object left =
        checked(PyNumber_InPlaceSubtract(item(head, k.quantity).ptr(), matched.ptr()));
    set_item(head, k.quantity, left);
    if (equal(item(head, k.quantity), k.zero))
      del_item(matched_list, k.zero);
    totals.receivable_total = iadd(totals.receivable_total, exit_value);
    totals.payable_total = iadd(totals.payable_total, entry_value);
  }

  totals.is_covered = checked(PyObject_RichCompare(remaining.ptr(), k.zero.ptr(), Py_EQ));
  totals.un_cover_qty = remaining;
  return totals;
}

bool is_atomic(PyObject *value) {
  return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
         PyFloat_CheckExact(value) || PyBool_Check(value);
}

// copy.deepcopy(deal) through the module's current `copy`. The standard deepcopy of a dict of
// plain texts and numbers is a new dict holding the very same objects, so that case is built
// directly.
nb::object deep_copy(nb::handle deal) {
  nb::object deepcopy = attr(module_global(keys().copy), keys().deepcopy);
  if (deepcopy.is(host().deepcopy) && PyDict_CheckExact(deal.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    bool atomic = true;
    while (atomic && PyDict_Next(deal.ptr(), &pos, &key, &value))
      atomic = is_atomic(key) && is_atomic(value);
    if (atomic)
      return checked(PyDict_Copy(deal.ptr()));
  }
  return deepcopy(deal);
}

// Charges the opening of `lot` (its whole quantity, tax-free, slippage against the trade) to the
// capital, counts the entry and prints its summary line with `shown_capital`.
Fill charge_entry(nb::handle self, nb::handle account_info, nb::handle lot, nb::handle product_type,
                  bool is_buy, nb::handle shown_capital) {
  Keys &k = keys();
  iadd_item(account_info, k.entry_times, k.one);
  nb::object method = attr(self, k.trade_cost_method);
  nb::object code = item(lot, k.code);
  nb::object action = item(lot, k.action);
  nb::object price = item(lot, k.price);
  nb::object quantity = item(lot, k.quantity);
  Fill cost = price_fill(method, self, code, action, price, quantity, product_type, 1, false);
  Num payable = fill_value(cost);
  Num paid = add(payable, Num::of(cost.get(k.fee, cost.fee)));
  paid = add(paid, Num::of(cost.get(k.fixed_cost, cost.fixed_cost)));
  Num capital = Num::of(attr(self, k.current_capital));
  set_attr(self, k.current_capital, isub(capital, paid).object());
  Num fee = Num::of(cost.get(k.fee, cost.fee));
  Num entry_cost = add(fee, Num::of(cost.get(k.fixed_cost, cost.fixed_cost)));
  show(Text()
           .add(is_buy ? k.long_entry : k.short_entry)
           .add(shown_capital)
           .add(k.payable_label)
           .add(payable.object())
           .add(k.entry_cost_label)
           .add(entry_cost.object())
           .add(k.bold_pink_end)
           .finish());
  return cost;
}

void set_positions(nb::handle self, nb::handle trade, nb::handle product_type) {
  Keys &k = keys();
  nb::object code = item(trade, k.code);
  nb::handle unit_label = equal(product_type, k.Stock) ? k.lots : k.contracts;
  if (!contains(attr(self, k.positions), code)) {
    nb::dict book;
    book[k.buy] = nb::list();
    book[k.sell] = nb::list();
    set_item(attr(self, k.positions), code, book);
  }
  if (!contains(attr(self, k.product_type_mapper), code))
    set_item(attr(self, k.product_type_mapper), code, product_type);
  if (!contains(attr(self, k.account_infos), code)) {
    nb::object info = attr(self, k.init_account_info_method)();
    set_item(attr(self, k.account_infos), code, info);
  }
  nb::object account_info = item(attr(self, k.account_infos), code);
  nb::object book = item(attr(self, k.positions), code);

  nb::object lot = deep_copy(trade);
  nb::object capital = attr(self, k.current_capital);
  bool is_covered = false;
  const bool is_buy = equal(item(lot, k.action), k.Buy);
  nb::handle line_end = is_buy ? k.bold_red_end : k.bold_red_end_spaced;
  nb::object trade_line;

  if (truth(item(book, is_buy ? k.sell : k.buy))) {
    nb::object method = attr(self, k.profit_method);
    Cover result;
    if (is_own(method, self, profit_body) && PyDict_CheckExact(lot.ptr()))
      result = calculate_profit(self, lot, product_type);
    else
      result.result = method(lot, product_type);
    iadd_item(attr(self, k.profit_report), k.profit, result.get(k.profit, result.profit));
    is_covered = truth(result.get(k.is_covered, result.is_covered));
    if (!is_covered)
      set_item(lot, k.quantity, result.get(k.un_cover_qty, result.un_cover_qty));
    iadd_item(account_info, k.receive_amount,
              result.get(k.receivable_total, result.receivable_total));
    iadd_item(account_info, k.payable_amount, result.get(k.payable_total, result.payable_total));
    iadd_item(account_info, k.extra_fee, result.get(k.cost, result.cost));
    iadd_item(account_info, k.profit, result.get(k.profit, result.profit));
    iadd_item(account_info, k.net_profit, result.get(k.origin_profit, result.origin_profit));
    iadd_item(account_info, k.cover_times, k.one);

    // The entry already paid its opening cost out of the capital, so a cover of either
    // direction gives back the entry value and the gross profit, less only its closing cost.
    Num payable = Num::of(result.get(k.payable_total, result.payable_total));
    Num back = add(payable, Num::of(result.get(k.origin_profit, result.origin_profit)));
    back = sub(back, Num::of(result.get(k.cover_cost_total, result.cover_cost_total)));
    Num now = Num::of(attr(self, k.current_capital));
    set_attr(self, k.current_capital, iadd(now, back).object());

    show(Text()
             .add(is_buy ? k.short_cover : k.long_cover)
             .add(capital)
             .add(k.receivable_label)
             .add(result.get(k.receivable_total, result.receivable_total))
             .add(k.cover_cost_label)
             .add(result.get(k.cover_cost_total, result.cover_cost_total))
             .add(k.bold_yellow_end)
             .finish());
    trade_line = Text()
                     .add(k.cover_line)
                     .add(code)
                     .add(k.space)
                     .add(item(lot, k.quantity))
                     .add(k.space)
                     .add(unit_label)
                     .add(k.profit_label)
                     .add(result.get(k.profit, result.profit))
                     .add(line_end)
                     .finish();
    // What the opposite lots could not absorb opens a position of its own and pays for it.
    if (!is_covered)
      charge_entry(self, account_info, lot, product_type, is_buy, attr(self, k.current_capital));
  } else {
    Fill cost = charge_entry(self, account_info, lot, product_type, is_buy, capital);
    trade_line = Text()
                     .add(k.entry_line)
                     .add(code)
                     .add(k.space)
                     .add(item(lot, k.quantity))
                     .add(k.space)
                     .add(unit_label)
                     .add(k.price_label)
                     .add(item(lot, k.price))
                     .add(k.fee_label)
                     .add(cost.get(k.fee, cost.fee))
                     .add(k.tax_label)
                     .add(cost.get(k.tax, cost.tax))
                     .add(k.fixed_cost_label)
                     .add(cost.get(k.fixed_cost, cost.fixed_cost))
                     .add(line_end)
                     .finish();
  }

  if (!is_covered)
    append(item(book, is_buy ? k.buy : k.sell), lot);
  show(trade_line);
}

// ---------------------------------------------------------------------------------------------
// Bodies and tables

nb::object contract_value_body(const Call &c) { return contract_value(c[0]); }

nb::object ceil_price_by_tick_body(const Call &c) {
  price::Grid grid{};
  price::Status status =
      price::ceil_price_by_tick(ladder_prefix(c[0]), PyFloat_AS_DOUBLE(c[1].ptr()), grid);
  if (status != price::Status::ok)
    raise_status(status);
  return grid_pair(grid);
}

nb::object slippage_price_body(const Call &c) {
  return slippage_price(c.self, c[0], c[1], c[2], c[3]);
}

nb::object trade_cost_body(const Call &c) {
  return trade_cost(c.self, c[0], c[1], c[2], c[3], c[4], c[5], c[6]).dict();
}

nb::object profit_body(const Call &c) { return calculate_profit(c.self, c[0], c[1]).dict(); }

nb::object set_positions_body(const Call &c) {
  set_positions(c.self, c[0], c[1]);
  return nb::none();
}

const Param kCode{"code", "str", Check::str, Default::required, "商品代號"};
const Param kPrice{"price", "float", Check::float_, Default::required, "價格"};
const Param kProductType{"product_type", "Literal['Stock', 'Future']", Check::none,
                         Default::required, "商品類型"};

const MethodDef kApplyFutureContractValue{"Positions",
                                          "__apply_future_contract_value",
                                          "套用期貨合約價值",
                                          {kCode},
                                          nullptr,
                                          "float",
                                          "合約價值",
                                          contract_value_body};
const MethodDef kCeilPriceByTick{"Positions",
                                 "__ceil_price_by_tick",
                                 "依照股票的價格區間, 將價格向上取整",
                                 {kCode, kPrice},
                                 nullptr,
                                 "tuple",
                                 "(向上取整後的價格, 價格跳動單位)",
                                 ceil_price_by_tick_body};
const MethodDef kCalculateSlippagePrice{
    "Positions",
    "__calculate_slippage_price",
    "計算滑價後的價格",
    {kCode,
     kPrice,
     {"tick_count", "int", Check::int_, Default::required, "滑價的 tick 數"},
     {"direction", "Literal['up', 'down']", Check::none, Default::required, "滑價方向"}},
    nullptr,
    "float",
    "滑價後的價格",
    slippage_price_body};
const MethodDef kCalculateTradeCost{
    "Positions",
    "__calculate_trade_cost",
    "計算交易成本",
    {kCode,
     {"action", "Literal['Buy', 'Sell']", Check::none, Default::required, "買賣方向"},
     kPrice,
     {"quantity", "int", Check::int_, Default::required, "數量"},
     kProductType,
     {"ignore_tax", "bool", Check::none, Default::false_, "是否忽略交易稅"},
     {"is_cover", "bool", Check::none, Default::true_, "是否為平倉的成本 (若否, 滑價設定會反轉)"}},
    nullptr,
    "Dict[str, float]",
    "交易成本",
    trade_cost_body};
const MethodDef kCalculateProfit{
    "Positions",
    "__calculate_profit",
    "計算損益",
    {{"cover_position", "Dict[str, Any]", Check::dict, Default::required, "要沖銷的部位"},
     kProductType},
    nullptr,
    "Dict[str, Any]",
    "沖銷結果",
    profit_body};
const MethodDef kSetPositions{
    "Positions",    "set_positions",
    "設定持有部位", {{"trade", "dict", Check::dict, Default::required, "交易紀錄"}, kProductType},
    nullptr,        nullptr,
    nullptr,        set_positions_body};

const Register r1{kApplyFutureContractValue}, r2{kCeilPriceByTick}, r3{kCalculateSlippagePrice},
    r4{kCalculateTradeCost}, r5{kCalculateProfit}, r6{kSetPositions};

} // namespace
} // namespace pos
