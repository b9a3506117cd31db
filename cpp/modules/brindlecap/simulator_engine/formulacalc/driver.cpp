// The evaluation driver: preparation and instance binding, configuration
// checks, node collection and order, the row loop with its node dispatch,
// data-NaN tracking, filtration resolution, and the result.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brindlecap/py/checked.hpp"
#include "brindlecap/py/numpy.hpp"
#include "brindlecap/py/state.hpp"
#include "common.hpp"
#include "native.hpp"

namespace formulacalc {

namespace {

// Each passing signal's PnL at (row, column) of its own PnL matrix, 0.0 for
// a signal that is not useful or has none, into `sp`, which holds `a` values,
// one per passing signal as len() counted them: the ids are read from a
// snapshot, and never more of them than that (a caller's sequence may
// iterate more items than its __len__ says).
void read_signal_pnl(nb::handle useful, nb::handle passing, Py_ssize_t row, Py_ssize_t col,
                     double* sp, Py_ssize_t a) {
    Py_ssize_t k = 0;
    for (nb::handle sid : to_list(passing)) {
        if (k >= a) break;
        sp[k] = 0.0;
        nb::object sig = dict_get(useful, sid);
        if (sig.is_valid()) {
            nb::object pnl = sig.attr(S("pnl"));
            if (!pnl.is_none())
                sp[k] = nb::cast<double>(pnl[nb::make_tuple(nb::int_(row), nb::int_(col))]);
        }
        ++k;
    }
}

enum class Kind { Feature, Float, Int, String, Bool, Filtration, Reduction, Rotation, Other };

Kind kind_of(nb::handle t) {
    if (str_eq(t, "feature") || str_eq(t, "aggregation")) return Kind::Feature;
    if (str_eq(t, "float")) return Kind::Float;
    if (str_eq(t, "int")) return Kind::Int;
    if (str_eq(t, "string")) return Kind::String;
    if (str_eq(t, "bool")) return Kind::Bool;
    if (str_eq(t, "filtration")) return Kind::Filtration;
    if (str_eq(t, "reduction")) return Kind::Reduction;
    if (str_eq(t, "rotation")) return Kind::Rotation;
    return Kind::Other;
}

nb::object sorted_join(nb::handle names) {
    return S(", ").attr(S("join"))(bp::builtin("sorted")(names));
}

// One node of the evaluation order, with what the row loop needs of it.
struct Plan {
    Kind kind = Kind::Other;
    nb::object path, info, name, cid;
    Py_ssize_t reg = 0;
    // feature leaves
    Py_ssize_t feature = -1;
    bool data_nan_leaf = false;
    // literals
    double constant = 0.0;
    // rotations and reductions
    nb::object instance;
    bool bound = false;
    std::vector<Py_ssize_t> data_regs;
    std::vector<nb::object> views;  // register-row views handed to bound instances
    NativeNode native;              // kernel set when the node runs natively
    // reductions
    nb::object filt_path, config, output_buf;
    bool stateful = false;
};

struct Eval {
    nb::object graph, context, function_states, bound_fi, data_nan_features;
    bool is_cold_start = false;
    Py_ssize_t T = 0, N = 0;
    nb::dict func_instances, state_keys, node_info, float_values, feature_refs, filtration_nodes,
        reduction_nodes, bound_instances, reg_map, filtration_cache, nan_source,
        precomputed_node_outputs, precomputed_node_nan_source;
    nb::object bound_paths = nb::steal(PySet_New(nullptr));
    nb::list topo_order;
    Py_ssize_t next_reg = 0;
    bool track_data_nan = false;
    nb::object local_registers, local_extraction_buffer;
    double* regs = nullptr;

    // ------------------------------------------------------------ configuration checks

    static nb::object schema_names(nb::handle entry) {
        nb::object schema = bp::getattr_or(entry, S("param_schema"), nb::none());
        nb::object out = nb::steal(PySet_New(nullptr));
        if (PyDict_Check(schema.ptr())) {
            for (nb::handle k : schema) PySet_Add(out.ptr(), k.ptr());
            return out;
        }
        // Parameter mappings (the function store's form) and name/constraint
        // pairs name their parameter too; reading only a `name` attribute
        // would leave a store entry with no allowed name at all.
        for (nb::handle item : iter_schema_items(schema)) {
            nb::object name;
            if (PyDict_Check(item.ptr())) {
                name = dict_get(item, S("name"));
                if (!name.is_valid()) name = nb::none();
            } else if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
                name = nb::borrow(PyTuple_GET_ITEM(item.ptr(), 0));
            } else {
                name = bp::getattr_or(item, S("name"), nb::none());
            }
            if (bp::truthy(name) && PySet_Add(out.ptr(), name.ptr()) != 0) throw nb::python_error();
        }
        return out;
    }

    static void engine_only_check(nb::handle fname, nb::handle config, nb::handle path) {
        nb::list bad;
        for (nb::handle k : config)
            if (str_eq(k, "N_alloc") || str_eq(k, "A")) bad.append(k);
        if (nb::len(bad))
            bp::raise(mod(S("FunctionExecutionError")),
                      bp::Message()
                          << "Function '" << fname << "' at node '" << path
                          << "' config contains engine-only parameter(s): " << sorted_join(bad));
    }

    static void raise_unknown(nb::handle fname, nb::handle path, nb::handle names) {
        bp::raise(
            mod(S("FunctionExecutionError")),
            bp::Message() << "Function '" << fname << "' at node '" << path
                          << "' config contains unknown parameter(s): " << sorted_join(names));
    }

    static nb::object family_of(nb::handle entry) {
        return bp::getattr_or(entry, S("family"), S(""));
    }

    // The checks depend on the node alone (the path only names it), so a node
    // that several parents share is checked once, at the first path that
    // reaches it, which is where a walk of every path would fail first.
    std::unordered_map<PyObject*, nb::object> preflighted;

    void preflight(nb::handle node, nb::handle path) {
        bp::RecursionGuard guard(" while checking an expression graph's configuration");
        if (!preflighted.emplace(node.ptr(), nb::borrow(node)).second) return;
        require_instance(node, path);
        nb::object ntype = require_type(node, path);
        nb::object nval = require_value(node, path);
        if (str_eq(ntype, "rotation") || str_eq(ntype, "reduction")) {
            nb::dict config = graph_config_dict(node);
            engine_only_check(nval, config, path);
            nb::object registry = context.attr(S("registry"));
            if (!registry.is_none() && bp::truthy(registry.attr(S("has"))(nval))) {
                nb::object entry = registry.attr(S("get_entry"))(nval);
                nb::object allowed = schema_names(entry);
                if (str_eq(family_of(entry), "virtualization") && bp::truthy(allowed)) {
                    nb::list unknown;
                    for (nb::handle k : config.keys())
                        if (!bp::contains(allowed, k)) unknown.append(k);
                    if (nb::len(unknown)) raise_unknown(nval, path, unknown);
                }
            }
        }
        nb::object kids = graph_children(node);
        Py_ssize_t i = 0;
        for (nb::handle child : kids) preflight(child, child_path(path, i++));
    }

    void validate_config(nb::handle fname, nb::handle config, nb::handle path) {
        engine_only_check(fname, config, path);
        nb::object registry = context.attr(S("registry"));
        if (registry.is_none() || !bp::truthy(registry.attr(S("has"))(fname))) return;
        nb::object entry = registry.attr(S("get_entry"))(fname);
        nb::object allowed = schema_names(entry);
        nb::list missing;
        for (nb::handle name : required_config_param_names(entry))
            if (!bp::contains(config, name)) missing.append(name);
        if (nb::len(missing))
            bp::raise(mod(S("FunctionExecutionError")),
                      bp::Message()
                          << "Function '" << fname << "' at node '" << path
                          << "' config missing required parameter(s): " << sorted_join(missing));
        if (!str_eq(family_of(entry), "virtualization")) return;
        if (!bp::truthy(allowed)) {
            if (bp::truthy(config)) raise_unknown(fname, path, to_list(config));
            return;
        }
        nb::list unknown;
        for (nb::handle k : config)
            if (!bp::contains(allowed, k)) unknown.append(k);
        if (nb::len(unknown)) raise_unknown(fname, path, unknown);
    }

    bool registry_can_instantiate(nb::handle fname) {
        nb::object registry = context.attr(S("registry"));
        if (registry.is_none()) return false;
        return bp::truthy(registry.attr(S("has"))(fname));
    }

    // ------------------------------------------------------------ node collection

    static bool is_statistical(nb::handle name) {
        return str_eq(name, "statistical_volatility_f7e034") ||
               str_eq(name, "statistical_sharpe_2e4daa") ||
               str_eq(name, "statistical_turnover_56582e");
    }

    // ------------------------------------------------------------ shared nodes

    // A node object that several parents share stands, as the graph reads,
    // for one node per path, each with an instance of its own. Where every
    // path computes the same rows it is computed once: a later path becomes
    // an alias of the first, and reads its register, instance and state. That
    // holds when no instance is the caller's (bound instances are per path
    // and may be anything), when the subtree writes no extraction buffer (a
    // reduction reads whatever was written last, so the order of the writes
    // counts), and when every operator below starts from the same state on
    // both paths (all made afresh, or restored from the very same states).
    struct FirstSeen {
        nb::object node, path;
        bool writes;
    };
    std::unordered_map<PyObject*, FirstSeen> first_seen;
    nb::dict alias_of;  // path where a shared node is met again -> its first path
    nb::object path_keyed = nb::steal(PySet_New(nullptr));  // operators keyed by their path

    bool collect_nodes(nb::handle node, nb::handle path) {
        const bool sharing = bound_fi.is_none();
        if (sharing) {
            auto seen = first_seen.find(node.ptr());
            if (seen != first_seen.end() && !seen->second.writes &&
                same_saved_states(seen->second.path, path)) {
                alias_of[path] = seen->second.path;
                return false;
            }
        }
        const bool writes = collect_node(node, path);
        if (sharing)
            first_seen.emplace(node.ptr(), FirstSeen{nb::borrow(node), nb::borrow(path), writes});
        return writes;
    }

    // The node path that is evaluated for `path`: itself, or the first path
    // of the shared node it aliases.
    nb::object unit_path(nb::handle path) {
        nb::object first = dict_get(alias_of, path);
        return first.is_valid() ? first : nb::borrow(path);
    }

    // Saved states keyed by a string, sorted, so the states of the operators
    // at one path and below it form one range.
    std::vector<std::pair<std::string, nb::object>> saved_sorted;
    bool saved_indexed = false;

