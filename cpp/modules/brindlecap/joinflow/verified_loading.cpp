// brindlecap.joinflow: verified loading of the era's synced runtime modules,
// the backtester loader and the runtime freshness guard.
//
// The module search path is never touched: a synced module is imported from
// its verified private copy by path alone, so a file that merely lies in the
// data directory can never shadow an ordinary import.

#include "common.hpp"

namespace brindlecap::joinflow {

// Turns manifest entries into loaded Python modules, and separately imports the backtester that
// ships inside the package. For synced modules, control runs from the entry lookup through path
// containment, file hash and import to a second hash check on the module object, and each failed
// step raises a brindlecap.errors exception carrying the module name, path and both hashes. The
// freshness guard and the load of a whole manifest both go through that same sequence. The
// backtester path shares no manifest state; it works on sys.modules and on the parent package's
// attribute, which have to be changed together.
void ensure_legacy_alias();

namespace {

// None and any falsy value, such as an empty string, select the default directory, so callers can
// pass an unset option straight through. The default goes through expanduser as well, because it
// starts with a tilde.
nb::object expanded_data_dir(nb::handle data_dir) {
    bool empty = data_dir.is_none() || !nb::cast<bool>(call_cached("builtins.bool", data_dir));
    return expanduser(empty ? nb::object(nb::str("~/.brindlecap/")) : nb::borrow(data_dir));
}

// The exception class is looked up by name when the error is raised, so `cls` must be the exact
// name of a class in brindlecap.errors that accepts these four keywords. Pass None for a hash that
// is not known yet.
[[noreturn]] void raise_module_error(const char* cls, nb::handle message, nb::handle module_name,
                                     nb::handle relative_path, nb::handle expected,
                                     nb::handle actual, nb::handle cause = nb::handle()) {
    std::string dotted = std::string("brindlecap.errors.") + cls;
    nb::object err = resolve(dotted.c_str())(
        message, nb::arg("module_name") = module_name, nb::arg("relative_path") = relative_path,
        nb::arg("expected_sha256") = expected, nb::arg("actual_sha256") = actual);
    if (cause.is_valid()) {
        // Both setters steal a reference, hence a new one for each call; sharing one would release
        // the cause too early. `cause` itself is only borrowed.
        PyException_SetCause(err.ptr(), Py_NewRef(cause.ptr()));
        PyException_SetContext(err.ptr(), Py_NewRef(cause.ptr()));
    }
    raise_instance(err);
}

[[noreturn]] void raise_module_error(const char* cls, const Message& message,
                                     nb::handle module_name, nb::handle relative_path,
                                     nb::handle expected, nb::handle actual,
                                     nb::handle cause = nb::handle()) {
    raise_module_error(cls, message.build(), module_name, relative_path, expected, actual, cause);
}

// True when `rel` names a file inside the data directory once links are
// resolved: a manifest entry picks the file that is imported, so it must not
// reach outside the directory the agent synced.
bool inside(nb::handle data_dir, nb::handle file_path) {
    nb::object root = realpath(data_dir);
    nb::object target = realpath(file_path);
    // commonpath compares whole path components, which a plain string prefix test would not. For
    // root /d/a and target /d/ab/m.so the common path is /d, so the target is refused although its
    // text starts with /d/a. The second condition refuses the directory itself, which an entry
    // path of "." would yield.
    nb::object common = call_cached("os.path.commonpath", nb::make_tuple(root, target));
    return common.equal(root) && !target.equal(root);
}

}  // namespace

// Returns (relative path, entry) of the first match, or (None, None). The alias works one way: a
// request for "era_data" also accepts an entry named "vault", whichever comes first, while a
// request for "vault" does not accept "era_data".
static nb::tuple select_entry(nb::handle manifest, nb::handle module_name) {
    nb::str era_data("era_data");
    bool alias = nb::str(module_name).equal(era_data);
    for (nb::handle t : runtime_module_entries(manifest)) {
        nb::object name = t[0];
        if (name.equal(module_name) || (alias && name.equal(nb::str("vault")))) {
            return nb::make_tuple(t[1], t[2]);
        }
    }
    return nb::make_tuple(nb::none(), nb::none());
}

nb::object load_manifest_runtime_module(nb::handle data_dir, nb::handle module_name,
                                        nb::handle expected_sha256, nb::handle manifest_in) {
    nb::object dir = expanded_data_dir(data_dir);
    nb::object manifest = manifest_in.is_none() ? read_manifest(dir) : nb::borrow(manifest_in);
    nb::tuple chosen = select_entry(manifest, module_name);
    nb::object rel = chosen[0], entry = chosen[1];
    nb::object none = nb::none();
    if (rel.is_none()) {
        raise_module_error("RuntimeModuleDownloadIncomplete",
                           Message() << "Manifest does not contain a runtime module for "
                                     << Repr{module_name} << ".",
                           module_name, none, expected_sha256, none);
    }
    // A non-empty string from the caller wins over the manifest's own hash; None, an empty string
    // or another type falls back to the entry. If the entry has no hash either, `expected` stays
    // None and the load is refused below.
    nb::object expected = (nb::isinstance<nb::str>(expected_sha256) && nb::len(expected_sha256))
                              ? nb::borrow(expected_sha256)
                              : nb::object(entry.attr("get")("sha256", nb::none()));
    nb::object file_path = path_join(dir, rel);
    // Has to come before the existence test and the hashing, so that an entry such as "../x.so" is
    // rejected before the file it points to is opened.
    if (!inside(dir, file_path)) {
        raise_module_error("RuntimeModuleReloadFailed",
                           Message() << "Runtime module " << Repr{module_name} << " path " << rel
                                     << " escapes the data directory.",
                           module_name, rel, expected, none);
    }
    if (!path_exists(file_path)) {
        raise_module_error("RuntimeModuleDownloadIncomplete",
                           Message() << "Runtime module " << Repr{module_name} << " is missing at "
                                     << file_path << ".",
                           module_name, rel, expected, none);
    }
    nb::object actual = sha256_file(file_path);
    bool usable = nb::isinstance<nb::str>(expected) && nb::len(expected) > 0;
    // Importing an extension runs its code, so the file must match before the import below. A
    // missing expected hash counts as a mismatch and not as permission to skip the comparison.
    if (!usable || !actual.equal(expected)) {
        raise_module_error("RuntimeModuleHashMismatch",
                           Message()
                               << "Runtime module " << Repr{module_name} << " hash mismatch at "
                               << rel << ": expected " << expected << ", got " << actual << ".",
                           module_name, rel, expected, actual);
    }
    nb::object mod;
    try {
        // Inside the try so that a failure to set up the alias is reported as a failed reload too,
        // with the original exception as its cause.
        ensure_legacy_alias();
        mod = global("_load_extension_from_path")(module_name, file_path);
    } catch (nb::python_error& e) {
        if (!is_ordinary(e)) throw;
        nb::object cause = caught_value(e);
        raise_module_error("RuntimeModuleReloadFailed",
                           Message() << "Runtime module " << Repr{module_name}
                                     << " failed to load from " << rel << ": " << cause,
                           module_name, rel, expected, actual, cause);
    }
    // The file matched, but the module object must also carry the expected hash: one stamped with
    // a different hash is refused. A module without the attribute gives None and fails the same
    // way.
    nb::object recorded =
        call_cached("builtins.getattr", mod, "_brindlecap_module_sha256", nb::none());
    if (!recorded.equal(expected)) {
        raise_module_error(
            "RuntimeModuleHashMismatch",
            Message() << "Runtime module " << Repr{module_name} << " loaded with unexpected hash.",
            module_name, rel, expected, recorded);
    }
    return mod;
}

static nb::object load_all(nb::handle data_dir, nb::handle manifest) {
    nb::list triples = runtime_module_entries(manifest);
    std::vector<std::tuple<int, nb::object, nb::object, nb::object>> rows;
    for (nb::handle t : triples) {
        // The leading 0 or 1 puts "era_data" ahead of the rest, which then follow by name and
        // path. With "alpha" and "era_data" the keys begin (1, "alpha") and (0, "era_data"), so
        // "era_data" loads first although "alpha" precedes it alphabetically.
        int first = nb::str(t[0]).equal(nb::str("era_data")) ? 0 : 1;
        rows.emplace_back(first, t[0], t[1], t[2]);
    }
    nb::list keyed;
    for (auto& [k, name, rel, entry] : rows) {
        keyed.append(nb::make_tuple(nb::make_tuple(k, name, rel), name, entry));
    }
    keyed.sort();
    nb::dict out;
    for (nb::handle row : keyed) {
        nb::object name = row[1];
        if (out.contains(name)) continue;
        // Handing the manifest on keeps all loads on one snapshot instead of reading it again for
        // each module. The first failure propagates, and no partial dict is returned.
        out[name] = load_manifest_runtime_module(
            data_dir, name, nb::object(row[2].attr("get")("sha256", nb::none())), manifest);
    }
    return out;
}

// Backtester ------------------------------------------------------------

static void forget_backtester() {
    nb::dict modules = nb::borrow<nb::dict>(resolve("sys.modules"));
    for (nb::handle name : nb::borrow<nb::tuple>(global("_BACKTEST_MODULE_NAMES"))) {
        modules.attr("pop")(name, nb::none());
    }
    for (nb::handle name : nb::borrow<nb::tuple>(global("_BACKTEST_PARENT_MODULE_NAMES"))) {
        nb::object pkg = modules.attr("get")(name);
        if (pkg.is_none() || !nb::hasattr(pkg, "backtest")) continue;
        try {
            nb::delattr(pkg, "backtest");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
        }
    }
}

// Tells an absent backtester from a backtester whose own dependency is absent. For
// "brindlecap.simulator_engine.backtest", a missing "brindlecap.simulator_engine" counts as a
// candidate since it is a parent, while a missing "numpy" does not and must reach the user. The
// appended dot stops "brindlecap.simulator" from passing as a parent.
static bool not_found_is_candidate(nb::handle exc, nb::handle module_name) {
    nb::object missing = call_cached("builtins.getattr", exc, "name", nb::none());
    if (missing.is_none() || !nb::cast<bool>(call_cached("builtins.bool", missing))) return false;
    if (missing.equal(module_name)) return true;
    return nb::cast<bool>(nb::str(module_name).attr("startswith")(nb::str("{}.").format(missing)));
}

static nb::object import_backtester() {
    nb::object names = global("_BACKTEST_MODULE_NAMES");
    nb::object last = nb::none();
    for (nb::handle name : names) {
        try {
            return call("importlib.import_module", name);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ModuleNotFoundError)) throw;
            nb::object err = caught_value(e);
            if (!not_found_is_candidate(err, name)) throw;
            last = err;
        }
    }
    nb::object msg = nb::str("No wheel-bundled backtester module found; tried ") +
                     nb::str(", ").attr("join")(names);
    nb::object err = make_exception(PyExc_ModuleNotFoundError, msg);
    // `last` is None here only when the tuple of names is empty, since each failed candidate sets
    // it; the plain raise below covers that case.
    if (!last.is_none()) raise_from(PyExc_ModuleNotFoundError, msg, last);
    raise_instance(err);
}

