// The native method type: table-driven argument binding and the host-visible function attributes.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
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
  const char *meaning; // line of the docstring's Args section, nullptr for none
};

// Arguments as the body sees them: one per declared parameter, already checked.
struct Call {
  nb::handle self;
  PyObject *const *args;
  nb::handle extra; // the tuple collected by `*args`, or an empty handle

  nb::handle operator[](std::size_t i) const { return args[i]; }
};

using Body = nb::object (*)(const Call &);

struct MethodDef {
  const char *cls;     // "QuoteManager" or "Positions"
  const char *name;    // as written, e.g. "__calculate_trade_cost"
  const char *summary; // first docstring lines; nullptr: no docstring
  std::vector<Param> params;
  const char *varargs = nullptr; // name of the `*args` collector
  const char *returns = nullptr; // return annotation text
  const char *returns_doc = nullptr;
  Body body = nullptr;
  bool property = false; // wrapped in the host's property type
  bool args_doc = true;  // the docstring lists the parameters
};

// Every subsystem registers its methods at load time; module start-up orders them per class.
std::vector<const MethodDef *> &method_registry();

struct Register {
  explicit Register(const MethodDef &def) { method_registry().push_back(&def); }
};

// The body of `callable` when it is one of this module's method objects, else nullptr: lets a
// body that calls a sibling through the instance run it directly when nothing overrides it.
Body native_body(nb::handle callable);

// A new method object for `def`, owned by the caller.
nb::object make_method(const MethodDef &def, nb::handle module_name);

// The docstring of `def` as the class shows it.
std::string method_doc(const MethodDef &def);

// The name under which the class stores `def` (private names are mangled).
std::string stored_name(const MethodDef &def);

// Ready the method type; called once at module start.
void init_method_type();

} // namespace pos