    static bool utf8_of(nb::handle s, std::string& out) {
        if (!PyUnicode_Check(s.ptr())) return false;
        Py_ssize_t n = 0;
        const char* c = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
        if (!c) {
            PyErr_Clear();  // a key no path can equal
            return false;
        }
        out.assign(c, static_cast<std::size_t>(n));
        return true;
    }

    // The saved states at `prefix` and below, by their key less the prefix.
    std::unordered_map<std::string, PyObject*> saved_under(const std::string& prefix) {
        std::unordered_map<std::string, PyObject*> out;
        auto it = std::lower_bound(saved_sorted.begin(), saved_sorted.end(), prefix,
                                   [](const std::pair<std::string, nb::object>& e,
                                      const std::string& p) { return e.first < p; });
        for (; it != saved_sorted.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            const std::string& key = it->first;
            if (key.size() > prefix.size() && key[prefix.size()] != '.') continue;
            out.emplace(key.substr(prefix.size()), it->second.ptr());
        }
        return out;
    }

    // Whether the operators under `again` would start from the states those
    // under `first` start from. Operators keyed by an identity of their own
    // share that key on every path; those keyed by path must find, path for
    // path, the same state object, or none on both sides.
    bool same_saved_states(nb::handle first, nb::handle again) {
        if (function_states.is_none()) return true;
        if (!saved_indexed) {
            for (nb::handle kv : to_list(function_states.attr(S("items"))())) {
                std::string key;
                if (utf8_of(nb::object(kv[0]), key))
                    saved_sorted.emplace_back(std::move(key), nb::object(kv[1]));
            }
            std::sort(saved_sorted.begin(), saved_sorted.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
            saved_indexed = true;
        }
        std::string a, b;
        if (!utf8_of(first, a) || !utf8_of(again, b)) return false;
        auto under_first = saved_under(a), under_again = saved_under(b);
        if (under_first.size() != under_again.size()) return false;
        for (const auto& [suffix, state] : under_first) {
            auto same = under_again.find(suffix);
            if (same == under_again.end() || same->second != state) return false;
        }
        return true;
    }

    // Collects one node reached at `path` and, first, its subtree; true when
    // the subtree holds a filtration or a reduction (they write the shared
    // extraction buffer).
    bool collect_node(nb::handle node, nb::handle path) {
        bp::RecursionGuard guard(" while collecting an expression graph's nodes");
        nb::object ntype = require_type(node, path);
        nb::object nval = require_value(node, path);
        nb::object children = graph_children(node);
        // The children as walked, with their paths: the configuration and the
        // filtration search below read the same children again, not the
        // node's attribute.
        nb::list child_paths;
        std::vector<nb::object> kids;
        bool writes = false;
        Py_ssize_t i = 0;
        for (nb::handle child : children) {
            nb::object cp = child_path(path, i++);
            writes |= collect_nodes(child, cp);
            child_paths.append(cp);
            kids.push_back(nb::borrow(child));
        }
        nb::dict record;
        record[S("type")] = ntype;
        record[S("node")] = nval;
        // The node passed the node check when its type was read: a field that
        // is present is read once.
        nb::object cid = bp::optional_attr(node, S("canonical_id"));
        record[S("canonical_id")] = cid.is_valid() ? cid : nb::none();
        record[S("children_paths")] = child_paths;
        record[S("children")] = children;
        node_info[path] = record;
        Kind k = kind_of(ntype);
        if (k == Kind::Feature) {
            nb::object index = context.attr(S("feature_index"));
            if (!bp::contains(index, nval))
                bp::raise(mod(S("EvaluationError")),
                          bp::Message() << "Feature '" << nval << "' not in context");
            feature_refs[path] = index[nval];
            return writes;
        }
        if (k == Kind::Float) {
            float_values[path] = bp::builtin("float")(nval);
            return writes;
        }
        if (k == Kind::Filtration) {
            filtration_nodes[path] = node;
            return true;
        }
        if (k != Kind::Rotation && k != Kind::Reduction) return writes;

        nb::object identity = bp::optional_attr(node, S("_state_identity"));
        const bool has_identity = identity.is_valid();
        nb::object state_key = has_identity ? identity : nb::borrow(path);
        if (!has_identity) PySet_Add(path_keyed.ptr(), path.ptr());
        state_keys[path] = state_key;
        nb::dict config = graph_config_dict(node);
        nb::object config_child_paths = nb::steal(PySet_New(nullptr));
        nb::list param_names;
        nb::object registry = context.attr(S("registry"));
        if (!registry.is_none() && bp::truthy(registry.attr(S("has"))(nval))) {
            try {
                nb::object entry = registry.attr(S("get_entry"))(nval);
                param_names = to_list(config_param_names(entry));
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                param_names = nb::list();
            }
        }
        Py_ssize_t pidx = 0;
        const Py_ssize_t np_ = nb::len(param_names);
        nb::list string_values;
        nb::object child_types = mod(S("_CONFIG_CHILD_TYPES"));
        const Py_ssize_t nkids = (Py_ssize_t)kids.size();
        for (i = 0; i < nkids; ++i) {
            nb::handle child = kids[i];
            nb::handle cp = PyList_GET_ITEM(child_paths.ptr(), i);
            nb::object ct = require_type(child, cp);
            if (!bp::contains(child_types, ct)) continue;
            nb::object cv = require_value(child, cp);
            if (pidx < np_) {
                PySet_Add(config_child_paths.ptr(), cp.ptr());
                config[param_names[pidx]] = cv;
                ++pidx;
            } else if (str_eq(ct, "int")) {
                PySet_Add(config_child_paths.ptr(), cp.ptr());
                config[S("window")] = cv;
            } else if (str_eq(ct, "string")) {
                PySet_Add(config_child_paths.ptr(), cp.ptr());
                string_values.append(cv);
            } else if (str_eq(ct, "bool")) {
                PySet_Add(config_child_paths.ptr(), cp.ptr());
                config[S("invert")] = cv;
            }
        }
        if (nb::len(string_values))
            config[is_statistical(nval) ? "stat_name" : "pnl_column"] = string_values[0];
        validate_config(nval, config, path);
        record[S("config")] = config;
        record[S("config_child_paths")] = config_child_paths;

        nb::object instance;
        nb::object bound = dict_get(bound_instances, path);
        if (bound.is_valid()) {
            if (bound.is_none())
                bp::raise(mod(S("FunctionExecutionError")),
                          bp::Message() << "Bound function instance is None for node '" << path
                                        << "' (function '" << nval << "')");
            instance = bound;
            PySet_Add(bound_paths.ptr(), path.ptr());
        } else if (!bound_fi.is_none()) {
            bp::raise(mod(S("FunctionExecutionError")),
                      bp::Message() << "Bound function instance missing for path '" << path
                                    << "' (function '" << nval << "')");
        } else {
            if (!registry_can_instantiate(nval))
                bp::raise(mod(S("FunctionExecutionError")),
                          bp::Message() << "Function '" << nval << "' at node '" << path
                                        << "' is not bound and cannot be instantiated from the "
                                           "evaluation registry");
            nb::object reg = context.attr(S("registry"));
            if (!function_states.is_none() && bp::contains(function_states, state_key)) {
                nb::object saved = function_states[state_key];
                instance = call_with_keywords_of(reg.attr(S("create_instance_from_state")),
                                                 {nval, saved}, config);
            } else {
                instance = call_with_keywords_of(reg.attr(S("create_instance")), {nval}, config);
            }
        }
        func_instances[path] = instance;
        if (k == Kind::Reduction) {
            nb::object filt = nb::none();
            for (i = 0; i < nkids; ++i) {
                nb::handle cp = PyList_GET_ITEM(child_paths.ptr(), i);
                if (str_eq(require_type(kids[i], cp), "filtration")) {
                    filt = nb::borrow(cp);
                    break;
                }
            }
            nb::dict rec;
            rec[S("filtration_path")] = filt;
            rec[S("config")] = config;
            reduction_nodes[path] = rec;
        }
        return writes || k == Kind::Reduction;
    }

    void topo_sort(nb::handle path) {
        bp::RecursionGuard guard(" while ordering an expression graph");
        nb::object info = node_info[path];
        for (nb::handle cp : info[S("children_paths")])
            if (!bp::contains(alias_of, cp)) topo_sort(cp);  // an alias is its first path
        topo_order.append(path);
    }

    // ------------------------------------------------------------ filtrations

    // The result of a filtration node depends on the node and the pool alone:
    // a node that several paths share is resolved once.
    std::unordered_map<PyObject*, std::pair<nb::object, nb::object>> filtration_by_node;

    nb::object resolve_filt(nb::handle path) {
        nb::object cached = dict_get(filtration_cache, path);
        if (cached.is_valid()) return cached;
        nb::object filt_node = dict_get(filtration_nodes, path);
        if (!filt_node.is_valid()) return nb::none();
        auto known = filtration_by_node.find(filt_node.ptr());
        if (known != filtration_by_node.end()) {
            filtration_cache[path] = known->second.second;
            return known->second.second;
        }
        nb::object result;
        try {
            nb::object tree = dict_to_filter_node(filt_node, S("filtration"));
            nb::object instance = mod(S("FiltrationInstance"))(tree, context.attr(S("registry")));
            nb::object signals = context.attr(S("useful_signals"));
            nb::object passing = instance(signals);
            result =
                mod(S("FiltrationResult"))(nb::arg("passing_ids") = passing,
                                           nb::arg("signal_count") = nb::int_(len_of(passing)),
                                           nb::arg("total_pool_size") = nb::int_(len_of(signals)),
                                           nb::arg("filter_diagnostics") = nb::list());
        } catch (nb::python_error& e) {
            if (e.matches(mod(S("EmptyFiltrationError"))) || e.matches(mod(S("EmptyPoolError")))) {
                nb::object caught = bp::caught_value(e);
                nb::object desc = describe_dict_filter(filt_node, S("filtration"));
                nb::object err = bp::make_exception(
                    mod(S("EvaluationError")),
                    (bp::Message() << "Filtration returned 0 signals for filters: " << desc)
                        .build());
                nb::object diag = bp::getattr_or(caught, S("filter_diagnostics"), nb::none());
                if (bp::truthy(diag)) {
                    err.attr(S("filter_diagnostics")) = diag;
                } else {
                    nb::dict d;
                    d[S("passing_count")] = 0;
                    err.attr(S("filter_diagnostics")) = d;
                }
                PyException_SetCause(err.ptr(), caught.inc_ref().ptr());
                PyException_SetContext(err.ptr(), caught.inc_ref().ptr());
                bp::raise_instance(err);
            }
            if (e.matches(mod(S("EvaluationError")))) throw;
            if (!e.matches(PyExc_Exception)) throw;
            nb::object caught = bp::caught_value(e);
            nb::object desc = describe_dict_filter(filt_node, S("filtration"));
            nb::object cls_name = nb::handle((PyObject*)Py_TYPE(caught.ptr())).attr(S("__name__"));
            nb::object err = bp::make_exception(
                mod(S("FiltrationResolutionError")),
                (bp::Message() << "Filtration resolution failed for filters: " << desc << ": "
                               << cls_name << ": " << bp::str_of(caught))
                    .build());
            nb::dict d;
            d[S("passing_count")] = 0;
            d[S("cause")] = cls_name;
            err.attr(S("filter_diagnostics")) = d;
            PyException_SetCause(err.ptr(), caught.inc_ref().ptr());
            PyException_SetContext(err.ptr(), caught.inc_ref().ptr());
            bp::raise_instance(err);
        }
        filtration_cache[path] = result;
        filtration_by_node.emplace(filt_node.ptr(), std::make_pair(filt_node, result));
        return result;
    }

    // ------------------------------------------------------------ data-NaN tracking

    nb::object propagate_data_nan(nb::handle path, nb::handle result) {
        if (!track_data_nan) return nb::borrow(result);
        nb::object info = node_info[path];
        bool has_data_nan = false, all_nan = true;
        Py_ssize_t count = 0;
        for (nb::handle child : info[S("children_paths")]) {
            nb::object cp = unit_path(child);
            nb::object ci = node_info[cp];
            if (str_eq(nb::object(ci[S("type")]), "filtration")) continue;
            ++count;
            const Py_ssize_t r = nb::cast<Py_ssize_t>(reg_map[cp]);
            const double* row = regs + r * N;
            if (all_nan)
                for (Py_ssize_t j = 0; j < N; ++j)
                    if (row[j] == row[j]) {
                        all_nan = false;
                        break;
                    }
            nb::object mark = dict_get(nan_source, cp);
            if (mark.is_valid() && str_eq(mark, "data_nan")) has_data_nan = true;
        }
        if (all_nan && has_data_nan && count > 0) {
            nan_source[path] = S("data_nan");
            nb::object out = bp::np::empty_f64(N);
            double* p = bp::np::f64_data(out);
            for (Py_ssize_t j = 0; j < N; ++j) p[j] = kNaN;
            return out;
        }
        return nb::borrow(result);
    }

    // ------------------------------------------------------------ helpers of the loop

    // A float64 matrix, zero-filled unless `zeroed` is false.
    nb::object new_matrix(Py_ssize_t rows, Py_ssize_t cols, bool zeroed = true) {
        // The toolkit's zeros (numpy.zeros' array): a small matrix, the
        // registers or the extraction buffer, is cleared under the lock rather
        // than taken from numpy's calloc, which lets the lock go.
        if (zeroed) return bp::np::zeros_f64(rows, cols);
        static const nb::handle dtype_kw = keyword_names({"dtype"});
        nb::object np = mod(S("np"));
        nb::object float64 = np.attr(S("float64"));
        return call_kw(np.attr(S("empty")),
                       {nb::make_tuple(nb::int_(rows), nb::int_(cols)), float64}, dtype_kw);
    }

    // Makes the extraction buffer hold exactly `a` rows.
    void size_extraction(Py_ssize_t a) {
        if (local_extraction_buffer.is_none() ||
            nb::cast<Py_ssize_t>(local_extraction_buffer.attr(S("shape"))[0]) < a)
            local_extraction_buffer = new_matrix(a, N);
        if (nb::cast<Py_ssize_t>(local_extraction_buffer.attr(S("shape"))[0]) != a)
            local_extraction_buffer = new_matrix(a, N);
    }

    // The feature at `position` of `features`, converted once for all the
    // phases that read it (held for the whole evaluation).
    nb::handle converted_feature(Py_ssize_t position) {
        nb::object& a = feature_arrays[(std::size_t)position];
        if (!a.is_valid()) a = as_f64_c(features[nb::int_(position)]);
        return a;
    }

    // A feature leaf's index into `features`, as a position: the feature
    // table is only checked when the context validates its inputs, and the
    // rows index the converted features with it.
    Py_ssize_t feature_position(nb::handle path, nb::handle index) {
        const long long i = bp::int64_saturated(index, "feature index");
        if (i < 0 || i >= (long long)feature_arrays.size()) {
            nb::object name = nb::object(node_info[path])[S("node")];
            bp::raise(mod(S("EvaluationError")),
                      bp::Message() << "feature_index['" << name << "'] = " << index
                                    << " is out of bounds for " << (long long)feature_arrays.size()
                                    << " features");
        }
        return (Py_ssize_t)i;
    }

    void write_register(Py_ssize_t reg, nb::handle value) {
        double* row = regs + reg * N;
        if (bp::np::is_array(value)) {
            // By the array's own dimensions: a subclass may answer ndim and
            // len() as it likes.
            if (const double* src = bp::np::f64_read_row(value, N)) {
                std::memmove(row, src, sizeof(double) * N);
                return;
            }
        } else if (PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr())) {
            const double v = PyFloat_AsDouble(value.ptr());
            if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
            for (Py_ssize_t j = 0; j < N; ++j) row[j] = v;
            return;
        }
        local_registers[nb::int_(reg)] = value;
    }

