// search(): the checks and preparations that start a search on the caller's
// thread, ending with a new search handle whose threads run the template.

#include <algorithm>

#include "brindlecap/py/capi.hpp"
#include "common.hpp"

namespace brindlecap::search::entry {

// The runtime of the process's own login and data directory, made again
// when the one handed out before is another agent's (runtime_identity.cpp).
void keep_to_the_process_runtime(nb::handle pkg);

namespace {

constexpr const char* kSearchInsideTemplate =
    "search() was called inside a search template: a search cannot be started from a template "
    "(a template yields graphs to the search that runs it); call search() from the code that "
    "starts the search, outside the template";

void set_active_flag(bool value) { under_search_lock("_search_active", nb::bool_(value)); }
void set_active_handle(nb::handle handle) { under_search_lock("_active_search_handle", handle); }

nb::object attr_or_none(nb::handle o, const char* name) {
    if (o.is_none()) return nb::none();
    return bp::getattr_or(o, name, nb::none());
}

// Tells the tracker that no search runs, logging (never raising) a failure.
void clear_tracker_mark(nb::handle tracker, const char* failure_fmt) {
    try {
        tracker.attr("set_search_active")(false);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log_with("warning", failure_fmt, bp::caught_value(e));
    }
}

// The agreed words first, then where this process stands: a data directory whose
// wallet.key register() made needs no invite code again (a new process, the
// next day, logs in with it by register() alone).
nb::object not_authenticated_message() {
    bp::Message m;
    m.lit("Not authenticated. Run register() or login(private_key) first.");
    nb::object data_dir = glob("_joinflow_data_dir")();
    if (!PyUnicode_Check(data_dir.ptr())) return m.build();
    nb::object dir = bp::call_cached("os.path.expanduser", data_dir);
    nb::object key = bp::call_cached("os.path.join", dir, nb::str("wallet.key"));
    m.lit(" This process has not logged in: ");
    if (bp::truthy(bp::call_cached("os.path.isfile", key)))
        m.lit("the data directory ")
            .repr(dir)
            .lit(
                " holds the wallet.key register() made there, so register() alone (no invite "
                "code) logs in with it; call it once in each new process before search()");
    else
        m.lit("the data directory ")
            .repr(dir)
            .lit(
                " holds no wallet.key: register(invite_code=...) makes one there, or "
                "configure(data_dir=...) names the data directory that holds yours");
    return m.build();
}

void check_authenticated(nb::handle pkg) {
    nb::object is_authed = glob("_is_authed");
    nb::object bootstrap_error = nb::none();
    bool authed = bp::truthy(is_authed(pkg));
    if (!authed) {
        bootstrap_error = glob("_bootstrap_runtime_from_cached_auth")(pkg);
        authed = bp::truthy(is_authed(pkg));
    }
    if (authed) return;
    // A folder that a search of another process runs in is said as search()
    // says it there, not as a failed bootstrap.
    nb::object in_use = bp::resolve("brindlecap.errors.DataDirectoryInUseError");
    if (!bootstrap_error.is_none() && bp::is_instance(bootstrap_error, in_use))
        bp::raise_instance(bootstrap_error);
    if (bootstrap_error.is_none())
        raise_search_error("NOT_AUTHENTICATED", "Run register() or login(private_key) first.",
                           not_authenticated_message(), true);
    nb::object text = bp::str_of(bootstrap_error).attr("strip")();
    bp::Message msg;
    msg.lit("Runtime bootstrap failed after authentication.");
    if (bp::truthy(text)) msg.lit(" ").str(text);
    raise_search_error("RUNTIME_BOOTSTRAP_FAILED",
                       "Inspect the data sync/runtime bootstrap error, then rerun register() or "
                       "login(private_key).",
                       msg.build(), true, bootstrap_error);
}

// How the replaced search's line names the search() that replaces it: the
// template as a report names it, found without running its code outside the
// sandbox (a function's own name, the package template's, a class's own, or
// else the name of its type), and the job count asked for.
nb::object describe_search(nb::handle tmpl, nb::handle n_jobs) {
    nb::object name;
    if (PyFunction_Check(tmpl.ptr()) || PyCFunction_Check(tmpl.ptr()) ||
        bp::truthy(glob("_is_brindlecap_managed_template")(tmpl)))
        name = bp::getattr_or(tmpl, "__name__", nb::none());
    PyTypeObject* named_type = PyType_Check(tmpl.ptr())
                                   ? reinterpret_cast<PyTypeObject*>(tmpl.ptr())
                                   : Py_TYPE(tmpl.ptr());
    nb::object shown =
        PyType_Check(tmpl.ptr()) || !name.is_valid() || !PyUnicode_CheckExact(name.ptr())
            ? bp::builtin("repr")(bp::cut_type_name(named_type))
            : bp::builtin("repr")(bp::cut_text(name, bp::kMostNameChars));
    return bp::Message().lit("template ").str(shown).lit(", n_jobs=").str(n_jobs).build();
}

// A template the search calls and iterates, never awaits: one written with
// `async def` gives a coroutine or an async generator, which would only be
// reported once its run had started, and a coroutine never awaited is
// complained of by the interpreter each time one is let go. Refused here,
// before anything starts, with the argument error of a template that cannot
// be one. Seen only where it is plain without running anything of the
// template's: a function's code flags, a bound method's function's, or those
// of the function its class defines as `__call__`.
void refuse_async_template(nb::handle tmpl) {
    PyObject* fn = tmpl.ptr();
    nb::object subject;
    if (PyMethod_Check(fn)) fn = PyMethod_GET_FUNCTION(fn);
    if (!PyFunction_Check(fn) && !PyType_Check(fn)) {
        static PyObject* const call_name = PyUnicode_InternFromString("__call__");  // kept
        if (call_name == nullptr) throw nb::python_error();
        PyObject* call = bp::capi::type_lookup(Py_TYPE(fn), call_name);  // borrowed
        if (call == nullptr || !PyFunction_Check(call)) return;
        subject = bp::Message()
                      .lit("the __call__ of ")
                      .str(bp::builtin("repr")(bp::cut_type_name(Py_TYPE(fn))))
                      .build();
        fn = call;
    }
    if (!PyFunction_Check(fn)) return;
    const int flags = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn))->co_flags;
    const char* what = (flags & CO_ASYNC_GENERATOR) != 0
                           ? " is an async generator function (async def with yield), which the "
                             "search never iterates"
                       : (flags & CO_COROUTINE) != 0
                           ? " is a coroutine function (async def), which the search never awaits"
                           : nullptr;
    if (what == nullptr) return;
    if (!subject.is_valid()) {
        nb::object name = nb::steal(PyObject_GetAttrString(fn, "__name__"));  // the function's own
        if (!name.is_valid()) throw nb::python_error();
        subject = bp::builtin("repr")(PyUnicode_CheckExact(name.ptr())
                                          ? bp::cut_text(name, bp::kMostNameChars)
                                          : nb::object(nb::str("<function>")));
    }
    bp::raise(bp::TypeError(), bp::Message()
                                   .lit("Template must be callable accepting SearchContext; ")
                                   .str(subject)
                                   .lit(what)
                                   .lit(": write the template as a plain def that yields graphs")
                                   .build());
}

