#include "brindlecap/py/toolkit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecap/py/tempsibling.hpp"
#include "brindlecap/py/values.hpp"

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

bool has_surrogate(nb::handle text) {
    PyObject* t = text.ptr();
    if (PyUnicode_READY(t) < 0) throw nb::python_error();
    int kind = PyUnicode_KIND(t);
    if (kind == PyUnicode_1BYTE_KIND) return false;
    const void* data = PyUnicode_DATA(t);
    Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_UNICODE_IS_SURROGATE(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

nb::str escaped_text(nb::handle text) {
    PyObject* t = text.ptr();
    if (!PyUnicode_Check(t)) raise(TypeError(), "a text to escape must be a str");
    if (!has_surrogate(t)) {
        if (PyUnicode_CheckExact(t)) return nb::borrow<nb::str>(t);
        return checked_str(PyUnicode_Substring(t, 0, PyUnicode_GET_LENGTH(t)));
    }
    // UTF-8 with each lone surrogate backslash-escaped, read back: the
    // encoder reads the text's storage, whatever its class.
    PyObject* bytes = PyUnicode_AsEncodedString(t, "utf-8", "backslashreplace");
    if (bytes == nullptr) throw nb::python_error();
    nb::object held = nb::steal(bytes);
    return checked_str(
        PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes), PyBytes_GET_SIZE(bytes), nullptr));
}

nb::str cut_text(nb::handle text, Py_ssize_t most) {
    PyObject* t = text.ptr();
    if (!PyUnicode_Check(t)) raise(TypeError(), "a text to cut must be a str");
    if (PyUnicode_READY(t) < 0) throw nb::python_error();
    if (most < 0) most = 0;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    // What the first `chars` characters cost written out: one each, six for
    // a lone surrogate ("\udc80"). Only as many are read as fit in `budget`:
    // the longest beginning that does is what comes back.
    auto fitting = [&](Py_ssize_t budget) {
        if (kind == PyUnicode_1BYTE_KIND) return std::min(n, budget);
        Py_ssize_t chars = 0, cost = 0;
        while (chars < n) {
            Py_ssize_t c = Py_UNICODE_IS_SURROGATE(PyUnicode_READ(kind, data, chars)) ? 6 : 1;
            if (cost > budget - c) break;
            cost += c;
            ++chars;
        }
        return chars;
    };
    if (fitting(most) == n) return escaped_text(t);
    nb::str tail = Message()
                       .lit("\xe2\x80\xa6 (cut, ")
                       .num(static_cast<long long>(n))
                       .lit(" characters in all)")
                       .build();
    const Py_ssize_t room = std::max<Py_ssize_t>(0, most - PyUnicode_GET_LENGTH(tail.ptr()));
    nb::str head = checked_str(PyUnicode_Substring(t, 0, fitting(room)));
    return checked_str(PyUnicode_Concat(escaped_text(head).ptr(), tail.ptr()));
}

nb::str cut_type_name(PyTypeObject* type) {
    // A name within the bound is read as it stands; only a longer one, which
    // is a class's (a type of the interpreter's or an extension's is named
    // in its code), is taken from its name's own storage, where its length
    // is known without measuring it.
    const std::size_t most_bytes = 4 * static_cast<std::size_t>(kMostNameChars);
    const char* name = type->tp_name;
    std::size_t bytes = strnlen(name, most_bytes + 1);
    if (bytes > most_bytes && PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        PyObject* own = reinterpret_cast<PyHeapTypeObject*>(type)->ht_name;
        if (own != nullptr && PyUnicode_Check(own)) return cut_text(own, kMostNameChars);
    }
    nb::str text = checked_str(
        bytes <= most_bytes
            ? PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(bytes), "replace")
            : PyUnicode_DecodeUTF8(name, static_cast<Py_ssize_t>(std::strlen(name)), "replace"));
    return cut_text(text, kMostNameChars);
}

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

