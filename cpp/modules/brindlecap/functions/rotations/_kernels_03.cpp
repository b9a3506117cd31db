// Two-window operators: the MACD family. Per instrument two exponentially
// weighted means of unbounded history (fast and slow span), each kept as a
// decayed numerator S and normaliser Z that a missing value ages without
// adding to (skip and renormalise, the core's ewma step); the MACD line is
// the fast mean minus the slow one.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "brindlecap/core/ops/rolling/ewma.hpp"
#include "brindlecap/py/elementwise.hpp"
#include "brindlecap/py/rolling.hpp"

namespace bp = brindlecap::py;
namespace ew = brindlecap::py::elementwise;
namespace rp = brindlecap::py::rolling;
namespace rl = brindlecap::ops::rolling;
namespace em = brindlecap::ops::rolling::ewma;
namespace nb = nanobind;

namespace {

constexpr const char* kReferences =
    "brindlecap.functions.rotations.batch_references.longitudinal.pairspan";

constexpr const char* kDoc =
    "Two-window rotations: MACD variants (infinite-window EWMA, S/Z normalization).\n\n"
    "Each instrument keeps a fast and a slow exponentially weighted mean as a decayed sum S "
    "and weight Z. A NaN input decays both and adds nothing (skip and renormalise); the "
    "output is NaN on a row whose input is NaN or where either weight is <= 1e-300.";

constexpr long kMaxWindow = 10080;

// One row of the pair update over columns [0, n).
void macd_pair_row(const double* x, double* s_slow, double* z_slow, double* s_fast, double* z_fast,
                   double* out, std::int64_t n, double a_slow, double l_slow, double a_fast,
                   double l_fast) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = x[i];
        em::step(v, a_slow, l_slow, s_slow[i], z_slow[i]);
        em::step(v, a_fast, l_fast, s_fast[i], z_fast[i]);
        if (rl::missing(v) || z_slow[i] <= em::kWeightFloor || z_fast[i] <= em::kWeightFloor) {
            out[i] = nan;
        } else {
            out[i] = s_fast[i] / z_fast[i] - s_slow[i] / z_slow[i];
        }
    }
}


// The signal mean of the row's MACD values; `histogram` reports the MACD
// value less that mean instead of the mean.
template <bool histogram>
void signal_row(const double* m, double* S, double* Z, double* out, std::int64_t n, double a,
                double l) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::int64_t i = 0; i < n; ++i) {
        const double v = m[i];
        em::step(v, a, l, S[i], Z[i]);
        if (rl::missing(v) || Z[i] <= em::kWeightFloor) {
            out[i] = nan;
        } else {
            const double sig = S[i] / Z[i];
            out[i] = histogram ? v - sig : sig;
        }
    }
}

// The net count of histogram signs over the last w rows, one ring slot per
// row shared by every column (pos, count as before this row).
void sign_sum_row(const double* m, double* S, double* Z, double* ring, std::uint8_t* valid,
                  double* rsum, std::int64_t* vcount, double* out, std::int64_t n, double a,
                  double l, std::int64_t w, std::int64_t pos, std::int64_t count) noexcept {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double* slot = ring + pos * n;
    std::uint8_t* flag = valid + pos * n;
    for (std::int64_t i = 0; i < n; ++i) {
        if (count >= w && flag[i] == 1) {
            rsum[i] = rsum[i] - slot[i];
            vcount[i] = vcount[i] - 1;
        }
        const double v = m[i];
        em::step(v, a, l, S[i], Z[i]);
        if (rl::missing(v) || Z[i] <= em::kWeightFloor) {
            slot[i] = 0.0;
            flag[i] = 0;
            out[i] = nan;
            continue;
        }
        const double h = v - S[i] / Z[i];
        const double sign = h > 0.0 ? 1.0 : (h < 0.0 ? -1.0 : 0.0);
        slot[i] = sign;
        flag[i] = 1;
        rsum[i] = rsum[i] + sign;
        vcount[i] = vcount[i] + 1;
        out[i] = vcount[i] > 0 ? rsum[i] : nan;
    }
}

using Kind = bp::BufferView::Kind;

