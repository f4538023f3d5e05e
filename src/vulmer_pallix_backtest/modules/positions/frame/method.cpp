// The native method type: binds Python arguments to a table-described method and calls its body.
#include "frame/method.hpp"

#include "host/host.hpp"

#include <stdexcept>
#include <string>

#if PY_VERSION_HEX >= 0x030D0000
#include <frameobject.h>
#endif

namespace pos {

namespace {

// Turns MethodDef tables into Python callables and gathers them into a class. init_method_type has
// to run first, because make_class builds each table's object through make_method, which allocates
// with the type set there. A call enters at method_vectorcall, which fills an array of slots from
// the positional arguments, the keywords and the defaults, checks the values, and hands them to
// the table's body through run_body. Sibling answers whether an instance's attribute still leads
// to that body, using the attribute name that make_class stores in the table.
constexpr const char *kSourceFile = "src/vulmer_pallix_backtest/modules/positions/positions";

// Holds strong references in its PyObject fields, while `def` only points at a table that must
// outlive the object. The memory comes from the Python collector's allocator, so the std::string
// member is constructed and destroyed by hand.
struct MethodObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  const MethodDef *def;
  PyObject *name;
  PyObject *qualname;
  PyObject *module;
  PyObject *doc;
  PyObject *defaults;    // tuple of the defaults of the trailing parameters, or None
  PyObject *annotations; // dict of annotation texts
  PyObject *signature;   // inspect.Signature, made on first use
  // Index of the first parameter with a default, or the parameter count if there is none.
  // Parameter i finds its default at defaults[i - first_default]: with first_default 2, parameter
  // 3 uses item 1.
  std::size_t first_default;
  PyObject *param_names[kMaxParams]; // interned, for keywords matched by pointer first
  std::string qualname_utf8;
};

// Null until init_method_type has succeeded. runs_body compares against it before it casts.
PyTypeObject *method_type = nullptr;

// Record a traceback entry for the method, as a compiled function does.
void add_traceback(const MethodObject *self) {
#if PY_VERSION_HEX < 0x030D0000
  _PyTraceback_Add(self->qualname_utf8.c_str(), kSourceFile, 1);
#else
  // The pending exception is set aside, since the calls below create objects and may raise errors
  // of their own.
  PyObject *exc = PyErr_GetRaisedException();
  PyCodeObject *code = PyCode_NewEmpty(kSourceFile, self->qualname_utf8.c_str(), 1);
  PyObject *globals = PyDict_New();
  if (code && globals) {
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    if (frame) {
      // PyTraceBack_Here extends the traceback of the exception that is currently raised, so it is
      // put back for that one call and taken out again before the frame is released.
      PyErr_SetRaisedException(exc);
      PyTraceBack_Here(frame);
      exc = PyErr_GetRaisedException();
      Py_DECREF(frame);
    }
  }
  Py_XDECREF(code);
  Py_XDECREF(globals);
  // Also replaces any error raised while the code, dict or frame was being made, so the caller
  // sees the method's own exception even when the entry could not be added.
  PyErr_SetRaisedException(exc);
#endif
}

// The nullable checks share the plain type's name here; type_error appends " or None" itself.
const char *expected_name(Check check) {
  switch (check) {
  case Check::str:
  case Check::str_or_none:
    return "str";
  case Check::int_:
  case Check::int_or_none:
    return "int";
  case Check::dict:
    return "dict";
  case Check::list:
    return "list";
  case Check::float_:
  case Check::float_or_none:
    return "float";
  case Check::none:
    break;
  }
  return "object";
}

// Returns -1 so that a check can return the call directly. An int given to a str_or_none parameter
// reads "must be str or None, not int".
int type_error(const MethodObject *self, const Param &param, PyObject *value) {
  const char *given = Py_TYPE(value)->tp_name;
  if (param.check == Check::float_) {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a real number, not %s",
                 self->qualname_utf8.c_str(), param.name, given);
  } else {
    const char *suffix = (param.check == Check::str_or_none || param.check == Check::int_or_none ||
                          param.check == Check::float_or_none)
                             ? " or None"
                             : "";
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s%s, not %s",
                 self->qualname_utf8.c_str(), param.name, expected_name(param.check), suffix,
                 given);
  }
  return -1;
}