    void check_result(nb::handle result, nb::handle name, Py_ssize_t t) {
        if (!bp::np::is_array(result)) return;
        nb::object shape = result.attr(S("shape"));
        if (!(len_of(shape) == 1 && nb::cast<Py_ssize_t>(shape[0]) == N))
            bp::raise(mod(S("EvaluationShapeError")),
                      bp::Message() << "Function '" << name << "' returned shape " << shape
                                    << ", expected (" << N << ",) at row " << t);
        nb::object dtype = result.attr(S("dtype"));
        if (!bp::compare(dtype, mod(S("np")).attr(S("float64")), Py_EQ))
            bp::raise(mod(S("EvaluationShapeError")),
                      bp::Message() << "Function '" << name << "' returned dtype "
                                    << dtype.attr(S("name")) << ", expected float64 at row " << t);
    }

    [[noreturn]] void wrap_failure(nb::python_error& e, nb::handle name, Py_ssize_t t) {
        nb::object caught = bp::caught_value(e);
        bp::raise_from(mod(S("FunctionExecutionError")),
                       (bp::Message() << "Function '" << name << "' failed at row " << t << ": "
                                      << bp::str_of(caught))
                           .build(),
                       caught);
    }

    nb::object state_key_of(nb::handle path) {
        nb::object k = dict_get(state_keys, path);
        return k.is_valid() ? k : nb::borrow(path);
    }

    static bool stateful_of(nb::handle inst) {
        return bp::truthy(bp::getattr_or(inst, S("stateful"), nb::bool_(false)));
    }

    // Whether a reduction's call takes an output buffer (the rolling-statistic
    // reductions require one as their second argument).
    static bool takes_output(nb::handle inst) {
        try {
            nb::object sig = bp::call("inspect.signature", inst);
            return bp::contains(sig.attr(S("parameters")), S("output"));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            return false;
        }
    }

    nb::object call_reduction(Plan& p, nb::handle input, nb::handle kwargs) {
        nb::dict kw = bp::dict_copy(kwargs);
        if (p.output_buf.is_valid()) kw[S("output")] = p.output_buf;
        return call_with(p.instance, nb::make_tuple(input), kw);
    }

    // Column mean of the reduction input; any NaN in a column makes it NaN.
    nb::object column_mean(nb::handle input, Py_ssize_t a) {
        nb::object out = bp::np::empty_f64(N);
        double* o = bp::np::f64_data(out);
        if (a == 0) {
            for (Py_ssize_t j = 0; j < N; ++j) o[j] = kNaN;
            return out;
        }
        nb::object np = mod(S("np"));
        return np.attr(S("mean"))(input, nb::arg("axis") = 0);
    }

    nb::object evaluate();

    // The phases of an evaluation, in the order evaluate() runs them.
    void combine_transforms();
    void check_inputs();
    void bind_instances();
    void check_feature_shapes();
    void check_saved_states();
    void set_up();
    void seed_data_nan();
    void make_plans();
    void pre_roll();
    void adjust_warmup();
    void row_loop();
    nb::object finish();

    // Shared nodes after collection: how many paths reach each evaluated
    // node (by register, saturating), and which.
    void number_registers();
    void check_shared_saved_states();
    Py_ssize_t register_of_path(nb::handle key);
    const std::vector<std::string>& full_paths(Py_ssize_t reg);
    void add_alias_keys(nb::dict d);
    std::vector<nb::object> unit_paths;  // the evaluated nodes' paths, in node order
    std::vector<unsigned long long> paths_to;
    std::vector<std::vector<std::pair<Py_ssize_t, std::string>>> parents_of;
    std::unordered_map<Py_ssize_t, std::vector<std::string>> full_paths_memo;

    // One node on one row.
    bool write_precomputed(Plan& p, Py_ssize_t t);
    void eval_node(Plan& p, Py_ssize_t t);
    void eval_feature(Plan& p, Py_ssize_t t, double* row);
    void eval_filtration(Plan& p, Py_ssize_t t);
    void eval_reduction(Plan& p, Py_ssize_t t);
    void eval_rotation(Plan& p, Py_ssize_t t, double* row);
    nb::object signal_pnl_for(nb::handle passing, nb::handle pnl_column, Py_ssize_t a,
                              Py_ssize_t t);
    void output_buffer_for(Plan& p);
    void keep_result(Plan& p, nb::handle result, Py_ssize_t t);
    void end_row(Py_ssize_t t);

    // What the phases hand on to one another.
    nb::object np, f64, features, useful, universe, universe_c;
    nb::object output_weights, node_outputs = nb::none();
    double* out_w = nullptr;
    const double* uni = nullptr;  // the universe's rows when it is T x N
    bool uni_generic = false;     // a universe of another shape
    bool have_bound = false, collect_outputs = false, have_pre = false;
    long long total_warmup = 0, root_warmup = 0;
    std::vector<double*> capture;          // node-output matrices, in node order
    std::vector<Py_ssize_t> capture_regs;  // the register each one copies
    std::vector<nb::object> feature_arrays;
    std::vector<const double*> feature_ptrs;
    std::vector<Plan> plans;  // in evaluation order
    nb::object driver_switch;
    nb::list native_plan;
    nb::dict kw_context;
    nb::object signal_pnl_vectors, column_labels;
    // Python epochs of the native driver: bumped whenever Python code may
    // have run, so that native nodes check again what they read.
    long long epoch = 0;
    MaskView mask;
    bool mask_read = false;

