// Pool scores of the candidate the calling thread backtested last: its
// correlation with the pool's found signals and its marginal improvement.

#include "adapter.hpp"
#include "brindlecap/py/numpy.hpp"

namespace brindlecap::runtime {

namespace {

nb::object import_first_or_not_ready(std::initializer_list<const char*> names) {
    try {
        nb::list args;
        for (const char* n : names) args.append(n);
        nb::object fn = rt("_import_first");
        PyObject* r = PyObject_CallObject(fn.ptr(), nb::tuple(args).ptr());
        if (r == nullptr) throw nb::python_error();
        return nb::steal(r);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    raise_not_ready();
}

nb::str join_ids(const nb::list& ids) {
    nb::list texts;
    for (nb::handle id : ids) texts.append(bp::str_of(id));
    return nb::borrow<nb::str>(nb::str(", ").attr("join")(texts));
}

// The found-signal PnL of a pool gate. The runtime's own loader is asked as
// the loader itself is: under the manifest current at each load, so a resync
// is seen at the next load. What it lends is read-only and only read here.
// Any other loader is called as it is.
class PoolLoader {
  public:
    explicit PoolLoader(nb::handle self)
        : loader_(self.attr("load_found_signal_pnl")),
          native_(native_found_signal_loader(loader_)) {}

    bool missing() const { return loader_.is_none(); }

    nb::object operator()(nb::handle signal_id, nb::handle pool_name) {
        if (native_ == nullptr) return loader_(signal_id, nb::arg("pool_name") = pool_name);
        return found_signal_loader_load(native_, signal_id, pool_name);
    }

  private:
    nb::object loader_;
    FoundSignalPnlLoader* native_;
};

nb::object correlate_per_pool(nb::handle self, nb::handle pool_name, nb::handle pnl_arrays,
                              nb::handle pnl_column, nb::handle threshold, nb::kwargs) {
    if (!bp::truthy(pnl_arrays)) return nb::float_(0.0);
    nb::object candidate = self.attr("_candidate_pnl_column")(pnl_column);
    if (candidate.is_none())
        bp::raise(bp::ValueError(), "Candidate pnl_matrix unavailable for correlation");
    candidate = np().attr("asarray")(bp::np::owned_input(candidate), nb::arg("dtype") = "float64");
    if (nb::cast<int>(candidate.attr("ndim")) != 1 || nb::len(candidate) < 1)
        bp::raise(bp::ValueError(),
                  bp::Message() << "Candidate PnL for correlation must be non-empty 1D, got shape "
                                << candidate.attr("shape"));
    nb::object module = import_first_or_not_ready(
        {"brindlecap.simulator_engine.correlation", "brindlecap.simulator_engine.correlation"});
    nb::int_ T(nb::len(candidate));
    nb::list pool;
    size_t index = 0;
    for (nb::handle item : pnl_arrays) {
        nb::object arr =
            np().attr("asarray")(bp::np::owned_input(item), nb::arg("dtype") = "float64");
        nb::object label = bp::Message()
                               .str(pool_name)
                               .lit("[")
                               .num(static_cast<long long>(index))
                               .lit("]")
                               .build();
        int ndim = nb::cast<int>(arr.attr("ndim"));
        if (ndim == 1) {
            arr = self.attr("_align_pool_pnl_to_candidate_epoch")(arr, T, label);
            pool.append(arr.attr("reshape")(-1, 1));
        } else if (ndim == 2) {
            arr = self.attr("_align_pool_pnl_to_candidate_epoch")(arr, T, label);
            nb::object col = self.attr("_column_index")(pnl_column, arr.attr("shape")[1]);
            pool.append(
                arr[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), col)].attr(
                    "reshape")(-1, 1));
        } else {
            bp::raise(bp::ValueError(), bp::Message() << "Pool " << pool_name
                                                      << " PnL must be 1D or 2D, got shape "
                                                      << arr.attr("shape"));
        }
        ++index;
    }
    nb::object method = epochspec_get(self, "correlation_similarity_method");
    if (!bp::contains(self.attr("epochspec"), nb::str("correlation_similarity_method")))
        method = nb::str("pearson");
    nb::object config = bp::cached("types.SimpleNamespace")(
        nb::arg("correlation_threshold") = bp::builtin("float")(threshold),
        nb::arg("correlation_pnl_column") = bp::str_of(pnl_column),
        nb::arg("correlation_similarity_method") = method);
    nb::list labels;
    labels.append(config.attr("correlation_pnl_column"));
    nb::object result =
        module.attr("correlate")(nb::arg("candidate_returns") = candidate,
                                 nb::arg("mi_signal_pnl") = pool, nb::arg("epoch_start_row") = 0,
                                 nb::arg("epochspec") = config, nb::arg("column_labels") = labels);
    return bp::builtin("float")(result.attr("correlation"));
}

nb::object compute_correlation_per_pool(nb::handle self, nb::handle pool_name,
                                        nb::handle pnl_column, nb::handle pool_signals,
                                        nb::handle threshold, nb::kwargs) {
    if (!bp::truthy(pool_signals)) return nb::float_(0.0);
    PoolLoader loader(self);
    nb::list arrays, missing;
    for (nb::handle sid : pool_signals) {
        if (loader.missing()) {
            missing.append(sid);
            continue;
        }
        nb::object loaded = loader(sid, pool_name);
        if (loaded.is_none())
            missing.append(sid);
        else
            arrays.append(loaded);
    }
    if (nb::len(missing) > 0)
        bp::raise(bp::RuntimeError(), bp::Message()
                                          << "Signal PnL data is missing for found_signal_ids: "
                                          << join_ids(missing));
    return self.attr("correlate_per_pool")(pool_name, arrays, pnl_column, threshold);
}

using bp::mapping_get;

nb::object pool_config_for_mi(nb::handle self, nb::handle pool_name, nb::handle pnl_column,
                              nb::handle threshold) {
    nb::dict data;
    data["mi_pnl_column"] = pnl_column;
    data["is_pnl_mi_threshold"] = threshold;
    data["annualization_factor"] = epochspec_get(self, "annualization_factor");
    bool matched = false;
    for (const char* key : {"signal_pools", "strategy_pools"}) {
        if (matched) break;
        nb::object pools = epochspec_get(self, key);
        if (!PyList_Check(pools.ptr())) continue;
        for (nb::handle pool : pools) {
            if (!bp::is_mapping(pool)) continue;
            bool hit = bp::compare(mapping_get(pool, BRINDLECAP_NAME("name")), pool_name, Py_EQ);
            if (!hit) {
                nb::object typed = mapping_get(pool, BRINDLECAP_NAME("signal_pool_id"));
                if (!bp::truthy(typed))
                    typed = mapping_get(pool, BRINDLECAP_NAME("strategy_pool_id"));
                hit = bp::compare(typed, pool_name, Py_EQ);
            }
            if (hit) {
                if (PyDict_CheckExact(pool.ptr())) {
                    // Its items in order, each set as the loop below sets it.
                    if (PyDict_Update(data.ptr(), pool.ptr()) < 0) throw nb::python_error();
                } else {
                    for (nb::handle item : pool.attr("items")()) {
                        nb::tuple pair = bp::pair_of(item);
                        data[pair[0]] = pair[1];
                    }
                }
                matched = true;
                break;
            }
        }
    }
    data["mi_pnl_column"] = pnl_column;
    if (data["annualization_factor"].is_none())
        data["annualization_factor"] = epochspec_get(self, "annualization_factor");
    nb::dict attrs;
    for (auto [key, value] : data) attrs[bp::str_of(key)] = value;
    PyObject* r =
        PyObject_Call(bp::cached("types.SimpleNamespace").ptr(), nb::tuple().ptr(), attrs.ptr());
    if (r == nullptr) throw nb::python_error();
    return nb::steal(r);
}

nb::tuple compute_mi_per_pool(nb::handle self, nb::handle pool_name, nb::handle pnl_column,
                              nb::handle pool_signals, nb::handle threshold, nb::kwargs) {
    nb::object gate = rt("_runtime_pnl_mi_gate_passed");
    if (!bp::truthy(pool_signals)) {
        nb::object score = rt("empty_pool_pnl_mi")();
        return nb::make_tuple(score, gate(score, threshold));
    }
    nb::object candidate = self.attr("_candidate_pnl_column")(pnl_column);
    if (candidate.is_none()) return nb::make_tuple(nb::none(), false);
    candidate = np().attr("asarray")(bp::np::owned_input(candidate), nb::arg("dtype") = "float64");
    if (nb::len(candidate) == 0) return nb::make_tuple(nb::none(), false);
    nb::int_ T(nb::len(candidate));
    PoolLoader loader(self);
    nb::list pool_pnls, missing, invalid;
    for (nb::handle sid : pool_signals) {
        if (loader.missing()) {
            missing.append(sid);
            continue;
        }
        nb::object loaded = loader(sid, pool_name);
        if (loaded.is_none()) {
            missing.append(sid);
            continue;
        }
        nb::object arr;
        try {
            arr = np().attr("asarray")(bp::np::owned_input(loaded), nb::arg("dtype") = "float64");
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
            invalid.append(bp::Message()
                               .str(sid)
                               .lit(" conversion failed: ")
                               .str(bp::type_name_of(bp::caught_value(e)))
                               .build());
            continue;
        }
        int ndim = nb::cast<int>(arr.attr("ndim"));
        auto shape_detail = [&] {
            invalid.append(bp::Message().str(sid).lit(" shape=").str(arr.attr("shape")).build());
        };
        if (ndim == 2) {
            if (nb::cast<long>(arr.attr("shape")[1]) == 0) {
                shape_detail();
                continue;
            }
            nb::object col = self.attr("_column_index")(pnl_column, arr.attr("shape")[1]);
            arr = arr[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), col)];
        } else if (ndim != 1) {
            shape_detail();
            continue;
        }
        try {
            arr = self.attr("_align_pool_pnl_to_candidate_epoch")(arr, T, bp::str_of(sid));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            invalid.append(bp::str_of(bp::caught_value(e)));
            continue;
        }
        pool_pnls.append(arr);
    }
    if (nb::len(missing) > 0)
        bp::raise(bp::RuntimeError(), bp::Message()
                                          << "Signal PnL data is missing for found_signal_ids: "
                                          << join_ids(missing));
    if (nb::len(invalid) > 0)
        bp::raise(bp::RuntimeError(), bp::Message()
                                          << "Signal PnL data is invalid for found_signal_ids: "
                                          << nb::str(", ").attr("join")(invalid));
    if (nb::len(pool_pnls) == 0)
        bp::raise(bp::RuntimeError(), bp::Message()
                                          << "Signal PnL data produced no usable PnL arrays for "
                                             "found_signal_ids: "
                                          << join_ids(nb::list(pool_signals)));
    nb::object config = self.attr("_pool_config_for_mi")(pool_name, pnl_column, threshold);
    nb::object module = import_first_or_not_ready({"brindlecap._gainuplift"});
    nb::object score =
        bp::builtin("float")(module.attr("compute_is_mi")(candidate, pool_pnls, config));
    return nb::make_tuple(score, gate(score, threshold));
}

}  // namespace

