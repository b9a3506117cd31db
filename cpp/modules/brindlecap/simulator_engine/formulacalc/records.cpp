// The evaluator's records: the missing-universe error, the evaluation result,
// the evaluation context and its shape check, filtration weight rows and the
// stage-option rule.
#include "brindlecap/py/numpy.hpp"
#include "common.hpp"

namespace formulacalc {

namespace {

nb::object shape_text(nb::handle arr) { return bp::str_of(arr.attr(S("shape"))); }

// Python equality on the shape tuples, so rank counts as well as the lengths: (250, 40) and (250,
// 40, 1) differ.
bool same_shape(nb::handle a, nb::handle b) { return bp::compare(a, b, Py_EQ); }

}  // namespace

// The first feature's shape is the reference for everything else, and the first mismatch raises
// EvaluationError. Later features, the universe and each signal's weights must equal it in full,
// while a signal's pnl has to agree on the first dimension alone.
void validate_evaluation_shapes(nb::handle features, nb::handle universe,
                                nb::handle useful_signals) {
    // Without features there is no reference shape, so the universe and the signals go unchecked
    // as well.
    if (features.is_none() || len_of(features) == 0) return;
    nb::object ref = features[0].attr(S("shape"));
    Py_ssize_t n = len_of(features);
    // Feature 0 is the reference, so the comparison starts at 1. The message names features by
    // position, because the names in feature_index are not passed in here.
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::object shape = features[i].attr(S("shape"));
        if (!same_shape(shape, ref)) {
            bp::raise(mod(S("EvaluationError")),
                      bp::Message() << "Feature dimension mismatch: 'feature_0' shape " << ref
                                    << " vs 'feature_" << i << "' shape " << shape);
        }
    }
    if (!universe.is_none()) {
        nb::object us = universe.attr(S("shape"));
        if (!same_shape(us, ref))
            bp::raise(mod(S("EvaluationError")),
                      bp::Message() << "Feature dimension mismatch: features shape " << ref
                                    << " vs universe shape " << us);
    }
    // None and an empty mapping both end the check here, before items() is called.
    if (useful_signals.is_none() || !bp::truthy(useful_signals)) return;
    nb::object items = useful_signals.attr(S("items"))();
    for (nb::handle kv : items) {
        nb::object sid = kv[0], sig = kv[1];
        nb::object w = sig.attr(S("weights"));
        if (!w.is_none() && !same_shape(w.attr(S("shape")), ref))
            bp::raise(mod(S("EvaluationError")),
                      bp::Message() << "useful signal '" << sid << "' weights shape "
                                    << shape_text(w) << " does not match feature shape " << ref);
        // One figure per row is enough for a pnl, so only the leading lengths are compared:
        // against features of shape (250, 40), a pnl of shape (250,) passes and one of shape
        // (249,) raises.
        nb::object p = sig.attr(S("pnl"));
        if (!p.is_none()) {
            nb::object ps = p.attr(S("shape"));
            if (!bp::compare(ps[0], ref[0], Py_EQ))
                bp::raise(mod(S("EvaluationError")),
                          bp::Message() << "useful signal '" << sid << "' pnl shape " << ps
                                        << " does not match feature shape " << ref);
        }
    }
}

