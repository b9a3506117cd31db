#include "brindlecap/py/toolkit.hpp"

#include <string>

namespace brindlecap::py {

namespace {
// A new text from a C API call that returns NULL with an error set on failure
// (a __str__ or __repr__ that raises, for instance).
nb::str checked_str(PyObject* r) {
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}
}  // namespace

nb::str str_of(nb::handle o) { return checked_str(PyObject_Str(o.ptr())); }

nb::str repr_of(nb::handle o) { return checked_str(PyObject_Repr(o.ptr())); }

nb::str format_of(nb::handle o) { return checked_str(PyObject_Format(o.ptr(), nullptr)); }

Message& Message::lit(std::string_view text) {
    parts_.append(checked_str(PyUnicode_FromStringAndSize(text.data(), (Py_ssize_t)text.size())));
    return *this;
}
Message& Message::str(nb::handle o) {
    parts_.append(checked_str(PyObject_Str(o.ptr())));
    return *this;
}
Message& Message::repr(nb::handle o) {
    parts_.append(checked_str(PyObject_Repr(o.ptr())));
    return *this;
}
Message& Message::num(long long v) {
    parts_.append(checked_str(PyUnicode_FromFormat("%lld", v)));
    return *this;
}
nb::str Message::build() const {
    nb::str empty("");
    return checked_str(PyUnicode_Join(empty.ptr(), parts_.ptr()));
}

// ---------------------------------------------------------------- errors

nb::object make_exception(nb::handle type, nb::handle message) {
    PyObject* exc = PyObject_CallOneArg(type.ptr(), message.ptr());
    if (!exc) throw nb::python_error();
    return nb::steal(exc);
}

void raise_instance(nb::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    } else {
        PyErr_SetNone(exc.ptr());
    }
    throw nb::python_error();
}

void raise(nb::handle type, nb::handle message) { raise_instance(make_exception(type, message)); }

void raise(nb::handle type, std::string_view message) {
    raise(type,
          checked_str(PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t)message.size())));
}

void raise(nb::handle type, const Message& message) { raise(type, message.build()); }