void add_pool_methods(nb::handle scope, nb::dict& ns) {
    ns["correlate_per_pool"] =
        bp::method_in(scope, "correlate_per_pool", &correlate_per_pool, nb::arg("pool_name").none(),
                      nb::arg("pnl_arrays").none(), nb::arg("pnl_column").none(),
                      nb::arg("threshold").none(), nb::arg("kwargs"));
    ns["compute_correlation_per_pool"] = bp::method_in(
        scope, "compute_correlation_per_pool", &compute_correlation_per_pool,
        nb::arg("pool_name").none(), nb::arg("pnl_column").none(), nb::arg("pool_signals").none(),
        nb::arg("threshold").none(), nb::arg("kwargs"));
    ns["_pool_config_for_mi"] = bp::method_in(
        scope, "_pool_config_for_mi", &pool_config_for_mi, nb::arg("pool_name").none(),
        nb::arg("pnl_column").none(), nb::arg("threshold").none());
    ns["compute_mi_per_pool"] = bp::method_in(
        scope, "compute_mi_per_pool", &compute_mi_per_pool, nb::arg("pool_name").none(),
        nb::arg("pnl_column").none(), nb::arg("pool_signals").none(), nb::arg("threshold").none(),
        nb::arg("kwargs"));
}

}  // namespace brindlecap::runtime
