#pragma once
// The Python side of operators that keep, per column, an ascending run of
// the window's valid values in an (N, W) array beside their ring: restoring,
// rebuilding and growing the runs, written once.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "brindlecap/py/rolling.hpp"
#include "brindlecap/py/state.hpp"

namespace brindlecap::py::sorted_runs {

// Rebuilds _sorted_data / _sorted_lens from the instance's ring `ring_attr`:
// each column's values flagged in `valid_attr` (or, without one, its values
// that are not NaN), ascending.
// Whether a run of `run_len` entries holds, entry by entry and as numbers,
// the `len` sorted values. Such a run is kept as it stands: the operator that
// saved it may hold a zero's sign otherwise than a fresh sort would (0.0 and
// -0.0 are equal, so insertion and eviction leave either in place), and
// keeping it lets a restored operator continue bit for bit.
inline bool same_numbers(const double* run, std::int64_t run_len, const double* sorted,
                         std::int64_t len) {
    if (run_len != len) return false;
    for (std::int64_t j = 0; j < len; ++j)
        if (!(run[j] == sorted[j])) return false;
    return true;
}

// The sorted runs from the ring: each column's valid values, ascending; a run
// that already holds them is left as it is.
inline void rebuild(nb::handle self, const char* ring_attr, const char* valid_attr) {
    using ops::state::DType;
    std::int64_t w, n;
    rolling::window_and_columns(self.ptr(), w, n);
    rotation::KeepAlive keep;
    auto arr = [&](const char* attr, DType dtype, long long rows, long long cols) {
        return rolling::instance_array(self.ptr(), attr, dtype, rows, cols, keep);
    };
    auto* ring = static_cast<double*>(arr(ring_attr, DType::f64, w, n));
    auto* valid =
        valid_attr ? static_cast<std::uint8_t*>(arr(valid_attr, DType::u8, w, n)) : nullptr;
    auto* data = static_cast<double*>(arr("_sorted_data", DType::f64, n, w));
    auto* lens = static_cast<std::int64_t*>(arr("_sorted_lens", DType::i64, -1, n));
    std::vector<double> fresh((std::size_t)w);
    for (std::int64_t i = 0; i < n; ++i) {
        double* r = data + i * w;
        std::int64_t k = 0;
        for (std::int64_t j = 0; j < w; ++j) {
            const double v = ring[j * n + i];
            if (valid ? valid[j * n + i] != 0 : !ops::rolling::missing(v)) fresh[k++] = v;
        }
        std::sort(fresh.begin(), fresh.begin() + k);
        if (same_numbers(r, lens[i], fresh.data(), k)) continue;
        std::fill(r, r + w, 0.0);
        std::copy(fresh.begin(), fresh.begin() + k, r);
        lens[i] = k;
    }
}

// set_state: every entry restored all or nothing through the checked generic
// path (a state without runs keeps the current ones for the check), then the
// runs rebuilt from the restored ring. For a consistent state that gives the
// very runs that were saved; any other state cannot leave runs and ring out
// of step.
inline void restore(nb::handle self, nb::handle state, const char* ring_attr,
                    const char* valid_attr) {
    nb::dict full;
    full["sorted_data"] = nb::getattr(self, "_sorted_data");
    full["sorted_lens"] = nb::getattr(self, "_sorted_lens");
    for (nb::handle kv : nb::borrow(state).attr("items")()) full[kv[0]] = kv[1];
    state::set_state(self, full);
    rebuild(self, ring_attr, valid_attr);
}

// resize: the generic growth of the ring arrays, then new (N, W) runs whose
// first rows are the old ones; new columns start empty.
inline void grow(nb::handle self, nb::handle new_n) {
    nb::object old = nb::getattr(self, "_n_alloc");
    nb::object data = nb::getattr(self, "_sorted_data");
    nb::object lens = nb::getattr(self, "_sorted_lens");
    state::resize(self, new_n);
    nb::object upto = nb::slice(nb::none(), old, nb::none());
    nb::object nd = rolling::zeros(nb::make_tuple(new_n, nb::getattr(self, "window")), "float64");
    nd[upto] = data[upto];
    nb::object nl = rolling::zeros(new_n, "int64");
    nl[upto] = lens[upto];
    nb::setattr(self, "_sorted_data", nd);
    nb::setattr(self, "_sorted_lens", nl);
}

// The median of arr's W values along `axis` (0: a (W, N) window, 1: an (N, W)
// one): the middle one of the values sorted along that axis for an odd W,
// the mean of the two middle ones (W/2 - 1 and W/2) for an even one.
inline nb::object fast_median(nb::handle arr, nb::handle w_obj, int axis) {
    const std::int64_t w = rolling::int64_of(w_obj);
    nb::object s = import("numpy").attr("sort")(arr, nb::arg("axis") = axis);
    auto at = [&](std::int64_t k) -> nb::object {
        if (axis == 0) return s[nb::int_(k)];
        return s[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), k)];
    };
    const std::int64_t m = w / 2;
    if (w % 2) return at(m);
    return (at(m - 1) + at(m)) * nb::float_(0.5);
}

// _fast_median_axis0(arr, W).
inline nb::object fast_median_axis0(nb::handle arr, nb::handle w_obj) {
    return fast_median(arr, w_obj, 0);
}

}  // namespace brindlecap::py::sorted_runs