    // Rows run with the interpreter lock released, for graphs whose every
    // node is native: from row t, as many as run without a kernel failing.
    struct Resume {
        Py_ssize_t row, node;  // where the row loop goes on
        bool busy = false;     // another thread held an instance: try again later
    };
    bool unlocked_possible();
    Resume unlocked_rows(Py_ssize_t t);
    std::vector<double> literals;   // the literals' row values, by plan
    Py_ssize_t unlocked_total = 0;  // rows run so, for the driver's switch module
};

// Operators the transform stages added carry no clear-graph identity; their
// paths in the combined graph ("root", "root.c0", ...) are the very keys the
// signal's own operators keep, so they are keyed apart to keep the states of
// the two from overwriting each other. A node keeps the key of the first path
// that reaches it, so a node that several parents share is keyed (with its
// subtree) once.
void key_transform_nodes(nb::handle node, nb::handle path,
                         std::unordered_map<PyObject*, nb::object>& keyed) {
    bp::RecursionGuard guard(" while keying transform operators");
    if (!keyed.emplace(node.ptr(), nb::borrow(node)).second) return;
    nb::object t = require_type(node, path);
    if ((str_eq(t, "rotation") || str_eq(t, "reduction")) && !has_field(node, S("_state_identity")))
        cache_set(node, S("_state_identity"), (bp::Message() << "transform:" << path).build());
    nb::object kids = graph_children(node);
    Py_ssize_t i = 0;
    for (nb::handle child : kids) key_transform_nodes(child, child_path(path, i++), keyed);
}

void log_state_failure(nb::handle inst, nb::handle path, nb::handle fname) {
    nb::dict kw;
    kw[S("instance_id")] = bp::builtin("id")(inst);
    kw[S("node_id")] = path;
    kw[S("function_name")] = fname;
    bp::log_call(mod(S("_logger")), "error", nb::make_tuple(S("formulacalc.get_state_failed")), kw);
}

nb::object fast_paths(Eval& ev);

bool is_collect_record(nb::handle rec) {
    if (!PyDict_Check(rec.ptr())) return false;
    for (const char* key : {"node_info", "feature_ref_names", "float_values", "state_keys",
                            "filtration_nodes", "reduction_nodes"}) {
        PyObject* part = PyDict_GetItemString(rec.ptr(), key);
        if (!part || !PyDict_Check(part)) return false;
    }
    return true;
}

// An evaluation, phase by phase. The graph is first made ready (transforms
// combined, shapes and configuration checked), may be finished at once by a
// fast path, is then collected into tables with one instance per operator
// node, and finally runs row by row over the registers.
nb::object Eval::evaluate() {
    refuse_self_containing(graph);
    np = mod(S("np"));
    combine_transforms();
    check_inputs();
    preflight(graph, S("root"));
    nb::object fast = fast_paths(*this);
    if (fast.is_valid()) return fast;
    bind_instances();
    check_feature_shapes();
    number_registers();
    check_saved_states();
    topo_sort(S("root"));
    set_up();
    make_plans();
    if (!function_states.is_none() && is_cold_start) pre_roll();
    if (total_warmup > 0) adjust_warmup();
    row_loop();
    return finish();
}

// The context's transform pipeline is combined into a copy of the graph, so
// the caller's graph never changes; the signal's operators keep the state
// keys they had in the clear graph.
void Eval::combine_transforms() {
    nb::object pipeline = context.attr(S("transform_pipeline"));
    if (!bp::truthy(pipeline) ||
        bp::truthy(bp::getattr_or(context, S("transforms_already_combined"), nb::bool_(false))))
        return;
    graph = bp::call("copy.deepcopy", graph);
    invalidate_caches(graph);
    annotate_state_identities(graph, S("root"));
    graph = mod(S("combine_signal_and_transforms"))(
        graph, pipeline, context.attr(S("metaparameters")), context.attr(S("registry")), context);
    std::unordered_map<PyObject*, nb::object> keyed;
    key_transform_nodes(graph, S("root"), keyed);
    invalidate_caches(graph);
    context.attr(S("transform_pipeline")) = nb::list();
}

// Shapes of the inputs, stage data as feature leaves, the dimensions (T, N)
// from the first feature, and the universe mask, derived once per context.
void Eval::check_inputs() {
    const bool validated = !bp::truthy(
        bp::getattr_or(context, S("_skip_evaluation_shape_validation"), nb::bool_(false)));
    if (validated)
        validate_evaluation_shapes(context.attr(S("features")), context.attr(S("universe")),
                                   context.attr(S("useful_signals")));
    attach_stage_data_feature_leaves(graph, context);
    features = context.attr(S("features"));
    const Py_ssize_t count = len_of(features);
    if (count == 0) bp::raise(mod(S("EvaluationError")), "No features provided");
    // Every size the rows use is the converted arrays' own: a matrix's shape
    // attribute, as its class answers it, is only what it says of itself.
    feature_arrays.assign(count, nb::object());
    nb::object shape0 = converted_feature(0).attr(S("shape"));
    if (len_of(shape0) != 2)
        bp::raise(mod(S("EvaluationShapeError")), bp::Message()
                                                      << "Feature 'feature_0' has shape " << shape0
                                                      << ", expected two dimensions (T, N_alloc)");
    T = nb::cast<Py_ssize_t>(shape0[0]);
    N = nb::cast<Py_ssize_t>(shape0[1]);
    if (!context.attr(S("universe_mask")).is_none()) return;
    nb::object universe = context.attr(S("universe"));
    if (universe.is_none()) {
        nb::dict kw;
        kw[S("pool_id")] = bp::getattr_or(context, S("pool_id"), nb::none());
        kw[S("universe_tag")] = bp::getattr_or(context, S("universe_tag"), nb::none());
        kw[S("feature_count")] = nb::int_(len_of(features));
        nb::object err = call_with(mod(S("MissingSimulationUniverseError")),
                                   nb::make_tuple(nb::make_tuple("universe", "universe_mask")), kw);
        bp::raise_instance(err);
    }
    // The mask has the shape of the universe as converted, one byte for each
    // of its cells; a universe whose array is not the (T, N_alloc) its shape
    // claimed is refused as the shape check refuses one.
    nb::object u = as_f64_c(universe);
    nb::object ushape = u.attr(S("shape"));
    if (validated && !bp::compare(ushape, nb::make_tuple(nb::int_(T), nb::int_(N)), Py_EQ))
        bp::raise(mod(S("EvaluationError")),
                  bp::Message() << "Feature dimension mismatch: features shape (" << T << ", " << N
                                << ") vs universe shape " << ushape);
    Py_ssize_t n = 0;
    const double* up = bp::np::f64_read_data(u, &n);
    nb::object mask_array = np.attr(S("empty"))(ushape, nb::arg("dtype") = np.attr(S("uint8")));
    Py_ssize_t cells = 0;
    std::uint8_t* mp = bp::np::u8_data(mask_array, &cells);
    if (!up || !mp || cells != n)
        bp::raise(bp::RuntimeError(), "the universe mask does not match the universe");
    // Both arrays are held here, so their buffers stay while the cells are
    // read with the interpreter lock released.
    auto derive = [&] {
        for (Py_ssize_t j = 0; j < n; ++j) mp[j] = inside(up[j]) ? 1 : 0;
    };
    if (n >= kUnlockedCells) {
        nb::gil_scoped_release nogil;
        derive();
    } else {
        derive();
    }
    context.attr(S("universe_mask")) = mask_array;
}

// Fills the node tables and gives every operator node its instance: the
// caller's bound one, or one the registry makes (restored from its saved
// state when there is one). A graph evaluated again with bound instances
// takes its tables from the graph's cache instead of walking it.
void Eval::bind_instances() {
    if (!bound_fi.is_none())
        bound_instances = PyDict_Check(bound_fi.ptr())
                              ? nb::borrow<nb::dict>(bound_fi)
                              : nb::borrow<nb::dict>(bp::dict_copy(bound_fi));
    nb::object p = bp::getattr_or(context, S("_precomputed_node_outputs"), nb::none());
    precomputed_node_outputs = p.is_none() ? nb::dict() : nb::borrow<nb::dict>(bp::dict_copy(p));
    nb::object q = bp::getattr_or(context, S("_precomputed_node_nan_source"), nb::none());
    precomputed_node_nan_source = q.is_none() ? nb::dict() : nb::borrow<nb::dict>(bp::dict_copy(q));
    const bool can_cache =
        bp::is_instance(graph, mod(S("FunctionGraphNode"))) && !bound_fi.is_none() &&
        (!bp::truthy(context.attr(S("transform_pipeline"))) ||
         bp::truthy(bp::getattr_or(context, S("transforms_already_combined"), nb::bool_(false))));
    nb::object cached = can_cache ? cache_get(graph, S("_collect_nodes_cache")) : nb::none();
    // The cache is an attribute of a caller's node: anything but the record
    // this evaluator writes is ignored, and the nodes are collected afresh.
    if (!cached.is_none() && !is_collect_record(cached)) cached = nb::none();
    if (cached.is_none()) {
        collect_nodes(graph, S("root"));
        if (can_cache) {
            nb::dict rec;
            rec[S("node_info")] = node_info;
            nb::dict names;
            for (nb::handle fp : feature_refs.keys())
                names[fp] = nb::object(node_info[fp])[S("node")];
            rec[S("feature_ref_names")] = names;
            rec[S("float_values")] = float_values;
            rec[S("state_keys")] = state_keys;
            rec[S("filtration_nodes")] = filtration_nodes;
            rec[S("reduction_nodes")] = reduction_nodes;
            cache_set(graph, S("_collect_nodes_cache"), rec);
        }
        return;
    }
    node_info = nb::borrow<nb::dict>(cached[S("node_info")]);
    float_values = nb::borrow<nb::dict>(cached[S("float_values")]);
    state_keys = nb::borrow<nb::dict>(cached[S("state_keys")]);
    filtration_nodes = nb::borrow<nb::dict>(cached[S("filtration_nodes")]);
    reduction_nodes = nb::borrow<nb::dict>(cached[S("reduction_nodes")]);
    nb::object index = context.attr(S("feature_index"));
    nb::object items = cached[S("feature_ref_names")].attr(S("items"))();
    for (nb::handle kv : items) {
        nb::object fp = kv[0], fname = kv[1];
        if (!bp::contains(index, fname))
            bp::raise(mod(S("EvaluationError")), bp::Message()
                                                     << "Feature '" << fname << "' not in context");
        feature_refs[fp] = index[fname];
    }
    for (nb::handle path : state_keys.keys()) {
        nb::object nval = nb::object(node_info[path])[S("node")];
        nb::object inst = dict_get(bound_instances, path);
        if (!inst.is_valid())
            bp::raise(mod(S("FunctionExecutionError")),
                      bp::Message() << "Bound function instance missing for path '" << path
                                    << "' (function '" << nval << "')");
        if (inst.is_none())
            bp::raise(mod(S("FunctionExecutionError")),
                      bp::Message() << "Bound function instance is None for node '" << path
                                    << "' (function '" << nval << "')");
        PySet_Add(bound_paths.ptr(), path.ptr());
        func_instances[path] = inst;
    }
}

// Every feature a leaf reads must be T x N; the error names the operator
// that reads it, when one does.
void Eval::check_feature_shapes() {
    nb::object expected = nb::make_tuple(nb::int_(T), nb::int_(N));
    nb::object items = feature_refs.attr(S("items"))();
    for (nb::handle kv : items) {
        nb::object fp = kv[0], fidx = kv[1];
        nb::object fshape = converted_feature(feature_position(fp, fidx)).attr(S("shape"));
        if (bp::compare(nb::tuple(fshape), expected, Py_EQ)) continue;
        nb::object parent = nb::none();
        nb::object infos = node_info.attr(S("items"))();
        for (nb::handle ci : infos) {
            nb::object rec = ci[1];
            if (bp::contains(rec, S("children_paths")) &&
                bp::contains(rec[S("children_paths")], fp)) {
                parent = rec[S("node")];
                break;
            }
        }
        nb::object fname = nb::object(node_info[fp])[S("node")];
        if (bp::truthy(parent))
            bp::raise(mod(S("EvaluationShapeError")),
                      bp::Message()
                          << "Function '" << parent << "' input feature '" << fname
                          << "' has shape " << fshape << ", expected (" << T << ", " << N << ")");
        bp::raise(mod(S("EvaluationShapeError")),
                  bp::Message() << "Feature '" << fname << "' has shape " << fshape
                                << ", expected (" << T << ", " << N << ")");
    }
}

// Saved states, when given, must be exactly those of this graph: no key that
// no operator node has, and one for every stateful instance.
void Eval::check_saved_states() {
    if (function_states.is_none()) return;
    if (!unit_paths.empty()) return check_shared_saved_states();
    nb::object provided = bp::builtin("set")(function_states.attr(S("keys"))());
    nb::object keys = bp::builtin("set")(state_keys.attr(S("values"))());
    if (!bp::truthy(provided.attr(S("issubset"))(keys)))
        bp::raise(mod(S("EvaluationError")),
                  "Function state keys do not match graph tree structure");
    nb::object needed = nb::steal(PySet_New(nullptr));
    nb::object items = func_instances.attr(S("items"))();
    for (nb::handle kv : items)
        if (stateful_of(kv[1])) PySet_Add(needed.ptr(), state_key_of(kv[0]).ptr());
    if (bp::truthy(needed.attr(S("difference"))(provided)))
        bp::raise(mod(S("EvaluationError")),
                  "Function state keys do not match graph tree structure");
}

// One register per evaluated node, in node order; a path that aliases a
// shared node reads the register of the node's first path.
void Eval::number_registers() {
    for (nb::handle path : node_info.keys()) reg_map[path] = nb::int_(next_reg++);
    if (len_of(alias_of) == 0) return;
    for (auto [again, first] : alias_of) reg_map[again] = reg_map[first];
    for (nb::handle path : node_info.keys()) unit_paths.push_back(nb::borrow(path));
    // Node order lists a node after its children and a shared node before
    // any path that aliases it, so counting from the root down sees every
    // parent's count complete.
    paths_to.assign(next_reg, 0);
    parents_of.assign(next_reg, {});
    paths_to[next_reg - 1] = 1;
    constexpr unsigned long long kMany = 1ULL << 62;
    for (Py_ssize_t r = next_reg - 1; r >= 0; --r) {
        std::string parent, child;
        utf8_of(unit_paths[r], parent);
        for (nb::handle cp : nb::object(node_info[unit_paths[r]])[S("children_paths")]) {
            const Py_ssize_t c = nb::cast<Py_ssize_t>(reg_map[cp]);
            utf8_of(cp, child);
            parents_of[c].emplace_back(r, child.substr(parent.size()));
            paths_to[c] = std::min(kMany, paths_to[c] + paths_to[r]);
        }
    }
}

// Every path that reaches the evaluated node of register `reg`; as many as
// the graph has, so only asked for what is reported per path.
const std::vector<std::string>& Eval::full_paths(Py_ssize_t reg) {
    auto known = full_paths_memo.find(reg);
    if (known != full_paths_memo.end()) return known->second;
    bp::RecursionGuard guard(" while listing the paths of a shared node");
    std::vector<std::string> out;
    if (reg == next_reg - 1) out.emplace_back("root");
    for (const auto& [parent, step] : parents_of[reg])
        for (const std::string& q : full_paths(parent)) out.push_back(q + step);
    return full_paths_memo.emplace(reg, std::move(out)).first->second;
}

// The register a path of the graph reads (through aliases), or -1 when the
// key is no path of the graph.
Py_ssize_t Eval::register_of_path(nb::handle key) {
    if (!PyUnicode_Check(key.ptr())) return -1;
    nb::object direct = dict_get(reg_map, key);
    if (direct.is_valid()) return nb::cast<Py_ssize_t>(direct);
    std::string k, at;
    if (!utf8_of(key, k) || k.rfind("root.", 0) != 0) return -1;
    nb::object cur = S("root");
    std::size_t pos = 4;
    while (pos < k.size()) {
        const std::size_t next = std::min(k.find('.', pos + 1), k.size());
        utf8_of(cur, at);
        at.append(k, pos, next - pos);
        nb::object step = unit_path(nb::str(at.data(), at.size()));
        if (!bp::contains(node_info, step)) return -1;
        cur = step;
        pos = next;
    }
    return nb::cast<Py_ssize_t>(reg_map[cur]);
}

// With shared nodes the graph's state keys are those of its evaluated
// operators and, for one keyed by path, every path that reaches it: all of
// them must be given, and nothing else.
void Eval::check_shared_saved_states() {
    nb::object keys = bp::builtin("set")(state_keys.attr(S("values"))());
    nb::object provided = bp::builtin("set")(function_states.attr(S("keys"))());
    std::vector<unsigned long long> given(next_reg, 0);
    for (nb::handle key : provided) {
        const Py_ssize_t r = register_of_path(key);
        if (r >= 0 && bp::contains(path_keyed, unit_paths[r])) {
            ++given[r];
            continue;
        }
        if (!bp::contains(keys, key))
            bp::raise(mod(S("EvaluationError")),
                      "Function state keys do not match graph tree structure");
    }
    nb::object items = func_instances.attr(S("items"))();
    for (nb::handle kv : items) {
        nb::object path = kv[0], inst = kv[1];
        if (!stateful_of(inst)) continue;
        const bool complete = bp::contains(path_keyed, path)
                                  ? given[nb::cast<Py_ssize_t>(reg_map[path])] ==
                                        paths_to[nb::cast<Py_ssize_t>(reg_map[path])]
                                  : bp::contains(provided, state_key_of(path));
        if (!complete)
            bp::raise(mod(S("EvaluationError")),
                      "Function state keys do not match graph tree structure");
    }
}

// A table keyed by evaluated paths gets the same value under every other
// path that reaches the same node.
void Eval::add_alias_keys(nb::dict d) {
    if (unit_paths.empty()) return;
    nb::object items = to_list(d.attr(S("items"))());
    for (nb::handle kv : items) {
        nb::object path = kv[0], value = kv[1];
        nb::object r = dict_get(reg_map, path);
        if (!r.is_valid()) continue;
        const Py_ssize_t reg = nb::cast<Py_ssize_t>(r);
        if (paths_to[reg] < 2) continue;
        std::string own;
        utf8_of(path, own);
        for (const std::string& q : full_paths(reg))
            if (q != own) d[nb::str(q.data(), q.size())] = value;
    }
}

// Everything the row loop writes, allocated once: the registers (one row
// per node), the output, the extraction buffer; the warm-up count, the
// data-NaN marks and the node-output capture.
void Eval::set_up() {
    context.attr(S("registers")) = new_matrix(next_reg, N);
    have_bound = len_of(bound_instances) > 0;
    total_warmup =
        have_bound ? 0 : compute_graph_warmup_rows(graph, context.attr(S("registry")), S("root"));
    root_warmup = total_warmup;
    // Every row of the output is written before it is handed back (each row
    // of the loop ends by copying the root's register into it, and no result
    // is made when a row fails), so filling it with zeros first would only be
    // a pass over T x N cells with the interpreter lock held.
    output_weights = new_matrix(T, N, false);
    out_w = bp::np::f64_data(output_weights);
    local_registers = new_matrix(next_reg, N);
    regs = bp::np::f64_data(local_registers);
    local_extraction_buffer = nb::none();
    useful = context.attr(S("useful_signals"));
    if (bp::truthy(useful)) local_extraction_buffer = new_matrix(len_of(useful), N);
    seed_data_nan();
    // Whether the context carries the switch at all (absent is not false).
    nb::object switch_value = bp::optional_attr(context, S("_collect_node_outputs"));
    collect_outputs = switch_value.is_valid() ? bp::truthy(switch_value)
                                              : have_bound || len_of(precomputed_node_outputs) > 0;
    if (!collect_outputs) return;
    nb::dict no;
    for (nb::handle path : node_info.keys()) {
        nb::object mtx = new_matrix(T, N);
        capture.push_back(bp::np::f64_data(mtx));
        capture_regs.push_back(nb::cast<Py_ssize_t>(reg_map[path]));
        no[path] = mtx;
    }
    add_alias_keys(no);
    node_outputs = no;
}

// Leaves of the features the caller names, and nodes whose precomputed rows
// come marked, start out as data-NaN; the marks spread upward row by row.
void Eval::seed_data_nan() {
    nb::object names = nb::steal(PySet_New(nullptr));
    if (!data_nan_features.is_none())
        for (nb::handle f : data_nan_features) PySet_Add(names.ptr(), f.ptr());
    if (bp::truthy(names))
        for (nb::handle fp : feature_refs.keys())
            if (bp::contains(names, nb::object(node_info[fp])[S("node")]))
                nan_source[fp] = S("data_nan");
    for (nb::handle path : node_info.keys()) {
        nb::object cid = nb::object(node_info[path])[S("canonical_id")];
        if (cid.is_none()) continue;
        nb::object mark = dict_get(precomputed_node_nan_source, cid);
        if (mark.is_valid() && str_eq(mark, "data_nan")) nan_source[path] = S("data_nan");
    }
    track_data_nan = len_of(nan_source) > 0;
}

// One plan per node in evaluation order, holding what its rows need: the
// feature it reads, its constant, its instance and the registers of its
// data children, and whether a native kernel can run it.
void Eval::make_plans() {
    f64 = np.attr(S("float64"));
    for (Py_ssize_t i = 0; i < (Py_ssize_t)feature_arrays.size(); ++i)
        feature_ptrs.push_back(f64_ptr(converted_feature(i)));
    universe = context.attr(S("universe"));
    universe_c = universe.is_none() ? nb::none() : as_f64_c(universe);
    uni = universe.is_none() ? nullptr : f64_ptr(universe_c);
    // A universe of another shape (possible when shape validation is switched
    // off) is never read through a raw pointer: its rows go through the
    // masking function, which fails as the array library does.
    uni_generic = uni && !bp::compare(universe_c.attr(S("shape")),
                                      nb::make_tuple(nb::int_(T), nb::int_(N)), Py_EQ);
    driver_switch = bp::loaded_module("brindlecap.simulator_engine._evaluator_driver");
    const bool native_enabled = bp::truthy(driver_switch.attr(S("enabled")));
    for (nb::handle path : topo_order) {
        Plan p;
        p.path = nb::borrow(path);
        p.info = node_info[path];
        nb::object ntype = p.info[S("type")];
        p.kind = kind_of(ntype);
        p.name = p.info[S("node")];
        p.cid = p.info[S("canonical_id")];
        p.reg = nb::cast<Py_ssize_t>(reg_map[path]);
        switch (p.kind) {
            case Kind::Feature: {
                p.feature = feature_position(path, feature_refs[path]);
                nb::object mark = dict_get(nan_source, path);
                p.data_nan_leaf = mark.is_valid() && str_eq(mark, "data_nan");
                break;
            }
            case Kind::Float:
                p.constant = nb::cast<double>(float_values[path]);
                break;
            case Kind::Rotation: {
                p.instance = func_instances[path];
                p.bound = bp::contains(bound_paths, path);
                const bool include_literals =
                    p.bound && !PyObject_HasAttrString(p.instance.ptr(), "arity");
                nb::object ccp = bp::contains(p.info, S("config_child_paths"))
                                     ? nb::object(p.info[S("config_child_paths")])
                                     : nb::steal(PySet_New(nullptr));
                for (nb::handle cp : p.info[S("children_paths")]) {
                    if (bp::contains(ccp, cp) && !include_literals) continue;
                    nb::object ct = nb::object(node_info[unit_path(cp)])[S("type")];
                    if (str_eq(ct, "string")) continue;
                    if (str_eq(ct, "int") && !have_bound) continue;
                    if (str_eq(ct, "bool")) continue;
                    p.data_regs.push_back(nb::cast<Py_ssize_t>(reg_map[cp]));
                }
                if (have_bound)
                    for (Py_ssize_t r : p.data_regs)
                        p.views.push_back(local_registers[nb::int_(r)]);
                if (native_enabled && !p.bound && !track_data_nan) {
                    p.native.kernel = native_candidate(p.instance, (Py_ssize_t)p.data_regs.size());
                    if (p.native.kernel) {
                        for (Py_ssize_t r : p.data_regs) p.native.args.push_back(regs + r * N);
                        native_plan.append(path);
                    }
                }
                break;
            }
            case Kind::Reduction: {
                p.instance = func_instances[path];
                nb::object rec = reduction_nodes[path];
                p.filt_path = rec[S("filtration_path")];
                p.config = rec[S("config")];
                break;
            }
            default:
                break;
        }
        plans.push_back(std::move(p));
    }
}

void Eval::output_buffer_for(Plan& p) {
    if (!p.output_buf.is_valid() && takes_output(p.instance)) p.output_buf = bp::np::empty_f64(N);
}

// A stateful reduction restored from a state that has seen fewer rows than
// its window is fed this batch's last rows before the loop, so it starts the
// batch warm (a cold start of a batched run).
void Eval::pre_roll() {
    nb::object items = func_instances.attr(S("items"))();
    for (nb::handle kv : items) {
        nb::object path = kv[0], inst = kv[1];
        if (!stateful_of(inst)) continue;
        if (!str_eq(nb::object(nb::object(node_info[path])[S("type")]), "reduction")) continue;
        nb::object skey = state_key_of(path);
        if (!bp::contains(function_states, skey)) continue;
        nb::object data = function_states[skey].attr(S("data"));
        if (!bp::truthy(data)) continue;
        nb::object count =
            bp::contains(data, S("count")) ? nb::object(data[S("count")]) : nb::object(nb::int_(0));
        nb::object window = bp::contains(data, S("window")) ? nb::object(data[S("window")])
                                                            : nb::getattr(inst, "window");
        if (bp::compare(count, window, Py_GE)) continue;
        const long long rows_needed = bp::int64_of(window - count, "window");
        nb::object rec = reduction_nodes[path];
        nb::object cfg = rec[S("config")];
        nb::object pnl_column = bp::contains(cfg, S("pnl_column"))
                                    ? nb::object(cfg[S("pnl_column")])
                                    : nb::object(S("gross_returns"));
        nb::object fpath = rec[S("filtration_path")];
        nb::object passing;
        if (bp::truthy(fpath)) {
            nb::object res = resolve_filt(fpath);
            if (!res.is_none()) passing = res.attr(S("passing_ids"));
        }
        if (!passing.is_valid()) passing = bp::builtin("sorted")(useful.attr(S("keys"))());
        const Py_ssize_t a = len_of(passing);
        // A PnL column the labels lack is not an error here: column 0 is read.
        Py_ssize_t col_idx = 0;
        nb::object labels = context.attr(S("column_labels"));
        if (bp::truthy(pnl_column) && bp::truthy(labels)) {
            Py_ssize_t j = 0;
            for (nb::handle lab : labels) {
                if (bp::compare(lab, pnl_column, Py_EQ)) {
                    col_idx = j;
                    break;
                }
                ++j;
            }
        }
        Plan* plan = nullptr;
        for (auto& pl : plans)
            if (bp::compare(pl.path, path, Py_EQ)) plan = &pl;
        output_buffer_for(*plan);
        const long long tail_start = std::max<long long>(T - rows_needed, 0);
        for (long long t_pf = tail_start; t_pf < T; ++t_pf) {
            nb::object spnl = bp::np::empty_f64(a);
            double* sp = bp::np::f64_data(spnl);
            read_signal_pnl(useful, passing, t_pf, col_idx, sp, a);
            nb::object extraction = new_matrix(a, N);
            Py_ssize_t k = 0;
            for (nb::handle sid : passing) {
                extraction[nb::int_(k++)] = useful[sid].attr(S("weights"))[nb::int_(t_pf)];
            }
            nb::dict kw;
            kw[S("signal_pnl")] = spnl;
            call_reduction(*plan, extraction, kw);
        }
    }
}

// The graph's warm-up rows, less what the stateful instances have already
// seen (they continue from earlier batches), stay missing in the output.
void Eval::adjust_warmup() {
    long long rows_seen = 0;
    nb::object items = func_instances.attr(S("items"))();
    for (nb::handle kv : items) {
        nb::object path = kv[0], inst = kv[1];
        if (!stateful_of(inst)) continue;
        try {
            rows_seen = std::max(rows_seen, warmup_count_for_instance(inst));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            nb::object rec = dict_get(node_info, path);
            log_state_failure(inst, path, rec.is_valid() ? nb::object(rec[S("node")]) : nb::none());
            throw;
        }
    }
    root_warmup = std::max<long long>(total_warmup - rows_seen, 0);
}

// Every row evaluates every node in evaluation order (children before their
// parent), each writing its register row; the root's row is the output row.
void Eval::row_loop() {
    kw_context[S("context")] = context;
    have_pre = len_of(precomputed_node_outputs) > 0;
    signal_pnl_vectors = context.attr(S("signal_pnl_vectors"));
    column_labels = context.attr(S("column_labels"));
    driver_switch.attr(S("last_plan")) = native_plan;
    driver_switch.attr(S("last_unlocked_rows")) = nb::int_(0);
    bool unlocked = unlocked_possible();
    Py_ssize_t t = 0;
    while (t < T) {
        std::size_t first = 0;
        if (unlocked) {
            const Resume r = unlocked_rows(t);
            if (r.row == T) break;
            // No stretch could start: the rest takes the loop with the lock
            // (only this row when another thread held one of the instances).
            unlocked = r.busy || r.row != t || r.node != 0;
            t = r.row;
            first = (std::size_t)r.node;
        }
        if (first == 0) context.attr(S("current_day_index")) = nb::int_(t);
        mask_read = false;
        for (std::size_t k = first; k < plans.size(); ++k) {
            Plan& p = plans[k];
            if (have_pre && !p.cid.is_none() && write_precomputed(p, t)) continue;
            eval_node(p, t);
        }
        end_row(t);
        ++t;
    }
    driver_switch.attr(S("last_unlocked_rows")) = nb::int_(unlocked_total);
}

// Whether the graph's nodes are all of kinds the unlocked rows can run:
// native operators, features read through raw pointers, literals. An
// instance that stands at two nodes is called twice a row, the second call
// starting where the first left the instance: the rows with the lock held
// make its parameters anew for every call.
bool Eval::unlocked_possible() {
    if (have_pre || uni_generic || track_data_nan || plans.empty()) return false;
    // The loop with the lock sets the context's row on every row, the
    // unlocked rows once: a setter of the context's own would see the
    // difference.
    if (!assigned_quietly(context, "current_day_index")) return false;
    literals.assign(plans.size(), 0.0);
    std::vector<PyObject*> instances;
    for (std::size_t k = 0; k < plans.size(); ++k) {
        const Plan& p = plans[k];
        switch (p.kind) {
            case Kind::Feature:
                if (p.data_nan_leaf) return false;
                break;
            case Kind::Rotation:
                if (!p.native.kernel) return false;
                instances.push_back(p.instance.ptr());
                break;
            case Kind::Float:
                literals[k] = p.constant;
                break;
            case Kind::Int:
                literals[k] = nb::cast<double>(bp::builtin("float")(p.name));
                break;
            case Kind::Bool:
                literals[k] = bp::truthy(p.name) ? 1.0 : 0.0;
                break;
            case Kind::String:
            case Kind::Other:
                break;
            default:
                return false;
        }
    }
    std::sort(instances.begin(), instances.end());
    return std::adjacent_find(instances.begin(), instances.end()) == instances.end();
}

// Every operator's instance is locked and checked, then rows run with the
// interpreter lock released: nothing they read is Python's to free or
// replace meanwhile (the instances' buffers, the mask and the features are
// held here; restores and resizes wait for the instance locks). A lock is
// only taken when free: holding some, the loop never waits for another (its
// holder may be running Python code that waits for one of ours, a direct
// call whose context computes its mask through another instance); this row
// then takes the loop with the lock, which holds one instance at a time.
// For the same reason the context's mask is read only where that runs no
// Python code. A kernel that fails ends the stretch after its row: its
// warning (or, for a kernel that could not get its memory, its MemoryError)
// is given once the instances are released, and the loop goes on from the
// next node. Otherwise the context is left on the last row, as the
// row-by-row loop leaves it.
Eval::Resume Eval::unlocked_rows(Py_ssize_t t) {
    std::vector<PyObject*> order;
    for (const Plan& p : plans)
        if (p.kind == Kind::Rotation) order.push_back(p.instance.ptr());
    std::vector<std::unique_ptr<bp::state::InstanceLock>> locks;
    for (PyObject* inst : order) {
        locks.push_back(
            std::make_unique<bp::state::InstanceLock>(nb::handle(inst), std::try_to_lock));
        if (!locks.back()->owns()) return {t, 0, true};
    }
    for (Plan& p : plans)
        if (p.kind == Kind::Rotation && !prepare_unlocked(p.native, p.instance, N)) return {t, 0};
    // From here on no Python code runs until the rows are done.
    ++epoch;
    if (!refresh_mask_quietly(mask, context, epoch) || mask.cols < N || mask.rows < T)
        return {t, 0};
    for (Plan& p : plans)
        if (p.kind == Kind::Rotation && !ready_unlocked(p.native, p.instance, N, epoch))
            return {t, 0};
    const Py_ssize_t start = t;
    std::size_t failed = plans.size(), stepped = plans.size();
    int status = 0;  // the failed node's
    bool binary = true;
    std::exception_ptr thrown;
    {
        nb::gil_scoped_release nogil;
        try {
            // Whether a float64 mask's rows hold only 0.0 and 1.0 is read here,
            // without the lock (the mask is held by its view): one that holds
            // another value leaves every row to the loop with the lock, before
            // any row has run.
            binary = mask_rows_native(mask, t, T, N);
            thread_local ops::RowScratch scratch;
            while (binary && t < T) {
                for (std::size_t k = 0; k < plans.size() && failed == stepped; ++k) {
                    Plan& p = plans[k];
                    double* row = regs + p.reg * N;
                    // The kinds unlocked_possible lets through.
                    if (p.kind == Kind::Rotation) {
                        if (t != start && !step_unlocked(p.native))
                            stepped = k;
                        else if ((status = run_native_row_unlocked(p.native, mask, t, N, row,
                                                                   scratch)) != 0)
                            failed = k;
                    } else if (p.kind == Kind::Feature) {
                        eval_feature(p, t, row);
                    } else if (p.kind != Kind::Other) {
                        std::fill(row, row + N, literals[k]);  // a literal
                    }
                }
                if (failed != stepped) break;
                end_row(t);
                ++t;
            }
        } catch (...) {
            thrown = std::current_exception();
        }
    }
    ++epoch;
    locks.clear();  // before any Python code runs again
    if (thrown) std::rethrow_exception(thrown);
    if (!binary) return {start, 0};
    unlocked_total += t - start;
    if (failed == stepped) {
        context.attr(S("current_day_index")) = nb::int_(t - 1);
        return {T, 0};
    }
    // The row t stopped at goes on with the lock held: from the node whose
    // parameters need their prepare step, or after the one that failed.
    mask_read = false;
    context.attr(S("current_day_index")) = nb::int_(t);
    if (stepped != plans.size()) return {t, (Py_ssize_t)stepped};
    Plan& p = plans[failed];
    try {
        rot::raise_if_no_memory(status);
        warn_internal_error(p.instance);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        wrap_failure(e, p.name, t);
    }
    return {t, (Py_ssize_t)failed + 1};
}

// A node whose canonical id has a precomputed row takes that row and is not
// evaluated; false when it has none.
bool Eval::write_precomputed(Plan& p, Py_ssize_t t) {
    nb::object pre = dict_get(precomputed_node_outputs, p.cid);
    if (!pre.is_valid()) return false;
    nb::object flat =
        np.attr(S("asarray"))(bp::np::owned_input(pre), nb::arg("dtype") = f64).attr(S("ravel"))();
    nb::object fshape = flat.attr(S("shape"));
    if (nb::cast<Py_ssize_t>(fshape[0]) != N)
        bp::raise(mod(S("EvaluationShapeError")),
                  bp::Message() << "Precomputed node '" << p.cid << "' returned shape " << fshape
                                << ", expected (" << N << ",) at row " << t);
    write_register(p.reg, flat);
    return true;
}

// An operator's row value as the node keeps it: replaced when its inputs
// are data-NaN, then checked for shape and dtype, then written.
void Eval::keep_result(Plan& p, nb::handle result, Py_ssize_t t) {
    nb::object kept = propagate_data_nan(p.path, result);
    check_result(kept, p.name, t);
    write_register(p.reg, kept);
}

void Eval::eval_node(Plan& p, Py_ssize_t t) {
    double* row = regs + p.reg * N;
    switch (p.kind) {
        case Kind::Feature:
            eval_feature(p, t, row);
            break;
        case Kind::Float:
            for (Py_ssize_t j = 0; j < N; ++j) row[j] = p.constant;
            break;
        case Kind::Int: {
            double v = nb::cast<double>(bp::builtin("float")(p.name));
            for (Py_ssize_t j = 0; j < N; ++j) row[j] = v;
            break;
        }
        case Kind::String:
            for (Py_ssize_t j = 0; j < N; ++j) row[j] = 0.0;
            break;
        case Kind::Bool: {
            double v = bp::truthy(p.name) ? 1.0 : 0.0;
            for (Py_ssize_t j = 0; j < N; ++j) row[j] = v;
            break;
        }
        case Kind::Filtration:
            eval_filtration(p, t);
            break;
        case Kind::Reduction:
            eval_reduction(p, t);
            break;
        case Kind::Rotation:
            eval_rotation(p, t, row);
            break;
        default:
            // Other node types write nothing: their register row keeps what
            // it held.
            break;
    }
}

// A feature row, masked by the universe row and blanked when the feature is
// data-NaN; without either it is copied as it stands.
void Eval::eval_feature(Plan& p, Py_ssize_t t, double* row) {
    const double* src = feature_ptrs[p.feature] + t * N;
    if (uni_generic) {
        nb::object row_obj = bp::np::copy_f64(src, N);
        if (p.data_nan_leaf) {
            double* r = bp::np::f64_data(row_obj);
            for (Py_ssize_t j = 0; j < N; ++j) r[j] = kNaN;
        }
        write_register(p.reg, apply_universe_mask(row_obj, universe_c[nb::int_(t)]));
    } else if (!uni && !p.data_nan_leaf) {
        std::memcpy(row, src, sizeof(double) * N);
    } else {
        const double* u = uni ? uni + t * N : nullptr;
        for (Py_ssize_t j = 0; j < N; ++j) {
            double v = p.data_nan_leaf ? kNaN : src[j];
            row[j] = (u && !inside(u[j])) ? kNaN : v;
        }
    }
}

// A filtration writes no register: it fills the extraction buffer with the
// passing signals' weights on this row, for the reduction above it.
void Eval::eval_filtration(Plan& p, Py_ssize_t t) {
    ++epoch;
    mask_read = false;
    nb::object res = resolve_filt(p.path);
    if (res.is_none()) return;
    nb::object passing = res.attr(S("passing_ids"));
    const Py_ssize_t a = len_of(passing);
    size_extraction(a);
    Py_ssize_t k = 0;
    for (nb::handle sid : passing)
        local_extraction_buffer[nb::int_(k++)] = useful[sid].attr(S("weights"))[nb::int_(t)];
}

// The PnL vector a stateful reduction is given: each passing signal's value
// of the reduction's PnL column on this row.
nb::object Eval::signal_pnl_for(nb::handle passing, nb::handle pnl_column, Py_ssize_t a,
                                Py_ssize_t t) {
    nb::object spnl = bp::np::empty_f64(a);
    double* sp = bp::np::f64_data(spnl);
    for (Py_ssize_t k = 0; k < a; ++k) sp[k] = 0.0;
    if (!signal_pnl_vectors.is_none()) {
        Py_ssize_t k = 0;
        for (nb::handle sid : to_list(passing)) {
            if (k >= a) break;  // as read_signal_pnl bounds it
            if (bp::contains(signal_pnl_vectors, sid)) {
                nb::object vals = signal_pnl_vectors[sid];
                sp[k] = bp::contains(vals, pnl_column) ? nb::cast<double>(vals[pnl_column]) : 0.0;
            }
            ++k;
        }
    } else if (bp::truthy(column_labels)) {
        Py_ssize_t col = -1, j = 0;
        for (nb::handle lab : column_labels) {
            if (bp::compare(lab, pnl_column, Py_EQ)) {
                col = j;
                break;
            }
            ++j;
        }
        if (col < 0) {
            nb::object lookup_err = bp::make_exception(
                bp::ValueError(),
                (bp::Message() << bp::Repr{pnl_column} << " is not in list").build());
            bp::raise_with_context(
                mod(S("EvaluationError")),
                (bp::Message() << "PnL column '" << pnl_column
                               << "' not found in column_labels: " << column_labels)
                    .build(),
                lookup_err);
        }
        read_signal_pnl(useful, passing, t, col, sp, a);
    }
    return spnl;
}

// A reduction combines the weight rows of the signals its filtration passed
// (every useful signal when it has none): a stateful one is called with
// their PnL, a stateless one is their column mean.
void Eval::eval_reduction(Plan& p, Py_ssize_t t) {
    ++epoch;
    mask_read = false;
    nb::object passing;
    nb::object res = nb::none();
    if (bp::truthy(p.filt_path)) res = resolve_filt(p.filt_path);
    if (res.is_none()) {
        passing = bp::builtin("sorted")(useful.attr(S("keys"))());
        const Py_ssize_t a = len_of(passing);
        if (a > 0) {
            size_extraction(a);
            Py_ssize_t k = 0;
            for (nb::handle sid : passing)
                local_extraction_buffer[nb::int_(k++)] =
                    useful[sid].attr(S("weights"))[nb::int_(t)];
        }
    } else {
        // The buffer holds what the filtration evaluated last wrote.
        passing = res.attr(S("passing_ids"));
    }
    const Py_ssize_t a = len_of(passing);
    nb::object input =
        local_extraction_buffer.is_none()
            ? new_matrix(0, N)
            : nb::object(local_extraction_buffer[nb::slice(nb::int_(0), nb::int_(a), nb::none())]);
    nb::object pnl_column = bp::contains(p.config, S("pnl_column"))
                                ? nb::object(p.config[S("pnl_column")])
                                : nb::none();
    nb::object result;
    bool stateful = false;
    try {
        stateful = stateful_of(p.instance);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        wrap_failure(e, p.name, t);
    }
    if (stateful && !bp::truthy(pnl_column)) pnl_column = S("gross_returns");
    nb::dict kwargs;
    if (stateful && bp::truthy(pnl_column))
        kwargs[S("signal_pnl")] = signal_pnl_for(passing, pnl_column, a, t);
    try {
        if (stateful) {
            output_buffer_for(p);
            result = call_reduction(p, input, kwargs);
        } else {
            result = column_mean(input, a);
        }
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        wrap_failure(e, p.name, t);
    }
    keep_result(p, result, t);
}

// A rotation runs on its native kernel when it has one and the row allows
// it; otherwise its instance is called with its data children's rows (views
// for bound instances, copies otherwise) and the context.
void Eval::eval_rotation(Plan& p, Py_ssize_t t, double* row) {
    if (p.native.kernel) {
        if (!mask_read) {
            refresh_mask(mask, context, epoch);
            mask_read = true;
        }
        bool done = false;
        try {
            done = run_native_row(p.native, p.instance, p.name, mask, t, N, row, epoch);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception)) throw;
            wrap_failure(e, p.name, t);
        }
        if (done) return;
    }
    ++epoch;
    mask_read = false;
    const Py_ssize_t nargs = static_cast<Py_ssize_t>(p.data_regs.size());
    nb::object args = nb::steal(PyTuple_New(nargs));
    for (Py_ssize_t k = 0; k < nargs; ++k) {
        nb::object a = have_bound ? p.views[k] : bp::np::copy_f64(regs + p.data_regs[k] * N, N);
        PyTuple_SET_ITEM(args.ptr(), k, a.release().ptr());
    }
    nb::object result;
    try {
        result = call_with(p.instance, args, p.bound ? nb::handle() : nb::handle(kw_context));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception)) throw;
        wrap_failure(e, p.name, t);
    }
    keep_result(p, result, t);
}

