// What a backtested candidate's result becomes: the tracking store's
// statistics record, the same record completed for the rejection rules, the
// metric keywords of an evaluation record, and the statistics and timing
// blocks of a submission payload.

#include "common.hpp"

namespace brindlecap::search::context {

namespace {

nb::dict dict_or_empty(nb::handle v) { return is_dict(v) ? bp::dict_copy(v) : nb::dict(); }

double stats_number(nb::handle stats_dict, const char* key) {
    return finite_or(stats_dict.attr("get")(key), 0.0);
}

nb::object tracking_quality_score(nb::handle bt_stats, nb::handle stats_dict,
                                  nb::handle per_column_stats, nb::handle epochspec) {
    nb::object q = finite_optional(attr_or(bt_stats, "quality_score", nb::none()));
    if (!q.is_none()) return q;
    if (is_dict(per_column_stats)) {
        nb::object key =
            nb::str(primary_evaluation_pnl_column(epochspec)) + nb::str("_quality_score");
        q = finite_optional(per_column_stats.attr("get")(key));
        if (!q.is_none()) return q;
    }
    if (is_dict(stats_dict)) {
        for (const char* k : {"quality_score", "fitness"}) {
            q = finite_optional(stats_dict.attr("get")(k));
            if (!q.is_none()) return q;
        }
    }
    return nb::float_(0.0);
}

nb::object tracking_stats_from_backtest(nb::handle bt_stats, nb::handle stats_dict,
                                        nb::handle per_column_stats, nb::handle epochspec) {
    nb::object depthgauge = attr_or(bt_stats, "depthgauge", nb::dict());
    nb::object custom = attr_or(bt_stats, "custom_stats", nb::dict());
    nb::dict kw;
    for (const char* k :
         {"sharpe", "returns", "turnover", "drawdown", "delta_exposure", "max_weight"})
        kw[k] = nb::float_(stats_number(stats_dict, k));
    kw["quality_score"] = tracking_quality_score(bt_stats, stats_dict, per_column_stats, epochspec);
    nb::object corr = attr_or(bt_stats, "correlation", nb::none());
    corr = attr_or(bt_stats, "is_correlation", corr);
    kw["correlation"] = nb::float_(finite_or(corr, 0.0));
    kw["depthgauge"] = dict_or_empty(depthgauge);
    kw["custom_stats"] = dict_or_empty(custom);
    return call_with(glob("_BacktestStats"), nb::tuple(), kw);
}

nb::object rejection_stats_from_backtest(nb::handle bt_stats, nb::handle tracking_stats,
                                         nb::handle stats_dict) {
    if (tracking_stats.is_none()) return nb::borrow(bt_stats);
    try {
        bool passed = bp::truthy(attr_or(bt_stats, "passed", nb::bool_(true)));
        nb::setattr(tracking_stats, "passed", nb::bool_(passed));
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        nb::setattr(tracking_stats, "passed", nb::bool_(true));
    }
    nb::setattr(tracking_stats, "abs_weight_sum_mean",
                nb::float_(stats_number(stats_dict, "abs_weight_sum_mean")));
    nb::setattr(tracking_stats, "weight_quality_metrics",
                dict_or_empty(attr_or(bt_stats, "weight_quality_metrics", nb::dict())));
    nb::setattr(tracking_stats, "per_column_stats",
                dict_or_empty(attr_or(bt_stats, "per_column_stats", nb::dict())));
    return nb::borrow(tracking_stats);
}

nb::dict tracking_metric_kwargs_from_backtest(nb::handle bt_stats) {
    nb::object reason = attr_or(bt_stats, "failure_reason", nb::none());
    nb::object detail = attr_or(bt_stats, "failure_detail", nb::none());
    nb::dict out;
    out["is_correlation"] = finite_optional(attr_or(bt_stats, "is_correlation", nb::none()));
    out["is_pnl_mi"] = finite_optional(attr_or(bt_stats, "is_pnl_mi", nb::none()));
    out["agent_is_pnl_mi"] = finite_optional(attr_or(bt_stats, "agent_is_pnl_mi", nb::none()));
    out["failure_reason"] = is_text(reason) ? reason : nb::none();
    out["failure_detail"] = detail;
    return out;
}

nb::tuple submitted_stats_payload_from_backtest(nb::handle bt_stats, nb::handle epochspec) {
    try {
        nb::object column = primary_evaluation_pnl_column(epochspec);
        nb::object stats = glob("build_submitted_stats_from_backtest")(bt_stats, column);
        return nb::make_tuple(stats, nb::none());
    } catch (nb::python_error& e) {
        if (!bp::caught_is(e, glob("SubmittedStatsPayloadError"))) throw;
        return nb::make_tuple(nb::none(), bp::caught_value(e).attr("reason"));
    }
}

nb::object submission_backtest_timing_payload(nb::handle bt_stats, nb::handle epochspec,
                                              nb::handle elapsed_seconds) {
    nb::object frequency = epochspec_field(epochspec, "frequency", nb::none());
    if (!is_text(frequency) || !bp::truthy(frequency.attr("strip")())) return nb::none();
    try {
        nb::object timing = bp::import_from("brindlecap", "_backtest_timing");
        nb::object rows = timing.attr("extract_backtest_row_count")(bt_stats);
        nb::object slowest = timing.attr("extract_max_row_elapsed_seconds")(bt_stats);
        nb::object elapsed = bp::builtin("float")(elapsed_seconds);
        double e = PyFloat_AsDouble(elapsed.ptr());
        if (!std::isfinite(e) || e < 0.0) return nb::none();
        nb::dict out;
        out["frequency"] = frequency;
        out["row_count"] = bp::builtin("int")(rows);
        out["elapsed_seconds"] = elapsed;
        out["max_row_elapsed_seconds"] = bp::builtin("float")(slowest);
        return out;
    } catch (nb::python_error& e) {
        if (!ordinary(e)) throw;
        log_with("debug", "could not serialize submission backtest timing: %s",
                 bp::caught_value(e));
        return nb::none();
    }
}

}  // namespace

void init_stats(nb::module_& m) {
    m.def("_tracking_quality_score", &tracking_quality_score, nb::arg("bt_stats").none(),
          nb::arg("stats_dict").none(), nb::arg("per_column_stats").none(),
          nb::arg("epochspec").none());
    m.def("_tracking_stats_from_backtest", &tracking_stats_from_backtest,
          nb::arg("bt_stats").none(), nb::arg("stats_dict").none(),
          nb::arg("per_column_stats").none(), nb::arg("epochspec").none());
    m.def("_rejection_stats_from_backtest", &rejection_stats_from_backtest,
          nb::arg("bt_stats").none(), nb::arg("tracking_stats").none(),
          nb::arg("stats_dict").none(), "Return stats object for threshold/rejection derivation.");
    m.def("_tracking_metric_kwargs_from_backtest", &tracking_metric_kwargs_from_backtest,
          nb::arg("bt_stats").none());
    m.def("_submitted_stats_payload_from_backtest", &submitted_stats_payload_from_backtest,
          nb::arg("bt_stats").none(), nb::arg("epochspec").none() = nb::none());
    m.def("_submission_backtest_timing_payload", &submission_backtest_timing_payload,
          nb::arg("bt_stats").none(), nb::arg("epochspec").none(),
          nb::arg("elapsed_seconds").none());
}

}  // namespace brindlecap::search::context