namespace {

// ---------------------------------------------------------------- MissingSimulationUniverseError

void missing_universe_init(nb::handle self, nb::handle missing_args, nb::handle pool_id,
                           nb::handle universe_tag, nb::handle feature_count) {
    // The names are gathered into a list once, and that list serves both the message and the
    // missing_args attribute.
    nb::list names = to_list(missing_args);
    nb::object joined = S(", ").attr(S("join"))(names);
    nb::object message =
        (bp::Message() << "missing_simulation_universe: missing required evaluation inputs "
                       << joined)
            .build();
    // BaseException.__new__ has already stored the constructor's positional arguments in args.
    // This call replaces them with the finished message, so str(err) gives the text and not the
    // list of names.
    nb::handle(PyExc_BaseException).attr(S("__init__"))(self, message);
    self.attr(S("missing_args")) = names;
    self.attr(S("pool_id")) = pool_id;
    self.attr(S("universe_tag")) = universe_tag;
    self.attr(S("feature_count")) = feature_count;
}

// ---------------------------------------------------------------- EvaluationResult

void result_init(nb::handle self, nb::handle weights, nb::handle states, nb::handle nan_source,
                 nb::handle node_outputs) {
    self.attr(S("weights")) = weights;
    self.attr(S("states")) = states;
    // A new dict is made for each result when None is passed, so two results never share a
    // default. A dict that is passed in is kept by reference, not copied.
    self.attr(S("nan_source")) =
        nan_source.is_none() ? nb::object(nb::dict()) : nb::borrow(nan_source);
    self.attr(S("node_outputs")) =
        node_outputs.is_none() ? nb::object(nb::dict()) : nb::borrow(node_outputs);
}

nb::object result_pair(nb::handle self) {
    return nb::make_tuple(self.attr(S("weights")), self.attr(S("states")));
}

// Python calls __getattr__ only after the normal lookup has failed, so weights, states and the
// other fields set in __init__ are found first. Any other name is looked up on the weights:
// result.shape is result.weights.shape.
nb::object result_getattr(nb::handle self, nb::handle name) {
    // Reads the instance dict only: a result without its weights field answers
    // with an attribute error instead of consulting itself again.
    nb::object d = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!d.is_valid()) throw nb::python_error();
    nb::object weights = dict_get(d, S("weights"));
    // Copying and unpickling probe a new instance for __setstate__ before any field is set. That
    // probe lands here with no weights in the dict and must get a plain AttributeError;
    // self.attr("weights") at this point would call this function again without end.
    if (!weights.is_valid()) {
        PyErr_SetObject(PyExc_AttributeError, name.ptr());
        throw nb::python_error();
    }
    return nb::getattr(weights, name);
}

// Lets NumPy functions take the result in place of its weights; the states play no part. A given
// dtype is handed on, so asarray does the conversion.
nb::object result_array(nb::handle self, nb::handle dtype, nb::handle copy) {
    (void)copy;
    nb::object np = mod(S("np"));
    nb::object weights = self.attr(S("weights"));
    if (dtype.is_none()) return np.attr(S("asarray"))(bp::np::owned_input(weights));
    return np.attr(S("asarray"))(bp::np::owned_input(weights), nb::arg("dtype") = dtype);
}

// ---------------------------------------------------------------- EvaluationContext

nb::object new_lock() { return mod(S("threading")).attr(S("RLock"))(); }