nb::int_ dispatch_macd_pair_update(nb::handle x, nb::handle s_slow, nb::handle z_slow,
                                   nb::handle s_fast, nb::handle z_fast, nb::handle out,
                                   nb::handle a_slow, nb::handle l_slow, nb::handle a_fast,
                                   nb::handle l_fast, nb::handle n_obj) {
    auto vx = bp::BufferView::take(x, Kind::f64, "x");
    auto vss = bp::BufferView::take(s_slow, Kind::f64, "S_slow");
    auto vzs = bp::BufferView::take(z_slow, Kind::f64, "Z_slow");
    auto vsf = bp::BufferView::take(s_fast, Kind::f64, "S_fast");
    auto vzf = bp::BufferView::take(z_fast, Kind::f64, "Z_fast");
    auto vo = bp::BufferView::take(out, Kind::f64, "macd_out");
    const double as = ew::double_of(a_slow), ls = ew::double_of(l_slow);
    const double af = ew::double_of(a_fast), lf = ew::double_of(l_fast);
    std::int64_t n = rp::int64_of(n_obj);
    if (n < 0) n = 0;
    // Outside callers pass N; every buffer must hold it before the loop runs.
    for (const bp::BufferView* b : {&vx, &vss, &vzs, &vsf, &vzf, &vo}) {
        if (b->size() < n) {
            bp::raise(bp::ValueError(), bp::Message() << "array holds " << (long long)b->size()
                                                      << " elements, fewer than N=" << (long long)n);
        }
    }
    rp::run_row_unlocked(n, [&] {
        macd_pair_row(vx.f64(), vss.f64(), vzs.f64(), vsf.f64(), vzf.f64(), vo.f64(), n, as, ls, af,
                      lf);
    });
    return nb::int_(0);
}


void need(const bp::BufferView& b, std::int64_t n, const char* what) {
    if (b.size() < n) {
        bp::raise(bp::ValueError(), bp::Message() << what << " holds " << (long long)b.size()
                                                  << " elements, fewer than " << (long long)n);
    }
}

template <bool histogram>
nb::int_ dispatch_signal(nb::handle m_obj, nb::handle s_obj, nb::handle z_obj, nb::handle out,
                         nb::handle a_obj, nb::handle l_obj, nb::handle n_obj) {
    auto vm = bp::BufferView::take(m_obj, Kind::f64, "macd");
    auto vs = bp::BufferView::take(s_obj, Kind::f64, "S_signal");
    auto vz = bp::BufferView::take(z_obj, Kind::f64, "Z_signal");
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    const double a = ew::double_of(a_obj), l = ew::double_of(l_obj);
    std::int64_t n = rp::int64_of(n_obj);
    if (n < 0) n = 0;
    need(vm, n, "macd");
    need(vs, n, "S_signal");
    need(vz, n, "Z_signal");
    need(vo, n, "out");
    rp::run_row_unlocked(
        n, [&] { signal_row<histogram>(vm.f64(), vs.f64(), vz.f64(), vo.f64(), n, a, l); });
    return nb::int_(0);
}

nb::int_ dispatch_sign_sum(nb::handle m_obj, nb::handle s_obj, nb::handle z_obj,
                           nb::handle ring_obj, nb::handle valid_obj, nb::handle rsum_obj,
                           nb::handle vcount_obj, nb::handle out, nb::handle a_obj,
                           nb::handle l_obj, nb::handle n_obj, nb::handle w_obj,
                           nb::handle pos_obj, nb::handle count_obj) {
    auto vm = bp::BufferView::take(m_obj, Kind::f64, "macd");
    auto vs = bp::BufferView::take(s_obj, Kind::f64, "S_signal");
    auto vz = bp::BufferView::take(z_obj, Kind::f64, "Z_signal");
    auto vr = bp::BufferView::take(ring_obj, Kind::f64, "hist_sign_ring", 2);
    auto vv = bp::BufferView::take(valid_obj, Kind::u8, "hist_valid_ring", 2);
    auto vrs = bp::BufferView::take(rsum_obj, Kind::f64, "hist_running_sum");
    auto vc = bp::BufferView::take(vcount_obj, Kind::i64, "hist_valid_count");
    auto vo = bp::BufferView::take(out, Kind::f64, "out");
    const double a = ew::double_of(a_obj), l = ew::double_of(l_obj);
    std::int64_t n = rp::int64_of(n_obj);
    const std::int64_t w = rp::int64_of(w_obj);
    const std::int64_t pos = rp::int64_of(pos_obj);
    const std::int64_t count = rp::int64_of(count_obj);
    if (n < 0) n = 0;
    // The slot position comes from restorable state: it must name a slot.
    if (w < 1 || w > kMaxWindow || pos < 0 || pos >= w || count < 0 || count > w) {
        bp::raise(bp::ValueError(), bp::Message() << "ring position " << (long long)pos
                                                  << " / count " << (long long)count
                                                  << " invalid for window_hist " << (long long)w);
    }
    for (const bp::BufferView* b : {&vm, &vs, &vz, &vrs, &vo}) need(*b, n, "array");
    need(vc, n, "hist_valid_count");
    // The rings are read as w rows of stride n.
    for (const bp::BufferView* b : {&vr, &vv}) {
        if (b->total() < w * n) {
            bp::raise(bp::ValueError(), bp::Message() << "ring holds " << (long long)b->total()
                                                      << " elements, fewer than window_hist x N="
                                                      << (long long)(w * n));
        }
    }
    rp::run_row_unlocked(n, [&] {
        sign_sum_row(vm.f64(), vs.f64(), vz.f64(), vr.f64(), vv.u8(), vrs.f64(), vc.i64(),
                     vo.f64(), n, a, l, w, pos, count);
    });
    return nb::int_(0);
}