// The root's row becomes the output row; every node's row is captured when
// node outputs are collected.
void Eval::end_row(Py_ssize_t t) {
    const Py_ssize_t root_reg = plans.back().reg;
    std::memcpy(out_w + t * N, regs + root_reg * N, sizeof(double) * N);
    if (!collect_outputs) return;
    for (std::size_t k = 0; k < capture.size(); ++k)
        std::memcpy(capture[k] + t * N, regs + capture_regs[k] * N, sizeof(double) * N);
}

// After the last row: the context keeps this evaluation's registers and
// buffer, the warm-up rows are blanked, and the stateful instances' states
// are gathered (one that cannot give its state is logged and left out).
nb::object Eval::finish() {
    context.attr(S("registers")) = local_registers;
    if (!local_extraction_buffer.is_none())
        context.attr(S("extraction_buffer")) = local_extraction_buffer;
    if (root_warmup > 0) {
        const long long rows = std::min<long long>(root_warmup, T);
        for (long long j = 0; j < rows * N; ++j) out_w[j] = kNaN;
    }
    nb::dict states;
    if (bp::truthy(bp::getattr_or(context, S("_collect_states"), nb::bool_(true)))) {
        nb::object items = func_instances.attr(S("items"))();
        for (nb::handle kv : items) {
            nb::object path = kv[0], inst = kv[1];
            if (!stateful_of(inst)) continue;
            try {
                nb::object fname = nb::object(node_info[path])[S("node")];
                nb::object version =
                    context.attr(S("registry")).attr(S("get_function_version"))(fname);
                nb::object data = inst.attr(S("get_state"))();
                static const nb::handle state_kw =
                    keyword_names({"function_name", "function_version", "data"});
                nb::object fs = call_kw(mod(S("FunctionState")), {fname, version, data}, state_kw);
                states[state_key_of(path)] = fs;
                // A shared operator keyed by path keeps its one state under
                // every path that reaches it: restored from those same
                // states, the paths are evaluated once again.
                if (!unit_paths.empty() && bp::contains(path_keyed, path)) {
                    nb::dict own;
                    own[path] = fs;
                    add_alias_keys(own);
                    for (auto [key, value] : own) states[key] = value;
                }
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_Exception)) throw;
                nb::object rec = dict_get(node_info, path);
                log_state_failure(inst, path,
                                  rec.is_valid() ? nb::object(rec[S("node")]) : nb::none());
            }
        }
    }
    add_alias_keys(nan_source);
    static const nb::handle result_kw = keyword_names({"nan_source", "node_outputs"});
    return call_kw(mod(S("EvaluationResult")), {output_weights, states, nan_source, node_outputs},
                   result_kw);
}