void context_init(nb::handle self, nb::handle features, nb::handle feature_index,
                  nb::handle useful_signals, nb::handle registry, nb::handle universe,
                  nb::handle metaparameters, nb::handle transform_pipeline, nb::handle stage_data,
                  nb::handle column_labels, nb::handle signal_pnl_vectors,
                  nb::handle function_states, nb::handle universe_mask,
                  nb::handle current_day_index, nb::handle pool_id, nb::handle universe_tag,
                  nb::handle transforms_already_combined, nb::handle validate_inputs) {
    // Only None is replaced: an empty dict or list from the caller is kept as the same object, so
    // what the caller adds later shows up in the context. The fresh container is built at each
    // call, so contexts do not share defaults.
    auto or_new = [](nb::handle v, nb::object fresh) {
        return v.is_none() ? fresh : nb::borrow(v);
    };
    self.attr(S("feature_index")) = feature_index;
    self.attr(S("useful_signals")) = or_new(useful_signals, nb::dict());
    self.attr(S("registry")) = registry;
    self.attr(S("universe")) = universe;
    self.attr(S("metaparameters")) = or_new(metaparameters, nb::dict());
    self.attr(S("transform_pipeline")) = or_new(transform_pipeline, nb::list());
    // None becomes a default StageData. A value of another type raises SchemaError whether or not
    // validate_inputs is set, since this test sits outside the validated block.
    nb::object sd_cls = mod(S("StageData"));
    if (stage_data.is_none()) {
        self.attr(S("stage_data")) = sd_cls();
    } else if (bp::is_instance(stage_data, sd_cls)) {
        self.attr(S("stage_data")) = stage_data;
    } else {
        bp::raise(mod(S("SchemaError")),
                  bp::Message() << "EvaluationContext.stage_data must be StageData or None; got "
                                << bp::type_name_of(stage_data));
    }
    self.attr(S("column_labels")) = or_new(column_labels, nb::list());
    self.attr(S("signal_pnl_vectors")) = signal_pnl_vectors;
    self.attr(S("function_states")) = function_states;
    self.attr(S("universe_mask")) = universe_mask;
    self.attr(S("current_day_index")) = current_day_index;
    self.attr(S("pool_id")) = pool_id;
    self.attr(S("universe_tag")) = universe_tag;
    // The fields from here to factor_model_version_id have no constructor argument. Each context
    // starts with its own empty lists and None values, and anything else has to be assigned after
    // construction.
    self.attr(S("liquidity_feature_hashes")) = nb::list();
    self.attr(S("liquidity_features")) = nb::list();
    self.attr(S("factor_epoch")) = nb::none();
    self.attr(S("epoch")) = nb::none();
    self.attr(S("factor_model")) = nb::none();
    self.attr(S("factor_model_version_id")) = nb::none();
    self.attr(S("transforms_already_combined")) = transforms_already_combined;
    const bool validate = bp::truthy(validate_inputs);
    // Stored inverted and as a real bool: validate_inputs=False gives True here.
    self.attr(S("_skip_evaluation_shape_validation")) = nb::bool_(!validate);
    // A reentrant lock, so a thread that already holds it can take it again without blocking
    // itself.
    self.attr(S("_evaluation_lock")) = new_lock();
    self.attr(S("registers")) = nb::none();
    self.attr(S("extraction_buffer")) = nb::none();
    self.attr(S("features")) = features;
    if (validate) {
        const Py_ssize_t nfeat = len_of(features);
        nb::object items = feature_index.attr(S("items"))();
        for (nb::handle kv : items) {
            nb::object name = kv[0], idx = kv[1];
            // Valid positions run from 0 to nfeat - 1: with 3 features, 0 to 2 pass while 3 and -1
            // raise. Negative positions are refused, although Python indexing would count them
            // from the end. The comparison is Python's own, so integer types other than int work
            // too.
            if (bp::compare(idx, nb::int_(0), Py_LT) || !bp::compare(idx, nb::int_(nfeat), Py_LT)) {
                bp::raise(mod(S("EvaluationError")),
                          bp::Message() << "feature_index['" << name << "'] = " << idx
                                        << " is out of bounds for " << nfeat << " features");
            }
        }
        validate_evaluation_shapes(self.attr(S("features")), self.attr(S("universe")),
                                   self.attr(S("useful_signals")));
    }
    // This part runs even when validation is off. The buffer has one row per signal and one column
    // per entry of the features' second dimension: 5 signals with features of shape (250, 40) give
    // a 5 by 40 float64 array of zeros. With no signals or no features it stays None. Its size is
    // fixed by the signals present now.
    nb::object signals = self.attr(S("useful_signals"));
    nb::object feats = self.attr(S("features"));
    if (bp::truthy(signals) && len_of(feats) > 0) {
        nb::object n_alloc = feats[0].attr(S("shape"))[1];
        nb::object np = mod(S("np"));
        self.attr(S("extraction_buffer")) =
            np.attr(S("zeros"))(nb::make_tuple(nb::int_(len_of(signals)), n_alloc),
                                nb::arg("dtype") = np.attr(S("float64")));
    }
}

