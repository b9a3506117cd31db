// Two-window operators: the MACD family. Per instrument two exponentially
// weighted means of unbounded history (fast and slow span), each kept as a
// decayed numerator S and normaliser Z that a missing value ages without
// adding to (skip and renormalise, the core's ewma step); the MACD line is
// the fast mean minus the slow one.
#include <cmath>
#include <cstdint>
#include <limits>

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
    nb::object base = macd_base(m);
    macd_line(m, base);
}