nb::object fast_paths(Eval& ev) {
    nb::object g = ev.graph, c = ev.context, fs = ev.function_states;
    nb::object dnf = ev.data_nan_features;
    auto result_of = [&](nb::handle weights) {
        return mod(S("EvaluationResult"))(weights, nb::dict());
    };
    static const nb::handle dnf_kw = keyword_names({"data_nan_features"});
    static const nb::handle bound_dnf_kw =
        keyword_names({"bound_function_instances", "data_nan_features"});
    if (bp::truthy(call_kw(mod(S("_can_use_leaf_fast_path")), {g, c, fs, dnf}, dnf_kw)))
        return result_of(mod(S("_evaluate_leaf_fast"))(g, c));
    if (bp::truthy(call_kw(mod(S("_can_use_simple_rank_fast_path")), {g, c, fs, dnf}, dnf_kw))) {
        nb::object r = mod(S("_evaluate_simple_rank_fast"))(g, c);
        if (!r.is_none()) return result_of(r);
    }
    if (bp::truthy(call_kw(mod(S("_can_use_rank_multiply_fast_path")), {g, c, fs, ev.bound_fi, dnf},
                           bound_dnf_kw))) {
        nb::object r = mod(S("_evaluate_rank_multiply_fast"))(g, c);
        if (!r.is_none()) return result_of(r);
    }
    if (bp::truthy(call_kw(mod(S("_can_use_longitudinal_fast_path")),
                           {g, c, fs, nb::int_(ev.T), dnf}, dnf_kw)))
        return result_of(mod(S("_evaluate_longitudinal_fast"))(g, c));
    return nb::object();
}