// A lock cannot be pickled, so it is left out of the state. The deletion works on a copy of the
// instance dict, which leaves the live context with its lock.
nb::object context_getstate(nb::handle self) {
    nb::dict state = bp::dict_copy(self.attr(S("__dict__")));
    // A context without the lock attribute can still be pickled: the KeyError is cleared, because
    // an error left pending would surface in a later, unrelated call.
    if (PyDict_DelItemString(state.ptr(), "_evaluation_lock") != 0) PyErr_Clear();
    return state;
}

// Unpickling does not run __init__, so nothing is validated or allocated again; the fields come
// back as they were saved. The lock is created last and belongs to this copy alone, so the
// original and the copy do not exclude each other.
void context_setstate(nb::handle self, nb::handle state) {
    nb::object items = state.attr(S("items"))();
    for (nb::handle kv : items) nb::setattr(self, nb::handle(kv[0]), kv[1]);
    self.attr(S("_evaluation_lock")) = new_lock();
}

// ---------------------------------------------------------------- module functions

nb::object extract_filtration_weights(nb::handle useful_signals, nb::handle passing_ids,
                                      nb::handle t_obj) {
    // The result is a float64 matrix with one row per passing id, in the order given: row i is row
    // t of the weights of signal passing_ids[i].
    nb::object np = mod(S("np"));
    nb::object f64 = np.attr(S("float64"));
    // The row is converted as a C int32 parameter would be.
    nb::object t_index = nb::steal(PyNumber_Index(t_obj.ptr()));
    if (!t_index.is_valid()) throw nb::python_error();
    long long t_ll = PyLong_AsLongLong(t_index.ptr());
    // -1 is both a legal value and the error marker, so the pending exception tells them apart. An
    // integer too large for 64 bits raises OverflowError here, one that only exceeds 32 bits in
    // the next test.
    if (t_ll == -1 && PyErr_Occurred()) throw nb::python_error();
    if (t_ll < INT32_MIN || t_ll > INT32_MAX)
        bp::raise(nb::handle(PyExc_OverflowError), "t does not fit in a 32-bit integer");
    // The empty result keeps its column count where one is known: with signals of 40 columns it
    // has shape (0, 40), and without signals (0, 0). t is not compared with the number of rows on
    // this path.
    if (passing_ids.is_none() || len_of(passing_ids) == 0) {
        nb::object n_alloc = nb::int_(0);
        if (!useful_signals.is_none() && bp::truthy(useful_signals)) {
            nb::object first =
                bp::builtin("next")(bp::builtin("iter")(useful_signals.attr(S("values"))()));
            n_alloc = first.attr(S("weights")).attr(S("shape"))[1];
        }
        return np.attr(S("empty"))(nb::make_tuple(0, n_alloc), nb::arg("dtype") = f64);
    }
    // The first passing signal supplies the row count that t is checked against and the width of
    // the result. If that id is missing, the lookup itself raises, before the loop below is
    // reached.
    nb::object first_sig = useful_signals[passing_ids[0]];
    nb::object shape = first_sig.attr(S("weights")).attr(S("shape"));
    nb::object t_rows = shape[0], n_alloc = shape[1];
    const long long rows = nb::cast<long long>(t_rows);
    // A negative t is refused, since indexing would silently read from the end: with 250 rows, 249
    // is the last valid value and -1 raises.
    if (t_ll < 0 || t_ll >= rows) {
        bp::raise(bp::IndexError(), bp::Message()
                                        << "t=" << t_ll
                                        << " out of bounds for weights array with valid range [0, "
                                        << t_rows << ")");
    }
    // Every id is checked before the result is allocated, so a wrong type or an unknown id fails
    // with an error that names it and before any row is copied.
    for (nb::handle sid : passing_ids) {
        if (!PyUnicode_Check(sid.ptr()))
            bp::raise(bp::TypeError(),
                      bp::Message() << "passing id must be str, not " << bp::type_name_of(sid));
        if (!bp::contains(useful_signals, sid)) {
            PyErr_SetObject(PyExc_KeyError, sid.ptr());
            throw nb::python_error();
        }
    }
    const Py_ssize_t n = len_of(passing_ids);
    // The memory is uninitialised, which is fine only because the loop below writes each of the n
    // rows before the array is returned.
    nb::object result =
        np.attr(S("empty"))(nb::make_tuple(nb::int_(n), n_alloc), nb::arg("dtype") = f64);
    Py_ssize_t i = 0;
    nb::object t_py = nb::int_(t_ll);
    // This is the second pass over passing_ids, so it must be a sequence and not a one-shot
    // iterator. An id listed twice gets two rows.
    for (nb::handle sid : passing_ids) {
        nb::object row = useful_signals[sid].attr(S("weights"))[t_py];
        // The assignment copies the values into the result and converts them to float64, so later
        // changes to the signal's weights do not reach it.
        result[nb::int_(i++)] = row;
    }
    return result;
}