// Check one argument; a float parameter may be replaced by its converted value (owned in `held`).
int check_argument(const MethodObject *self, const Param &param, PyObject *&value,
                   PyObject *&held) {
  // The tests are for exact types, so subclasses are refused: True does not pass Check::int_,
  // because its type is bool.
  switch (param.check) {
  case Check::none:
    return 0;
  case Check::str:
    return PyUnicode_CheckExact(value) ? 0 : type_error(self, param, value);
  case Check::int_:
    return PyLong_CheckExact(value) ? 0 : type_error(self, param, value);
  case Check::dict:
    return PyDict_CheckExact(value) ? 0 : type_error(self, param, value);
  case Check::list:
    return PyList_CheckExact(value) ? 0 : type_error(self, param, value);
  case Check::str_or_none:
    return (value == Py_None || PyUnicode_CheckExact(value)) ? 0 : type_error(self, param, value);
  case Check::int_or_none:
    return (value == Py_None || PyLong_CheckExact(value)) ? 0 : type_error(self, param, value);
  // Unlike Check::float_, this converts nothing: 1.0 and None pass, the int 1 is refused.
  case Check::float_or_none:
    return (value == Py_None || PyFloat_CheckExact(value)) ? 0 : type_error(self, param, value);
  case Check::float_: {
    if (PyFloat_CheckExact(value))
      return 0;
    // Turns away values with no numeric conversion, such as a str. A complex number still gets
    // past this test and is refused by the conversion below.
    if (!PyFloat_Check(value) && !PyNumber_Check(value))
      return type_error(self, param, value);
    double converted = PyFloat_AsDouble(value);
    // -1.0 is both a possible value and the error mark, so only a pending error tells them apart.
    if (converted == -1.0 && PyErr_Occurred()) {
      // Python's own TypeError is replaced by one that names the method and parameter; errors of
      // other kinds go on unchanged.
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return type_error(self, param, value);
      }
      return -1; // an overflowing int keeps Python's OverflowError
    }
    // The slot will only borrow the new float. `held` owns it until method_vectorcall releases it
    // after the body has returned.
    held = PyFloat_FromDouble(converted);
    if (!held)
      return -1;
    value = held;
    return 0;
  }
  }
  return 0;
}

// Keyword arguments (their values at `values`) into their slots; -1 with the error set.
int bind_keywords(const MethodObject *self, PyObject *const *values, PyObject *kwnames,
                  PyObject **slots) {
  if (!kwnames)
    return 0;
  const MethodDef &def = *self->def;
  const std::size_t n_params = def.params.size();
  const char *qualname = self->qualname_utf8.c_str();
  Py_ssize_t n_kw = PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < n_kw; ++k) {
    PyObject *key = PyTuple_GET_ITEM(kwnames, k);
    // n_params stands for "not found" and ends both searches as soon as one of them sets a real
    // index.
    std::size_t found = n_params;
    // Keywords written in the call are interned, so the pointer usually decides.
    for (std::size_t i = 0; i < n_params && found == n_params; ++i)
      if (key == self->param_names[i])
        found = i;
    // Compared as text, not encoded: a keyword that UTF-8 cannot encode names no parameter.
    for (std::size_t i = 0; i < n_params && found == n_params; ++i)
      if (PyUnicode_CompareWithASCIIString(key, def.params[i].name) == 0)
        found = i;
    if (found == n_params) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument %R", qualname, key);
      return -1;
    }
    // A filled slot means that a positional argument or an earlier keyword already gave this
    // parameter. This works only while the defaults have not been filled in.
    if (slots[found]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname,
                   def.params[found].name);
      return -1;
    }
    // Borrowed: the caller's argument array keeps the value alive for the length of the call.
    slots[found] = values[k];
  }
  return 0;
}

// The defaults into the slots still empty; -1 when a required argument is missing.
int fill_defaults(const MethodObject *self, PyObject **slots) {
  const MethodDef &def = *self->def;
  for (std::size_t i = 0; i < def.params.size(); ++i) {
    if (slots[i])
      continue;
    // After method_clear has set `defaults` to None, an omitted optional argument is reported as
    // missing too, instead of indexing into None.
    if (i < self->first_default || self->defaults == Py_None) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'",
                   self->qualname_utf8.c_str(), def.params[i].name);
      return -1;
    }
    // Each call gets the same default object, not a copy, so what a body changes in a shared list
    // is seen by later calls.
    slots[i] = PyTuple_GET_ITEM(self->defaults, static_cast<Py_ssize_t>(i - self->first_default));
  }
  return 0;
}

