#pragma once
// The toolkit every module uses to speak Python: text built by the
// interpreter's own str()/repr(), exceptions with causes, dotted calls,
// records made at import (dataclasses, enums, exception classes, plain
// classes), module state read at call time, and bounded recursion.

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#define BRINDLECAP_PY_API __attribute__((visibility("default")))

// An interned str made once per call site, for hot lookups and keys by a
// fixed name (no new str per read); a failure to make it raises.
#define BRINDLECAP_NAME(text)                                         \
    ([]() -> ::nanobind::handle {                                     \
        static PyObject* interned = PyUnicode_InternFromString(text); \
        if (!interned) throw ::nanobind::python_error();              \
        return interned;                                              \
    }())

namespace brindlecap::py {

namespace nb = nanobind;

// ---------------------------------------------------------------- text

BRINDLECAP_PY_API nb::str str_of(nb::handle o);     // str(o)
BRINDLECAP_PY_API nb::str repr_of(nb::handle o);    // repr(o)
BRINDLECAP_PY_API nb::str format_of(nb::handle o);  // format(o, "")

// Where the package writes out a text of another's making (a template's
// error, the name of its class, function or file) into a record, a log line
// or a status line, it writes at most this much of it: a name, and any other
// text. What a template hands over costs the store, the log and the status
// no more than these, whatever its size.
inline constexpr Py_ssize_t kMostNameChars = 1000;
inline constexpr Py_ssize_t kMostTextChars = 10000;

// `text` as it is written out, in at most `most` characters: the text
// itself when it fits, else as much of its beginning as leaves room for
// "… (cut, N characters in all)", N being the length of the whole text. A text
// within the bound that holds no lone surrogate (one this has cut, among
// others) comes back as it is, so a text cut where it leaves what a template made keeps its one
// cut, and its count, through every later layer that cuts what it writes. Each lone surrogate is
// written as its escape ("\ud800", six characters of the bound), as the tracking store writes it,
// so what comes back can be encoded (a UTF-8 log file takes it whole). Always an exact str, read
// from the text's own storage (no method of a str subclass runs); it reads at most `most` + 1
// characters of a longer text. `text` must be a str (TypeError otherwise). A bound smaller than the
// cut's own words gives those words.
BRINDLECAP_PY_API nb::str cut_text(nb::handle text, Py_ssize_t most = kMostTextChars);
// Whether a str holds a lone surrogate, which has no UTF-8 form: read from
// its own storage.
BRINDLECAP_PY_API bool has_surrogate(nb::handle text);
// A str with each lone surrogate written as its escape ("\ud800"), the rest
// as it stands: what the tracking store, the log and the status can hold of
// any text. An exact str, read from the text's own storage.
BRINDLECAP_PY_API nb::str escaped_text(nb::handle text);
// The name of a type as messages give it (its tp_name: "module.Name" for a
// type of the interpreter or an extension, the name alone for a class), cut
// as a name; a class's read from its own name's storage, not its tp_name
// (which would have to be measured whole).
BRINDLECAP_PY_API nb::str cut_type_name(PyTypeObject* type);

// Marker for Message <<: insert repr(o) instead of str(o).
struct Repr {
    nb::handle o;
};

// A message built from pieces: literals, and values turned into text by the
// interpreter. `build()` joins them into one str.
class BRINDLECAP_PY_API Message {
  public:
    Message() : parts_(nb::steal<nb::list>(PyList_New(0))) {}
    Message& lit(std::string_view text);
    Message& str(nb::handle o);
    Message& repr(nb::handle o);
    Message& num(long long v);
    Message& operator<<(std::string_view text) { return lit(text); }
    Message& operator<<(const char* text) { return lit(text); }
    Message& operator<<(nb::handle o) { return str(o); }  // str() of a value
    Message& operator<<(long long v) { return num(v); }
    Message& operator<<(int v) { return num(v); }
    Message& operator<<(long v) { return num(v); }
    Message& operator<<(std::size_t v) { return num(static_cast<long long>(v)); }
    Message& operator<<(Repr r) { return repr(r.o); }
    nb::str build() const;