// The names of a function's parameters from `first` (of its code's own
// record), joined by ", ".
// joined by ", ", each followed by `after`.
nb::object parameter_names(PyObject* fn, Py_ssize_t first, Py_ssize_t count,
                           const char* after = "") {
    nb::object names = nb::borrow(PyFunction_GET_CODE(fn)).attr("co_varnames");
    bp::Message said;
    for (Py_ssize_t i = first; i < first + count && i < PyTuple_GET_SIZE(names.ptr()); ++i) {
        if (i != first) said.lit(", ");
        said.str(bp::cut_text(nb::borrow(PyTuple_GET_ITEM(names.ptr(), i)), bp::kMostNameChars))
            .lit(after);
    }
    return said.build();
}

// How many positional arguments a function needs beyond the `bound` first
// (self), how many it takes (-1: any), and its keyword-only ones without a
// default, from its code and defaults alone: none of its code runs.
struct Takes {
    Py_ssize_t needed = 0, most = 0, keywords_needed = 0;
};

Takes takes_of(PyObject* fn, int bound) {
    const auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn));
    PyObject* defaults = PyFunction_GET_DEFAULTS(fn);
    PyObject* kw_defaults = PyFunction_GET_KW_DEFAULTS(fn);
    const Py_ssize_t given = defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0;
    Takes t;
    t.needed = std::max<Py_ssize_t>(0, code->co_argcount - given - bound);
    t.most = (code->co_flags & CO_VARARGS) != 0
                 ? -1
                 : std::max<Py_ssize_t>(0, code->co_argcount - bound);
    nb::object names = nb::borrow(PyFunction_GET_CODE(fn)).attr("co_varnames");
    for (Py_ssize_t i = code->co_argcount; i < code->co_argcount + code->co_kwonlyargcount; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
        const int has = kw_defaults != nullptr && PyDict_Check(kw_defaults)
                            ? PyDict_Contains(kw_defaults, name)
                            : 0;
        if (has < 0) throw nb::python_error();
        if (has == 0) ++t.keywords_needed;
    }
    return t;
}