// Needs every slot filled, so it runs after fill_defaults. Defaults go through the same checks as
// given values: a None default needs Check::none or one of the nullable checks. It stops at the
// first failure and leaves floats already converted in `held` for the caller to release.
int check_arguments(const MethodObject *self, PyObject **slots, PyObject **held) {
  const MethodDef &def = *self->def;
  for (std::size_t i = 0; i < def.params.size(); ++i)
    if (check_argument(self, def.params[i], slots[i], held[i]) < 0)
      return -1;
  return 0;
}

// The body with checked arguments; what it throws becomes the pending Python error, with a
// traceback entry naming the method.
PyObject *run_body(const MethodObject *self, PyObject *instance, PyObject **slots,
                   PyObject *extra) {
  PyObject *result = nullptr;
  try {
    Call call{nb::handle(instance), slots, nb::handle(extra)};
    nb::object out = self->def->body(call);
    // A body may return an empty object to mean None. From here on a null `result` means only that
    // an error is pending.
    result = out.is_valid() ? out.release().ptr() : Py_NewRef(Py_None);
  } catch (nb::python_error &e) {
    // nb::python_error derives from std::exception, so it must be caught first for the original
    // Python exception to be restored as it was.
    e.restore();
  } catch (const std::exception &e) {
    translate_cpp_exception(e);
  } catch (...) {
    // Nothing may escape from here: the caller is noexcept, and an exception reaching it would end
    // the process.
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
  // Only failures of the body get this entry; binding and type errors are raised before run_body
  // and carry none.
  if (!result)
    add_traceback(self);
  return result;
}

// The entry point for direct and bound calls alike. args[0] is the instance, the other positional
// arguments follow, and the keyword values come after those at args + nargs, named by kwnames.
PyObject *method_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf,
                            PyObject *kwnames) noexcept {
  auto *self = reinterpret_cast<MethodObject *>(callable);
  const MethodDef &def = *self->def;
  const std::size_t n_params = def.params.size();
  // nargsf may carry a flag bit beside the count, which the macro strips.
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const char *qualname = self->qualname_utf8.c_str();

  // Only positional arguments are counted, so the instance cannot be given as a keyword.
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "%s() missing the instance argument 'self'", qualname);
    return nullptr;
  }
  PyObject *instance = args[0];
  const std::size_t positional = static_cast<std::size_t>(nargs - 1);
  // The message counts the instance on both sides: two parameters and three values after the
  // instance give "takes 3 positional arguments but 4 were given".
  if (positional > n_params && !def.varargs) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd were given",
                 qualname, n_params + 1, n_params == 0 ? "" : "s", nargs);
    return nullptr;
  }

  // make_method refused every table longer than the fixed storage.
  PyObject *slots[kMaxParams] = {};
  // Runs parallel to `slots` and stays null except where a value was converted. The zero start
  // lets the release loop run whichever step failed.
  PyObject *held[kMaxParams] = {};
  // With two parameters, varargs and five values after the instance, two go to slots and three to
  // `extra`.
  const std::size_t n_direct = positional < n_params ? positional : n_params;
  for (std::size_t i = 0; i < n_direct; ++i)
    slots[i] = args[1 + i];

  PyObject *result = nullptr;
  PyObject *extra = nullptr;
  if (def.varargs) {
    // A varargs method gets a tuple even when no values are left over; for other methods `extra`
    // stays null.
    extra = PyTuple_New(static_cast<Py_ssize_t>(positional - n_direct));
    if (!extra)
      return nullptr;
    for (std::size_t i = n_direct; i < positional; ++i) {
      // PyTuple_SET_ITEM takes over a reference, and the ones in `args` are only borrowed.
      Py_INCREF(args[1 + i]);
      PyTuple_SET_ITEM(extra, static_cast<Py_ssize_t>(i - n_direct), args[1 + i]);
    }
  }

  // The order matters. Defaults filled before keywords would make each keyword for an optional
  // parameter look like a duplicate, and the checks read every slot, so they come last. The first
  // failure skips the rest with its error set.
  if (bind_keywords(self, args + nargs, kwnames, slots) == 0 && fill_defaults(self, slots) == 0 &&
      check_arguments(self, slots, held) == 0)
    result = run_body(self, instance, slots, extra);
  // Done after the body, whose slots may point at these floats.
  for (std::size_t i = 0; i < n_params; ++i)
    Py_XDECREF(held[i]);
  Py_XDECREF(extra);
  return result;
}