nb::object module_if_loaded(nb::handle name) {
    nb::object m = nb::steal(PyImport_GetModule(name.ptr()));
    if (PyErr_Occurred()) throw nb::python_error();
    // An entry of None is a blocked import: the import statement refuses it.
    if (!m.is_valid() || m.is_none()) return nb::object();
    nb::object spec = getattr_or(m, "__spec__", nb::none());
    if (truthy(getattr_or(spec, "_initializing", nb::bool_(false)))) return nb::object();
    return m;
}

nb::object loaded_module(const char* module) {
    nb::object m = module_if_loaded(nb::str(module));
    return m.is_valid() ? m : import(module);
}

nb::object resolve(const char* dotted) {
    std::string path(dotted);
    // A name of a module already loaded resolves without the import
    // machinery (a failing import of "json.dumps" searches every path
    // entry): the longest prefix in sys.modules, the rest read as
    // attributes. When one is missing (it may be a submodule not yet
    // imported), the imports below decide.
    for (std::size_t cut = path.size(); cut != std::string::npos && cut > 0;
         cut = path.rfind('.', cut - 1)) {
        nb::object obj = module_if_loaded(nb::str(path.data(), cut));
        if (!obj.is_valid()) continue;
        std::size_t pos = cut;
        while (obj.is_valid() && pos < path.size()) {
            std::size_t next = path.find('.', pos + 1);
            if (next == std::string::npos) next = path.size();
            obj = optional_attr(obj, nb::str(path.data() + pos + 1, next - pos - 1));
            pos = next;
        }
        if (obj.is_valid()) return obj;
        break;
    }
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

namespace {
// Keys own their text; lookups go by string_view, so a hit allocates nothing.
struct CacheHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
        return std::hash<std::string_view>{}(s);
    }
};
using NameCache = std::unordered_map<std::string, PyObject*, CacheHash, std::equal_to<>>;
NameCache& name_cache() {
    // Never destroyed: the held objects outlive static destruction order.
    static NameCache* cache = new NameCache();
    return *cache;
}
NameCache& interned_names() {
    static NameCache* cache = new NameCache();  // never destroyed, as above
    return *cache;
}
}  // namespace

nb::handle cached(const char* dotted) {
    // Only touched with the interpreter lock held. resolve() may run Python
    // code (an import) that lets another thread in, so the table is searched
    // again before the new entry goes in.
    NameCache& cache = name_cache();
    std::string_view key(dotted);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    nb::object obj = resolve(dotted);
    it = cache.find(key);
    if (it != cache.end()) return it->second;
    PyObject* held = obj.release().ptr();
    cache.emplace(std::string(key), held);
    return held;
}

namespace {
// Global names as interned strings, made once: the search's road looks up
// its module's globals by name thousands of times per candidate, and a new
// string each time (allocated, decoded, hashed, freed) cost more than the
// lookup. Only touched with the interpreter lock held; bounded, so that
// names made at run time cannot grow it without end.
PyObject* interned_name(const char* name) {
    NameCache& cache = interned_names();
    std::string_view key(name);
    auto it = cache.find(key);
    if (it != cache.end()) {
        Py_INCREF(it->second);  // a new reference for the caller
        return it->second;
    }
    PyObject* s = PyUnicode_InternFromString(name);
    if (!s) throw nb::python_error();
    if (cache.size() >= 4096) return s;  // a new reference, the caller's
    cache.emplace(std::string(key), s);
    Py_INCREF(s);  // one for the table, one for the caller
    return s;
}
}  // namespace

nb::object time_function(const char* name) {
    static PyObject* const time_module = [] {
        PyObject* m = PyImport_ImportModule("time");
        if (!m) throw nb::python_error();
        return m;  // kept for the life of the process
    }();
    nb::object key = nb::steal(interned_name(name));
    PyObject* f = PyObject_GetAttr(time_module, key.ptr());
    if (!f) throw nb::python_error();
    return nb::steal(f);
}

nb::object module_global(nb::handle module, const char* name) {
    PyObject* ns = PyModule_GetDict(module.ptr());  // borrowed
    if (!ns) throw nb::python_error();
    nb::object key = nb::steal(interned_name(name));
    PyObject* v = PyDict_GetItemWithError(ns, key.ptr());
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) throw nb::python_error();
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        v = PyDict_GetItemWithError(builtins, key.ptr());
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
}