void check_span(nb::handle w, const char* label) {
    const std::int64_t v = rp::int64_of(w);
    if (v < 1 || v > kMaxWindow) {
        bp::raise(bp::ValueError(),
                  bp::Message() << label << w << " out of valid range [1, " << kMaxWindow << "]");
    }
}

const char* const kStateArrays[] = {"S_slow", "Z_slow", "S_fast", "Z_fast"};

nb::object attr(nb::handle self, const char* key) {
    return nb::getattr(self, (std::string("_") + key).c_str());
}

nb::object macd_base(nb::module_& m) {
    const char* q = "_MacdBase";
    nb::dict ns;
    nb::object base_init = ew::rotation_base().attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc,
                    nb::handle fast_window, nb::handle window_fast, nb::kwargs kwargs) {
            nb::handle fast = window_fast.is_none() ? fast_window : window_fast;
            check_span(window, "Window ");
            check_span(fast, "fast_window ");
            nb::dict kw(nb::borrow<nb::dict>(kwargs));
            kw["N_alloc"] = n_alloc;
            PyObject* r = PyObject_Call(base_init.ptr(), nb::make_tuple(self).ptr(), kw.ptr());
            if (!r) throw nb::python_error();
            Py_DECREF(r);
            nb::setattr(self, "window", window);
            nb::setattr(self, "_fast_window", fast);
            const double a_slow = 2.0 / ((double)rp::int64_of(window) + 1.0);
            const double a_fast = 2.0 / ((double)rp::int64_of(fast) + 1.0);
            nb::setattr(self, "_alpha_slow", nb::float_(a_slow));
            nb::setattr(self, "_alpha_fast", nb::float_(a_fast));
            nb::setattr(self, "_lambda_slow", nb::float_(1.0 - a_slow));
            nb::setattr(self, "_lambda_fast", nb::float_(1.0 - a_fast));
            for (const char* key : kStateArrays)
                nb::setattr(self, (std::string("_") + key).c_str(), rp::zeros(n_alloc, "float64"));
            nb::setattr(self, "_macd_buf", bp::import("numpy").attr("empty")(n_alloc, "float64"));
            nb::setattr(self, "_count", nb::int_(0));
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("fast_window").none() = 12,
        nb::arg("window_fast").none() = nb::none(), nb::arg("kwargs"));
    ns["stateful"] = rp::read_only(ew::method(m, q, "stateful", [](nb::handle) { return true; }));
    ns["min_periods"] =
        rp::read_only(ew::method(m, q, "min_periods", [](nb::handle) { return 1; }));
    ns["_update_macd"] = ew::method(
        m, q, "_update_macd",
        [](nb::handle self, nb::handle x) {
            nb::object rc = dispatch_macd_pair_update(
                x, attr(self, "S_slow"), attr(self, "Z_slow"), attr(self, "S_fast"),
                attr(self, "Z_fast"), nb::getattr(self, "_macd_buf"),
                nb::getattr(self, "_alpha_slow"), nb::getattr(self, "_lambda_slow"),
                nb::getattr(self, "_alpha_fast"), nb::getattr(self, "_lambda_fast"),
                nb::getattr(self, "_n_alloc"));
            PyObject* next = PyNumber_Add(nb::getattr(self, "_count").ptr(), nb::int_(1).ptr());
            if (!next) throw nb::python_error();
            nb::setattr(self, "_count", nb::steal(next));
            return rc;
        },
        nb::arg("x").none());
    ns["get_state"] = ew::method(m, q, "get_state", [](nb::handle self) {
        nb::dict state;
        for (const char* key : kStateArrays) state[key] = attr(self, key).attr("copy")();
        state["count"] = nb::getattr(self, "_count");
        return state;
    });
    ns["set_state"] = ew::method(
        m, q, "set_state",
        [](nb::handle self, nb::handle state) {
            nb::object ellipsis = nb::borrow(Py_Ellipsis);
            for (const char* key : kStateArrays) attr(self, key)[ellipsis] = state[key];
            nb::setattr(self, "_count", state["count"]);
        },
        nb::arg("state").none());
    ns["checkpoint"] = ew::method(
        m, q, "checkpoint",
        [](nb::handle self, nb::handle utility) {
            utility.attr("write")(nb::getattr(self, "_name"), self.attr("get_state")());
        },
        nb::arg("utility").none());
    ns["recover"] = ew::method(
        m, q, "recover",
        [](nb::handle self, nb::handle utility) {
            try {
                nb::object state = utility.attr("read")(nb::getattr(self, "_name"));
                if (state.is_none()) bp::raise(bp::ValueError(), "No checkpoint found");
                self.attr("set_state")(state);
                return true;
            } catch (nb::python_error& e) {
                // Only ordinary errors become a reset; interrupts and exits go on.
                if (!e.matches(PyExc_Exception)) throw;
            }
            self.attr("_reset")();
            return false;
        },
        nb::arg("utility").none());
    ns["_reset"] = ew::method(m, q, "_reset", [](nb::handle self) {
        for (const char* key : kStateArrays) attr(self, key).attr("fill")(0.0);
        nb::setattr(self, "_count", nb::int_(0));
    });
    ns["resize"] = ew::method(
        m, q, "resize",
        [](nb::handle self, nb::handle new_n) {
            nb::object old = nb::getattr(self, "_n_alloc");
            if (PyObject_RichCompareBool(new_n.ptr(), old.ptr(), Py_LE) == 1) {
                bp::raise(bp::ValueError(),
                          bp::Message() << "resize() only supports growth. Current N_alloc="
                                        << old << ", requested=" << new_n << ".");
            }
            nb::object head = nb::slice(nb::none(), old, nb::none());
            for (const char* key : kStateArrays) {
                nb::object grown = rp::zeros(new_n, "float64");
                grown[head] = attr(self, key);
                nb::setattr(self, (std::string("_") + key).c_str(), grown);
            }
            nb::object np_ = bp::import("numpy");
            nb::setattr(self, "_output_buf", np_.attr("empty")(new_n, "float64"));
            nb::setattr(self, "_macd_buf", np_.attr("empty")(new_n, "float64"));
            nb::setattr(self, "_n_alloc", new_n);
        },
        nb::arg("new_N_alloc").none());
    ns["_inst_ready"] = ew::method(m, q, "_inst_ready", [](nb::handle self) {
        nb::object floor = nb::float_(em::kWeightFloor);
        nb::object a = attr(self, "Z_slow").attr("__gt__")(floor);
        nb::object b = attr(self, "Z_fast").attr("__gt__")(floor);
        return a.attr("__and__")(b);
    });
    return rp::define_class(m, q, ew::rotation_base(), ns,
                            "Base for MACD rotations using skip-and-renormalize EWMA internally.");
}