// Serves callers that hold a tuple and a dict; it unpacks them and goes through the object's
// vectorcall pointer, so binding exists once.
PyObject *method_call(PyObject *callable, PyObject *args, PyObject *kwargs) noexcept {
  return PyVectorcall_Call(callable, args, kwargs);
}

// Makes the object behave like a Python function in a class: reached through the class it returns
// itself, reached through an instance it returns a method bound to that instance.
PyObject *method_get(PyObject *self, PyObject *obj, PyObject *) noexcept {
  if (!obj || obj == Py_None)
    return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

// Also runs for an object that make_method gave up halfway, so any reference may still be null.
void method_dealloc(PyObject *obj) noexcept {
  auto *self = reinterpret_cast<MethodObject *>(obj);
  // Untracked before any field is released, so that a collection cannot walk a half-destroyed
  // object. An object not yet tracked is accepted.
  PyObject_GC_UnTrack(obj);
  Py_XDECREF(self->name);
  Py_XDECREF(self->qualname);
  Py_XDECREF(self->module);
  Py_XDECREF(self->doc);
  Py_XDECREF(self->defaults);
  Py_XDECREF(self->annotations);
  Py_XDECREF(self->signature);
  for (PyObject *name : self->param_names)
    Py_XDECREF(name);
  // PyObject_GC_Del frees only the raw memory, so the string's destructor is called explicitly.
  self->qualname_utf8.~basic_string();
  PyObject_GC_Del(obj);
}

// The names and the doc text are strings, which cannot be part of a cycle, so they are not
// visited.
int method_traverse(PyObject *obj, visitproc visit, void *arg) noexcept {
  auto *self = reinterpret_cast<MethodObject *>(obj);
  Py_VISIT(self->defaults);
  Py_VISIT(self->annotations);
  Py_VISIT(self->signature);
  return 0;
}

// A default is a list a user may change, and may make refer back to the method, so a cycle
// through it must be breakable. Calls check `defaults` for None after a clear.
int method_clear(PyObject *obj) noexcept {
  auto *self = reinterpret_cast<MethodObject *>(obj);
  Py_CLEAR(self->annotations);
  Py_CLEAR(self->signature);
  // None is in place before the old tuple is released, because that release may run Python code
  // that reaches this method again.
  PyObject *defaults = self->defaults;
  self->defaults = Py_NewRef(Py_None);
  Py_XDECREF(defaults);
  return 0;
}

PyObject *method_repr(PyObject *obj) noexcept {
  auto *self = reinterpret_cast<MethodObject *>(obj);
  return PyUnicode_FromFormat("<function %U>", self->qualname);
}

// Expands to a read-only getter for one field; a field that is still null, or was cleared, reads
// as None.
#define POS_GETTER(attr)                                                                           \
  [](PyObject *obj, void *) noexcept -> PyObject * {                                               \
    PyObject *value = reinterpret_cast<MethodObject *>(obj)->attr;                                 \
    return Py_NewRef(value ? value : Py_None);                                                     \
  }

// inspect.signature() reads this: the parameters, defaults and annotation texts of the table.
PyObject *method_signature(PyObject *obj, void *) noexcept {
  auto *self = reinterpret_cast<MethodObject *>(obj);
  // Built once and kept, since it needs an import and many Python calls that most programs never
  // ask for.
  if (self->signature)
    return Py_NewRef(self->signature);
  try {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object empty = parameter.attr("empty");
    nb::list params;
    // The tables do not list the instance, so it is added here; inspect drops this first parameter
    // again for a bound method.
    params.append(parameter(nb::str("self"), parameter.attr("POSITIONAL_OR_KEYWORD")));
    const MethodDef &def = *self->def;
    for (std::size_t i = 0; i < def.params.size(); ++i) {
      const Param &p = def.params[i];
      nb::object annotation = p.annotation ? nb::object(nb::str(p.annotation)) : empty;
      nb::object dflt = empty;
      // Uses the same index shift as fill_defaults, and shows no default once the collector has
      // cleared them.
      if (i >= self->first_default && self->defaults != Py_None)
        dflt = nb::borrow(
            PyTuple_GET_ITEM(self->defaults, static_cast<Py_ssize_t>(i - self->first_default)));
      params.append(parameter(nb::str(p.name), parameter.attr("POSITIONAL_OR_KEYWORD"),
                              nb::arg("default") = dflt, nb::arg("annotation") = annotation));
    }
    if (def.varargs)
      params.append(parameter(nb::str(def.varargs), parameter.attr("VAR_POSITIONAL")));
    nb::object ret = def.returns ? nb::object(nb::str(def.returns)) : empty;
    nb::object sig = inspect.attr("Signature")(params, nb::arg("return_annotation") = ret);
    self->signature = sig.release().ptr();
    return Py_NewRef(self->signature);
  } catch (nb::python_error &e) {
    e.restore();
    return nullptr;
  }
}

// No parameter is keyword-only: bind_keywords accepts by name the same parameters that can be
// given by position.
PyObject *method_kwdefaults(PyObject *, void *) noexcept { Py_RETURN_NONE; }

PyGetSetDef method_getset[] = {
    {"__name__", POS_GETTER(name), nullptr, nullptr, nullptr},
    {"__qualname__", POS_GETTER(qualname), nullptr, nullptr, nullptr},
    {"__module__", POS_GETTER(module), nullptr, nullptr, nullptr},
    {"__doc__", POS_GETTER(doc), nullptr, nullptr, nullptr},
    {"__defaults__", POS_GETTER(defaults), nullptr, nullptr, nullptr},
    {"__kwdefaults__", method_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", POS_GETTER(annotations), nullptr, nullptr, nullptr},
    {"__signature__", method_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The table's own documentation type wins over the annotation, so a parameter annotated
// "Literal['Stock', 'Future']" can be documented simply as str.
const char *doc_type(const Param &p) {
  if (p.doc_type)
    return p.doc_type;
  return p.annotation ? p.annotation : "object";
}

} // namespace

// Applies Python's private name mangling, which the compiler would do for a class body:
// "__format_position_summary" in Positions becomes "_Positions__format_position_summary". Names
// that also end in two underscores stay as they are.
std::string stored_name(const MethodDef &def) {
  std::string name = def.name;
  std::size_t len = name.size();
  if (len > 2 && name.compare(0, 2, "__") == 0 && name.compare(len - 2, 2, "__") != 0)
    return std::string("_") + def.cls + name;
  return name;
}

// Needs a non-null summary, which make_method checks first. The fixed indentation imitates a
// docstring written inside a class.
std::string method_doc(const MethodDef &def) {
  std::string doc = def.summary;
  // Decides only whether parameters alone open an Args section; a varargs method lists its
  // parameters whatever args_doc says.
  bool listed = def.args_doc && !def.params.empty();
  if (listed || def.varargs) {
    doc += "\n\n        Args:";
    for (const Param &p : def.params)
      doc += std::string("\n            ") + p.name + " (" + doc_type(p) +
             "): " + (p.meaning ? p.meaning : "");
    if (def.varargs)
      doc += std::string("\n            *") + def.varargs +
             " (str): " + (def.varargs_doc ? def.varargs_doc : "");
  }
  // A returns_doc requires a `returns` text beside it. A return type without returns_doc adds no
  // section.
  if (def.returns_doc)
    doc += std::string("\n\n        Returns:\n            ") + def.returns + ": " + def.returns_doc;
  // The closing indentation is added only after a section, so a bare summary stays one line.
  if (listed || def.varargs || def.returns_doc)
    doc += "\n        ";
  return doc;
}

namespace {

// The type is compared first, because the cast is valid only for this module's method objects.
// Bodies are compared, not tables.
bool runs_body(PyObject *function, const MethodDef &def) {
  return Py_TYPE(function) == method_type &&
         reinterpret_cast<MethodObject *>(function)->def->body == def.body;
}

} // namespace

// Decides whether the table's body may be called directly for this instance. make_class must
// already have set def.attribute, which is the name looked up here.
Sibling::Sibling(nb::handle self, const MethodDef &def) : self_(self), def_(&def) {
  // The generic look-up finds the class's method unless the instance's own dict shadows it (the
  // method type is no data descriptor); checked without making the bound method.
  PyTypeObject *type = Py_TYPE(self.ptr());
  // A class with its own __getattribute__ or __getattr__ has another function here and takes the
  // full look-up below.
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    // Returns a borrowed reference and follows the method resolution order, so a subclass's
    // override is found first and fails runs_body.
    PyObject *found = _PyType_Lookup(type, def.attribute);
    if (found && runs_body(found, def)) {
      PyObject **dict = _PyObject_GetDictPtr(self.ptr());
      PyObject *shadow = dict && *dict ? PyDict_GetItemWithError(*dict, def.attribute) : nullptr;
      if (!shadow) {
        // A null result means either no such key or a failed look-up; only the pending error
        // separates them.
        if (PyErr_Occurred())
          throw nb::python_error();
        // method_ stays empty on this path; method() fetches it if someone asks.
        native = true;
        return;
      }
    }
  }
  method_ = checked(PyObject_GetAttr(self.ptr(), def.attribute));
  PyObject *m = method_.ptr();
  // A bound method still counts as native if it runs the same body for this very instance. One
  // bound to another instance must not, since a direct call would pass the wrong self.
  native = PyMethod_Check(m) && PyMethod_GET_SELF(m) == self.ptr() &&
           runs_body(PyMethod_GET_FUNCTION(m), def);
}

// Looks the name up again at the moment of the call. The buffer has room for the instance and
// kMaxParams arguments, so callers must not pass more.
nb::object Sibling::call_by_name(std::initializer_list<nb::handle> args) const {
  PyObject *values[kMaxParams + 1];
  std::size_t n = 0;
  values[n++] = self_.ptr();
  for (nb::handle arg : args)
    values[n++] = arg.ptr();
  return checked(PyObject_VectorcallMethod(def_->attribute, values, n, nullptr));
}

// The reference returned is to the Sibling's own member, so it must not outlive the Sibling.
const nb::object &Sibling::method() const {
  if (!method_.is_valid())
    method_ = checked(PyObject_GetAttr(self_.ptr(), def_->attribute));
  return method_;
}

// Validates the table before allocating anything, then fills the object under a guard and lets the
// collector see it last. `def` is kept by address and must stay alive as long as the method.
nb::object make_method(const MethodDef &def, nb::handle module_name) {
  const std::string qualname = std::string(def.cls) + "." + def.name;
  // slots, held and param_names are arrays of kMaxParams entries, indexed by parameter without
  // further tests.
  if (def.params.size() > kMaxParams)
    throw std::runtime_error(qualname + " has more parameters than a call can bind");
  // Defaults must be trailing, because a single first_default index maps parameters to the
  // defaults tuple.
  bool seen_default = false;
  for (const Param &p : def.params) {
    if (p.def == Default::required && seen_default)
      throw std::runtime_error(qualname + ": required parameter '" + p.name +
                               "' follows a parameter with a default");
    seen_default = seen_default || p.def != Default::required;
  }

  // The fields start out uninitialised, so all of them are set to null before anything that can
  // throw.
  auto *self = PyObject_GC_New(MethodObject, method_type);
  if (!self)
    throw nb::python_error();
  self->vectorcall = method_vectorcall;
  self->def = &def;
  self->name = self->qualname = self->module = self->doc = nullptr;
  self->defaults = self->annotations = self->signature = nullptr;
  for (PyObject *&name : self->param_names)
    name = nullptr;
  // Placement new, because the allocator ran no constructors.
  new (&self->qualname_utf8) std::string(qualname);
  // From here the guard owns the object, and an exception in any later step sends it through
  // method_dealloc.
  nb::object guard = nb::steal(reinterpret_cast<PyObject *>(self));

  self->name = nb::str(def.name).release().ptr();
  self->qualname = nb::str(self->qualname_utf8.c_str()).release().ptr();
  self->module = nb::borrow(module_name).release().ptr();
  self->doc = def.summary ? nb::str(method_doc(def).c_str()).release().ptr() : Py_NewRef(Py_None);

  std::size_t first_default = def.params.size();
  for (std::size_t i = 0; i < def.params.size(); ++i) {
    if (def.params[i].def != Default::required) {
      first_default = i;
      break;
    }
  }
  self->first_default = first_default;
  // Interned so that bind_keywords can match most keywords by pointer alone.
  for (std::size_t i = 0; i < def.params.size(); ++i)
    self->param_names[i] = checked(PyUnicode_InternFromString(def.params[i].name)).release().ptr();
  if (first_default == def.params.size()) {
    self->defaults = Py_NewRef(Py_None);
  } else {
    nb::list values;
    for (std::size_t i = first_default; i < def.params.size(); ++i) {
      switch (def.params[i].def) {
      // `required` cannot occur after the first default, as checked above; it is listed to
      // complete the switch.
      case Default::none:
      case Default::required:
        values.append(nb::none());
        break;
      case Default::false_:
        values.append(nb::bool_(false));
        break;
      case Default::true_:
        values.append(nb::bool_(true));
        break;
      case Default::shared_list:
        values.append(nb::list()); // one list for every call that omits the argument
        break;
      }
    }
    self->defaults = PyList_AsTuple(values.ptr());
    if (!self->defaults)
      throw nb::python_error();
  }

  nb::dict annotations;
  for (const Param &p : def.params)
    if (p.annotation)
      annotations[p.name] = nb::str(p.annotation);
  if (def.returns)
    annotations["return"] = nb::str(def.returns);
  self->annotations = annotations.release().ptr();
  // Tracked only once the fields are complete, so that no collection started by the allocations
  // above visits a half-built object.
  PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
  return guard;
}

void init_method_type() {
  static PyTypeObject type{};
  Py_SET_REFCNT(reinterpret_cast<PyObject *>(&type), 1); // static type: never freed
  type.tp_name = "vulmer_pallix_backtest.modules.positions.positions.method";
  type.tp_basicsize = sizeof(MethodObject);
  // METHOD_DESCRIPTOR lets the interpreter call obj.method(...) with the instance as first
  // argument and no bound method made, which is valid because method_get binds as a function does.
  // Without a base-type flag the type cannot be subclassed, so the exact comparison in runs_body
  // is enough.
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                  Py_TPFLAGS_METHOD_DESCRIPTOR;
  // HAVE_VECTORCALL makes the interpreter read the call pointer at this offset in each object,
  // which is why make_method sets it.
  type.tp_vectorcall_offset = offsetof(MethodObject, vectorcall);
  type.tp_call = method_call;
  type.tp_descr_get = method_get;
  type.tp_dealloc = method_dealloc;
  type.tp_traverse = method_traverse;
  type.tp_clear = method_clear;
  type.tp_repr = method_repr;
  type.tp_getset = method_getset;
  type.tp_doc = "A method of the positions module, bound and checked by its parameter table.";
  if (PyType_Ready(&type) < 0)
    throw nb::python_error();
  // Published only after PyType_Ready has succeeded.
  method_type = &type;
}

// Fills a namespace dict in the order of `defs` and calls type() on it, as a class statement
// would. An inconsistent table list throws before the class exists.
nb::object make_class(const char *cls, const char *doc, const MethodDef *const *defs,
                      std::size_t count, nb::handle module_name) {
  nb::dict ns;
  ns["__module__"] = module_name;
  ns["__qualname__"] = nb::str(cls);
  ns["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
  for (std::size_t i = 0; i < count; ++i) {
    if (!defs[i])
      throw std::runtime_error(std::string("a method of ") + cls + " has no definition");
    const MethodDef &def = *defs[i];
    if (std::string(def.cls) != cls)
      throw std::runtime_error(std::string(def.cls) + "." + def.name + " is listed in " + cls);
    nb::object method = make_method(def, module_name);
    // Wraps the method as the getter of a read-only property.
    if (def.property)
      method = nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type))(method);
    // The mangled name is used, so that self.__name written inside a class of the same name finds
    // the method.
    nb::object attribute = checked(PyUnicode_InternFromString(stored_name(def).c_str()));
    // Without this test a second entry would silently replace the first.
    if (PyDict_Contains(ns.ptr(), attribute.ptr()))
      throw std::runtime_error(std::string(cls) + "." + def.name + " is listed twice");
    ns[attribute] = method;
    def.attribute = attribute.release().ptr(); // kept with the class, which is never freed
  }
  nb::object type_type = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
  nb::tuple bases = nb::make_tuple(nb::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
  return type_type(nb::str(cls), bases, ns);
}

} // namespace pos