void warn(nb::handle message, nb::handle category, int stacklevel) {
    nb::handle warn_fn = cached("warnings.warn");
    warn_fn(message, category, nb::arg("stacklevel") = stacklevel);
}

nb::object module_attr(const char* module, const char* name) {
    return nb::getattr(loaded_module(module), name);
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
        if (f->default_value.is_valid() || f->default_factory.is_valid() || f->kw_only ||
            !f->repr || !f->compare) {
            nb::dict kw;
            if (f->default_value.is_valid()) kw["default"] = f->default_value;
            if (f->default_factory.is_valid()) kw["default_factory"] = f->default_factory;
            if (f->kw_only) kw["kw_only"] = true;
            if (!f->repr) kw["repr"] = false;
            if (!f->compare) kw["compare"] = false;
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

nb::object dataclass_record(nb::handle cls,
                            std::initializer_list<std::pair<const char*, nb::handle>> fields) {
    PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    nb::object empty = nb::steal(PyTuple_New(0));
    if (!empty.is_valid()) throw nb::python_error();
    nb::object rec = nb::steal(type->tp_new(type, empty.ptr(), nullptr));
    if (!rec.is_valid()) throw nb::python_error();
    // Stored as the generated __init__ stores them, through object's own
    // attribute store under the names' interned strs: no new str per field,
    // and the instance keeps its values in its own layout until its
    // __dict__ is first asked for.
    for (const auto& [name, value] : fields) {
        nb::object key = nb::steal(interned_name(name));
        if (PyObject_GenericSetAttr(rec.ptr(), key.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    }
    return rec;
}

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
    nb::handle resolve_bases = cached("types.resolve_bases");
    nb::handle prepare = cached("types.prepare_class");
    nb::tuple b = bases.is_valid() ? nb::borrow<nb::tuple>(bases) : nb::tuple();
    nb::tuple resolved = nb::borrow<nb::tuple>(resolve_bases(b));
    nb::tuple prep = nb::borrow<nb::tuple>(prepare(nb::str(name), resolved));
    nb::object meta = prep[0];
    nb::object namespace_ = prep[1];
    for (auto [k, v] : body) namespace_[k] = v;
    if (!resolved.is(b)) namespace_["__orig_bases__"] = b;
    nb::object cls = meta(nb::str(name), resolved, namespace_);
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
    nb::object scope = cached("types.SimpleNamespace")();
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

// ---------------------------------------------------------------- files

namespace {
// Raises OSError from errno for `what`, with the file name when there is one.
[[noreturn]] void raise_errno(int err, const std::string& file) {
    errno = err;
    if (file.empty()) {
        PyErr_SetFromErrno(PyExc_OSError);
    } else {
        nb::object name =
            nb::steal(PyUnicode_DecodeFSDefaultAndSize(file.data(), (Py_ssize_t)file.size()));
        if (!name.is_valid()) throw nb::python_error();
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    }
    throw nb::python_error();
}

bool write_all(int fd, const char* p, std::size_t n, int* err) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            *err = errno;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}
}  // namespace

namespace {
// The directory and the file name of a path, as the temporary files use them.
std::pair<std::string, std::string> split_target(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) return {".", target};
    return {slash == 0 ? std::string("/") : target.substr(0, slash), target.substr(slash + 1)};
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// ".<base>.<digits>.<digits>.tmp": the temporary siblings of `base` and of
// nothing else (the temporaries of "a.1.2" do not match those of "a").
bool is_temp_of(std::string_view name, std::string_view base) {
    if (name.size() < base.size() + 2 || name[0] != '.' || name.substr(1, base.size()) != base ||
        name[base.size() + 1] != '.')
        return false;
    std::string_view rest = name.substr(base.size() + 2);
    if (rest.size() < 4 || rest.substr(rest.size() - 4) != ".tmp") return false;
    rest.remove_suffix(4);
    const std::size_t dot = rest.find('.');
    return dot != std::string_view::npos && all_digits(rest.substr(0, dot)) &&
           all_digits(rest.substr(dot + 1));
}

// Removes the temporary siblings of `base` that no live writer holds. Best
// effort: whatever cannot be opened, locked or removed stays.
void remove_abandoned_temps(const std::string& dir, const std::string& base) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const int dfd = ::dirfd(d);
    std::vector<std::string> candidates;
    while (const dirent* e = ::readdir(d))
        if (is_temp_of(e->d_name, base)) candidates.emplace_back(e->d_name);
    for (const std::string& name : candidates) {
        const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held{}, named{};
        // Removed only while locked and only if the name still is that file:
        // a writer that created it a moment ago takes its lock next and then
        // finds its name gone (open_temp_sibling starts again).
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(dfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(dfd, name.c_str(), 0);
        ::close(fd);
    }
    ::closedir(d);
}
}  // namespace

TempSibling open_temp_sibling(const std::string& target, int mode) {
    static std::atomic<unsigned long> counter{0};
    const auto [dir, base] = split_target(target);
    remove_abandoned_temps(dir, base);
    const std::string prefix = target.substr(0, target.size() - base.size()) + "." + base + ".";
    TempSibling t;
    // A fresh name each attempt; O_EXCL refuses to reuse (or follow) an
    // existing entry.
    for (int attempt = 0; attempt < 100; ++attempt) {
        t.path = prefix + std::to_string((long)::getpid()) + "." +
                 std::to_string(counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST || errno == EINTR) continue;
            t.err = errno;
            return t;
        }
        // Where the file system has no locks, nobody can take this file for
        // abandoned either: it is written unlocked.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat held{}, named{};
        if (::fstat(fd, &held) == 0 && ::stat(t.path.c_str(), &named) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            t.fd = fd;
            return t;
        }
        ::close(fd);  // swept between its creation and its lock
    }
    t.err = EEXIST;
    return t;
}

void atomic_write(nb::handle path, nb::handle data, const char* encoding, int mode) {
    nb::object encoded;
    if (PyUnicode_Check(data.ptr())) {
        PyObject* b = PyUnicode_AsEncodedString(data.ptr(), encoding, "strict");
        if (!b) throw nb::python_error();
        encoded = nb::steal(b);
    } else {
        PyObject* b = PyBytes_FromObject(data.ptr());
        if (!b) throw nb::python_error();
        encoded = nb::steal(b);
    }
    PyObject* fs = nullptr;
    if (!PyUnicode_FSConverter(path.ptr(), &fs)) throw nb::python_error();
    nb::object fs_path = nb::steal(fs);
    const std::string target(PyBytes_AS_STRING(fs), (std::size_t)PyBytes_GET_SIZE(fs));
    if (target.empty() || target.find('\0') != std::string::npos) {
        raise(ValueError(), "atomic_write: invalid path");
    }
    const auto [dir, base] = split_target(target);
    if (base.empty()) raise(ValueError(), "atomic_write: path names a directory");

    const char* bytes = PyBytes_AS_STRING(encoded.ptr());
    const std::size_t size = (std::size_t)PyBytes_GET_SIZE(encoded.ptr());

    int err = 0;
    std::string failed_file;  // the file an error is reported against
    {
        nb::gil_scoped_release release;
        TempSibling t = open_temp_sibling(target, mode);
        if (t.fd < 0) {
            err = t.err;
            failed_file = t.path;  // nothing was created
        } else {
            bool ok = write_all(t.fd, bytes, size, &err);
            if (ok && ::fsync(t.fd) != 0) {
                ok = false;
                err = errno;
            }
            // Renamed while still open and locked, so that no other writer
            // takes it for abandoned.
            if (ok && ::rename(t.path.c_str(), target.c_str()) != 0) {
                ok = false;
                err = errno;
            }
            if (!ok) ::unlink(t.path.c_str());
            if (::close(t.fd) != 0 && ok) {
                ok = false;
                err = errno;
            }
            if (!ok) {
                failed_file = t.path;
            } else {
                // The rename is durable only once the directory entry is.
                int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                if (dfd < 0) {
                    err = errno;
                    failed_file = dir;
                } else {
                    if (::fsync(dfd) != 0 && errno != EINVAL) {
                        err = errno;
                        failed_file = dir;
                    }
                    ::close(dfd);
                }
            }
        }
    }
    if (err != 0) raise_errno(err, failed_file);
}

// ---------------------------------------------------------------- recursion

#if PY_VERSION_HEX >= 0x030C0000
namespace {
// The guards entered on this thread. From 3.12 on the interpreter counts a
// native call's nesting against a fixed limit of its own, no longer against
// sys.getrecursionlimit(); the limit a program set is kept by this count.
thread_local int t_guard_depth = 0;
}  // namespace
#endif

RecursionGuard::RecursionGuard(const char* where) {
#if PY_VERSION_HEX >= 0x030C0000
    if (t_guard_depth >= Py_GetRecursionLimit()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
        throw nb::python_error();
    }
#endif
    if (Py_EnterRecursiveCall(where)) throw nb::python_error();
#if PY_VERSION_HEX >= 0x030C0000
    ++t_guard_depth;
#endif
}
RecursionGuard::~RecursionGuard() {
    Py_LeaveRecursiveCall();
#if PY_VERSION_HEX >= 0x030C0000
    --t_guard_depth;
#endif
}

}  // namespace brindlecap::py

namespace brindlecap::py {
void attach(nanobind::detail::nb_internals* internals) noexcept {
    if (!nanobind::detail::internals) nanobind::detail::internals = internals;
}

// ---------------------------------------------------------------- Ctrl-C while a module
// initialises

namespace {

// The hold's state, touched only with the interpreter lock held and, while
// the noting handler is in place, only by the main thread: whether it is in
// place (and the handler it replaced), how many module initialisations run
// under it (one module's initialisation imports another of the package), the
// thread they run on, and whether a signal was noted meanwhile.
bool g_hold_in_place = false;
PyObject* g_hold_previous = nullptr;
int g_hold_depth = 0;
unsigned long g_hold_thread = 0;
bool g_hold_noted = false;
// Every module of the package initialised in this process, by its name; kept
// for the process.
PyObject* g_modules_made = nullptr;

PyObject* note_init_interrupt(PyObject*, PyObject*) {
    g_hold_noted = true;
    Py_RETURN_NONE;
}

PyMethodDef g_hold_noter = {"interrupt_noted_while_a_module_initialises", note_init_interrupt,
                            METH_VARARGS, nullptr};

// _signal.signal(SIGINT, handler): 1 when set, 0 where it cannot be set
// (another thread than the main one), -1 where it is refused otherwise (a
// template step's sandbox refuses the signal functions). Setting it first
// runs the handler of a signal that is pending: the KeyboardInterrupt that
// raises is a signal that came, noted, and the setting made again.
int set_sigint_handler(PyObject* handler) {
    PyObject* signal_module = PyImport_ImportModule("_signal");
    if (signal_module == nullptr) return -1;
    int done = -1;
    for (int tries = 0; tries <= 8; ++tries) {
        PyObject* set = PyObject_CallMethod(signal_module, "signal", "iO", SIGINT, handler);
        if (set != nullptr) {
            Py_DECREF(set);
            done = 1;
            break;
        }
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            done = 0;
            break;
        }
        const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Clear();
        if (!interrupted || tries == 8) break;
        g_hold_noted = true;
    }
    Py_DECREF(signal_module);
    return done;
}

// As the interpreter ends: a module of the package that an interrupted
// import let go of goes back into sys.modules, where the interpreter's end
// clears every module; left out, what it holds would never be freed.
PyObject* keep_modules_made(PyObject*, PyObject*) {
    if (g_modules_made == nullptr) Py_RETURN_NONE;
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject *name, *module;
    Py_ssize_t pos = 0;
    while (PyDict_Next(g_modules_made, &pos, &name, &module)) {
        PyObject* there = PyDict_GetItemWithError(modules, name);
        if (there == nullptr && !PyErr_Occurred()) PyDict_SetItem(modules, name, module);
        PyErr_Clear();
    }
    Py_RETURN_NONE;
}

PyMethodDef g_keep_modules_made = {"keep_modules_made", keep_modules_made, METH_NOARGS, nullptr};

// The module of `name` made before in this process, or null.
PyObject* module_made_before(PyObject* name) {
    if (g_modules_made == nullptr || name == nullptr) return nullptr;
    PyObject* made = PyDict_GetItemWithError(g_modules_made, name);
    PyErr_Clear();
    return made;
}

}  // namespace

ModuleInitInterruptsHeld::ModuleInitInterruptsHeld(nb::handle module) noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    name_ = PyModule_GetNameObject(module.ptr());
    PyErr_Clear();
    hold();
    PyErr_Restore(type, value, traceback);
}