  private:
    nb::list parts_;
};

// ---------------------------------------------------------------- errors

// Make an instance of `type` from one message argument.
BRINDLECAP_PY_API nb::object make_exception(nb::handle type, nb::handle message);
// Raise an exception instance (or class) as a C++ throw that nanobind passes on.
[[noreturn]] BRINDLECAP_PY_API void raise_instance(nb::handle exc);
[[noreturn]] BRINDLECAP_PY_API void raise(nb::handle type, nb::handle message);
[[noreturn]] BRINDLECAP_PY_API void raise(nb::handle type, std::string_view message);
[[noreturn]] BRINDLECAP_PY_API void raise(nb::handle type, const Message& message);
// `raise type(message) from cause`: sets __cause__ (and __context__).
[[noreturn]] BRINDLECAP_PY_API void raise_from(nb::handle type, nb::handle message,
                                               nb::handle cause);
// Raise with __context__ only (as an exception raised inside an except block).
[[noreturn]] BRINDLECAP_PY_API void raise_with_context(nb::handle type, nb::handle message,
                                                       nb::handle context);
// RuntimeError(format(name, "") + suffix): the body of a fail-loud hook that
// names the operation a concrete class must supply.
[[noreturn]] BRINDLECAP_PY_API void raise_missing_operation(nb::handle name,
                                                            std::string_view suffix);
// The exception currently being handled in a C++ catch of nb::python_error.
BRINDLECAP_PY_API nb::object caught_value(nb::python_error& e);
// True when the caught error is an instance of `type`.
BRINDLECAP_PY_API bool caught_is(nb::python_error& e, nb::handle type);

// Built-in exception classes, for brevity.
inline nb::handle TypeError() { return PyExc_TypeError; }
inline nb::handle ValueError() { return PyExc_ValueError; }
inline nb::handle KeyError() { return PyExc_KeyError; }
inline nb::handle IndexError() { return PyExc_IndexError; }
inline nb::handle RuntimeError() { return PyExc_RuntimeError; }
inline nb::handle AttributeError() { return PyExc_AttributeError; }
inline nb::handle OSError() { return PyExc_OSError; }
inline nb::handle UserWarning() { return PyExc_UserWarning; }

// ---------------------------------------------------------------- imports and calls

BRINDLECAP_PY_API nb::object import(const char* module);
// The module as loaded (sys.modules, waiting as an import does for one that
// another thread is still initialising), imported only when it is not: for a
// module looked up on every call, so that the call never goes through the
// import statement's machinery (nor an import hook a host installed).
BRINDLECAP_PY_API nb::object loaded_module(const char* module);
// The module of that absolute name when sys.modules holds it and it is done
// initialising, else an invalid object: what an import would answer, found
// without the import machinery (a module another thread is still
// initialising is left to the import, which waits for it).
BRINDLECAP_PY_API nb::object module_if_loaded(nb::handle name);
// "json.dumps" -> the object; the longest importable module prefix is imported,
// the rest is read as attributes.
BRINDLECAP_PY_API nb::object resolve(const char* dotted);

// call("json.dumps", obj, nb::arg("sort_keys") = true)
template <class... Args>
nb::object call(const char* dotted, Args&&... args) {
    return resolve(dotted)(std::forward<Args>(args)...);
}

// warnings.warn(message, category, stacklevel)
BRINDLECAP_PY_API void warn(nb::handle message, nb::handle category = PyExc_UserWarning,
                            int stacklevel = 1);

// An import cache for standard-library and third-party names ("types.MethodType",
// "numpy.asarray"): resolved on first use and held for the life of the process,
// since re-resolving a dotted name costs microseconds on every call. Not for
// the package's own module attributes, nor for names that callers may
// replace (importlib.import_module, a module's own globals): read those at call
// time with resolve()/module_global(). The time module's functions go through
// time_function() below.
BRINDLECAP_PY_API nb::handle cached(const char* dotted);

// cached(dotted)(args...)
template <class... Args>
nb::object call_cached(const char* dotted, Args&&... args) {
    return cached(dotted)(std::forward<Args>(args)...);
}

// The time module's function of that name as the module holds it now (the
// module itself is held). Its clocks and sleep are what callers and tests
// replace for a while: kept from a first use, a sleep replaced by a no-op at
// that moment would turn every later wait of the process into a busy loop.
BRINDLECAP_PY_API nb::object time_function(const char* name);

// time_function(name)(args...)
template <class... Args>
nb::object call_time(const char* name, Args&&... args) {
    return time_function(name)(std::forward<Args>(args)...);
}

// ---------------------------------------------------------------- owned references

// An owned reference kept for the life of the process: a module object, or a
// class or function that a module's C++ code needs after its import. Owned, the
// object cannot be freed while held, so is() is a true identity test; a raw
// address kept without a reference may be freed and reused by an unrelated
// object. Held is never released (a release after the interpreter's
// finalisation would touch freed state); it is meant for static storage.
class Held {
  public:
    constexpr Held() noexcept = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    void set(nb::handle o) noexcept {
        PyObject* old = p_;
        Py_XINCREF(o.ptr());
        p_ = o.ptr();
        Py_XDECREF(old);
    }
    nb::handle get() const noexcept { return p_; }
    bool is(nb::handle o) const noexcept { return p_ != nullptr && o.ptr() == p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- module state

// A module-level name read at call time the way a function body reads a global:
// the module's namespace first, then the builtins; a name found in neither
// raises the interpreter's NameError ("name 'X' is not defined"). A replacement
// installed on the module is what the call sees.
BRINDLECAP_PY_API nb::object module_global(nb::handle module, const char* name);

// Reads `name` from the module object at call time (state that other code may
// replace lives there, never in a C++ static).
BRINDLECAP_PY_API nb::object module_attr(const char* module, const char* name);

// ---------------------------------------------------------------- records and classes

// One field of a dataclass made at import.
struct Field {
    const char* name;
    nb::object type;             // annotation (a type or a text)
    nb::object default_value;    // invalid handle: no default
    nb::object default_factory;  // invalid handle: no factory
    bool kw_only = false;
    bool repr = true;     // shown by the generated __repr__
    bool compare = true;  // part of the generated __eq__ (and ordering, hash)

    Field without_repr() const {
        Field f = *this;
        f.repr = false;
        return f;
    }
    Field without_compare() const {
        Field f = *this;
        f.compare = false;
        return f;
    }
};
BRINDLECAP_PY_API Field field(const char* name, nb::handle type);
BRINDLECAP_PY_API Field field(const char* name, nb::handle type, nb::handle default_value);
BRINDLECAP_PY_API Field field_factory(const char* name, nb::handle type, nb::handle factory);

struct DataclassOptions {
    bool frozen = false;
    bool eq = true;
    bool order = false;
    bool slots = false;
    bool kw_only = false;
    bool repr = true;
};

// An instance of a dataclass made by make_dataclass without a __post_init__,
// not slotted: every field given, in field order, stored in the instance's
// __dict__ as its generated __init__ stores them (a frozen class included),
// without the Python-level call of that __init__. For a class the caller
// made itself; any other class is to be called.
BRINDLECAP_PY_API nb::object dataclass_record(
    nb::handle cls, std::initializer_list<std::pair<const char*, nb::handle>> fields);

// dataclasses.make_dataclass(name, fields, bases=bases, namespace=ns, ...)
// with __module__ set to `module`'s name and __qualname__ to `name`.
BRINDLECAP_PY_API nb::object make_dataclass(nb::handle module, const char* name,
                                            std::initializer_list<Field> fields,
                                            DataclassOptions options = {},
                                            nb::handle bases = nb::handle(),
                                            nb::handle ns = nb::handle());
BRINDLECAP_PY_API nb::object make_dataclass(nb::handle module, const char* name,
                                            const std::vector<Field>& fields,
                                            DataclassOptions options = {},
                                            nb::handle bases = nb::handle(),
                                            nb::handle ns = nb::handle());

// A class made the way a class statement makes it (types.new_class, so that
// metaclasses such as typing.Protocol's run), with __module__, __qualname__,
// __doc__ and the given namespace entries. `bases` is a tuple.
BRINDLECAP_PY_API nb::object make_class(nb::handle module, const char* name, nb::handle bases,
                                        nb::handle ns, const char* doc = nullptr);

// An exception class deriving from `bases` (a class or a tuple).
BRINDLECAP_PY_API nb::object make_exception_class(nb::handle module, const char* name,
                                                  nb::handle bases, const char* doc = nullptr,
                                                  nb::handle ns = nb::handle());

// An enum class: `base` is e.g. enum.Enum, or (str, enum.Enum) as a tuple;
// members is a list of (name, value) pairs in order.
BRINDLECAP_PY_API nb::object make_enum(nb::handle module, const char* name, nb::handle bases,
                                       nb::handle members, const char* doc = nullptr);

// Scope objects for C++ functions that become methods of classes made at
// import: a plain namespace whose __qualname__ is the class's, so that a method
// reads `<qualname>.<name>`. Kept for the life of the process, as the
// functions that refer to it are.
BRINDLECAP_PY_API nb::handle scope_named(nb::handle module, const char* qualname);

// nanobind leaves a new function on its scope and chains a later function of
// the same name onto it as an overload; removing the name keeps each method a
// function of its own.
BRINDLECAP_PY_API void release_scope_name(nb::handle scope, const char* name);

// A C++ function as a method for a class namespace (it binds self like a plain
// function; self is the first C++ parameter and takes no nb::arg), made in an
// existing scope object (see scope_named).
template <class Func, class... Extra>
nb::object method_in(nb::handle scope, const char* name, Func&& f, const Extra&... extra) {
    nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), nb::is_method(),
                                     nb::scope(scope), extra...);
    release_scope_name(scope, name);
    return fn;
}

// The same, with __qualname__ `<qualname>.<name>`.
template <class Func, class... Extra>
nb::object method(nb::handle module, const char* qualname, const char* name, Func&& f,
                  const Extra&... extra) {
    return method_in(scope_named(module, qualname), name, std::forward<Func>(f), extra...);
}

// Native work over fewer values than this runs with the interpreter lock
// held: when other threads want the lock, giving it up and waiting to take it
// back costs more than the work it lets run beside it.
inline bool worth_releasing_the_lock(long long values) { return values >= 8192; }

// The interpreter lock released for the scope when the work is worth it (as
// above), held otherwise.
class ReleaseForWork {
  public:
    explicit ReleaseForWork(long long values) {
        if (worth_releasing_the_lock(values)) release_.emplace();
    }

