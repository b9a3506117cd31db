// brindlecap.joinflow: the synthetic `src` package tree that per-era runtime
// modules built against the older layout import their era identity from.

#include "common.hpp"

namespace brindlecap::joinflow {

namespace {

nb::dict sys_modules() { return nb::borrow<nb::dict>(resolve("sys.modules")); }
nb::object new_module(nb::handle name) { return call_cached("types.ModuleType", name); }

bool le_zero(nb::handle v) {
    nb::object zero = nb::int_(0);
    int r = PyObject_RichCompareBool(v.ptr(), zero.ptr(), Py_LE);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::object era_identity_salt(nb::handle market_id, nb::handle era_number) {
    if (le_zero(market_id)) {
        raise(ValueError(), Message() << "market_id must be positive, got " << market_id);
    }
    if (le_zero(era_number)) {
        raise(ValueError(), Message() << "era_number must be positive, got " << era_number);
    }
    nb::object a = nb::borrow(market_id).attr("to_bytes")(8, "big");
    nb::object b = nb::borrow(era_number).attr("to_bytes")(8, "big");
    return a + b;
}

}  // namespace

static nb::object legacy_src_module_name(nb::args parts, nb::kwargs kwargs) {
    if (kwargs.size() != 0) {
        nb::object key = nb::borrow(*nb::iter(kwargs));
        raise(TypeError(), Message() << "_legacy_src_module_name() got an unexpected keyword "
                                        "argument "
                                     << Repr{key});
    }
    return nb::str(".").attr("join")(parts);
}

static nb::object ensure_package_module(nb::handle name) {
    nb::dict modules = sys_modules();
    nb::object mod = modules.attr("get")(name);
    if (mod.is_none() || !nb::hasattr(mod, "__path__")) {
        mod = new_module(name);
        nb::setattr(mod, "__path__", nb::list());
        nb::setattr(mod, "__package__", name);
        modules[name] = mod;
    }
    nb::object parts = nb::str(name).attr("rpartition")(".");
    nb::object parent_name = parts[0];
    if (nb::len(parent_name) != 0) {
        nb::object parent = modules.attr("get")(parent_name);
        if (!parent.is_none()) nb::setattr(parent, nb::str(parts[2]), mod);
    }
    return mod;
}

static nb::object name_of(std::initializer_list<const char*> parts) {
    nb::list l;
    for (const char* p : parts) l.append(nb::str(p));
    return nb::str(".").attr("join")(l);
}

static void ensure_core_alias(nb::handle src_module) {
    nb::object obf = ensure_package_module(name_of({"src", "obfuscation"}));
    nb::setattr(src_module, "obfuscation", obf);
    ensure_package_module(name_of({"src", "obfuscation", "layers"}));
    ensure_package_module(name_of({"src", "obfuscation", "layers", "shared"}));
    nb::dict modules = sys_modules();
    nb::object core_name = name_of({"src", "obfuscation", "layers", "shared", "_core"});
    nb::object core = modules.attr("get")(core_name);
    if (core.is_none()) {
        core = new_module(core_name);
        nb::object salt = nb::cpp_function(
            [](nb::args args, nb::kwargs kwargs) {
                Bound a = bind_arguments("era_identity_salt", {"market_id", "era_number"}, 2,
                                         nb::tuple(), args, kwargs);
                return era_identity_salt(a[0], a[1]);
            },
            nb::name("era_identity_salt"),
            "era_identity_salt(market_id: int, era_number: int) -> bytes");
        nb::object first = salt;
        nb::object alias = nb::cpp_function(
            [first](nb::args args, nb::kwargs kwargs) {
                Bound a = bind_arguments("era_salt", {"market_id", "era_number"}, 2, nb::tuple(),
                                         args, kwargs);
                return first(a[0], a[1]);
            },
            nb::name("era_salt"), "era_salt(market_id: int, era_number: int) -> bytes");
        nb::setattr(core, "era_identity_salt", salt);
        nb::setattr(core, "era_salt", alias);
        nb::setattr(core, "__package__", name_of({"src", "obfuscation", "layers", "shared"}));
    }
    modules[core_name] = core;
    nb::object own = nb::str("{}.{}").format(core.attr("__package__"), nb::str("_core"));
    if (!nb::isinstance<nb::str>(core.attr("__package__"))) {
        // A reused module whose package is not text names no table entry.
        raise(TypeError(), Message() << "__package__ of " << core_name << " must be str");
    }
    modules[own] = core;
    nb::object shared = modules.attr("get")(name_of({"src", "obfuscation", "layers", "shared"}));
    if (!shared.is_none()) nb::setattr(shared, "_core", core);
}

static void ensure_namespace_alias() {
    nb::object pkg;
    try {
        pkg = call("importlib.import_module", "brindlecap");
    } catch (nb::python_error& e) {
        if (is_ordinary(e)) return;
        throw;
    }
    nb::object path = call_cached("builtins.getattr", pkg, "__path__", nb::none());
    nb::list copied = path.is_none() ? nb::list() : nb::list(path);
    if (nb::len(copied) == 0) return;
    nb::dict modules = sys_modules();
    nb::object src = modules.attr("get")("src");
    if (src.is_none()) src = new_module(nb::str("src"));
    nb::setattr(src, "__path__", copied);
    nb::setattr(src, "__package__", nb::str("src"));
    modules["src"] = src;
    ensure_core_alias(src);
}

void bind_legacy(nb::module_& m) {
    def0(
        m, "_ensure_legacy_src_namespace_alias",
        [] {
            ensure_namespace_alias();
            return nb::none();
        },
        "_ensure_legacy_src_namespace_alias()");
    def(
        m, "_ensure_package_module", {"name"}, 1, nb::tuple(),
        [](Bound& a) { return ensure_package_module(a[0]); }, "_ensure_package_module(name: str)");
    bind_function(m, "_legacy_src_module_name", &legacy_src_module_name,
                  "_legacy_src_module_name(*parts: str) -> str");
    def(
        m, "_ensure_legacy_src_obfuscation_core_alias", {"src_module"}, 1, nb::tuple(),
        [](Bound& a) {
            ensure_core_alias(a[0]);
            return nb::none();
        },
        "_ensure_legacy_src_obfuscation_core_alias(src_module)");
}

// Used by the verified loader just before it imports a synced module.
void ensure_legacy_alias() { ensure_namespace_alias(); }

}  // namespace brindlecap::joinflow
