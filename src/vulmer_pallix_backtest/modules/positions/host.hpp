// Module state shared by the subsystems: interned keys, module-global look-ups, console output.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>

namespace nb = nanobind;

namespace pos {

// Interned key texts and cached host objects, made once at module start and never freed
// (the module cannot be unloaded).
struct Host {
  nb::handle module; // borrowed: the module outlives every call
  nb::dict globals;

  // Tick and Ticks-info keys
  nb::str dt, market_type, code, close, qty, tick_type, is_simulate, is_virtual, timestamp;
  nb::str ticks, old_ticks, last_tick, cached_kbars;
  nb::str Stock, Future;

  // Host objects that cannot be replaced by users (standard library types)
  nb::object datetime_type; // datetime.datetime
  nb::object deepcopy;      // copy.deepcopy
};

Host &host();

// Set up `host()`; called once at module start, after the module-level names are bound.
void init_host(nb::module_ &module);

// A module-level name, looked up in the module's dict at call time so that users can replace
// it (console, template, BASIC_INFO, pl, ...). A missing name raises NameError.
nb::object global(const char *name);

// console.print(text) of the module's current console.
void print(const nb::handle &text);

// Turn a C++ exception that left a body into the pending Python error.
void translate_cpp_exception(const std::exception &e) noexcept;

// Host operations that raise as the host does.

// A new reference returned by a C-API call, or its pending error thrown.
nb::object checked(PyObject *result);

// obj[key]; exact dicts are read without a host call, and a missing key raises KeyError(key).
nb::object item(nb::handle obj, nb::handle key);

// `key in container`.
bool contains(nb::handle container, nb::handle key);

// Raise `type` with a message made of a fixed prefix and str(value).
[[noreturn]] void raise_with_value(PyObject *type, const char *prefix, nb::handle value);

} // namespace pos
