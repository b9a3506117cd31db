// Short-dated option straddles of the current row as synthetic instruments on
// their call and put columns.
#include "_virtual_common.hpp"

namespace nb = nanobind;
namespace bp = brindlecap::py;
namespace vp = brindlecap::virt::py;

namespace {

constexpr const char* kName = "virtualization_derive_short_dated_straddle_4ba1b2";

void init(nb::handle self, nb::handle max_structures, nb::handle transformation_expression,
          nb::handle unmap_policy, nb::handle trace_sink, nb::handle N_alloc,
          nb::handle child_factories, nb::handle child_rotations, nb::kwargs kwargs) {
    nb::dict kw = vp::base_kwargs(max_structures, transformation_expression, N_alloc, unmap_policy,
                                  child_factories, child_rotations, kwargs);
    kw["trace_sink"] = trace_sink;
    bp::module_attr(vp::kBaseModule, "VirtualizationBase").attr("__init__")(self, **kw);
}

nb::object context_attr(nb::handle context, const char* name, nb::handle fallback) {
    if (context.is_none()) return nb::borrow(fallback);
    return bp::resolve("builtins.getattr")(context, name, fallback);
}

bool truthy_at(nb::handle mask, std::int64_t col) {
    int r = PyObject_IsTrue(mask[nb::int_(col)].ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

nb::list refresh(nb::handle self, nb::handle, nb::handle, nb::handle nan_masks, nb::handle combined,
                 nb::handle N) {
    nb::object context = self.attr("_current_parent_context");
    nb::object rows = context_attr(context, "derive_option_top_of_book_rows", nb::none());
    if (rows.is_none()) bp::raise(bp::ValueError(), "missing_derive_option_top_of_book_rows");
    nb::object as_of = context_attr(context, "as_of", nb::none());
    if (as_of.is_none()) bp::raise(bp::ValueError(), "missing_derive_option_as_of");
    nb::object underlyings =
        context_attr(context, "derive_option_underlyings", nb::make_tuple("BTC", "ETH"));
    nb::object int_ = bp::resolve("builtins.int");
    nb::object min_tenor = int_(context_attr(context, "derive_option_min_tenor_days", nb::int_(1)));
    nb::object max_tenor = int_(context_attr(context, "derive_option_max_tenor_days", nb::int_(7)));
    nb::object venue = bp::str_of(context_attr(context, "derive_option_venue", nb::str("derive")));
    nb::dict kw;
    kw["as_of"] = as_of;
    kw["underlyings"] = underlyings;
    kw["min_tenor_days"] = min_tenor;
    kw["max_tenor_days"] = max_tenor;
    kw["venue"] = venue;
    nb::object straddles =
        bp::module_attr(BRINDLECAP_MODULE_NAME, "build_short_dated_straddles")(rows, **kw);
    nb::dict column_by_symbol;
    std::int64_t index = 0;
    for (nb::handle row : nb::iter(rows))
        column_by_symbol[bp::str_of(row["symbol"])] = nb::int_(index++);
    const std::int64_t n = vp::int_value(N);
    nb::object float_ = bp::resolve("builtins.float");
    nb::list out;
    for (nb::handle rec : nb::iter(straddles)) {
        nb::object call_col = column_by_symbol.attr("get")(bp::str_of(rec["call_symbol"]));
        nb::object put_col = column_by_symbol.attr("get")(bp::str_of(rec["put_symbol"]));
        if (call_col.is_none() || put_col.is_none())
            bp::raise(bp::ValueError(), "missing_straddle_leg_column");
        const std::int64_t c = vp::as_int(call_col), p = vp::as_int(put_col);
        if (c >= n || p >= n) bp::raise(bp::ValueError(), "straddle_leg_column_axis_mismatch");
        bool missing = truthy_at(combined, c) || truthy_at(combined, p);
        if (!missing)
            for (nb::handle m : nb::iter(nan_masks))
                if (truthy_at(m, c) || truthy_at(m, p)) {
                    missing = true;
                    break;
                }
        if (missing) continue;
        nb::tuple key = nb::make_tuple(bp::str_of(rec["underlying"]), int_(rec["tenor_days"]),
                                       float_(rec["strike"]));
        nb::tuple legs = nb::make_tuple(nb::make_tuple(c, 0.5), nb::make_tuple(p, 0.5));
        const double value = nb::cast<double>(float_(rec["mid"]));
        nb::dict meta;
        meta["key"] = key;
        meta["call_column"] = nb::int_(c);
        meta["put_column"] = nb::int_(p);
        for (const char* k : {"call_symbol", "put_symbol", "underlying", "tenor_days", "strike",
                              "total_execution_cost", "net_delta"})
            meta[k] = rec[k];
        out.append(vp::structure(key, legs, value, meta));
    }
    return out;
}

}  // namespace

BRINDLECAP_MODULE(_kernels_52, m) {
    m.doc() = "Short-dated straddle virtualization rotation.";
    nb::object base = bp::import(vp::kBaseModule);
    m.attr("VirtualizationBase") = base.attr("VirtualizationBase");
    m.attr("VirtualStructure") = base.attr("VirtualStructure");
    m.attr("build_short_dated_straddles") =
        bp::import("brindlecap.functions.options.short_dated_vrp")
            .attr("build_short_dated_straddles");
    nb::handle scope = bp::scope_named(m, kName);
    nb::dict ns;
    ns["_name"] = kName;
    ns["_engine_only"] = true;
    ns["arity"] = 1;
    ns["__init__"] = bp::method_in(
        scope, "__init__", &init, nb::kw_only(), nb::arg("max_structures").none() = 1000000,
        nb::arg("transformation_expression").none() = "identity",
        nb::arg("unmap_policy").none() = "proportional", nb::arg("trace_sink").none() = nb::none(),
        nb::arg("N_alloc").none() = nb::none(), nb::arg("child_factories").none() = nb::none(),
        nb::arg("child_rotations").none() = nb::none(), nb::arg("kwargs"));
    ns["_refresh_active_structures"] =
        bp::method_in(scope, "_refresh_active_structures", &refresh, nb::arg("space_input").none(),
                      nb::arg("structure_inputs").none(), nb::arg("nan_masks").none(),
                      nb::arg("combined_nan_mask").none(), nb::arg("N").none());
    m.attr(kName) = bp::make_class(m, kName, nb::make_tuple(base.attr("VirtualizationBase")), ns,
                                   "Virtualization class for registry/catalog admission.");
}