// A template the search cannot call with its context alone: each run would
// fail with the interpreter's TypeError, the worker restarted again and
// again. Refused here, before anything starts, with what a template takes
// and how one that needs more is given it. Seen only where it is plain from
// the code's own record: a function, a bound method, the function a class
// defines as `__call__`; and a class passed where its instance was meant.
void refuse_template_signature(nb::handle tmpl) {
    PyObject* fn = tmpl.ptr();
    static PyObject* const call_name = PyUnicode_InternFromString("__call__");  // kept
    static PyObject* const iter_name = PyUnicode_InternFromString("__iter__");  // kept
    static PyObject* const init_name = PyUnicode_InternFromString("__init__");  // kept
    if (call_name == nullptr || iter_name == nullptr || init_name == nullptr)
        throw nb::python_error();
    if (PyType_Check(fn)) {
        auto* type = reinterpret_cast<PyTypeObject*>(fn);
        PyObject* call = bp::capi::type_lookup(type, call_name);  // borrowed
        if (call == nullptr || !PyFunction_Check(call) ||
            bp::capi::type_lookup(type, iter_name) != nullptr)
            return;
        PyObject* init = bp::capi::type_lookup(type, init_name);  // borrowed
        const bool needs =
            init != nullptr && PyFunction_Check(init) && takes_of(init, 1).needed > 0;
        nb::object name = bp::cut_type_name(type);
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("Template must be callable accepting SearchContext; ")
                                       .str(bp::builtin("repr")(name))
                                       .lit(" is a class, not a template: pass an instance of it, "
                                            "search(")
                                       .str(name)
                                       .lit(needs ? "(...)" : "()")
                                       .lit("), whose __call__ the search calls with its context "
                                            "at every run")
                                       .build());
    }
    int bound = 0;
    if (PyMethod_Check(fn)) {
        fn = PyMethod_GET_FUNCTION(fn);
        bound = 1;
    }
    if (!PyFunction_Check(fn)) {
        PyObject* call = bp::capi::type_lookup(Py_TYPE(fn), call_name);  // borrowed
        if (call == nullptr || !PyFunction_Check(call)) return;
        fn = call;
        bound = 1;
    }
    const Takes t = takes_of(fn, bound);
    if (t.needed <= 1 && t.most != 0 && t.keywords_needed == 0) return;
    nb::object name = nb::steal(PyObject_GetAttrString(fn, "__name__"));  // the function's own
    if (!name.is_valid()) throw nb::python_error();
    name = PyUnicode_CheckExact(name.ptr()) ? bp::cut_text(name, bp::kMostNameChars)
                                            : nb::object(nb::str("template"));
    bp::Message why;
    why.lit("Template must be callable accepting SearchContext; ").str(bp::builtin("repr")(name));
    const auto* code = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(fn));
    if (t.most == 0) {
        why.lit(
               " takes no argument: a template takes one argument, the search context, which the "
               "search passes at every run: def ")
            .str(name)
            .lit("(ctx): ...");
    } else {
        nb::object others;
        if (t.needed > 1) {
            why.lit(" takes ")
                .num(static_cast<long long>(t.needed))
                .lit(" arguments (")
                .str(parameter_names(fn, bound, t.needed))
                .lit(")");
            others = parameter_names(fn, bound + 1, t.needed - 1, "=...");
        } else {
            why.lit(" has keyword-only arguments (")
                .str(parameter_names(fn, code->co_argcount, code->co_kwonlyargcount))
                .lit(")");
            others = parameter_names(fn, code->co_argcount, code->co_kwonlyargcount, "=...");
        }
        why.lit(
               ": a template takes one argument, the search context, which the search passes "
               "at every run; give the others defaults, or bind them first, as "
               "search(functools.partial(")
            .str(name)
            .lit(", ")
            .str(others)
            .lit("))");
    }
    bp::raise(bp::TypeError(), why.build());
}