// The directory does not choose the backtester: it is resolved for its errors and named in the log
// line. Modules are forgotten only when "era_data" is already in sys.modules; otherwise an already
// imported backtester may simply be returned again.
nb::object load_per_era_backtester(nb::handle data_dir) {
    nb::object dir = expanded_data_dir(data_dir);
    realpath(dir);  // errors of resolving the directory propagate
    nb::dict modules = nb::borrow<nb::dict>(resolve("sys.modules"));
    nb::object era = modules.attr("get")("era_data");
    // What is forgotten is kept aside: the package's backtest module is an
    // extension that initialises once per process, so a fresh import after a
    // forget can fail; the backtester the process already has is then put
    // back and used instead of leaving the process without one.
    nb::list saved;
    if (!era.is_none()) {
        for (nb::handle name : nb::borrow<nb::tuple>(global("_BACKTEST_MODULE_NAMES"))) {
            saved.append(nb::make_tuple(name, modules.attr("get")(name)));
        }
        forget_backtester();
    }
    nb::object mod;
    try {
        mod = import_backtester();
    } catch (nb::python_error& e) {
        nb::object earlier = nb::none();
        for (nb::handle pair : saved) {
            if (!pair[1].is_none()) {
                earlier = pair[1];
                break;
            }
        }
        // The fallback needs an ordinary error and a module that was loaded before; a first import
        // that fails has nothing to restore and raises.
        if (!is_ordinary(e) || earlier.is_none()) throw;
        log("debug", "Backtester re-import failed (%s); keeping the loaded module",
            {caught_value(e)});
        for (nb::handle pair : saved) {
            if (pair[1].is_none()) continue;
            modules[pair[0]] = pair[1];
            // Undoes both halves of the forget step: the sys.modules entry and the parent's
            // attribute. "brindlecap.simulator_engine.backtest" splits into the parent
            // "brindlecap.simulator_engine", a dot and the attribute "backtest".
            nb::object parts = nb::str(pair[0]).attr("rpartition")(".");
            nb::object parent = modules.attr("get")(parts[0]);
            if (!parent.is_none()) nb::setattr(parent, nb::str(parts[2]), pair[1]);
        }
        mod = earlier;
    }
    log("info", "Loaded wheel-bundled backtester %s for data dir %s", {mod.attr("__name__"), dir});
    return mod;
}