void ModuleInitInterruptsHeld::hold() noexcept {
    const unsigned long here = PyThread_get_thread_ident();
    if (g_hold_in_place) {
        // Only the main thread holds it: another thread's import meanwhile
        // is none that a signal interrupts.
        if (g_hold_thread != here) return;
        ++g_hold_depth;
        holds_ = true;
        return;
    }
    PyObject* signal_module = PyImport_ImportModule("_signal");
    PyObject* previous = signal_module == nullptr
                             ? nullptr
                             : PyObject_CallMethod(signal_module, "getsignal", "i", SIGINT);
    Py_XDECREF(signal_module);
    PyObject* noter = previous != nullptr && PyCallable_Check(previous)
                          ? PyCFunction_New(&g_hold_noter, nullptr)
                          : nullptr;
    if (noter != nullptr && set_sigint_handler(noter) == 1) {
        g_hold_previous = previous;
        previous = nullptr;
        g_hold_in_place = true;
        g_hold_thread = here;
        g_hold_depth = 1;
        holds_ = true;
    } else if (g_hold_noted) {
        // Not held, but a Ctrl-C that was pending was taken while trying:
        // delivered again, for the caller's handler to answer.
        g_hold_noted = false;
        PyErr_SetInterruptEx(SIGINT);
    }
    PyErr_Clear();
    Py_XDECREF(noter);
    Py_XDECREF(previous);
}