// Graphs passed where a template was meant (`search([g1, g2])`, or one
// graph): what was given is named, with how fixed graphs are searched: a
// template that yields them, marked once so that only its first run does.
// Read from the container itself: none of the caller's code runs.
void refuse_graphs_as_template(nb::handle given) {
    PyObject* p = given.ptr();
    // The template called in place of being passed (search(candidates(None))):
    // its generator is named with the function it came from.
    if (PyGen_Check(p)) {
        nb::object name = nb::steal(PyObject_GetAttrString(p, "__name__"));  // the generator's own
        if (!name.is_valid()) throw nb::python_error();
        // A generator expression comes of no function a template could be.
        if (PyUnicode_CheckExact(name.ptr()) &&
            PyUnicode_CompareWithASCIIString(name.ptr(), "<genexpr>") == 0)
            bp::raise(bp::TypeError(),
                      "Template must be callable accepting SearchContext; got a generator "
                      "expression, not a template (a function of ctx that yields graphs), and "
                      "the search runs a template again at every run, which a generator "
                      "expression cannot be: make a list of its graphs and search them as the "
                      "README's once(...) does, search(once(lambda ctx: graphs)), or write a "
                      "template that yields them, def template(ctx): ...");
        nb::object shown = PyUnicode_CheckExact(name.ptr())
                               ? nb::object(bp::cut_text(name, bp::kMostNameChars))
                               : nb::object(nb::str("template"));
        bp::raise(bp::TypeError(), bp::Message()
                                       .lit("Template must be callable accepting SearchContext; "
                                            "got a generator object, what calling ")
                                       .str(shown)
                                       .lit("(...) returned: pass ")
                                       .str(shown)
                                       .lit(", not ")
                                       .str(shown)
                                       .lit("(...): the search calls the template itself, with "
                                            "its context, at every run")
                                       .build());
    }
    const char* kind = PyList_CheckExact(p) ? "list" : PyTuple_CheckExact(p) ? "tuple" : nullptr;
    bp::Message why;
    why.lit("Template must be callable accepting SearchContext; got ");
    if (kind != nullptr) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        bool graphs = n > 0;
        for (Py_ssize_t i = 0; graphs && i < n; ++i)
            graphs = PyDict_Check(PySequence_Fast_GET_ITEM(p, i));
        why.lit("a ").lit(kind).lit(" of ").num(static_cast<long long>(n));
        why.lit(graphs ? (n == 1 ? " graph" : " graphs") : (n == 1 ? " item" : " items"));
    } else if (PyDict_Check(p)) {
        why.lit("a graph (a dict)");
    } else {
        return;
    }
    why.lit(
        ", not a template (a function of ctx that yields graphs): to search fixed graphs, yield "
        "them from a generator marked once, as template = once(candidates) in the README does; "
        "for a list of graphs: search(once(lambda ctx: graphs))");
    bp::raise(bp::TypeError(), why.build());
}

// A module passed where its template was meant (`search(my_template)` after
// `import my_template`): named, with the functions it defines, the one named
// "template" first. Read from the module's own dict: none of its code runs.
[[noreturn]] void refuse_module_template(nb::handle module) {
    constexpr std::size_t kMostShown = 10;
    nb::object name = nb::steal(PyModule_GetNameObject(module.ptr()));
    if (!name.is_valid()) {
        PyErr_Clear();
        name = nb::str("<module>");
    }
    nb::object full = name;
    name = bp::cut_text(full, bp::kMostNameChars);
    nb::list functions;
    PyObject* dict = PyModule_GetDict(module.ptr());  // borrowed, never NULL for a module
    // Its entries taken first, each held: nothing that runs while the list
    // is made (a collection's finaliser) can change what is read.
    nb::list items = dict == nullptr ? nb::list() : nb::steal<nb::list>(PyDict_Items(dict));
    if (!items.is_valid()) throw nb::python_error();
    bool has_template = false;
    for (nb::handle item : items) {
        PyObject* k = PyTuple_GET_ITEM(item.ptr(), 0);
        PyObject* v = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_CheckExact(k) || !PyFunction_Check(v)) continue;
        if (PyUnicode_GET_LENGTH(k) == 0 || PyUnicode_READ_CHAR(k, 0) == '_') continue;
        // Its own functions, not those it imported.
        PyObject* of = PyFunction_GetModule(v);
        if (of == nullptr || !PyUnicode_Check(of) || PyUnicode_Compare(of, full.ptr()) != 0) {
            if (PyErr_Occurred()) PyErr_Clear();
            continue;
        }
        if (PyUnicode_CompareWithASCIIString(k, "template") == 0) has_template = true;
        functions.append(nb::borrow(k));
    }
    functions.sort();
    bp::Message why;
    why.lit("Template must be callable accepting SearchContext; ")
        .str(bp::builtin("repr")(name))
        .lit(" is a module, not a template");
    if (nb::len(functions) == 0) {
        why.lit(
            " (it defines no function): pass the template function itself, "
            "search(module.function)");
    } else {
        nb::object chosen = nb::str("template");
        if (!has_template) chosen = functions[0];
        why.lit(": pass one of its functions, as search(")
            .str(name)
            .lit(".")
            .str(chosen)
            .lit(") (its functions: ");
        std::size_t shown = 0;
        for (nb::handle f : functions) {
            if (shown == kMostShown) break;
            if (shown++ != 0) why.lit(", ");
            why.str(f);
        }
        if (nb::len(functions) > kMostShown)
            why.lit(", and ")
                .num(static_cast<long long>(nb::len(functions) - kMostShown))
                .lit(" more");
        why.lit(")");
    }
    bp::raise(bp::TypeError(), why.build());
}