void macd_line(nb::module_& m, nb::handle base) {
    const char* q = "longitudinal_pairspan_5c9dcb";
    nb::dict ns;
    ns["_name"] = nb::str(q);
    ns["arity"] = nb::int_(1);
    nb::object base_init = nb::borrow(base).attr("__init__");
    ns["__init__"] = ew::method(
        m, q, "__init__",
        [base_init](nb::handle self, nb::handle window, nb::handle n_alloc,
                    nb::handle fast_window, nb::handle window_fast) {
            nb::dict kw;
            kw["window_fast"] = window_fast;
            PyObject* r = PyObject_Call(
                base_init.ptr(), nb::make_tuple(self, window, n_alloc, fast_window).ptr(),
                kw.ptr());
            if (!r) throw nb::python_error();
            Py_DECREF(r);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("fast_window").none() = 12,
        nb::arg("window_fast").none() = nb::none());
    ns["compute"] = ew::method(
        m, q, "compute",
        [](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
           nb::handle) -> nb::object {
            nb::object rc = self.attr("_update_macd")(ew::item(args, 0));
            if (rp::int64_of(rc) != 0) return rc;
            output_buf[nb::borrow(Py_Ellipsis)] = nb::getattr(self, "_macd_buf");
            return nb::int_(0);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    ns["batch_reference"] = rp::batch_reference_method(m, q, kReferences);
    rp::define_class(m, q, base, ns);
}


enum class Signal { line, histogram, sign_sum };

nb::object call_with(nb::handle fn, nb::tuple args, nb::dict kw) {
    PyObject* r = PyObject_Call(fn.ptr(), args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// A vector or ring grown to `new_n` columns, the first `old` kept.
nb::object grown_columns(nb::handle prev, nb::handle old, nb::handle new_n) {
    nb::object np_ = bp::import("numpy");
    nb::object shape = nb::borrow(prev.attr("shape"));
    nb::object cols = nb::slice(nb::none(), old, nb::none());
    if (nb::len(shape) == 1) {
        nb::object g = np_.attr("zeros")(new_n, nb::arg("dtype") = prev.attr("dtype"));
        g[cols] = prev[cols];
        return g;
    }
    nb::object g = np_.attr("zeros")(nb::make_tuple(shape[0], new_n),
                                     nb::arg("dtype") = prev.attr("dtype"));
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    g[nb::make_tuple(all, cols)] = prev[nb::make_tuple(all, cols)];
    return g;
}

const char* const kSignalArrays[] = {"S_signal", "Z_signal"};
const char* const kHistArrays[] = {"hist_sign_ring", "hist_valid_ring", "hist_running_sum",
                                   "hist_valid_count"};

void signal_operator(nb::module_& m, nb::handle base, const char* q, Signal kind) {
    const bool counts = kind == Signal::sign_sum;
    nb::dict ns;
    ns["_name"] = nb::str(q);
    ns["arity"] = nb::int_(1);
    nb::object base_init = nb::borrow(base).attr("__init__");
    auto init = [base_init, counts](nb::handle self, nb::handle window, nb::handle n_alloc,
                                    nb::handle fast_window, nb::handle signal_window,
                                    nb::handle window_hist, nb::handle window_fast,
                                    nb::handle window_signal) {
        nb::handle sig = window_signal.is_none() ? signal_window : window_signal;
        nb::dict kw;
        kw["window_fast"] = window_fast;
        call_with(base_init, nb::make_tuple(self, window, n_alloc, fast_window), kw);
        check_span(sig, "signal_window ");
        if (counts) check_span(window_hist, "window_hist ");
        nb::setattr(self, "_signal_window", sig);
        if (counts) nb::setattr(self, "_window_hist", window_hist);
        const double a = 2.0 / ((double)rp::int64_of(sig) + 1.0);
        nb::setattr(self, "_alpha_signal", nb::float_(a));
        nb::setattr(self, "_lambda_signal", nb::float_(1.0 - a));
        nb::setattr(self, "_S_signal", rp::zeros(n_alloc, "float64"));
        nb::setattr(self, "_Z_signal", rp::zeros(n_alloc, "float64"));
        if (counts) {
            nb::object shape = nb::make_tuple(window_hist, n_alloc);
            nb::setattr(self, "_hist_sign_ring", rp::zeros(shape, "float64"));
            nb::setattr(self, "_hist_valid_ring", rp::zeros(shape, "uint8"));
            nb::setattr(self, "_hist_running_sum", rp::zeros(n_alloc, "float64"));
            nb::setattr(self, "_hist_valid_count", rp::zeros(n_alloc, "int64"));
            nb::setattr(self, "_hist_pos", nb::int_(0));
            nb::setattr(self, "_hist_count", nb::int_(0));
        }
    };
    if (counts) {
        ns["__init__"] = ew::method(
            m, q, "__init__",
            [init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::handle fast_window,
                   nb::handle signal_window, nb::handle window_hist, nb::handle window_fast,
                   nb::handle window_signal) {
                init(self, window, n_alloc, fast_window, signal_window, window_hist, window_fast,
                     window_signal);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(),
            nb::arg("fast_window").none() = 12, nb::arg("signal_window").none() = 9,
            nb::arg("window_hist").none() = 5, nb::arg("window_fast").none() = nb::none(),
            nb::arg("window_signal").none() = nb::none());
    } else {
        ns["__init__"] = ew::method(
            m, q, "__init__",
            [init](nb::handle self, nb::handle window, nb::handle n_alloc, nb::handle fast_window,
                   nb::handle signal_window, nb::handle window_fast, nb::handle window_signal) {
                init(self, window, n_alloc, fast_window, signal_window, nb::none(), window_fast,
                     window_signal);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(),
            nb::arg("fast_window").none() = 12, nb::arg("signal_window").none() = 9,
            nb::arg("window_fast").none() = nb::none(),
            nb::arg("window_signal").none() = nb::none());
    }
    ns["compute"] = ew::method(
        m, q, "compute",
        [kind](nb::handle self, nb::handle args, nb::handle, nb::handle, nb::handle output_buf,
               nb::handle) -> nb::object {
            nb::object rc = self.attr("_update_macd")(ew::item(args, 0));
            if (rp::int64_of(rc) != 0) return rc;
            nb::object mb = nb::getattr(self, "_macd_buf");
            nb::object S = nb::getattr(self, "_S_signal"), Z = nb::getattr(self, "_Z_signal");
            nb::object a = nb::getattr(self, "_alpha_signal");
            nb::object l = nb::getattr(self, "_lambda_signal");
            nb::object n = nb::getattr(self, "_n_alloc");
            if (kind == Signal::line) return dispatch_signal<false>(mb, S, Z, output_buf, a, l, n);
            if (kind == Signal::histogram)
                return dispatch_signal<true>(mb, S, Z, output_buf, a, l, n);
            const std::int64_t w = rp::int64_of(nb::getattr(self, "_window_hist"));
            const std::int64_t pos = rp::int64_of(nb::getattr(self, "_hist_pos"));
            const std::int64_t count = rp::int64_of(nb::getattr(self, "_hist_count"));
            rc = dispatch_sign_sum(mb, S, Z, nb::getattr(self, "_hist_sign_ring"),
                                   nb::getattr(self, "_hist_valid_ring"),
                                   nb::getattr(self, "_hist_running_sum"),
                                   nb::getattr(self, "_hist_valid_count"), output_buf, a, l, n,
                                   nb::int_(w), nb::int_(pos), nb::int_(count));
            if (rp::int64_of(rc) != 0) return rc;
            nb::setattr(self, "_hist_pos", nb::int_((pos + 1) % w));
            if (count < w) nb::setattr(self, "_hist_count", nb::int_(count + 1));
            return nb::int_(0);
        },
        nb::arg("args").none(), nb::arg("nan_masks").none(), nb::arg("combined_nan_mask").none(),
        nb::arg("output_buf").none(), nb::arg("N").none());
    nb::object base_get = nb::borrow(base).attr("get_state");
    nb::object base_set = nb::borrow(base).attr("set_state");
    nb::object base_reset = nb::borrow(base).attr("_reset");
    nb::object base_resize = nb::borrow(base).attr("resize");
    ns["get_state"] = ew::method(m, q, "get_state", [base_get, counts](nb::handle self) {
        nb::object state = base_get(self);
        for (const char* key : kSignalArrays) state[key] = attr(self, key).attr("copy")();
        if (counts) {
            for (const char* key : kHistArrays) state[key] = attr(self, key).attr("copy")();
            state["hist_pos"] = nb::getattr(self, "_hist_pos");
            state["hist_count"] = nb::getattr(self, "_hist_count");
        }
        return state;
    });
    ns["set_state"] = ew::method(
        m, q, "set_state",
        [base_set, counts](nb::handle self, nb::handle state) {
            base_set(self, state);
            nb::object ellipsis = nb::borrow(Py_Ellipsis);
            for (const char* key : kSignalArrays) attr(self, key)[ellipsis] = state[key];
            if (!counts) return;
            for (const char* key : kHistArrays) attr(self, key)[ellipsis] = state[key];
            nb::object int_type = bp::resolve("builtins.int");
            nb::setattr(self, "_hist_pos", int_type(state["hist_pos"]));
            nb::setattr(self, "_hist_count", int_type(state["hist_count"]));
        },
        nb::arg("state").none());
    ns["_reset"] = ew::method(m, q, "_reset", [base_reset, counts](nb::handle self) {
        base_reset(self);
        for (const char* key : kSignalArrays) attr(self, key).attr("fill")(0.0);
        if (!counts) return;
        for (const char* key : kHistArrays) attr(self, key).attr("fill")(0);
        nb::setattr(self, "_hist_pos", nb::int_(0));
        nb::setattr(self, "_hist_count", nb::int_(0));
    });
    ns["resize"] = ew::method(
        m, q, "resize",
        [base_resize, counts](nb::handle self, nb::handle new_n) {
            nb::object old = nb::getattr(self, "_n_alloc");
            base_resize(self, new_n);
            const char* const order[] = {"S_signal", "Z_signal", "hist_running_sum",
                                         "hist_valid_count", "hist_sign_ring",
                                         "hist_valid_ring"};
            for (const char* key : order) {
                if (!counts && std::string(key).rfind("hist", 0) == 0) continue;
                nb::setattr(self, (std::string("_") + key).c_str(),
                            grown_columns(attr(self, key), old, new_n));
            }
        },
        nb::arg("new_N_alloc").none());
    ns["batch_reference"] = rp::batch_reference_method(m, q, kReferences);
    rp::define_class(m, q, base, ns);
}

// Factories of the family table: the operator's own parameters by position
// or by name, any other keyword dropped; the class is looked up by name at
// each call.
nb::object factory(nb::module_& m, const char* name, Signal kind, bool line) {
    nb::object mod = nb::borrow(m);
    std::string cls(name);
    auto build = [mod, cls](nb::tuple pos, nb::dict kw) {
        return call_with(nb::getattr(mod, cls.c_str()), pos, kw);
    };
    if (line) {
        return nb::cpp_function(
            [build](nb::handle w, nb::handle n, nb::handle fast, nb::handle wf, nb::kwargs) {
                nb::dict kw;
                kw["window_fast"] = wf;
                return build(nb::make_tuple(w, n, fast), kw);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(),
            nb::arg("fast_window").none() = 12, nb::arg("window_fast").none() = nb::none(),
            nb::arg("kwargs"));
    }
    if (kind == Signal::sign_sum) {
        return nb::cpp_function(
            [build](nb::handle w, nb::handle n, nb::handle fast, nb::handle sig, nb::handle hist,
                    nb::handle wf, nb::handle ws, nb::kwargs) {
                nb::dict kw;
                kw["window_fast"] = wf;
                kw["window_signal"] = ws;
                return build(nb::make_tuple(w, n, fast, sig, hist), kw);
            },
            nb::arg("window").none(), nb::arg("N_alloc").none(),
            nb::arg("fast_window").none() = 12, nb::arg("signal_window").none() = 9,
            nb::arg("window_hist").none() = 5, nb::arg("window_fast").none() = nb::none(),
            nb::arg("window_signal").none() = nb::none(), nb::arg("kwargs"));
    }
    return nb::cpp_function(
        [build](nb::handle w, nb::handle n, nb::handle fast, nb::handle sig, nb::handle wf,
                nb::handle ws, nb::kwargs) {
            nb::dict kw;
            kw["window_fast"] = wf;
            kw["window_signal"] = ws;
            return build(nb::make_tuple(w, n, fast, sig), kw);
        },
        nb::arg("window").none(), nb::arg("N_alloc").none(), nb::arg("fast_window").none() = 12,
        nb::arg("signal_window").none() = 9, nb::arg("window_fast").none() = nb::none(),
        nb::arg("window_signal").none() = nb::none(), nb::arg("kwargs"));
}

nb::dict bounded(long default_value, bool required = false) {
    nb::dict d;
    d["type"] = "int";
    d["min"] = 1;
    d["max"] = kMaxWindow;
    if (!required) d["default"] = default_value;
    return d;
}

nb::dict int_or_null() {
    nb::dict d;
    nb::list t;
    t.append("int");
    t.append("null");
    d["type"] = t;
    d["default"] = nb::none();
    return d;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_03, m) {
    m.doc() = kDoc;
    m.attr("np") = bp::import("numpy");
    m.attr("RotationBase") = ew::rotation_base();
    m.def("_dispatch_macd_pair_update", &dispatch_macd_pair_update, nb::arg("x").none(),
          nb::arg("S_slow").none(), nb::arg("Z_slow").none(), nb::arg("S_fast").none(),
          nb::arg("Z_fast").none(), nb::arg("macd_out").none(), nb::arg("alpha_slow").none(),
          nb::arg("lambda_slow").none(), nb::arg("alpha_fast").none(),
          nb::arg("lambda_fast").none(), nb::arg("N").none());
    m.def("_dispatch_signal_line", &dispatch_signal<false>, nb::arg("macd").none(),
          nb::arg("S_signal").none(), nb::arg("Z_signal").none(), nb::arg("out").none(),
          nb::arg("alpha_signal").none(), nb::arg("lambda_signal").none(), nb::arg("N").none());
    m.def("_dispatch_histogram", &dispatch_signal<true>, nb::arg("macd").none(),
          nb::arg("S_signal").none(), nb::arg("Z_signal").none(), nb::arg("out").none(),
          nb::arg("alpha_signal").none(), nb::arg("lambda_signal").none(), nb::arg("N").none());
    m.def("_dispatch_histogram_sign_sum", &dispatch_sign_sum, nb::arg("macd").none(),
          nb::arg("S_signal").none(), nb::arg("Z_signal").none(),
          nb::arg("hist_sign_ring").none(), nb::arg("hist_valid_ring").none(),
          nb::arg("hist_running_sum").none(), nb::arg("hist_valid_count").none(),
          nb::arg("out").none(), nb::arg("alpha_signal").none(), nb::arg("lambda_signal").none(),
          nb::arg("N").none(), nb::arg("W_hist").none(), nb::arg("pos").none(),
          nb::arg("count").none());
    nb::object base = macd_base(m);
    macd_line(m, base);
    signal_operator(m, base, "longitudinal_pairspan_a728b8", Signal::line);
    signal_operator(m, base, "longitudinal_pairspan_c9d5d2", Signal::histogram);
    signal_operator(m, base, "longitudinal_pairspan_75f0f7", Signal::sign_sum);

    nb::dict pair_schema;
    pair_schema["window"] = bounded(0, true);
    pair_schema["window2"] = bounded(5);
    m.attr("_WINDOW_WINDOW2_SCHEMA") = pair_schema;
    nb::dict macd_schema;
    macd_schema["window"] = bounded(0, true);
    macd_schema["fast_window"] = bounded(12);
    macd_schema["window_fast"] = int_or_null();
    m.attr("_MACD_SCHEMA") = macd_schema;
    nb::dict signal_schemas[2];
    for (nb::dict& schema : signal_schemas) {
        schema["window"] = bounded(0, true);
        schema["fast_window"] = bounded(12);
        schema["window_fast"] = int_or_null();
        schema["signal_window"] = bounded(9);
        schema["window_signal"] = int_or_null();
    }
    signal_schemas[1]["window_hist"] = bounded(5);
    m.attr("_MACD_SIGNAL_SCHEMA") = signal_schemas[0];
    m.attr("_MACD_SIGNAL_COUNT_SCHEMA") = signal_schemas[1];

    struct Entry {
        const char* name;
        Signal kind;
        bool line;
        const char* schema;
    };
    const Entry entries[] = {
        {"longitudinal_pairspan_5c9dcb", Signal::line, true, "_MACD_SCHEMA"},
        {"longitudinal_pairspan_a728b8", Signal::line, false, "_MACD_SIGNAL_SCHEMA"},
        {"longitudinal_pairspan_c9d5d2", Signal::histogram, false, "_MACD_SIGNAL_SCHEMA"},
        {"longitudinal_pairspan_75f0f7", Signal::sign_sum, false, "_MACD_SIGNAL_COUNT_SCHEMA"},
    };
    nb::dict table;
    for (const Entry& e : entries) {
        nb::dict entry;
        entry["factory"] = factory(m, e.name, e.kind, e.line);
        entry["schema"] = m.attr(e.schema);
        entry["subfamily"] = "macd";
        table[e.name] = entry;
    }
    m.attr("PAIRSPAN_ROTATIONS") = table;
}