static nb::object create_guard(nb::handle data_dir) {
    nb::object dir = nb::borrow(data_dir);
    nb::object loader = nb::cpp_function(
        [dir](nb::args args, nb::kwargs kwargs) {
            Bound a = bind_arguments("_load", {"module_name", "expected_sha256"}, 2, nb::tuple(),
                                     args, kwargs);
            return global("_load_manifest_runtime_module")(dir, a[0],
                                                           nb::arg("expected_sha256") = a[1]);
        },
        nb::name("_load"));
    return resolve("brindlecap.runtime_module_freshness.RuntimeFreshnessGuard")(
        nb::arg("data_dir") = dir, nb::arg("module_loader") = loader);
}

void bind_verified(nb::module_& m) {
    def(
        m, "_select_runtime_module_manifest_entry", {"manifest", "module_name"}, 2, nb::tuple(),
        [](Bound& a) { return nb::object(select_entry(a[0], a[1])); },
        "_select_runtime_module_manifest_entry(manifest, module_name: str)");
    bind_function(
        m, "_load_manifest_runtime_module",
        [](nb::args args, nb::kwargs kwargs) {
            // Taken out of kwargs before the two positional parameters are bound, which makes both
            // options keyword-only.
            nb::object expected = take_kw(kwargs, "expected_sha256", nb::none());
            nb::object manifest = take_kw(kwargs, "manifest", nb::none());
            Bound a = bind_arguments("_load_manifest_runtime_module", {"data_dir", "module_name"},
                                     2, nb::tuple(), args, kwargs);
            return load_manifest_runtime_module(a[0], a[1], expected, manifest);
        },
        ("_load_manifest_runtime_module(data_dir: str, module_name: str, *, "
         "expected_sha256: str | None = None, manifest=None)"));
    def(
        m, "_load_runtime_modules_from_manifest", {"data_dir", "manifest"}, 2, nb::tuple(),
        [](Bound& a) { return load_all(a[0], a[1]); },
        "_load_runtime_modules_from_manifest(data_dir: str, manifest)");
    def(
        m, "create_runtime_freshness_guard", {"data_dir"}, 1, nb::tuple(),
        [](Bound& a) { return create_guard(a[0]); },
        "create_runtime_freshness_guard(data_dir: str)");
}

