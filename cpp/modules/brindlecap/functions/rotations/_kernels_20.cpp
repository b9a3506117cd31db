// One correlation-weighted basket per valid centre column: the centre and its
// K most correlated peers, each peer hedging with its correlation's opposite
// sign, the absolute peer weights summing to one.
#include "_virtual_common.hpp"
#include "brindlecap/py/streaming.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace vp = brindlecap::virt::py;
namespace virt = brindlecap::virt;

namespace {

constexpr const char* kName = "virtualization_top_k_correlated_basket_92681c";
// Kept at namespace scope because add_history_methods takes its address, and the bound methods may
// use it long after module initialisation has returned.
const vp::Family kFamily{kName, "brindlecap.functions.rotations._kernels_20", "K"};

void init(nb::handle self, nb::handle max_structures, nb::handle transformation_expression,
          nb::handle K, nb::handle corr_window, nb::handle N_alloc, nb::handle unmap_policy,
          nb::handle child_factories, nb::handle child_rotations, nb::kwargs kwargs) {
    // The binding's default is None, so leaving K out and passing None both give 2 peers.
    nb::object k = K.is_none() ? nb::object(nb::int_(2)) : nb::borrow(K);
    // The integer test runs first, so a K of another type gets this message and not a Python
    // comparison error.
    if (!vp::is_integer(k) || k < nb::int_(1)) vp::fail(kName, "K must be a positive integer");
    const std::int64_t cw = vp::checked_corr_window(kFamily, corr_window);
    // The bound is compared only when both values are integers; None for either one skips it.
    if (vp::is_integer(max_structures) && vp::is_integer(N_alloc) && max_structures < N_alloc)
        vp::fail(kName, "max_structures must be >= N_alloc");
    nb::setattr(self, "K", nb::int_(vp::as_int(k)));
    nb::setattr(self, "corr_window", nb::int_(cw));
    const std::int64_t n_cols = vp::n_cols_of(N_alloc);
    // Runs ahead of init_history, which takes the same two sizes.
    vp::check_allocation(kFamily, cw, n_cols);
    nb::dict kw = vp::base_kwargs(max_structures, transformation_expression, N_alloc, unmap_policy,
                                  child_factories, child_rotations, kwargs);
    // K and corr_window are not handed to the base initialiser; they stay on the instance, where
    // refresh reads K back on each call.
    bp::module_attr(vp::kBaseModule, "VirtualizationBase").attr("__init__")(self, **kw);
    vp::init_history(kFamily, self, cw, n_cols);
}

// Ranking uses score, the absolute correlation, while corr keeps the sign that decides the hedge's
// direction.
struct Peer {
    double score;
    std::int64_t peer;
    double corr;
};

// Moves the history on by one row, then ranks the other valid columns for each valid centre and
// returns the baskets as structures. The result is an empty list when advance_history returns
// false.
nb::list refresh(nb::handle self, nb::handle space_input, nb::handle structure_inputs,
                 nb::handle nan_masks, nb::handle combined, nb::handle N) {
    nb::object values_obj = structure_inputs[0];
    vp::View2 keep;
    virt::Window w;
    std::vector<std::int64_t> valid;
    if (!vp::advance_history(kFamily, self, space_input, nan_masks, combined, N, valid, keep, w))
        return nb::list();
    const std::int64_t K = vp::as_int(self.attr("K"));
    nb::object slots = self.attr("slot_by_key");
    // A cap below none allows none (and is not stepped below the lowest
    // 64-bit integer by the count already made).
    std::int64_t remaining = std::max<std::int64_t>(vp::as_int(self.attr("max_structures")), 0) -
                             static_cast<std::int64_t>(nb::len(slots));
    vp::In1 values = vp::as_values(values_obj);
    nb::list out;
    for (std::int64_t centre : valid) {
        std::vector<Peer> cand;
        for (std::int64_t peer : valid) {
            if (peer == centre) continue;
            const double c = virt::pair_correlation(w, static_cast<std::size_t>(centre),
                                                    static_cast<std::size_t>(peer));
            // A NaN score would break the strict ordering the sort relies on and spread into every
            // weight through denom.
            if (std::isfinite(c)) cand.push_back({std::fabs(c), peer, c});
        }
        std::stable_sort(cand.begin(), cand.end(), [](const Peer& a, const Peer& b) {
            // Equal scores go to the lower column, so the choice is deterministic: peers 3 and 1,
            // both at 0.5, rank as 1, 3.
            return a.score != b.score ? a.score > b.score : a.peer < b.peer;
        });
        // The loops below index cand up to K - 1, so a centre with fewer usable peers is skipped.
        if (static_cast<std::int64_t>(cand.size()) < K) continue;
        double denom = 0.0;
        for (std::int64_t i = 0; i < K; ++i) denom += cand[i].score;
        // Scores are non-negative, so a zero sum means the K best are all zero and the weights
        // would divide by zero.
        if (denom == 0.0) continue;
        std::vector<std::int64_t> cols{centre};
        for (std::int64_t i = 0; i < K; ++i) cols.push_back(cand[i].peer);
        // Column order makes the key independent of rank: centre 4 with peers 7 and 2 gives (2, 4,
        // 7), and the key survives when the two peers swap places.
        std::sort(cols.begin(), cols.end());
        nb::list key_items;
        for (std::int64_t c : cols) key_items.append(nb::int_(c));
        nb::tuple key = nb::tuple(key_items);
        const bool held = vp::holds_key(slots, key);
        // A key already in a slot needs no room and is refreshed even at the cap. The loop goes on
        // instead of stopping because a later centre may hold such a key; free room goes to
        // centres in the order of valid.
        if (!held && remaining <= 0) continue;
        if (!held) --remaining;
        nb::list legs, peers, scores;
        legs.append(nb::make_tuple(centre, 1.0));
        double value = vp::value_at(values, centre);
        for (std::int64_t i = 0; i < K; ++i) {
            // With K = 2 and correlations 0.6 and -0.4, denom is 1.0 and the weights are -0.6 and
            // 0.4. Values of 10 for the centre and 5 and 2 for the peers then give 10 - 3 + 0.8 =
            // 7.8.
            const double weight = -cand[i].corr / denom;
            peers.append(nb::int_(cand[i].peer));
            // The signed correlation is recorded here, not the absolute score used for ranking.
            scores.append(nb::float_(cand[i].corr));
            legs.append(nb::make_tuple(cand[i].peer, weight));
            value += weight * vp::value_at(values, cand[i].peer);
        }
        nb::tuple legs_t = nb::tuple(legs);
        nb::dict meta;
        meta["key"] = key;
        meta["center"] = nb::int_(centre);
        meta["peers"] = nb::tuple(peers);
        meta["scores"] = nb::tuple(scores);
        meta["legs"] = legs_t;
        out.append(vp::structure(key, legs_t, value, meta));
    }
    return out;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_20, m) {
    m.doc() = "Top-K correlated basket virtualization rotation.";
    nb::object base = vp::bind_correlation_names(m);
    m.def(
        "_validate_candidate_scan_size",
        [](nb::handle valid_count) { vp::check_scan_size(kFamily, valid_count, false); },
        nb::arg("valid_count").none());
    nb::handle scope = bp::scope_named(m, kName);
    nb::dict ns = bp::streaming::operator_ns(kName, 2);
    ns["__init__"] = bp::method_in(
        scope, "__init__", &init, nb::kw_only(), nb::arg("max_structures").none() = nb::none(),
        nb::arg("transformation_expression").none() = nb::none(), nb::arg("K").none() = nb::none(),
        nb::arg("corr_window").none() = 60, nb::arg("N_alloc").none() = nb::none(),
        nb::arg("unmap_policy").none() = "proportional",
        nb::arg("child_factories").none() = nb::none(),
        nb::arg("child_rotations").none() = nb::none(), nb::arg("kwargs"));
    ns["_refresh_active_structures"] =
        bp::method_in(scope, "_refresh_active_structures", &refresh, nb::arg("space_input").none(),
                      nb::arg("structure_inputs").none(), nb::arg("nan_masks").none(),
                      nb::arg("combined_nan_mask").none(), nb::arg("N").none());
    // Has to come before make_class, which builds the class from ns.
    vp::add_history_methods(m, scope, ns, &kFamily);
    m.attr(kName) =
        bp::make_class(m, kName, nb::make_tuple(base.attr("VirtualizationBase")), ns,
                       "Build one correlation-weighted basket per valid center instrument.");
}
