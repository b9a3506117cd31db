// Fast paths: whole-matrix evaluation of a bare leaf, a single cross-sectional
// rank of a leaf, the product of two such ranks, and chains of the rolling
// accumulator operators over long runs.
#include <nanobind/ndarray.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "brindlecap/core/evaluator/long_run.hpp"
#include "brindlecap/py/numpy.hpp"
#include "common.hpp"

namespace formulacalc {

namespace ev = brindlecap::evaluator;

nb::object as_f64_c(nb::handle a) { return bp::np::f64_readable(a); }

// The pointer borrows the array's buffer, so the caller has to keep the array object alive for as
// long as it reads through it.
const double* f64_ptr(nb::handle a) { return bp::np::f64_read_data(a); }

// A new float64 array shaped like `data`: NaN where the universe cell is
// outside (0.0, NaN or infinite), the data value elsewhere.
nb::object apply_universe_mask(nb::handle data, nb::handle universe) {
    // With no universe the same object comes back rather than a copy. A caller that wrote into the
    // result could then be writing into the context's own feature matrix.
    if (universe.is_none()) return nb::borrow(data);
    nb::object np = mod(S("np"));
    // np.array copies by default, so the NaNs written below land in a private array and the input
    // matrix stays as it was. C order makes the flat index j walk the cells row by row.
    nb::object d =
        np.attr(S("array"))(bp::np::owned_input(data), nb::arg("dtype") = np.attr(S("float64")),
                            nb::arg("order") = "C");
    nb::object u = as_f64_c(universe);
    // Equal shapes are what allow one flat index to address the same cell in both buffers, so this
    // test has to come before the raw loop.
    if (!bp::compare(d.attr(S("shape")), u.attr(S("shape")), Py_EQ)) {
        // Mismatched shapes: the array library's own broadcasting rule and error.
        nb::object outside = np.attr(S("logical_or"))(
            np.attr(S("logical_not"))(np.attr(S("isfinite"))(u)), np.attr(S("equal"))(u, 0.0));
        return np.attr(S("where"))(outside, nb::float_(kNaN), d);
    }
    Py_ssize_t n = 0;
    double* dp = bp::np::f64_data(d, &n);
    const double* up = f64_ptr(u);
    if (!dp || !up) bp::raise(bp::RuntimeError(), "the masked copy is not a float64 array");
    for (Py_ssize_t j = 0; j < n; ++j)
        if (!inside(up[j])) dp[j] = kNaN;
    return d;
}

namespace {

// Leaves the final row in context.registers as a 1 x N matrix: a (5, 3) result gives the row at
// index 4 with shape (1, 3). A result without rows gives a row of zeros, so the registers have the
// same shape either way.
void last_row_registers(nb::handle context, nb::handle result) {
    nb::object np = mod(S("np"));
    nb::object shape = result.attr(S("shape"));
    // The width is read before the row test because both branches depend on a two-dimensional
    // result, and a one-dimensional one is refused here by the index error.
    nb::object n_alloc = shape[1];
    if (nb::cast<Py_ssize_t>(shape[0]) > 0) {
        // Slicing with [-1:] instead of [-1] keeps the row axis. ascontiguousarray does not copy a
        // slice that is already contiguous float64, so the registers may share memory with the
        // result.
        context.attr(S("registers")) =
            np.attr(S("ascontiguousarray"))(result[nb::slice(nb::int_(-1), nb::none(), nb::none())],
                                            nb::arg("dtype") = np.attr(S("float64")));
    } else {
        context.attr(S("registers")) = np.attr(S("zeros"))(
            nb::make_tuple(1, n_alloc), nb::arg("dtype") = np.attr(S("float64")));
    }
}

bool any_truthy(std::initializer_list<nb::handle> vals) {
    for (nb::handle v : vals)
        if (bp::truthy(v)) return true;
    return false;
}

bool is_leaf_type(nb::handle t) { return str_eq(t, "feature") || str_eq(t, "aggregation"); }

// evaluate_leaf indexes feature_index directly and relies on the membership test made here.
bool can_use_leaf(nb::handle graph, nb::handle context, nb::handle function_states,
                  nb::handle dnf) {
    if (bp::truthy(dnf) || bp::truthy(function_states)) return false;
    if (!is_leaf_type(require_type(graph, S("root")))) return false;
    return bp::contains(context.attr(S("feature_index")), require_value(graph, S("root")));
}

nb::object evaluate_leaf(nb::handle graph, nb::handle context) {
    nb::object name = require_value(graph, S("root"));
    nb::object idx = context.attr(S("feature_index"))[name];
    nb::object matrix = context.attr(S("features"))[idx];
    nb::object np = mod(S("np"));
    nb::object data = np.attr(S("asarray"))(bp::np::owned_input(matrix),
                                            nb::arg("dtype") = np.attr(S("float64")));
    // The second conversion matters when there is no universe: the mask step then hands back the
    // stored matrix in whatever memory layout it has.
    nb::object result = as_f64_c(apply_universe_mask(data, context.attr(S("universe"))));
    last_row_registers(context, result);
    return result;
}

// No registry counts as having no factory, so the rank path stays open without one.
// registry_allows_stub takes the opposite view and refuses a missing registry.
bool registry_lacks_factory(nb::handle registry, nb::handle name) {
    if (registry.is_none()) return true;
    return !bp::truthy(registry.attr(S("has_factory"))(name));
}

bool can_use_simple_rank(nb::handle graph, nb::handle context, nb::handle function_states,
                         nb::handle dnf) {
    // The braces read all three context attributes before any_truthy tests the first value, so a
    // context lacking one of them raises even when dnf alone would have decided. The temporaries
    // live until the end of the full expression, which keeps the borrowed handles valid during the
    // call. Empty containers and None count as absent.
    if (any_truthy({dnf, function_states, context.attr(S("useful_signals")),
                    context.attr(S("transform_pipeline")), context.attr(S("metaparameters"))}))
        return false;
    if (!str_eq(require_type(graph, S("root")), "rotation") ||
        !str_eq(require_value(graph, S("root")), "latitudinal_rank_688068"))
        return false;
    nb::object kids = graph_children(graph);
    // Whether the feature is loaded is not tested here; a missing one surfaces later as the
    // EvaluationError from feature_matrix.
    if (len_of(kids) != 1 || !is_leaf_type(require_type(kids[0], S("root.c0")))) return false;
    return registry_lacks_factory(context.attr(S("registry")), S("latitudinal_rank_688068"));
}

// `a` as float64 with every infinite cell replaced by `by` (a copy only when
// there is one).
nb::object infinities_replaced(nb::handle a, double by) {
    nb::object c = as_f64_c(a);
    // The cell count is the converted array's own, not what its class says.
    Py_ssize_t n = 0;
    const double* p = bp::np::f64_read_data(c, &n);
    // Without a readable buffer the count drops to zero, the scan finds nothing and the converted
    // array is returned as it is.
    if (!p) n = 0;
    // A whole matrix is scanned (and patched) with the interpreter lock
    // released: the arrays are held here, so their buffers stay.
    const bool unlocked = n >= kUnlockedCells;
    // Both lambdas touch only raw doubles and no Python object, which is the condition for running
    // them with the lock released. Smaller arrays keep the lock and run the same code.
    auto scan = [&] {
        bool found = false;
        for (Py_ssize_t j = 0; j < n && !found; ++j) found = std::isinf(p[j]);
        return found;
    };
    bool any_inf;
    if (unlocked) {
        nb::gil_scoped_release nogil;
        any_inf = scan();
    } else {
        any_inf = scan();
    }
    if (!any_inf) return c;  // the converted array: aligned for the kernels that read it
    nb::object copy = c.attr(S("copy"))();
    Py_ssize_t m = 0;
    double* q = bp::np::f64_data(copy, &m);
    // The patch loop runs to n and writes through q, so the copy must have exactly n cells and its
    // own buffer. Otherwise the write could pass the end or change the matrix it was copied from.
    if (!q || m != n || q == p)
        bp::raise(bp::RuntimeError(), "the copy of a matrix is not a matrix of its own");
    auto patch = [&] {
        // Both signs of infinity are replaced and NaN is left alone: with by = 0.0, the cells 1,
        // inf, -inf, NaN become 1, 0, 0, NaN.
        for (Py_ssize_t j = 0; j < n; ++j)
            if (std::isinf(q[j])) q[j] = by;
    };
    if (unlocked) {
        nb::gil_scoped_release nogil;
        patch();
    } else {
        patch();
    }
    return copy;
}

// The universe handed to the whole-matrix rank: infinite cells are outside,
// as everywhere else in the evaluator.
nb::object rank_universe(nb::handle universe) {
    if (universe.is_none()) return nb::none();
    // 0.0 is the value that marks a cell as outside, so a universe row of 1, inf, 0 reaches the
    // rank as 1, 0, 0.
    return infinities_replaced(universe, 0.0);
}

// The context's matrix of feature `name` as float64 (no copy when it is
// one); EvaluationError when the context has no such feature.
nb::object feature_matrix(nb::handle context, nb::handle name) {
    nb::object index = context.attr(S("feature_index"));
    if (!bp::contains(index, name))
        bp::raise(mod(S("EvaluationError")), bp::Message()
                                                 << "Feature '" << name << "' not in context");
    nb::object np = mod(S("np"));
    // asarray returns a float64 matrix without copying it, so callers must treat the result as
    // read-only. infinities_replaced and apply_universe_mask both copy before they write.
    return np.attr(S("asarray"))(bp::np::owned_input(context.attr(S("features"))[index[name]]),
                                 nb::arg("dtype") = np.attr(S("float64")));
}

nb::object evaluate_simple_rank(nb::handle graph, nb::handle context) {
    nb::object child = graph_children(graph)[0];
    // The label is used for error text and stays "root.c0" even when evaluate_rank_multiply passes
    // in a subtree that sits deeper in the graph.
    nb::object data = feature_matrix(context, require_value(child, S("root.c0")));
    // The operator called row by row sees infinite inputs as missing (its call
    // protocol turns them into NaN before ranking); the whole-matrix path
    // does the same, so both give the same ranks.
    data = infinities_replaced(data, kNaN);
    nb::object batch = bp::loaded_module("brindlecap.functions.rotations.latitudinal.rank")
                           .attr(S("batch_apply_3aa57128a46b"));
    nb::object ranked =
        batch(data, nb::arg("universe") = rank_universe(context.attr(S("universe"))));
    // The context's registers are not written here. evaluate_rank_multiply sets them once, from
    // the finished product.
    return as_f64_c(ranked);
}

bool can_use_rank_multiply(nb::handle graph, nb::handle context, nb::handle function_states,
                           nb::handle bound, nb::handle dnf) {
    if (any_truthy({dnf, function_states, bound, context.attr(S("useful_signals")),
                    context.attr(S("transform_pipeline")), context.attr(S("metaparameters"))}))
        return false;
    if (!str_eq(require_type(graph, S("root")), "rotation") ||
        !str_eq(require_value(graph, S("root")), "numerical_combine_d65e04"))
        return false;
    nb::object registry = context.attr(S("registry"));
    if (!registry.is_none()) {
        // A factory for either operator closes this path, because the product replaces the combine
        // and both ranks in one go.
        if (bp::truthy(registry.attr(S("has_factory"))(S("numerical_combine_d65e04"))))
            return false;
        if (bp::truthy(registry.attr(S("has_factory"))(S("latitudinal_rank_688068")))) return false;
    }
    nb::object kids = graph_children(graph);
    if (len_of(kids) != 2) return false;
    nb::object index = context.attr(S("feature_index"));
    for (Py_ssize_t i = 0; i < 2; ++i) {
        // The labels only name nodes in errors: the second pass uses "root.c1" for the rank and
        // "root.c1.c0" for its leaf.
        nb::object label = bp::Message().lit("root.c").num(i).build();
        nb::object child = kids[i];
        if (!str_eq(require_type(child, label), "rotation") ||
            !str_eq(require_value(child, label), "latitudinal_rank_688068"))
            return false;
        nb::object grand = graph_children(child);
        nb::object leaf_label = bp::Message().str(label).lit(".c0").build();
        if (len_of(grand) != 1 || !is_leaf_type(require_type(grand[0], leaf_label))) return false;
        // Unlike the single rank check, this one tests that the feature is loaded, so a missing
        // feature gives false here rather than an error during evaluation.
        if (!bp::contains(index, require_value(grand[0], leaf_label))) return false;
    }
    return true;
}

nb::object evaluate_rank_multiply(nb::handle graph, nb::handle context) {
    nb::object kids = graph_children(graph);
    // The rank is reached through the name registered in define_fast_paths, not by a direct C++
    // call. A None from it is passed on as None instead of being multiplied.
    nb::object left = mod(S("_evaluate_simple_rank_fast"))(kids[0], context);
    if (left.is_none()) return nb::none();
    nb::object right = mod(S("_evaluate_simple_rank_fast"))(kids[1], context);
    if (right.is_none()) return nb::none();
    // The product is taken cell by cell, so a NaN rank on either side gives NaN; ranks of 0.5 and
    // 0.8 give 0.4.
    nb::object product = as_f64_c(left * right);
    last_row_registers(context, product);
    return product;
}

// ---------------------------------------------------------------- longitudinal

nb::object int_window_child(nb::handle children) {
    Py_ssize_t i = 0;
    for (nb::handle child : children) {
        nb::object label = bp::Message().lit("window.c").num(i++).build();
        if (str_eq(require_type(child, label), "int")) {
            nb::object v = require_value(child, label);
            return bp::builtin("int")(v);
        }
    }
    return nb::none();
}

// True only for a name the registry knows but has nothing to run for: no factory, module path,
// class or implementation. That is how graphs whose operators have a real implementation are kept
// off this path.
bool registry_allows_stub(nb::handle registry, nb::handle name) {
    if (registry.is_none()) return false;
    if (!bp::truthy(registry.attr(S("has"))(name))) return false;
    if (bp::truthy(registry.attr(S("has_factory"))(name))) return false;
    nb::object entry;
    try {
        entry = registry.attr(S("get_entry"))(name);
    } catch (nb::python_error& e) {
        // A failed lookup only means the path is not taken. KeyboardInterrupt and SystemExit do
        // not derive from Exception, so they go on to the caller.
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
    // The two text fields are tested for truth, so an empty string counts as unset. The factory
    // and implementation below must be None itself, and even a falsy object there refuses the
    // path.
    if (bp::truthy(bp::getattr_or(entry, S("module_path"), nb::none()))) return false;
    if (bp::truthy(bp::getattr_or(entry, S("class_name"), nb::none()))) return false;
    if (!bp::getattr_or(entry, S("factory"), nb::none()).is_none()) return false;
    return bp::getattr_or(entry, S("implementation"), nb::none()).is_none();
}

// Walks down a single chain: each level must be a supported operator with one data child and an
// int window, until a loaded leaf ends it. One unsupported level makes the whole graph
// unsupported.
bool longitudinal_supported(nb::handle node, nb::handle context) {
    bp::RecursionGuard guard(" while checking the longitudinal fast path");
    nb::object label = S("fast_path");
    nb::object ntype = require_type(node, label);
    if (is_leaf_type(ntype))
        return bp::contains(context.attr(S("feature_index")), require_value(node, label));
    if (!str_eq(ntype, "rotation")) return false;
    nb::object name = require_value(node, label);
    if (!bp::contains(mod(S("_LONGITUDINAL_FAST_NAMES")), name)) return false;
    if (!registry_allows_stub(context.attr(S("registry")), name)) return false;
    nb::object kids = graph_children(node);
    std::vector<nb::object> data;
    for (nb::handle child : kids) {
        nb::object ct = require_type(child, S("fast_path.child"));
        // "float" is not among the parameter types here, so a float child counts as data. Next to
        // a real data child it makes two and the graph is refused.
        if (!str_eq(ct, "int") && !str_eq(ct, "string") && !str_eq(ct, "bool"))
            data.push_back(nb::borrow(child));
    }
    // Further parameter children are allowed: the path reads the first "int"
    // as the window and ignores the rest.
    if (data.size() != 1) return false;
    if (mod(S("_get_int_window_child"))(kids).is_none()) return false;
    return longitudinal_supported(data[0], context);
}

bool can_use_longitudinal(nb::handle graph, nb::handle context, nb::handle function_states,
                          nb::handle T, nb::handle dnf) {
    if (bp::truthy(dnf)) return false;
    // The limit is read from the module attribute on each check, and a run of exactly that many
    // rows qualifies. function_states must be None here; an empty dict, which the other checks
    // accept, turns this path down.
    if (bp::compare(T, mod(S("_LONGITUDINAL_FAST_MIN_ROWS")), Py_LT) || !function_states.is_none())
        return false;
    if (any_truthy({context.attr(S("useful_signals")), context.attr(S("transform_pipeline")),
                    context.attr(S("metaparameters"))}))
        return false;
    return longitudinal_supported(graph, context);
}

nb::object feature_matrix_for_fast_path(nb::handle node, nb::handle context) {
    nb::object data = feature_matrix(context, require_value(node, S("fast_path.feature")));
    // Masking comes before any rolling, so an outside cell is a NaN in the input. With a strict
    // window of 3 it blanks its own row and the two rows after it in that column.
    return as_f64_c(apply_universe_mask(data, context.attr(S("universe"))));
}

// `shape` unpacked into two dimensions, with the interpreter's own refusal.
std::pair<Py_ssize_t, Py_ssize_t> two_dims(nb::handle shape) {
    const Py_ssize_t n = len_of(shape);
    if (n < 2)
        bp::raise(
            bp::ValueError(),
            bp::Message().lit("not enough values to unpack (expected 2, got ").num(n).lit(")"));
    if (n > 2) bp::raise(bp::ValueError(), "too many values to unpack (expected 2)");
    return {nb::cast<Py_ssize_t>(shape[0]), nb::cast<Py_ssize_t>(shape[1])};
}

// The long-run path's own rolling statistics (see the core's long_run.hpp):
// a strict window (any NaN in it gives NaN), the population deviation, and a
// z-score of 0.0 where the deviation is 0. These are deliberately not the
// streaming operators' rules; a registry that exposes those operators keeps
// its graphs on the row loop.
nb::object rolling_longitudinal(nb::handle data_obj, nb::handle window_obj, nb::handle name) {
    nb::object np = mod(S("np"));
    nb::object data = np.attr(S("asarray"))(bp::np::owned_input(data_obj),
                                            nb::arg("dtype") = np.attr(S("float64")));
    auto [T, N] = two_dims(data.attr(S("shape")));
    nb::object window = bp::builtin("int")(window_obj);
    // A float fill value gives a float64 array, which the raw double pointer taken below depends
    // on.
    nb::object out = np.attr(S("full"))(nb::make_tuple(nb::int_(T), nb::int_(N)), nb::float_(kNaN));
    // A window longer than the run (or below 1) leaves every cell NaN; the
    // comparison is made on the interpreter's integer, so no window value
    // can size anything.
    if (bp::compare(window, nb::int_(T), Py_GT) || bp::compare(window, nb::int_(1), Py_LT))
        return out;
    // Past the test above, the window lies between 1 and T, so the cast cannot fail or wrap. A run
    // with no rows has already returned, since every window is either above 0 or below 1.
    const auto W = nb::cast<std::size_t>(window);
    // Any name other than the two spelled out is computed as a z-score. The name is not checked
    // here; longitudinal_supported does that against _LONGITUDINAL_FAST_NAMES.
    const ev::LongRunStat stat =
        str_eq(name, "longitudinal_accumulators_25c7fb")   ? ev::LongRunStat::Mean
        : str_eq(name, "longitudinal_accumulators_a5b1f0") ? ev::LongRunStat::Std
                                                           : ev::LongRunStat::ZScore;
    nb::object contiguous = as_f64_c(data);  // held across the unlocked section
    const double* x = f64_ptr(contiguous);
    // The array was created in this call and is not yet shared, so writing through the read
    // pointer changes nobody else's data. Both pointers are fetched while the lock is still held.
    double* o = const_cast<double*>(f64_ptr(out));
    {
        // The inner block ends before the return, so the lock is held again when Python objects
        // are next touched.
        nb::gil_scoped_release nogil;
        ev::long_run_rolling(x, (std::size_t)T, (std::size_t)N, W, stat, o);
    }
    return out;
}

// The node is evaluated from the leaf outwards, one whole matrix per level. Parts are called
// through their registered module names, including the leaf loader, the window reader and the
// rolling step.
nb::object evaluate_longitudinal_node(nb::handle node, nb::handle context) {
    bp::RecursionGuard guard(" while evaluating the longitudinal fast path");
    nb::object ntype = require_type(node, S("fast_path.eval"));
    if (is_leaf_type(ntype)) return mod(S("_feature_matrix_for_fast_path"))(node, context);
    nb::object kids = graph_children(node);
    // None when there is no data child: the accessor then refuses it as a
    // node, as it refuses any other non-node.
    nb::object data_child = nb::none();
    Py_ssize_t i = 0;
    for (nb::handle child : kids) {
        nb::object ct = require_type(child, bp::Message().lit("fast_path.eval.c").num(i++).build());
        if (!str_eq(ct, "int") && !str_eq(ct, "string") && !str_eq(ct, "bool")) {
            // Taking the first data child is enough, because longitudinal_supported accepts a node
            // only when it has exactly one.
            data_child = nb::borrow(child);
            break;
        }
    }
    // The inner matrix is complete before the outer window rolls over it, so leading NaN rows add
    // up. An inner window of 3 leaves rows 0 and 1 empty, and an outer window of 2 then has its
    // first full window at row 3.
    nb::object data = evaluate_longitudinal_node(data_child, context);
    nb::object window = mod(S("_get_int_window_child"))(kids);
    nb::object name = require_value(node, S("fast_path.eval"));
    return mod(S("_rolling_longitudinal_fast"))(data, window, name);
}

nb::object evaluate_longitudinal(nb::handle graph, nb::handle context) {
    return as_f64_c(mod(S("_evaluate_longitudinal_fast_node"))(graph, context));
}

}  // namespace

void define_fast_paths(nb::module_& m) {
    // nanobind refuses None for an annotated argument unless it is marked with .none(), so these
    // marks let None reach the checks inside. Several of the names registered here are also looked
    // up by the C++ code above, so renaming one means changing both places.
    m.def(
        "_can_use_simple_rank_fast_path",
        [](nb::handle g, nb::handle c, nb::handle fs, nb::handle dnf) {
            return can_use_simple_rank(g, c, fs, dnf);
        },
        nb::arg("graph").none(), nb::arg("context").none(), nb::arg("function_states").none(),
        nb::kw_only(), nb::arg("data_nan_features").none() = nb::none());
    m.def(
        "_can_use_rank_multiply_fast_path",
        [](nb::handle g, nb::handle c, nb::handle fs, nb::handle b, nb::handle dnf) {
            return can_use_rank_multiply(g, c, fs, b, dnf);
        },
        nb::arg("graph").none(), nb::arg("context").none(), nb::arg("function_states").none(),
        nb::kw_only(), nb::arg("bound_function_instances").none() = nb::none(),
        nb::arg("data_nan_features").none() = nb::none(),
        "Detect numerical_combine_d65e04(latitudinal_rank_688068(leaf_a), "
        "latitudinal_rank_688068(leaf_b)).");
    m.def(
        "_can_use_leaf_fast_path",
        [](nb::handle g, nb::handle c, nb::handle fs, nb::handle dnf) {
            return can_use_leaf(g, c, fs, dnf);
        },
        nb::arg("graph").none(), nb::arg("context").none(), nb::arg("function_states").none(),
        nb::kw_only(), nb::arg("data_nan_features").none() = nb::none(),
        "Detect a graph that directly returns a loaded feature/aggregation.");
    m.def("_apply_universe_mask", &apply_universe_mask, nb::arg("data").none(),
          nb::arg("universe").none(), "Mask data where universe == 0.0 OR universe is NaN.");
    m.def("_evaluate_leaf_fast", &evaluate_leaf, nb::arg("graph").none(), nb::arg("context").none(),
          "Return a leaf feature matrix with the same universe masking as the loop.");
    m.def("_evaluate_simple_rank_fast", &evaluate_simple_rank, nb::arg("graph").none(),
          nb::arg("context").none(),
          "Vectorized fast path for a single latitudinal_rank_688068(feature) graph.");
    m.def("_evaluate_rank_multiply_fast", &evaluate_rank_multiply, nb::arg("graph").none(),
          nb::arg("context").none());
    // Kept as a module attribute rather than a C++ constant because can_use_longitudinal compares
    // against it at run time.
    m.attr(S("_LONGITUDINAL_FAST_MIN_ROWS")) = nb::int_(100000);
    nb::object names = nb::steal(PySet_New(nullptr));
    // This set must agree with the mapping in rolling_longitudinal. A name added only here would
    // pass the check and be computed as a z-score.
    for (const char* n : {"longitudinal_accumulators_7e8468", "longitudinal_accumulators_a5b1f0",
                          "longitudinal_accumulators_25c7fb"})
        PySet_Add(names.ptr(), name_of(n).ptr());
    m.attr(S("_LONGITUDINAL_FAST_NAMES")) = names;
    m.def("_get_int_window_child", &int_window_child, nb::arg("children").none(),
          "Return the configured integer window from a graph node's children.");
    m.def(
        "_can_use_longitudinal_fast_path",
        [](nb::handle g, nb::handle c, nb::handle fs, nb::handle T, nb::handle dnf) {
            return can_use_longitudinal(g, c, fs, T, dnf);
        },
        nb::arg("graph").none(), nb::arg("context").none(), nb::arg("function_states").none(),
        nb::arg("T").none(), nb::kw_only(), nb::arg("data_nan_features").none() = nb::none(),
        "Detect large signal-only longitudinal rotation graphs.");
    m.def("_feature_matrix_for_fast_path", &feature_matrix_for_fast_path, nb::arg("node").none(),
          nb::arg("context").none());
    m.def("_rolling_longitudinal_fast", &rolling_longitudinal, nb::arg("data").none(),
          nb::arg("window").none(), nb::arg("name").none(),
          "Vectorized implementation matching EE-05 strict rolling-window NaN policy.");
    m.def("_evaluate_longitudinal_fast_node", &evaluate_longitudinal_node, nb::arg("node").none(),
          nb::arg("context").none(), "Evaluate a supported longitudinal fast-path graph node.");
    m.def(
        "_evaluate_longitudinal_fast",
        [](nb::handle graph, nb::handle context) { return evaluate_longitudinal(graph, context); },
        nb::arg("graph").none(), nb::arg("context").none(),
        "Vectorized large-run longitudinal stateful signal evaluation.");
}

}  // namespace formulacalc