// Looks in three places, the most general first: metaparameters[name], then
// metaparameters[pool_id][name], then the stage's default. With {"x": 3, "p1": {"x": 5}} and pool
// "p1", option x is 3; without the top-level entry it is 5.
nb::object resolve_stage_option(nb::handle context, nb::handle stage) {
    nb::object mp = context.attr(S("metaparameters"));
    nb::object name = stage.attr(S("name"));
    // Presence decides, not truth, so a stored 0, False or None is returned and does not fall
    // through to the default.
    if (bp::contains(mp, name)) return mp[name];
    nb::object pool_id = bp::getattr_or(context, S("pool_id"), nb::none());
    if (!pool_id.is_none() && bp::contains(mp, pool_id)) {
        nb::object pool_mp = mp[pool_id];
        // Having a get method stands for being a mapping. Without this test, a number stored under
        // the pool's key would raise on the containment check, and a string would be searched for
        // the name as a substring.
        if (PyObject_HasAttrString(pool_mp.ptr(), "get") && bp::contains(pool_mp, name))
            return pool_mp[name];
    }
    return stage.attr(S("default"));
}

}  // namespace

// EvaluationError must already resolve through mod() when this runs, since the first step derives
// a class from it.
void define_records(nb::module_& m) {
    nb::object err =
        bp::make_exception_class(m, "MissingSimulationUniverseError", mod(S("EvaluationError")),
                                 "Raised when evaluation lacks both explicit universe inputs.");
    // Raised without arguments, the error names both universe inputs. The other details are
    // keyword-only, so they cannot be mistaken for missing names.
    nb::setattr(
        err, "__init__",
        bp::method_in(err, "__init__", &missing_universe_init,
                      nb::arg("missing_args").none() = nb::make_tuple("universe", "universe_mask"),
                      nb::kw_only(), nb::arg("pool_id").none() = nb::none(),
                      nb::arg("universe_tag").none() = nb::none(),
                      nb::arg("feature_count").none() = nb::none()));
    m.attr(S("MissingSimulationUniverseError")) = err;

    m.def("_validate_evaluation_shapes", &validate_evaluation_shapes, nb::arg("features").none(),
          nb::arg("universe").none(), nb::arg("useful_signals").none());

    {
        nb::handle scope = bp::scope_named(m, "EvaluationResult");
        nb::dict ns;
        ns["__init__"] = bp::method_in(
            scope, "__init__", &result_init, nb::arg("weights").none(), nb::arg("states").none(),
            nb::arg("nan_source").none() = nb::none(), nb::arg("node_outputs").none() = nb::none());
        // The pair, each field read when its item is asked for; the
        // interpreter's own lazy iterator ends without a raised exception
        // (an unpacking asks once more than there are items).
        ns["__iter__"] = bp::method_in(scope, "__iter__", [](nb::handle self) {
            // map steps through both tuples together, calling getattr(self, "weights") and then
            // getattr(self, "states"), which is what `w, s = result` consumes.
            return bp::builtin("map")(bp::builtin("getattr"), nb::make_tuple(self, self),
                                      nb::make_tuple("weights", "states"));
        });
        // The length is that of the pair, whatever the size of the weights: with 250 rows of
        // weights, len(result) is still 2. It also makes a result true in a boolean test, where an
        // array of several elements would raise.
        ns["__len__"] = bp::method_in(scope, "__len__", [](nb::handle) { return 2; });
        ns["__getitem__"] = bp::method_in(
            scope, "__getitem__",
            [](nb::handle self, nb::handle index) {
                // A real tuple does the indexing, so negative positions, slices and the IndexError
                // past the end behave as usual: result[-1] is the states. The temporary pair lives
                // until the call has returned, and the item comes back as a new reference that
                // steal takes over.
                PyObject* item = PyObject_GetItem(result_pair(self).ptr(), index.ptr());
                if (!item) throw nb::python_error();
                return nb::steal(item);
            },
            nb::arg("index").none());
        ns["__array__"] =
            bp::method_in(scope, "__array__", &result_array, nb::arg("dtype").none() = nb::none(),
                          nb::kw_only(), nb::arg("copy").none() = nb::none());
        // Python looks up operators and other implicit special methods on the type, so they bypass
        // this hook; it forwards only attributes asked for by name.
        ns["__getattr__"] =
            bp::method_in(scope, "__getattr__", &result_getattr, nb::arg("name").none());
        m.attr(S("EvaluationResult")) =
            bp::make_class(m, "EvaluationResult", nb::tuple(), ns,
                           "Array-like evaluate() result that still unpacks as (weights, states).");
    }
    {
        nb::handle scope = bp::scope_named(m, "EvaluationContext");
        nb::dict ns;
        // Default values are created once, when the method is bound, and shared by all calls. The
        // containers therefore default to None here, and context_init makes new ones.
        ns["__init__"] = bp::method_in(
            scope, "__init__", &context_init, nb::arg("features").none(),
            nb::arg("feature_index").none(), nb::arg("useful_signals").none() = nb::none(),
            nb::arg("registry").none() = nb::none(), nb::arg("universe").none() = nb::none(),
            nb::arg("metaparameters").none() = nb::none(),
            nb::arg("transform_pipeline").none() = nb::none(),
            nb::arg("stage_data").none() = nb::none(), nb::arg("column_labels").none() = nb::none(),
            nb::arg("signal_pnl_vectors").none() = nb::none(),
            nb::arg("function_states").none() = nb::none(),
            nb::arg("universe_mask").none() = nb::none(), nb::arg("current_day_index").none() = 0,
            nb::arg("pool_id").none() = nb::none(), nb::arg("universe_tag").none() = nb::none(),
            nb::arg("transforms_already_combined").none() = false,
            nb::arg("validate_inputs").none() = true);
        // These two belong together: the first drops the lock that the second creates again, so a
        // change to the saved state must be made in both.
        ns["__getstate__"] = bp::method_in(scope, "__getstate__", &context_getstate);
        ns["__setstate__"] =
            bp::method_in(scope, "__setstate__", &context_setstate, nb::arg("state").none());
        m.attr(S("EvaluationContext")) =
            bp::make_class(m, "EvaluationContext", nb::tuple(), ns,
                           "EvaluationContext \xe2\x80\x94 stores inputs, validates dimensions, "
                           "allocates extraction buffer.");
    }
    m.def("extract_filtration_weights", &extract_filtration_weights,
          nb::arg("useful_signals").none(), nb::arg("passing_ids").none(), nb::arg("t").none());
    m.def(
        "_attach_stage_data_feature_leaves",
        [](nb::handle graph, nb::handle context) {
            attach_stage_data_feature_leaves(graph, context);
        },
        nb::arg("graph").none(), nb::arg("context").none());
    m.def(
        "_annotate_state_identities",
        [](nb::handle node, nb::handle path) { annotate_state_identities(node, path); },
        nb::arg("node").none(), nb::arg("path").none() = "root",
        "Preserve clear-graph state keys after transforms wrap the graph.");
    m.def("_resolve_stage_option", &resolve_stage_option, nb::arg("context").none(),
          nb::arg("stage").none());
}

}  // namespace formulacalc