void raise_from(nb::handle type, nb::handle message, nb::handle cause) {
    nb::object exc = make_exception(type, message);
    if (cause.is_valid() && !cause.is_none()) {
        PyException_SetCause(exc.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(exc.ptr(), Py_NewRef(cause.ptr()));
    } else {
        // `raise ... from None`
        PyException_SetCause(exc.ptr(), nullptr);
        ((PyBaseExceptionObject*)exc.ptr())->suppress_context = 1;
    }
    raise_instance(exc);
}

void raise_with_context(nb::handle type, nb::handle message, nb::handle context) {
    nb::object exc = make_exception(type, message);
    if (context.is_valid() && !context.is_none())
        PyException_SetContext(exc.ptr(), Py_NewRef(context.ptr()));
    raise_instance(exc);
}

void raise_missing_operation(nb::handle name, std::string_view suffix) {
    raise(PyExc_RuntimeError, Message().str(format_of(name)).lit(suffix));
}

nb::object caught_value(nb::python_error& e) { return nb::borrow(e.value()); }

bool caught_is(nb::python_error& e, nb::handle type) { return e.matches(type); }

// ---------------------------------------------------------------- imports and calls

nb::object import(const char* module) { return nb::module_::import_(module); }

nb::object resolve(const char* dotted) {
    std::string path(dotted);
    // Try the longest importable prefix first.
    std::size_t cut = path.size();
    while (true) {
        std::string mod = path.substr(0, cut);
        PyObject* m = PyImport_ImportModule(mod.c_str());
        if (m) {
            nb::object obj = nb::steal(m);
            std::size_t pos = cut;
            while (pos < path.size()) {
                std::size_t next = path.find('.', pos + 1);
                if (next == std::string::npos) next = path.size();
                std::string attr = path.substr(pos + 1, next - pos - 1);
                obj = nb::getattr(obj, attr.c_str());
                pos = next;
            }
            return obj;
        }
        if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw nb::python_error();
        std::size_t dot = path.rfind('.', cut - 1);
        if (dot == std::string::npos || dot == 0) throw nb::python_error();
        PyErr_Clear();
        cut = dot;
    }
}

void warn(nb::handle message, nb::handle category, int stacklevel) {
    nb::object warn_fn = resolve("warnings.warn");
    warn_fn(message, category, nb::arg("stacklevel") = stacklevel);
}

nb::object module_attr(const char* module, const char* name) {
    return nb::getattr(import(module), name);
}

// ---------------------------------------------------------------- records

Field field(const char* name, nb::handle type) {
    return Field{name, nb::borrow(type), nb::object(), nb::object(), false};
}
Field field(const char* name, nb::handle type, nb::handle default_value) {
    return Field{name, nb::borrow(type), nb::borrow(default_value), nb::object(), false};
}
Field field_factory(const char* name, nb::handle type, nb::handle factory) {
    return Field{name, nb::borrow(type), nb::object(), nb::borrow(factory), false};
}

namespace {
nb::object make_dataclass_impl(nb::handle module, const char* name, const Field* begin,
                               const Field* end, DataclassOptions o, nb::handle bases,
                               nb::handle ns) {
    nb::object dataclasses = import("dataclasses");
    nb::object dc_field = dataclasses.attr("field");
    nb::list specs;
    for (const Field* f = begin; f != end; ++f) {
        nb::str fname(f->name);
        if (f->default_value.is_valid() || f->default_factory.is_valid() || f->kw_only) {
            nb::dict kw;
            if (f->default_value.is_valid()) kw["default"] = f->default_value;
            if (f->default_factory.is_valid()) kw["default_factory"] = f->default_factory;
            if (f->kw_only) kw["kw_only"] = true;
            specs.append(nb::make_tuple(fname, f->type, dc_field(**kw)));
        } else {
            specs.append(nb::make_tuple(fname, f->type));
        }
    }
    nb::dict kw;
    kw["frozen"] = o.frozen;
    kw["eq"] = o.eq;
    kw["order"] = o.order;
    kw["repr"] = o.repr;
    if (o.slots) kw["slots"] = true;
    if (o.kw_only) kw["kw_only"] = true;
    if (bases.is_valid()) kw["bases"] = bases;
    if (ns.is_valid()) kw["namespace"] = ns;
    nb::object cls = dataclasses.attr("make_dataclass")(nb::str(name), specs, **kw);
    // make_dataclass only learned `module=` in 3.12.
    nb::setattr(cls, "__module__", nb::getattr(module, "__name__"));
    return cls;
}
}  // namespace

nb::object make_dataclass(nb::handle module, const char* name, std::initializer_list<Field> fields,
                          DataclassOptions options, nb::handle bases, nb::handle ns) {
    return make_dataclass_impl(module, name, fields.begin(), fields.end(), options, bases, ns);
}

nb::object make_dataclass(nb::handle module, const char* name, const std::vector<Field>& fields,
                          DataclassOptions options, nb::handle bases, nb::handle ns) {
    return make_dataclass_impl(module, name, fields.data(), fields.data() + fields.size(), options,
                               bases, ns);
}

nb::object make_class(nb::handle module, const char* name, nb::handle bases, nb::handle ns,
                      const char* doc) {
    nb::dict body;
    body["__module__"] = nb::getattr(module, "__name__");
    body["__qualname__"] = nb::str(name);
    if (doc) body["__doc__"] = nb::str(doc);
    if (ns.is_valid()) {
        for (auto [k, v] : nb::borrow<nb::dict>(ns)) body[k] = v;
    }
    nb::object new_class = resolve("types.new_class");
    nb::object resolve_bases = resolve("types.resolve_bases");
    nb::object prepare = resolve("types.prepare_class");
    nb::tuple b = bases.is_valid() ? nb::borrow<nb::tuple>(bases) : nb::tuple();
    nb::tuple resolved = nb::borrow<nb::tuple>(resolve_bases(b));
    nb::tuple prep = nb::borrow<nb::tuple>(prepare(nb::str(name), resolved));
    nb::object meta = prep[0];
    nb::object namespace_ = prep[1];
    for (auto [k, v] : body) namespace_[k] = v;
    if (!resolved.is(b)) namespace_["__orig_bases__"] = b;
    nb::object cls = meta(nb::str(name), resolved, namespace_);
    (void)new_class;
    return cls;
}

nb::object make_exception_class(nb::handle module, const char* name, nb::handle bases,
                                const char* doc, nb::handle ns) {
    nb::object b = PyTuple_Check(bases.ptr()) ? nb::borrow(bases) : nb::make_tuple(bases);
    return make_class(module, name, b, ns, doc);
}

nb::object make_enum(nb::handle module, const char* name, nb::handle bases, nb::handle members,
                     const char* doc) {
    nb::object b = PyTuple_Check(bases.ptr()) ? nb::borrow(bases) : nb::make_tuple(bases);
    nb::tuple bt = nb::borrow<nb::tuple>(b);
    // The enum metaclass prepares its own namespace; fill it member by member.
    nb::object prepare = resolve("types.prepare_class");
    nb::tuple prep = nb::borrow<nb::tuple>(prepare(nb::str(name), bt));
    nb::object meta = prep[0];
    nb::object ns = prep[1];
    ns["__module__"] = nb::getattr(module, "__name__");
    ns["__qualname__"] = nb::str(name);
    if (doc) ns["__doc__"] = nb::str(doc);
    for (nb::handle item : members) {
        nb::tuple pair = nb::borrow<nb::tuple>(item);
        ns[pair[0]] = pair[1];
    }
    return meta(nb::str(name), bt, ns);
}

// ---------------------------------------------------------------- methods

nb::handle scope_named(nb::handle module, const char* qualname) {
    static nb::object* namespace_type = nullptr;
    if (!namespace_type) namespace_type = new nb::object(resolve("types.SimpleNamespace"));
    nb::object scope = (*namespace_type)();
    scope.attr("__qualname__") = nb::str(qualname);
    scope.attr("__module__") = nb::getattr(module, "__name__");
    // Functions refer to their scope for their qualified name and live as long
    // as the process; so does the scope.
    return scope.release();
}

void release_scope_name(nb::handle scope, const char* name) {
    if (PyObject_HasAttrString(scope.ptr(), name)) {
        if (PyObject_DelAttrString(scope.ptr(), name) < 0) throw nb::python_error();
    }
}

// ---------------------------------------------------------------- recursion

RecursionGuard::RecursionGuard(const char* where) {
    if (Py_EnterRecursiveCall(where)) throw nb::python_error();
}
RecursionGuard::~RecursionGuard() { Py_LeaveRecursiveCall(); }

}  // namespace brindlecap::py

namespace brindlecap::py {
void attach(nanobind::detail::nb_internals* internals) noexcept {
    if (!nanobind::detail::internals) nanobind::detail::internals = internals;
}
}  // namespace brindlecap::py
