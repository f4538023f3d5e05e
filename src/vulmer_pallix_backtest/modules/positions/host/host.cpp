// The module state, the Python operations every subsystem shares and the error translator.
#include "host/host.hpp"

#include <algorithm>
#include <cstdarg>
#include <new>
#include <stdexcept>

namespace pos {

namespace {
State *made = nullptr;

nb::str intern(const char *text) {
  return nb::steal<nb::str>(checked(PyUnicode_InternFromString(text)).release());
}

nb::object key_shape(std::initializer_list<nb::handle> keys) {
  nb::dict record;
  for (nb::handle key : keys)
    set_item(record, key, Py_None);
  return std::move(record);
}
} // namespace

State &state() { return *made; }

void init_state(nb::module_ &module) {
  auto *s = new State();
  s->module = module;
  s->globals = nb::borrow<nb::dict>(PyModule_GetDict(module.ptr()));
#define POS_FILL_NAME(name) s->name = intern(#name);
#define POS_FILL_TEXT(name, text) s->name = intern(text);
  POS_INTERNED(POS_FILL_NAME, POS_FILL_TEXT)
#undef POS_FILL_NAME
#undef POS_FILL_TEXT
#define POS_FILL_OBJECT(name, make) s->name = make;
  POS_OBJECTS(POS_FILL_OBJECT)
#undef POS_FILL_OBJECT
  made = s;
}

nb::object checked(PyObject *result) {
  if (!result)
    throw nb::python_error();
  return nb::steal(result);
}

void warn(PyObject *category, nb::handle message) {
  nb::object text = checked(PyObject_Str(message.ptr()));
  nb::object bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace"));
  if (PyErr_WarnEx(category, PyBytes_AS_STRING(bytes.ptr()), 1) < 0)
    throw nb::python_error();
}

void raise(PyObject *type, const char *format, ...) {
  // PyUnicode_FromFormat takes ASCII formats only, and the messages are Traditional Chinese, so
  // the few conversions used are done here. A failing str() or repr() raises its own error.
  nb::list parts;
  va_list args;
  va_start(args, format);
  try {
    const char *run = format;
    auto flush = [&](const char *end) {
      if (end > run)
        parts.append(checked(PyUnicode_DecodeUTF8(run, end - run, "strict")));
    };
    for (const char *p = format; *p; ++p) {
      if (*p != '%')
        continue;
      flush(p);
      const char conversion = *++p;
      if (conversion == 'S' || conversion == 'R' || conversion == 'U') {
        PyObject *value = va_arg(args, PyObject *);
        parts.append(conversion == 'S'   ? checked(PyObject_Str(value))
                     : conversion == 'R' ? checked(PyObject_Repr(value))
                                         : nb::borrow(value));
      } else if (conversion == 's') {
        parts.append(checked(PyUnicode_FromString(va_arg(args, const char *))));
      } else if (conversion == 'd') {
        parts.append(checked(PyUnicode_FromFormat("%d", va_arg(args, int))));
      } else {
        parts.append(checked(PyUnicode_FromStringAndSize("%", 1)));
        if (conversion != '%')
          --p; // not a conversion: the text stands as written
      }
      run = p + 1;
    }
    const char *end = run;
    while (*end)
      ++end;
    flush(end);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  nb::object message = checked(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
  PyErr_SetObject(type, message.ptr());
  throw nb::python_error();
}

nb::object global(nb::handle name) {
  PyObject *value = PyDict_GetItemWithError(state().globals.ptr(), name.ptr());
  if (!value) {
    if (!PyErr_Occurred())
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.ptr());
    throw nb::python_error();
  }
  return nb::borrow(value);
}

nb::object global(const char *name) {
  nb::object key = checked(PyUnicode_FromString(name));
  return global(nb::handle(key));
}

void print(nb::handle text) {
  const State &s = state();
  nb::object console = global(s.console);
  PyObject *args[] = {nullptr, console.ptr(), text.ptr()};
  checked(PyObject_VectorcallMethod(s.print.ptr(), args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    nullptr));
}

void print(const char *text) {
  nb::object line = checked(PyUnicode_FromString(text));
  pos::print(nb::handle(line));
}

nb::object attr(nb::handle obj, nb::handle name) {
  return checked(PyObject_GetAttr(obj.ptr(), name.ptr()));
}

void set_attr(nb::handle obj, nb::handle name, nb::handle value) {
  if (PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0)
    throw nb::python_error();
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

void set_item(nb::handle obj, nb::handle key, nb::handle value) {
  const int failed = PyDict_CheckExact(obj.ptr())
                         ? PyDict_SetItem(obj.ptr(), key.ptr(), value.ptr())
                         : PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr());
  if (failed < 0)
    throw nb::python_error();
}

void del_item(nb::handle obj, nb::handle key) {
  if (PyObject_DelItem(obj.ptr(), key.ptr()) < 0)
    throw nb::python_error();
}

nb::object shaped_record(const nb::object &shape,
                         std::initializer_list<std::pair<nb::handle, nb::handle>> values) {
  nb::object record = checked(PyDict_Copy(shape.ptr()));
  for (const auto &[key, value] : values)
    if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0)
      throw nb::python_error();
  return record;
}

nb::tuple held_items(nb::handle value, const char *message) {
  if (PyTuple_CheckExact(value.ptr()))
    return nb::borrow<nb::tuple>(value);
  nb::object items = PyList_CheckExact(value.ptr())
                         ? nb::borrow(value)
                         : checked(PySequence_Fast(value.ptr(), message));
  // PySequence_Fast hands back a list subclass itself, which Python code may still change.
  if (PyTuple_CheckExact(items.ptr()))
    return nb::borrow<nb::tuple>(items);
  for (;;) {
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    nb::object out = checked(PyTuple_New(n));
    if (PyList_GET_SIZE(items.ptr()) != n)
      continue; // changed while the tuple was made: the length read first is stale
    for (Py_ssize_t i = 0; i < n; ++i)
      PyTuple_SET_ITEM(out.ptr(), i, Py_NewRef(PyList_GET_ITEM(items.ptr(), i)));
    return nb::steal<nb::tuple>(out.release());
  }
}

nb::object list_items(nb::handle list, Py_ssize_t start) {
  for (;;) {
    const Py_ssize_t n = std::max<Py_ssize_t>(PyList_GET_SIZE(list.ptr()) - start, 0);
    nb::object out = checked(PyList_New(n));
    if (std::max<Py_ssize_t>(PyList_GET_SIZE(list.ptr()) - start, 0) != n)
      continue; // changed while the copy was made: the length read first is stale
    for (Py_ssize_t i = 0; i < n; ++i)
      PyList_SET_ITEM(out.ptr(), i, Py_NewRef(PyList_GET_ITEM(list.ptr(), start + i)));
    return out;
  }
}

nb::object escaped(nb::handle text) {
  PyObject *t = text.ptr();
  const Py_ssize_t n = PyUnicode_CheckExact(t) ? PyUnicode_GET_LENGTH(t) : -1;
  if (n >= 0) {
    const Py_ssize_t bracket = PyUnicode_FindChar(t, '[', 0, n, 1);
    if (bracket == -2)
      throw nb::python_error();
    if (bracket == -1 && (n == 0 || PyUnicode_READ_CHAR(t, n - 1) != '\\'))
      return nb::borrow(text);
  }
  return state().markup_escape(text);
}

bool contains(nb::handle container, nb::handle key) {
  int result = PySequence_Contains(container.ptr(), key.ptr());
  if (result < 0)
    throw nb::python_error();
  return result != 0;
}

void append(nb::handle list, nb::handle value) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0)
      throw nb::python_error();
    return;
  }
  PyObject *method = PyObject_GetAttr(list.ptr(), state().append.ptr());
  if (!method) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
      throw nb::python_error();
    PyErr_Clear();
    raise(PyExc_TypeError, "'%s' object has no append method", Py_TYPE(list.ptr())->tp_name);
  }
  nb::object bound = nb::steal(method);
  bound(value);
}

bool truth(nb::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0)
    throw nb::python_error();
  return result != 0;
}

nb::object compare(nb::handle a, nb::handle b, int op) {
  return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

bool equal(nb::handle a, nb::handle b) {
  if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
    return a.is(b) || PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
  return truth(compare(a, b, Py_EQ));
}

bool same_or_equal(nb::handle a, nb::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (result < 0)
    throw nb::python_error();
  return result != 0;
}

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

} // namespace pos
