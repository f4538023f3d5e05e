// Module state, module-global look-ups, console printing and the error translator.
#include "host.hpp"

#include <new>
#include <unordered_map>
#include <stdexcept>

namespace pos {

namespace {
Host *state = nullptr;
}

Host &host() { return *state; }

void init_host(nb::module_ &module) {
  state = new Host();
  Host &h = *state;
  h.module = module;
  h.globals = nb::borrow<nb::dict>(PyModule_GetDict(module.ptr()));
  auto intern = [](const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
      throw nb::python_error();
    return nb::steal<nb::str>(s);
  };
  h.dt = intern("dt");
  h.market_type = intern("market_type");
  h.code = intern("code");
  h.close = intern("close");
  h.qty = intern("qty");
  h.tick_type = intern("tick_type");
  h.is_simulate = intern("is_simulate");
  h.is_virtual = intern("is_virtual");
  h.timestamp = intern("timestamp");
  h.ticks = intern("ticks");
  h.old_ticks = intern("old_ticks");
  h.last_tick = intern("last_tick");
  h.cached_kbars = intern("cached_kbars");
  h.Stock = intern("Stock");
  h.Future = intern("Future");
  h.datetime_type = nb::module_::import_("datetime").attr("datetime");
  h.deepcopy = nb::module_::import_("copy").attr("deepcopy");
}

nb::object global(const char *name) {
  // Callers pass string literals, so the pointer identifies the name: its interned key is made
  // once instead of decoding the text on every look-up.
  static std::unordered_map<const char *, PyObject *> *keys =
      new std::unordered_map<const char *, PyObject *>();
  auto found = keys->find(name);
  if (found == keys->end()) {
    PyObject *key = PyUnicode_InternFromString(name);
    if (!key)
      throw nb::python_error();
    found = keys->emplace(name, key).first;
  }
  PyObject *value = PyDict_GetItemWithError(host().globals.ptr(), found->second);
  if (!value) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
  }
  return nb::borrow(value);
}

void print(const nb::handle &text) { global("console").attr("print")(text); }

void translate_cpp_exception(const std::exception &e) noexcept {
  if (dynamic_cast<const std::bad_alloc *>(&e)) {
    PyErr_NoMemory();
  } else if (dynamic_cast<const std::out_of_range *>(&e)) {
    PyErr_SetString(PyExc_OverflowError, e.what());
  } else if (auto *b = dynamic_cast<const nb::builtin_exception *>(&e)) {
    PyObject *type = PyExc_RuntimeError;
    switch (b->type()) {
    case nb::exception_type::type_error:
      type = PyExc_TypeError;
      break;
    case nb::exception_type::value_error:
      type = PyExc_ValueError;
      break;
    case nb::exception_type::key_error:
      type = PyExc_KeyError;
      break;
    case nb::exception_type::index_error:
      type = PyExc_IndexError;
      break;
    default:
      break;
    }
    PyErr_SetString(type, e.what());
  } else {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

nb::object checked(PyObject *result) {
  if (!result)
    throw nb::python_error();
  return nb::steal(result);
}

nb::object item(nb::handle obj, nb::handle key) {
  if (PyDict_CheckExact(obj.ptr())) {
    PyObject *value = PyDict_GetItemWithError(obj.ptr(), key.ptr());
    if (value)
      return nb::borrow(value);
    if (!PyErr_Occurred()) {
      // KeyError(key), the key wrapped so that a tuple key is not spread over the arguments
      nb::object args = checked(PyTuple_Pack(1, key.ptr()));
      PyErr_SetObject(PyExc_KeyError, args.ptr());
    }
    throw nb::python_error();
  }
  return checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

bool contains(nb::handle container, nb::handle key) {
  int result = PySequence_Contains(container.ptr(), key.ptr());
  if (result < 0)
    throw nb::python_error();
  return result != 0;
}

void raise_with_value(PyObject *type, const char *prefix, nb::handle value) {
  nb::str text = nb::str(value);
  PyErr_Format(type, "%s%U", prefix, text.ptr());
  throw nb::python_error();
}

} // namespace pos