bool ModuleInitInterruptsHeld::made_before() noexcept {
    PyObject* made = module_made_before(name_);
    if (made == nullptr) return false;
    // Initialised once already (an import interrupted in its last steps let
    // go of it, or it is imported again): that module stands for this one,
    // in sys.modules, where the import takes it from. Its types are the
    // process's: a second initialisation could not make them again.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (PyDict_SetItem(PyImport_GetModuleDict(), name_, made) != 0) PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    return true;
}

void ModuleInitInterruptsHeld::initialised(nb::handle module) noexcept {
    if (name_ == nullptr) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (g_modules_made == nullptr) {
        g_modules_made = PyDict_New();
        PyObject* atexit = g_modules_made == nullptr ? nullptr : PyImport_ImportModule("atexit");
        PyObject* keep =
            atexit == nullptr ? nullptr : PyCFunction_New(&g_keep_modules_made, nullptr);
        PyObject* registered =
            keep == nullptr ? nullptr : PyObject_CallMethod(atexit, "register", "O", keep);
        Py_XDECREF(registered);
        Py_XDECREF(keep);
        Py_XDECREF(atexit);
    }
    if (g_modules_made != nullptr) PyDict_SetItem(g_modules_made, name_, module.ptr());
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

ModuleInitInterruptsHeld::~ModuleInitInterruptsHeld() {
    Py_XDECREF(name_);
    if (!holds_ || --g_hold_depth > 0) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* previous = g_hold_previous;
    g_hold_previous = nullptr;
    g_hold_in_place = false;
    g_hold_thread = 0;
    set_sigint_handler(previous);
    PyErr_Clear();
    Py_XDECREF(previous);
    PyErr_Restore(type, value, traceback);
    if (g_hold_noted) {
        // Answered by the caller's handler as the interpreter goes on.
        g_hold_noted = false;
        PyErr_SetInterruptEx(SIGINT);
    }
}

}  // namespace brindlecap::py