void replace_earlier_handles(nb::handle replaced_by) {
    nb::object handles = glob("_active_handles");
    nb::list earlier = nb::list(handles);
    for (nb::handle h : earlier) {
        try {
            // A stopped or replaced search whose thread outlived the joins of
            // its end stays listed until that thread ends: the exit joins the
            // threads of the listed searches (and parks their workers), and
            // one left running into the interpreter's finalisation is torn
            // down in its native frames, the process ending on a crash.
            if (bp::truthy(bp::getattr_or(h, "_stopped", nb::bool_(false)))) {
                if (!search_threads_running(h)) handles.attr("discard")(h);
                continue;
            }
            // The replaced search says which search() ended it.
            try {
                nb::setattr(h, "_replaced_by", replaced_by);
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
            }
            nb::object abort = bp::getattr_or(h, "_abort_for_replacement", nb::none());
            if (!abort.is_none() && PyCallable_Check(abort.ptr()))
                abort();
            else
                h.attr("stop")(nb::arg("join_timeout") = 2.0);
            if (!search_threads_running(h)) handles.attr("discard")(h);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log_with("warning", "Failed to stop previous search handle: %s", bp::caught_value(e));
            try {
                h.attr("_stop_event").attr("set")();
            } catch (nb::python_error& e2) {
                if (!ordinary(e2)) throw;
                log_with("warning", "Failed to signal previous search handle: %s",
                         bp::caught_value(e2));
            }
        }
    }
}

nb::object cap_job_count(nb::handle requested) {
    nb::object pe = bp::import("brindlecap.search_templates.process_evaluation");
    nb::object cpus = bp::call_cached("multiprocessing.cpu_count");
    nb::object got = pe.attr("resolve_process_worker_count")(
        nb::arg("requested") = requested, nb::arg("candidate_count") = nb::none(),
        nb::arg("cpu_count") = cpus);
    if (bp::compare(got, requested, Py_LT))
        log_text("warning", bp::Message()
                                .lit("n_jobs=")
                                .str(requested)
                                .lit(" exceeds available worker capacity. Using n_jobs=")
                                .str(got)
                                .lit(".")
                                .build());
    return got;
}