// The driver as the module defines it; the entry calls it directly while the
// module's name still stands for it (a replaced driver is called as the
// attribute it is).
PyObject* g_driver = nullptr;

nb::object evaluate_entry(nb::handle graph, nb::handle context, nb::handle function_states,
                          nb::handle is_cold_start, nb::handle bound, nb::handle data_nan) {
    if (!bp::is_instance(graph, mod(S("FunctionGraphNode"))))
        bp::raise(mod(S("SchemaError")), bp::Message()
                                             << "evaluate graph must be FunctionGraphNode; got "
                                             << bp::type_name_of(graph));
    nb::object lock = bp::getattr_or(context, S("_evaluation_lock"), nb::none());
    if (lock.is_none() && bp::is_instance(context, mod(S("EvaluationContext")))) {
        lock = mod(S("threading")).attr(S("RLock"))();
        context.attr(S("_evaluation_lock")) = lock;
    }
    nb::object driver = mod(S("_evaluate_unlocked"));
    auto run = [&]() -> nb::object {
        if (driver.ptr() == g_driver)
            return evaluate_unlocked(graph, context, function_states, bp::truthy(is_cold_start),
                                     bound, data_nan);
        nb::dict kw;
        kw[S("function_states")] = function_states;
        kw[S("is_cold_start")] = is_cold_start;
        kw[S("bound_function_instances")] = bound;
        kw[S("data_nan_features")] = data_nan;
        return call_with(driver, nb::make_tuple(graph, context), kw);
    };
    if (lock.is_none()) return run();
    lock.attr(S("__enter__"))();
    nb::object result;
    try {
        result = run();
    } catch (...) {
        lock.attr(S("__exit__"))(nb::none(), nb::none(), nb::none());
        throw;
    }
    lock.attr(S("__exit__"))(nb::none(), nb::none(), nb::none());
    return result;
}

}  // namespace