void bind_backtester(nb::module_& m) {
    // Both values must stay tuples, since the code above borrows them as such without a
    // conversion. A module name added here needs its parent in the second tuple, or forgetting it
    // leaves the parent's attribute in place.
    m.attr("_BACKTEST_MODULE_NAMES") = nb::make_tuple("brindlecap.simulator_engine.backtest");
    m.attr("_BACKTEST_PARENT_MODULE_NAMES") = nb::make_tuple("brindlecap.simulator_engine");
    def0(
        m, "_forget_preloaded_backtester_modules",
        [] {
            forget_backtester();
            return nb::none();
        },
        "_forget_preloaded_backtester_modules() -> None");
    def(
        m, "_module_not_found_is_candidate", {"exc", "module_name"}, 2, nb::tuple(),
        [](Bound& a) { return nb::object(nb::bool_(not_found_is_candidate(a[0], a[1]))); },
        "_module_not_found_is_candidate(exc: ModuleNotFoundError, module_name: str) -> bool");
    def0(
        m, "_import_backtester_module", [] { return import_backtester(); },
        "_import_backtester_module()");
    def(
        m, "_load_per_era_backtester", {"data_dir"}, 1, nb::tuple(),
        [](Bound& a) { return load_per_era_backtester(a[0]); },
        "_load_per_era_backtester(data_dir: str)\n\nLoad the wheel-bundled canonical backtester.");
}

}  // namespace brindlecap::joinflow