  private:
    std::optional<nb::gil_scoped_release> release_;
};

// Runs `f` where the interpreter expects a C-API result (a slot, a plain
// built-in function, a native kernel's step): true when it returned, false
// with the Python error set when it raised, any other C++ exception set as
// a RuntimeError.
template <class F>
bool run_setting_error(F&& f) noexcept {
    try {
        f();
        return true;
    } catch (nb::python_error& e) {
        e.restore();
        return false;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return false;
    }
}

// Adds a module-level function and returns it.
template <class Func, class... Extra>
nb::object module_function(nb::module_& m, const char* name, Func&& f, const Extra&... extra) {
    m.def(name, std::forward<Func>(f), extra...);
    return m.attr(name);
}

// ---------------------------------------------------------------- log lines

// A line the program's logging refused by raising. Its handlers and filters
// are the program's, and what they raise is theirs, as the standard
// library's own handlers keep their errors to themselves
// (Handler.handleError): the thread that logged goes on, and what it was
// doing (a graph's record among it) is not lost. The line is kept instead,
// with the error that refused it (`err`, its text `err_text`) and where that
// was raised, for a search's status to show. `line`: the line as logging
// would have written it.
BRINDLECAP_PY_API void keep_unlogged(const char* level, nb::handle err, nb::handle err_text,
                                     nb::handle line);
// The count of lines refused so far in the process: a search keeps it as it
// starts, and its status shows those refused after it.
BRINDLECAP_PY_API unsigned long long unlogged_mark();
// The status entries of the lines refused since `mark`: the kept lines (the
// latest 100), the oldest first, after a count of those no longer kept.
BRINDLECAP_PY_API nb::list unlogged_since(unsigned long long mark);

// logger.<level>(*args, **kwargs) (logging's or structlog's), where a
// handler or filter that raises an ordinary exception refuses the line
// (keep_unlogged) rather than ending the caller.
BRINDLECAP_PY_API void log_call(nb::handle logger, const char* level, nb::handle args,
                                nb::handle kwargs = nb::handle());
template <class... Args>
void log_line(nb::handle logger, const char* level, const char* fmt, const Args&... args) {
    log_call(logger, level, nb::make_tuple(fmt, args...));
}
// The keyword values of a log_call, written as a call's own:
// log_call(log, "warning", nb::make_tuple("event"), log_fields(nb::arg("name") = name)).
template <class... Kw>
nb::dict log_fields(Kw&&... kw) {
    nb::handle dict_type(reinterpret_cast<PyObject*>(&PyDict_Type));
    return nb::borrow<nb::dict>(dict_type(std::forward<Kw>(kw)...));
}

// ---------------------------------------------------------------- files

// Writes `data` (bytes, or a str encoded with `encoding`) to `path` (str,
// bytes or os.PathLike) so that a crash leaves either the old file or the new
// one, never a partial file: a new temporary file beside it (created with
// `mode`, less the umask), written, flushed and fsynced, renamed over `path`,
// then the directory fsynced. The temporary file is removed when any step
// fails; the failure is raised as the interpreter's OSError. The interpreter
// lock is released for the I/O.
BRINDLECAP_PY_API void atomic_write(nb::handle path, nb::handle data,
                                    const char* encoding = "utf-8", int mode = 0666);

// ---------------------------------------------------------------- recursion

// Bounds recursion over caller-supplied structures: entering past the
// interpreter's recursion limit raises RecursionError.
class BRINDLECAP_PY_API RecursionGuard {
  public:
    explicit RecursionGuard(const char* where);
    ~RecursionGuard();
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

}  // namespace brindlecap::py

namespace brindlecap::py {
// Hands nanobind's per-extension state to the toolkit library (every module of
// the package shares one nanobind domain). Called first in every module.
BRINDLECAP_PY_API void attach(nanobind::detail::nb_internals* internals) noexcept;

// Holds Ctrl-C off while an extension module of the package initialises.
// A KeyboardInterrupt raised inside the initialisation (from the Python code
// it runs: an import, a class made) fails it half-way, and what it had made
// already (types, functions, objects bound into the module) stays behind:
// never freed, named by nanobind's leak report as the interpreter ends, and
// a second import, making its types again, ends the process. For the length
// of the initialisation the interpreter's SIGINT handler is one that only
// notes the signal, on the main thread alone (the only one the interpreter
// runs signal handlers on); the caller's handler is put back as it ends, and
// a signal noted meanwhile delivered again, for the caller's handler to
// answer as the interpreter goes on.
// The module initialised is kept for the process: an import interrupted in
// its last steps lets go of it, and the next import of its name takes it
// again (`made_before`: the body is not run twice), or the interpreter's
// end puts it back in sys.modules, to be cleared with the others.
class BRINDLECAP_PY_API ModuleInitInterruptsHeld {
  public:
    explicit ModuleInitInterruptsHeld(nanobind::handle module) noexcept;
    ~ModuleInitInterruptsHeld();
    bool made_before() noexcept;
    void initialised(nanobind::handle module) noexcept;
    ModuleInitInterruptsHeld(const ModuleInitInterruptsHeld&) = delete;
    ModuleInitInterruptsHeld& operator=(const ModuleInitInterruptsHeld&) = delete;

  private:
    void hold() noexcept;
    PyObject* name_ = nullptr;
    bool holds_ = false;
};
}  // namespace brindlecap::py

// Defines an extension module that uses the toolkit:
//   BRINDLECAP_MODULE(_name, m) { ... }
#define BRINDLECAP_MODULE(name, variable)                                                \
    static void brindlecap_module_body_##name(::nanobind::module_& variable);            \
    NB_MODULE(name, variable) {                                                          \
        ::brindlecap::py::attach(::nanobind::detail::internals);                         \
        ::brindlecap::py::ModuleInitInterruptsHeld brindlecap_interrupts_held(variable); \
        if (brindlecap_interrupts_held.made_before()) return;                            \
        brindlecap_module_body_##name(variable);                                         \
        brindlecap_interrupts_held.initialised(variable);                                \
    }                                                                                    \
    static void brindlecap_module_body_##name(::nanobind::module_& variable)