nb::object evaluate_unlocked(nb::handle graph, nb::handle context, nb::handle function_states,
                             bool is_cold_start, nb::handle bound_function_instances,
                             nb::handle data_nan_features) {
    Eval ev;
    ev.graph = nb::borrow(graph);
    ev.context = nb::borrow(context);
    ev.function_states = nb::borrow(function_states);
    ev.is_cold_start = is_cold_start;
    ev.bound_fi = nb::borrow(bound_function_instances);
    ev.data_nan_features = nb::borrow(data_nan_features);
    return ev.evaluate();
}

void define_driver(nb::module_& m) {
    m.def(
        "_evaluate_unlocked",
        [](nb::handle graph, nb::handle context, nb::handle function_states,
           nb::handle is_cold_start, nb::handle bound, nb::handle data_nan) {
            return evaluate_unlocked(graph, context, function_states, bp::truthy(is_cold_start),
                                     bound, data_nan);
        },
        nb::arg("graph").none(), nb::arg("context").none(),
        nb::arg("function_states").none() = nb::none(), nb::arg("is_cold_start").none() = false,
        nb::kw_only(), nb::arg("bound_function_instances").none() = nb::none(),
        nb::arg("data_nan_features").none() = nb::none());
    g_driver = m.attr(S("_evaluate_unlocked")).inc_ref().ptr();  // held for the process
    m.def("evaluate", &evaluate_entry, nb::arg("graph").none(), nb::arg("context").none(),
          nb::arg("function_states").none() = nb::none(), nb::arg("is_cold_start").none() = false,
          nb::kw_only(), nb::arg("bound_function_instances").none() = nb::none(),
          nb::arg("data_nan_features").none() = nb::none());
}

}  // namespace formulacalc
