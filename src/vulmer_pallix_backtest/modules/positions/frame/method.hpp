// The native method type: table-driven argument binding and the Python-visible function attributes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace nb = nanobind;

namespace pos {

// How a parameter is checked on entry, before the body runs.
enum class Check : std::uint8_t {
  none,          // not validated
  str,           // exactly str
  int_,          // exactly int (bool and other subclasses refused)
  dict,          // exactly dict
  list,          // exactly list
  float_,        // converted to a Python float (anything with a float conversion)
  str_or_none,   // exactly str, or None
  int_or_none,   // exactly int, or None
  float_or_none, // exactly float, or None (an int is refused)
};

// The default of a parameter; `required` means it has none.
enum class Default : std::uint8_t { required, none, false_, true_, shared_list };

struct Param {
  const char *name;
  const char *annotation; // annotation text, nullptr for none
  Check check;
  Default def;
  const char *meaning;            // line of the docstring's Args section, nullptr for none
  const char *doc_type = nullptr; // the type the Args line shows, when not the annotation text
};

// Arguments as the body sees them: one per declared parameter, already checked.
struct Call {
  nb::handle self;
  PyObject *const *args;
  nb::handle extra; // the tuple collected by `*args`, or an empty handle

  nb::handle operator[](std::size_t i) const { return args[i]; }
};

using Body = nb::object (*)(const Call &);

// One method of a class, described once. Written with designated initializers; a field left out
// takes the default below.
struct MethodDef {
  const char *cls;               // "QuoteManager" or "Positions"
  const char *name;              // as written, e.g. "__calculate_trade_cost"
  const char *summary = nullptr; // first docstring lines; nullptr: no docstring
  std::vector<Param> params = {};
  const char *varargs = nullptr;     // name of the `*args` collector
  const char *varargs_doc = nullptr; // its line of the docstring's Args section
  const char *returns = nullptr;     // return annotation text
  const char *returns_doc = nullptr;
  Body body = nullptr;
  bool property = false; // wrapped in Python's property type
  bool args_doc = true;  // the docstring lists the parameters
  // The interned name the class stores the method under, set when the class is made.
  mutable PyObject *attribute = nullptr;
};

// The parameter array of a call has a fixed size; a table with more parameters is refused when
// the class is made.
constexpr std::size_t kMaxParams = 12;

// self.<method of def> as the instance resolves it now. `native` says that it is def's own body
// bound to `self`, so that a caller may run the C++ behind it directly; a subclass or an instance
// attribute that replaces the method is honoured either way. Calling the sibling goes through
// Python (the bound method is looked up only then when the plain look-up already vouched for it).
class Sibling {
public:
  Sibling(nb::handle self, const MethodDef &def);

  bool native = false;

  const nb::object &method() const;
  // The sibling called with positional arguments; without a bound method in hand, called by
  // name as `self.name(...)` is, which makes none.
  template <class... Args> nb::object operator()(const Args &...args) const {
    if (method_.is_valid())
      return method_(args...);
    return call_by_name({nb::handle(args)...});
  }

private:
  nb::object call_by_name(std::initializer_list<nb::handle> args) const;

  nb::handle self_;
  const MethodDef *def_;
  mutable nb::object method_;
};
inline Sibling sibling(nb::handle self, const MethodDef &def) { return Sibling(self, def); }

// A class made by calling type(name, (object,), namespace) with one method object per record of
// `defs`, in that order. A null record, a table that does not fit the argument array or a
// required parameter after a default fails here, at module start.
nb::object make_class(const char *cls, const char *doc, const MethodDef *const *defs,
                      std::size_t count, nb::handle module_name);

// A new method object for `def`, owned by the caller.
nb::object make_method(const MethodDef &def, nb::handle module_name);

// The docstring of `def` as the class shows it.
std::string method_doc(const MethodDef &def);

// The name under which the class stores `def` (private names are mangled).
std::string stored_name(const MethodDef &def);

// Ready the method type; called once at module start.
void init_method_type();

} // namespace pos