// The pre-start sync. Retried errors repeat for as long as the back-off
// policy lets them: the policy (and a cancellable back-off scope around the
// call) is what bounds the wait.
nb::object pre_start_sync(nb::handle sync_mgr) {
    nb::object progress = nb::none();
    try {
        if (!bp::truthy(sync_mgr.attr("needs_sync")())) return nb::float_(1.0);
        nb::object sync_error = bp::import_from("brindlecap.sync", "SyncError");
        nb::object unavailable = bp::import_from("brindlecap.sync", "SyncUnavailableError");
        (void)sync_error;
        long long attempt = 0;
        for (;;) {
            bool retry = false;
            try {
                sync_mgr.attr("sync")();
                return nb::float_(1.0);
            } catch (nb::python_error& e) {
                if (e.matches(unavailable)) {
                    nb::object err = bp::caught_value(e);
                    if (err.attr("retryable").is(Py_False)) throw;
                    retry = true;
                } else if (e.matches(PyExc_ConnectionError)) {
                    retry = true;
                } else {
                    throw;
                }
            }
            if (retry) {
                nb::object policy_cls =
                    bp::import_from("brindlecap.sync_backoff", "SyncBackoffPolicy");
                nb::object wait = policy_cls().attr("delay_seconds")(attempt);
                policy_cls().attr("sleep")(wait, nb::arg("sleep") = bp::time_function("sleep"));
                ++attempt;
            }
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::object sync_error = bp::import_from("brindlecap.sync", "SyncError");
        nb::object cancelled = bp::import_from("brindlecap.sync_backoff", "SyncBackoffCancelled");
        if (e.matches(sync_error) || e.matches(cancelled)) throw;
        bp::raise_from(sync_error,
                       nb::str("Data sync failed before search startup. Check network and try "
                               "again."),
                       bp::caught_value(e));
    }
    return progress;
}

nb::object load_search_vocabulary(nb::handle runtime, nb::handle universe,
                                  nb::handle expanded_dir) {
    nb::object vocabulary = nb::none();
    nb::object dict_t = bp::builtin("dict");
    if (!runtime.is_none()) {
        nb::object loader = bp::getattr_or(runtime, "load_vocabulary", nb::none());
        if (!loader.is_none() && PyCallable_Check(loader.ptr())) {
            try {
                nb::object got = loader(nb::arg("named_universe") = universe);
                if (bp::is_instance(got, dict_t)) vocabulary = got;
            } catch (nb::python_error& e) {
                if (!ordinary(e)) throw;
            }
        }
    }
    try {
        nb::object obf = bp::import("brindlecap.obfuscation");
        if (vocabulary.is_none()) {
            nb::object got = obf.attr("load_vocabulary")(expanded_dir, universe);
            if (bp::is_instance(got, dict_t))
                vocabulary = got;
            else
                log_with("warning", "load_vocabulary returned non-dict payload: %s",
                         bp::type_name_of(got));
        }
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log_with("warning", "Failed to load vocabulary via load_vocabulary: %s",
                 bp::caught_value(e));
    }
    return vocabulary;
}

nb::object configured_universe() {
    try {
        return bp::import_from("brindlecap.joinflow", "_config").attr("get")("named_universe");
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        return nb::none();
    }
}

// The universe and pool a search is started for must be ones the era
// offers: otherwise the search starts and fails later, inside its threads,
// with nothing that names the argument. An era that lists none is not judged.
void check_against_era(nb::handle era_cfg, nb::handle universe, nb::handle pool_id) {
    nb::object era = attr_or_none(era_cfg, "era_number");
    nb::list universes = era_named_universes(era_cfg);
    if (nb::len(universes) != 0 && !bp::contains(universes, universe)) {
        bp::raise(
            bp::ValueError(),
            bp::Message()
                .lit("named_universe ")
                .repr(universe)
                .lit(" is not offered by era ")
                .str(era)
                .lit("; the era has: ")
                .str(nb::str(", ").attr("join")(bp::builtin("map")(bp::builtin("repr"), universes)))
                .build());
    }
    bool unset = pool_id.is_none() || (PyUnicode_Check(pool_id.ptr()) && !bp::truthy(pool_id)) ||
                 (PyLong_Check(pool_id.ptr()) && !bp::truthy(pool_id));
    if (unset) return;
    nb::list pools = era_signal_pool_ids(era_cfg);
    if (nb::len(pools) != 0 &&
        glob("_shared_selected_signal_pool_from_epochspec")(era_cfg, pool_id).is_none()) {
        bp::raise(
            bp::ValueError(),
            bp::Message()
                .lit("signal_pool_id ")
                .repr(pool_id)
                .lit(" is not a signal pool of era ")
                .str(era)
                .lit("; the era has: ")
                .str(nb::str(", ").attr("join")(bp::builtin("map")(bp::builtin("repr"), pools)))
                .build());
    }
}

// The runtime's tracking store, opened again when its files were taken away
// since it was opened (removed to start over, or another file put at its
// path) and no search runs on it any more: the search would otherwise end
// at its first write on the store it had, which is gone. `note` receives the
// line that says so, once, in the new search's status. A store that cannot
// be opened there raises as login() would.
nb::object store_for_search(nb::handle runtime, nb::handle tracker, nb::object& note) {
    nb::object check = bp::getattr_or(tracker, "store_gone", nb::none());
    if (!PyCallable_Check(check.ptr())) return nb::borrow(tracker);
    nb::object said = check();
    if (said.is_none()) return nb::borrow(tracker);
    nb::object data_dir = bp::getattr_or(tracker, "_data_dir", nb::none());
    if (data_dir.is_none() || !bp::truthy(bp::call_cached("os.path.isdir", data_dir)))
        return nb::borrow(tracker);
    nb::object tracker_cls = bp::import_from("brindlecap.search_tracking", "SearchTracker");
    nb::object fresh = tracker_cls(
        data_dir, nb::arg("identity") = bp::getattr_or(tracker, "_identity", nb::none()));
    try {
        tracker.attr("close")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log_with("warning", "Failed to close the tracking store that was gone: %s",
                 bp::caught_value(e));
    }
    nb::setattr(runtime, "search_tracker", fresh);
    nb::object db = bp::getattr_or(fresh, "_db", nb::none());
    bool empty = !db.is_none() && bp::truthy(bp::getattr_or(db, "new_file", nb::bool_(false)));
    bp::Message line;
    line.lit("Tracking store opened again as this search started: ")
        .str(said)
        .lit("; this search records in ")
        .repr(bp::getattr_or(fresh, "_db_path", nb::none()));
    if (empty)
        line.lit(
            ", a new empty store: the graphs the old one held are evaluated again, and its passes "
            "sent again as new submissions");
    else
        line.lit(", the store that is there now");
    note = line.build();
    log_text("warning", note);
    return fresh;
}

nb::object search(nb::handle template_, nb::handle named_universe, nb::handle signal_pool_id,
                  nb::handle n_jobs_in) {
    // A template's step runs inside the sandbox: a search started there
    // would be a second search of the same agent, run by its own template.
    // Refused first, with what is meant, before any import the sandbox
    // would refuse by the module's name.
    if (thread_sandboxed(PyThread_get_thread_ident()))
        bp::raise(PyExc_RuntimeError, kSearchInsideTemplate);
    // Two threads starting a search at once would each find no earlier
    // handle to replace, both run on the one data directory and make the
    // store's tables twice: the second waits here for the first to be the
    // active search, and then replaces it.
    nb::object start_lock = glob("_search_start_lock");
    LockGuard starting(start_lock);
    nb::object pkg = bp::import("brindlecap.search_templates");
    check_authenticated(pkg);
    keep_to_the_process_runtime(pkg);
    pkg.attr("_check_memory")();
    pkg.attr("_check_disk")();

    nb::object tmpl =
        template_.is_none() ? bp::getattr_or(pkg, "genetic", nb::none()) : nb::borrow(template_);
    if (!PyCallable_Check(tmpl.ptr())) {
        if (PyModule_Check(tmpl.ptr())) refuse_module_template(tmpl);
        refuse_graphs_as_template(tmpl);
        bp::Message why;
        why.lit("Template must be callable accepting SearchContext; got ");
        if (tmpl.is_none())
            why.lit("None, and the package has no template genetic to run in its place");
        else
            why.lit("a value of type ")
                .str(bp::builtin("repr")(bp::cut_type_name(Py_TYPE(tmpl.ptr()))));
        why.lit(": pass a function of ctx that yields graphs, as search(template) in the README");
        bp::raise(bp::TypeError(), why.build());
    }
    refuse_async_template(tmpl);
    if (!bp::truthy(glob("_is_brindlecap_managed_template")(tmpl))) refuse_template_signature(tmpl);
    // A whole number of workers: the comparison alone would take 2.5 and
    // True, and fail for a text with a message naming nothing.
    bp::call("brindlecap.search_settings.checked_n_jobs", n_jobs_in);

    nb::object data_dir = glob("_joinflow_data_dir")();
    if (data_dir.is_none())
        raise_search_error("DATA_DIR_REQUIRED",
                           "Set brindlecap.joinflow._config['data_dir'] before calling search().",
                           nb::str("data_dir is required to start a search."), true);

    // One searching agent per data directory: taken before anything of the
    // directory is touched, handed to the handle below, and dropped with this
    // frame when the search does not start.
    nb::object hold = bp::call("brindlecap._data_dir_lock.hold_data_directory", data_dir);
    nb::object runtime = bp::getattr_or(pkg, "_library_runtime", nb::none());
    replace_earlier_handles(describe_search(tmpl, n_jobs_in));
    nb::object n_jobs = cap_job_count(n_jobs_in);

    try {
        glob("inject_heartbeat")();
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log_text(
            "warning",
            bp::Message().lit("Heartbeat injection failed: ").str(bp::caught_value(e)).build());
    }

    nb::object sync_mgr = attr_or_none(runtime, "sync_manager");
    nb::object sync_progress = nb::none();
    if (!sync_mgr.is_none()) sync_progress = pre_start_sync(sync_mgr);

    nb::object expanded_dir = bp::call_cached("os.path.expanduser", data_dir);
    nb::object configured = configured_universe();
    nb::object universe = nb::none();
    for (nb::object c : {nb::borrow(named_universe), configured,
                         attr_or_none(runtime, "default_named_universe")}) {
        if (bp::truthy(c)) {
            universe = c;
            break;
        }
    }
    if (universe.is_none())
        raise_search_error(
            "NAMED_UNIVERSE_UNAVAILABLE", "Configure named_universe before searching.",
            nb::str("search() requires a target named_universe so vocabulary lookup is scoped to "
                    "one universe."),
            true);
    nb::object spec = attr_or_none(runtime, "search_epochspec");
    if (!spec.is_none()) check_against_era(spec, universe, signal_pool_id);

    nb::object vocabulary = load_search_vocabulary(runtime, universe, expanded_dir);
    nb::object vocab_json =
        vocabulary.is_none() ? nb::none() : bp::call_cached("json.dumps", vocabulary);

    nb::object tracker = attr_or_none(runtime, "search_tracker");
    if (tracker.is_none())
        raise_search_error(
            "EVALUATION_DB_UNAVAILABLE",
            "Run get_db_info() and reinitialize the database before searching.",
            nb::str("Evaluation database unavailable: runtime did not provide a database handle. "
                    "Run get_db_info() and reinitialize the database before searching."),
            true);
    nb::object reopened;
    tracker = store_for_search(runtime, tracker, reopened);
    try {
        tracker.attr("set_search_active")(true);
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log_with("warning", "Failed to set search active: %s", bp::caught_value(e));
    }
    set_active_flag(true);

    nb::object era_cfg = attr_or_none(runtime, "search_epochspec");
    if (era_cfg.is_none()) {
        set_active_flag(false);
        clear_tracker_mark(tracker, "Failed to clear search active after missing era config: %s");
        raise_search_error(
            "EPOCHSPEC_UNAVAILABLE",
            "Run register() or login(private_key) again after data sync completes.",
            nb::str("search() requires synced era config before expressions can be generated."),
            true);
    }

    nb::object obf = nb::none();
    nb::object obf_cls = bp::getattr_or(pkg, "ObfuscationManager", nb::none());
    if (!obf_cls.is_none()) {
        try {
            obf = obf_cls(vocab_json, era_cfg.attr("era_number"), universe);
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            obf = nb::none();
            if (!vocab_json.is_none())
                log_with("warning", "Failed to instantiate ObfuscationManager: %s",
                         bp::caught_value(e));
        }
    }
    if (obf.is_none()) {
        set_active_flag(false);
        raise_search_error(
            "VOCABULARY_UNAVAILABLE",
            "Vocabulary data not found. Run search() after data sync completes, or ensure the "
            "per-universe vocabulary.json exists in your data directory.",
            nb::str("search() requires vocabulary data to validate and generate expressions."),
            true);
    }

    nb::object evaluator = attr_or_none(runtime, "evaluator");
    if (evaluator.is_none()) {
        set_active_flag(false);
        raise_search_error("EVALUATION_RUNTIME_UNAVAILABLE",
                           "Run register() or login(private_key) again after data sync completes.",
                           nb::str("search() requires a usable private evaluation runtime."), true);
    }
    nb::object auth = attr_or_none(runtime, "auth_proxy");

    nb::object handle;
    try {
        handle = glob("_SearchHandleImpl")(
            nb::arg("template") = tmpl, nb::arg("n_jobs") = n_jobs, nb::arg("tracker") = tracker,
            nb::arg("sync_mgr") = sync_mgr, nb::arg("bt") = evaluator, nb::arg("obf") = obf,
            nb::arg("era_cfg") = era_cfg, nb::arg("auth_mock") = auth,
            nb::arg("data_dir") = data_dir, nb::arg("search_named_universe") = universe,
            nb::arg("signal_pool_id") = signal_pool_id);
    } catch (nb::python_error& e) {
        // No handle exists to stop this search later, so nothing else would
        // ever clear the mark: the management calls would stay refused.
        if (ordinary(e)) {
            set_active_flag(false);
            clear_tracker_mark(tracker,
                               "Failed to clear search active after handle start failure: %s");
        }
        throw;
    }
    // Until the handle is handed back, nothing else holds it to stop it: an
    // interruption (Ctrl-C) or an error in these last steps stops it here,
    // or its threads would run on past the caller's way out and the exit.
    try {
        handle.attr("_data_dir_hold") = hold;
        // How a call that would move the process under it names this search.
        handle.attr("_described") = describe_search(tmpl, n_jobs_in);
        // The platform it sends and polls at, which no call moves while it
        // runs (its exchanges read the process's address each time).
        handle.attr("_platform_address") = glob("_resolve_signal_service_url")();
        if (reopened.is_valid()) {
            LockGuard hold_errors(handle.attr("_lock"));
            handle.attr("_errors").attr("append")(reopened);
        }
        if (!sync_progress.is_none()) handle.attr("_sync_progress") = sync_progress;
        // What the searches this call replaced held only in memory is this
        // one's to send (their rows are free for it already).
        try {
            nb::object take = bp::getattr_or(handle, "_take_replaced_submissions", nb::none());
            if (PyCallable_Check(take.ptr())) take();
        } catch (nb::python_error& e) {
            if (!ordinary(e)) throw;
            log_with("warning", "Failed to take over the replaced search's submissions: %s",
                     bp::caught_value(e));
        }
        set_active_handle(handle);
        glob("_active_handles").attr("add")(handle);
    } catch (nb::python_error&) {
        stop_before_raising(handle, "stopping a search that was not handed back");
        throw;
    }
    return handle;
}

}  // namespace

void init_search(nb::module_& m) {
    m.def("inject_heartbeat", []() {}, "Inject heartbeat during search startup.");
    m.def("search", &search, nb::arg("template").none(), nb::kw_only(),
          nb::arg("named_universe").none() = nb::none(),
          nb::arg("signal_pool_id").none() = nb::none(), nb::arg("n_jobs").none() = 1,
          "Start search with given template. Returns SearchHandle immediately.");
}

}  // namespace brindlecap::search::entry
