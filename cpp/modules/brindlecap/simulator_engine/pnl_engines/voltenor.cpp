// The option-plus-perpetual PnL engine: a book of option straddles whose
// delta is hedged every bar with a perpetual future. Every input check is
// fail-closed: a missing or malformed value becomes a ValueError whose text
// starts with a fixed machine-readable code.
#include <cmath>
#include <vector>

#include "brindlecap/core/gates/figures.hpp"
#include "brindlecap/py/engines.hpp"
#include "brindlecap/py/numpy.hpp"

namespace bp = brindlecap::py;
namespace gs = brindlecap::py::gs;
namespace eng = brindlecap::py::engines;
namespace nb = nanobind;

namespace {

// There are two ways in: compute_tick values one bar from array rows, and compute_path values a
// list of straddles over a list of bars. Both check venue and mode settings, reduce their input to
// the same eight equal-length arrays and meet in compute_tick_values, which does the arithmetic.
// The tick route keeps the previous weights in the state so that the next call can charge for the
// change. The path route keeps no state and returns a frozen result object. Most helpers are also
// exported to Python under underscore names.
constexpr const char* kModule = "brindlecap.simulator_engine.pnl_engines.voltenor";
// This order is a contract: tick_arrays fills its values in it, compute_tick_values reads them
// back by index, and it decides which field an error names. The parameter order of those functions
// differs, so a field added or moved has to be changed in all three places.
constexpr const char* kTickFields[] = {"weights",          "previous_weights", "universe_row",
                                       "option_mark_pnl",  "net_delta",        "execution_cost",
                                       "perp_mark_change", "perp_mark"};
constexpr int kTickFieldCount = 8;

nb::object attr(const char* name) { return bp::module_attr(kModule, name); }

[[noreturn]] void fail(const bp::Message& message) { bp::raise(bp::ValueError(), message); }
[[noreturn]] void fail_from(const bp::Message& message, nb::handle cause) {
    bp::raise_from(bp::ValueError(), message.build(), cause);
}

// float(value); a value the conversion refuses (TypeError or ValueError)
// raises `failure` with the conversion's error as its cause.
double checked_float(nb::handle value, const bp::Message& failure) {
    try {
        return gs::to_double(value);
    } catch (nb::python_error& e) {
        // Conversion failures are the two kinds translated here. Anything else, such as an
        // interrupt, passes through unchanged.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        nb::object cause = nb::borrow(e.value());
        fail_from(failure, cause);
    }
}

// Each setting is turned into text and compared exactly, so a different capitalisation is refused.
// The checks run in the order hedge venue, hedge mode, option venue, and the first mismatch is the
// one reported.
void require_supported(nb::handle hedge_venue, nb::handle hedge_mode, nb::handle option_venue) {
    nb::str venue = bp::str_of(hedge_venue);
    if (!bp::compare(venue, nb::str("hyperliquid"), Py_EQ))
        fail(bp::Message().lit("unsupported_hedge_venue: ").str(venue));
    nb::str mode = bp::str_of(hedge_mode);
    if (!bp::compare(mode, nb::str("every_bar"), Py_EQ))
        fail(bp::Message().lit("unsupported_hedge_mode: ").str(mode));
    nb::str option = bp::str_of(option_venue);
    if (!bp::compare(option, nb::str("derive"), Py_EQ))
        fail(bp::Message().lit("unsupported_option_venue: ").str(option));
}

// Reads one number from a row and guarantees that it is finite. The error code tells two cases
// apart: an absent key is missing, whereas a row that cannot be indexed, or a value that is None,
// text that is no number, NaN or infinite, is invalid.
double required_float(nb::handle row, nb::handle key) {
    nb::object value;
    try {
        value = row[key];
    } catch (nb::python_error& e) {
        nb::object cause = nb::borrow(e.value());
        if (e.matches(PyExc_KeyError))
            fail_from(bp::Message().lit("missing_voltenor_field: ").str(key), cause);
        if (e.matches(PyExc_TypeError))
            fail_from(bp::Message().lit("invalid_voltenor_field: ").str(key), cause);
        throw;
    }
    const double v = checked_float(value, bp::Message().lit("invalid_voltenor_field: ").str(key));
    if (!std::isfinite(v)) fail(bp::Message().lit("invalid_voltenor_field: ").str(key));
    return v;
}

double required_nonnegative_float(nb::handle row, nb::handle key) {
    const double v = required_float(row, key);
    // NaN cannot slip past this comparison because required_float has already refused it. Zero is
    // accepted.
    if (v < 0.0) fail(bp::Message().lit("invalid_voltenor_field: ").str(key));
    return v;
}

double required_perp_fee_rate(nb::handle value) {
    // None is tested before the conversion so that an omitted rate is reported as missing and not
    // as invalid. A rate of zero is allowed.
    if (value.is_none()) bp::raise(bp::ValueError(), "missing_voltenor_perp_fee_rate");
    const double v = checked_float(value, bp::Message().lit("invalid_voltenor_perp_fee_rate"));
    if (!std::isfinite(v) || v < 0.0) bp::raise(bp::ValueError(), "invalid_voltenor_perp_fee_rate");
    return v;
}

// Nets the deltas of all straddles that share an underlying: rows of 0.5 and -0.2 leave 0.3.
// compute_path uses the result for its hedge records, while its valuation keeps each straddle
// separate.
nb::dict delta_by_underlying(nb::handle straddles) {
    nb::dict out;
    nb::str key("net_delta");
    for (nb::handle row : straddles) {
        nb::str underlying = bp::str_of(row[nb::str("underlying")]);
        double running = 0.0;
        // The lookup returns a borrowed pointer, and null either for an absent key or for a failed
        // lookup, so the error indicator has to be checked to tell the two apart.
        PyObject* found = PyDict_GetItemWithError(out.ptr(), underlying.ptr());
        if (found) {
            running = gs::to_double(found);
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
        out[underlying] = nb::float_(running + required_float(row, key));
    }
    return out;
}

// Groups the bars by underlying and orders each group by time, so that compute_path can take the
// first and last element as the ends of the period.
nb::dict bars_by_underlying(nb::handle bars) {
    nb::dict grouped;
    for (nb::handle bar : bars) {
        nb::str underlying = bp::str_of(bar[nb::str("underlying")]);
        PyObject* found = PyDict_GetItemWithError(grouped.ptr(), underlying.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        nb::object list = found ? nb::borrow(found) : nb::object(nb::list());
        // The new list goes into the dict before the bar is appended, and both refer to the same
        // list object, so the append is visible in the group.
        if (!found) grouped[underlying] = list;
        nb::borrow<nb::list>(list).append(bar);
    }
    // Timestamps are compared as text, so they need a format whose text order is also time order:
    // "9" would sort after "10". Equal timestamps keep their input order because Python's sort is
    // stable.
    nb::object key =
        nb::cpp_function([](nb::handle bar) { return bp::str_of(bar[nb::str("timestamp")]); });
    nb::object sorted = bp::builtin("sorted");
    // The loop replaces values under existing keys and adds none, which keeps the dict's size
    // fixed while it is being iterated.
    for (auto [underlying, list] : grouped)
        grouped[underlying] = sorted(list, nb::arg("key") = key);
    return grouped;
}

// Returns the row stored under the key, or fails with the engine's name and the sorted names that
// are available. An input object without a keys method produces an empty list in that message.
nb::object required_row(nb::handle liquidity_rows, nb::handle key, nb::handle engine_name) {
    if (bp::contains(liquidity_rows, key)) return liquidity_rows[key];
    nb::list names;
    nb::object keys = bp::getattr_or(liquidity_rows, "keys", nb::none());
    if (!keys.is_none())
        for (nb::handle k : keys()) names.append(bp::str_of(k));
    names.sort();
    fail(bp::Message()
             .lit("missing_voltenor_input: ")
             .str(key)
             .lit("; engine=")
             .str(engine_name)
             .lit("; available=")
             .str(eng::list_notation(names)));
}

// Gives a view that is one-dimensional and finite throughout. The universe mask is not consulted,
// so a NaN at an inactive instrument is refused too.
gs::F64 tick_array(nb::handle value, nb::handle field) {
    gs::F64 view;
    try {
        view = gs::as_f64(value);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        nb::object cause = nb::borrow(e.value());
        fail_from(bp::Message().lit("invalid_voltenor_input: ").str(field), cause);
    }
    if (view.ndim() != 1) fail(bp::Message().lit("invalid_voltenor_input: ").str(field));
    for (Py_ssize_t i = 0; i < view.size; ++i)
        if (!std::isfinite(view.data[i]))
            fail(bp::Message().lit("invalid_voltenor_input: ").str(field));
    return view;
}

nb::object required_tick_array(nb::handle value, nb::handle field) {
    return tick_array(value, field).array;
}

// Returns the shape that occurs most often. Shapes (3,), (2,), (3,) are counted as 2 and 1, so the
// answer is (3,). An empty input gives an empty tuple.
nb::object majority_shape(nb::handle named_arrays) {
    nb::list shapes;
    std::vector<long> counts;
    for (nb::handle name : named_arrays) {
        nb::object shape = named_arrays[name].attr("shape");
        bool seen = false;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (bp::compare(shapes[i], shape, Py_EQ)) {
                ++counts[i];
                seen = true;
                break;
            }
        }
        if (!seen) {
            shapes.append(shape);
            counts.push_back(1);
        }
    }
    if (counts.empty()) return nb::tuple();
    std::size_t best = 0;
    // The strict comparison keeps the earlier shape when counts are equal.
    for (std::size_t i = 1; i < counts.size(); ++i)
        if (counts[i] > counts[best]) best = i;
    return shapes[best];
}

// The eight tick arrays, checked, in the tick-array order.
std::vector<gs::F64> tick_arrays(nb::handle weights, nb::handle option_mark_pnl,
                                 nb::handle universe_row, nb::handle net_delta,
                                 nb::handle execution_cost, nb::handle perp_mark_change,
                                 nb::handle perp_mark, nb::handle previous_weights) {
    // The arguments are rearranged here from parameter order into the order of kTickFields, so
    // that index i means the same field in both arrays.
    nb::handle values[kTickFieldCount] = {weights,          previous_weights, universe_row,
                                          option_mark_pnl,  net_delta,        execution_cost,
                                          perp_mark_change, perp_mark};
    std::vector<gs::F64> arrays;
    arrays.reserve(kTickFieldCount);
    for (int i = 0; i < kTickFieldCount; ++i)
        arrays.push_back(tick_array(values[i], nb::str(kTickFields[i])));
    // The most frequent length wins; a tie goes to the earliest in tick order.
    std::size_t best = 0;
    int best_count = 0;
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        int count = 0;
        // Each array counts itself as well, so the count is at least 1 and the first array always
        // sets a baseline.
        for (const gs::F64& other : arrays) count += other.size == arrays[i].size ? 1 : 0;
        if (count > best_count) {
            best = i;
            best_count = count;
        }
    }
    // The first field in tick order that departs from the winning length is named. If seven arrays
    // have length 3 and perp_mark has length 2, the error names perp_mark. Past this loop all
    // eight sizes are equal, which is what lets later code index them with one counter.
    for (int i = 0; i < kTickFieldCount; ++i)
        if (arrays[i].size != arrays[best].size)
            fail(bp::Message().lit("invalid_voltenor_input: ").lit(kTickFields[i]));
    return arrays;
}

nb::dict required_tick_arrays(nb::handle weights, nb::handle option_mark_pnl,
                              nb::handle universe_row, nb::handle net_delta,
                              nb::handle execution_cost, nb::handle perp_mark_change,
                              nb::handle perp_mark, nb::handle previous_weights) {
    std::vector<gs::F64> arrays =
        tick_arrays(weights, option_mark_pnl, universe_row, net_delta, execution_cost,
                    perp_mark_change, perp_mark, previous_weights);
    nb::dict out;
    for (int i = 0; i < kTickFieldCount; ++i) out[kTickFields[i]] = arrays[i].array;
    return out;
}

[[noreturn]] void missing_config(nb::handle engine_name) {
    fail(bp::Message().lit("missing_voltenor_engine_config: ").str(engine_name));
}

// Finds the parameters registered for this engine and insists on all four keys. It checks that
// they are present, not what they hold; the values are judged later by require_supported and
// required_perp_fee_rate.
nb::object resolve_required_engine_params(nb::handle epochspec, nb::handle engine_name) {
    static const char* required[] = {"hedge_mode", "hedge_venue", "option_venue", "perp_fee_rate"};
    nb::object engines = bp::getattr_or(epochspec, "pnl_engines", nb::none());
    if (engines.is_none() || !bp::truthy(engines)) missing_config(engine_name);
    for (nb::handle entry : engines) {
        nb::object name = bp::getattr_or(entry, "registered_name", nb::none());
        // The first entry with a matching name decides the outcome, and later entries of the same
        // name are not looked at.
        if (!bp::compare(name, engine_name, Py_EQ)) continue;
        nb::object params = bp::getattr_or(entry, "params", nb::none());
        if (!bp::is_mapping(params)) missing_config(engine_name);
        nb::list missing;
        // All absent keys are gathered before failing, so one error lists everything that has to
        // be added.
        for (const char* key : required)
            if (!bp::contains(params, nb::str(key))) missing.append(nb::str(key));
        if (nb::len(missing) != 0)
            fail(bp::Message()
                     .lit("missing_voltenor_engine_config: ")
                     .str(engine_name)
                     .lit("; missing=")
                     .str(eng::list_notation(missing)));
        return params;
    }
    missing_config(engine_name);
}

// Sum of the selected products in the array library's summation order.
double selected_sum(const std::vector<double>& terms) {
    return brindlecap::gates::pairwise_sum(terms.data(), terms.size());
}

// Returns the net PnL and a dict of its four parts. For one active instrument with weight 1,
// previous weight 0, option PnL 10, delta 0.5, execution cost 2, mark change 4, mark 100 and fee
// rate 0.001, the parts are 10, -2, 2 and 0.05, and the total is 5.95.
nb::object compute_tick_values(nb::handle weights, nb::handle option_mark_pnl,
                               nb::handle universe_row, nb::handle net_delta,
                               nb::handle execution_cost, nb::handle perp_mark_change,
                               nb::handle perp_mark, nb::handle previous_weights,
                               nb::handle perp_fee_rate) {
    std::vector<gs::F64> v =
        tick_arrays(weights, option_mark_pnl, universe_row, net_delta, execution_cost,
                    perp_mark_change, perp_mark, previous_weights);
    const gs::F64 &w = v[0], &w_prev = v[1], &u = v[2], &r = v[3], &d = v[4], &c = v[5],
                  &m_change = v[6], &m = v[7];
    // A negative execution cost would be booked as income; the path valuation
    // refuses it, so the per-tick valuation does too.
    for (Py_ssize_t i = 0; i < c.size; ++i)
        if (c.data[i] < 0.0) fail(bp::Message().lit("invalid_voltenor_input: execution_cost"));
    const double fee_rate = gs::to_double(perp_fee_rate);
    // Products are stored and summed afterwards because pairwise summation groups terms by
    // position. Only selected instruments get an entry, so skipped ones do not shift the grouping
    // or the rounding.
    std::vector<double> t_option, t_hedge, t_cost, t_fee;
    for (auto* t : {&t_option, &t_hedge, &t_cost, &t_fee})
        t->reserve(static_cast<std::size_t>(w.size));
    for (Py_ssize_t i = 0; i < w.size; ++i) {
        // An instrument outside the universe contributes to none of the four sums, its execution
        // cost included.
        if (!(u.data[i] > 0.5)) continue;
        t_option.push_back(w.data[i] * r.data[i]);
        // The minus sign makes the perpetual position the opposite of the option delta, so a
        // rising mark loses money when weight times delta is positive.
        t_hedge.push_back(((-w.data[i]) * d.data[i]) * m_change.data[i]);
        // Execution cost is charged on the change in weight, so an unchanged position costs
        // nothing here.
        t_cost.push_back(std::fabs(w.data[i] - w_prev.data[i]) * c.data[i]);
        // The fee base is the absolute value of the whole hedge, weight times delta times mark,
        // not its change since the previous tick.
        t_fee.push_back(std::fabs((w.data[i] * d.data[i]) * m.data[i]));
    }
    const double option_pnl = selected_sum(t_option);
    const double hedge_pnl = selected_sum(t_hedge);
    const double exec_cost = selected_sum(t_cost);
    const double fee_cost = selected_sum(t_fee) * fee_rate;
    nb::dict components;
    components["option_mark_pnl"] = option_pnl;
    components["perp_hedge_pnl"] = hedge_pnl;
    components["option_execution_cost"] = exec_cost;
    components["perp_fee_cost"] = fee_cost;
    // Both costs are held as positive amounts, in the components as well, and turn into deductions
    // here.
    const double total = ((option_pnl + hedge_pnl) - exec_cost) - fee_cost;
    return nb::make_tuple(nb::float_(total), components);
}

// Values one bar and returns a one-element array with the updated state. The returns row is taken
// as the option mark PnL, and the other market inputs are looked up by fixed names in
// liquidity_rows.
nb::object compute_tick(nb::handle self, nb::handle filled_weights_row, nb::handle returns_row,
                        nb::handle /*pnl_row*/, nb::handle liquidity_rows, nb::handle universe_row,
                        nb::handle epochspec, nb::handle /*factor_model*/, nb::handle state_in) {
    nb::handle np = gs::numpy();
    nb::object name = self.attr("name");
    nb::object params = resolve_required_engine_params(epochspec, name);
    require_supported(gs::get(params, nb::str("hedge_venue"), nb::str("hyperliquid")),
                      gs::get(params, nb::str("hedge_mode"), nb::str("every_bar")),
                      gs::get(params, nb::str("option_venue"), nb::str("derive")));
    nb::object state =
        state_in.is_none() ? nb::object(self.attr("get_empty_state")()) : nb::borrow(state_in);
    nb::object weights = eng::asarray_f64(filled_weights_row);
    nb::object previous = gs::get(state, nb::str("previous_weights"), nb::none());
    // Without previous weights the book is taken to start flat, so the first tick pays execution
    // cost on the full weights.
    previous =
        previous.is_none()
            ? nb::object(np.attr("zeros_like")(weights, nb::arg("dtype") = np.attr("float64")))
            : eng::asarray_f64(previous);
    nb::object delta = required_row(liquidity_rows, nb::str("derive_option_net_delta"), name);
    nb::object cost =
        required_row(liquidity_rows, nb::str("derive_option_total_execution_cost"), name);
    nb::object mark_change =
        required_row(liquidity_rows, nb::str("hyperliquid_perp_mark_change"), name);
    nb::object mark = required_row(liquidity_rows, nb::str("hyperliquid_perp_mark"), name);
    nb::object option_pnl = eng::asarray_f64(returns_row);
    // The universe row is passed on as numbers; compute_tick_values applies the 0.5 threshold
    // itself.
    nb::object universe = np.attr("asarray")(bp::np::owned_input(universe_row));
    const double fee =
        required_perp_fee_rate(gs::get(params, nb::str("perp_fee_rate"), nb::none()));
    nb::object result = compute_tick_values(weights, option_pnl, universe, delta, cost, mark_change,
                                            mark, previous, nb::float_(fee));
    // The next index is worked out before the first write to the state. A refused input or an
    // unusable t therefore raises with the index, weights and components of the last good tick
    // still in place.
    nb::object next_t = gs::add(gs::to_int(gs::get(state, nb::str("t"), nb::int_(0))), nb::int_(1));
    state[nb::str("t")] = next_t;
    // An explicit copy is stored so that a caller who reuses the weights buffer for the next bar
    // does not alter what the next tick compares against.
    state[nb::str("previous_weights")] =
        np.attr("array")(bp::np::owned_input(weights), nb::arg("dtype") = np.attr("float64"),
                         nb::arg("copy") = true);
    state[nb::str("last_components")] = result[1];
    double total = gs::to_double(result[0]);
    return nb::make_tuple(bp::np::copy_f64(&total, 1), state);
}

// Records a hedge row for each bar, then values each straddle from the first to the last bar of
// its underlying. Both straddles and bars are iterated twice, so they must be collections that can
// be walked again, not one-shot iterators.
nb::object compute_path(nb::handle /*self*/, nb::handle straddles, nb::handle bars,
                        nb::handle hedge_venue, nb::handle hedge_mode, nb::handle option_venue,
                        nb::handle perp_fee_rate) {
    require_supported(hedge_venue, hedge_mode, option_venue);
    nb::dict deltas = delta_by_underlying(straddles);
    nb::str perp_key("hyperliquid_perp"), spot_key("spot");
    nb::list hedge_rows;
    for (nb::handle bar : bars) {
        nb::str underlying = bp::str_of(bar[nb::str("underlying")]);
        PyObject* found = PyDict_GetItemWithError(deltas.ptr(), underlying.ptr());
        // A bar whose underlying has no straddle is an error, not a bar to skip.
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            fail(bp::Message().lit("missing_voltenor_delta: ").str(underlying));
        }
        const double delta = gs::to_double(found);
        const double perp_mark = required_float(bar, perp_key);
        nb::dict record;
        record["timestamp"] = bar[nb::str("timestamp")];
        record["underlying"] = underlying;
        record["hedge_mode"] = "every_bar";
        record["option_delta"] = delta;
        // The hedge position offsets the netted delta of the underlying: a delta of 0.3 is
        // recorded with a position of -0.3. Records follow the input order of the bars, not the
        // sorted order used further down.
        record["perp_position"] = -delta;
        record["perp_mark"] = perp_mark;
        hedge_rows.append(record);
    }
    nb::dict grouped = bars_by_underlying(bars);
    std::vector<double> option_pnl, net_delta, exec_cost, mark_change, mark;
    for (nb::handle straddle : straddles) {
        nb::str underlying = bp::str_of(straddle[nb::str("underlying")]);
        PyObject* found = PyDict_GetItemWithError(grouped.ptr(), underlying.ptr());
        if (!found && PyErr_Occurred()) throw nb::python_error();
        // The reverse case: a straddle needs at least one bar for its underlying, which also makes
        // the first and last element reads below valid.
        if (!found || PyList_GET_SIZE(found) == 0)
            fail(bp::Message().lit("missing_perp_bar: ").str(underlying));
        nb::handle first = PyList_GET_ITEM(found, 0);
        nb::handle last = PyList_GET_ITEM(found, PyList_GET_SIZE(found) - 1);
        const double delta = required_float(straddle, nb::str("net_delta"));
        const double spot_last = required_float(last, spot_key);
        const double spot_first = required_float(first, spot_key);
        // The option leg is approximated as delta times the spot move. A delta of 0.5 with spot
        // going from 100 to 110 gives 5, and if the perpetual goes from 100 to 108 the hedge gives
        // -4. With a single bar first and last coincide and both are zero.
        option_pnl.push_back(delta * (spot_last - spot_first));
        const double mark_last = required_float(last, perp_key);
        const double mark_first = required_float(first, perp_key);
        mark_change.push_back(mark_last - mark_first);
        // The hedge fee is thus based on the last mark of the period and charged once per
        // straddle, not once per bar.
        mark.push_back(mark_last);
        net_delta.push_back(delta);
        exec_cost.push_back(required_nonnegative_float(straddle, nb::str("total_execution_cost")));
    }
    const Py_ssize_t n = static_cast<Py_ssize_t>(option_pnl.size());
    nb::handle np = gs::numpy();
    // Unit weights against zero previous weights make every straddle one newly opened position, so
    // its execution cost is charged in full. The same ones serve as the universe and select every
    // row.
    nb::object ones = np.attr("ones")(n, nb::arg("dtype") = np.attr("float64"));
    nb::object zeros = np.attr("zeros")(n, nb::arg("dtype") = np.attr("float64"));
    auto arr = [n](const std::vector<double>& v) { return bp::np::copy_f64(v.data(), n); };
    // The fee rate is None unless the caller passes one, and None fails here as a missing rate.
    const double fee = required_perp_fee_rate(perp_fee_rate);
    nb::object result =
        compute_tick_values(ones, arr(option_pnl), ones, arr(net_delta), arr(exec_cost),
                            arr(mark_change), arr(mark), zeros, nb::float_(fee));
    return attr("OptionPerpPnlResult")(
        nb::arg("hedge_venue") = bp::str_of(hedge_venue),
        nb::arg("option_venue") = bp::str_of(option_venue), nb::arg("hedge_rows") = hedge_rows,
        nb::arg("pnl_components") = result[1],
        nb::arg("cost_adjusted_pnl") = nb::float_(gs::to_double(result[0])));
}

}  // namespace

BRINDLECAP_MODULE(voltenor, m) {
    m.doc() = "Derive option plus Hyperliquid perpetual hedge PnL engine.";
    eng::publish_early(m);
    m.attr("Mapping") = bp::resolve("collections.abc.Mapping");
    m.attr("Sequence") = bp::resolve("collections.abc.Sequence");
    m.attr("dataclass") = bp::resolve("dataclasses.dataclass");
    m.attr("Any") = bp::resolve("typing.Any");
    m.attr("np") = bp::import("numpy");
    m.attr("register_engine") =
        bp::import_from("brindlecap.simulator_engine.motorspecs", "register_engine");
    m.attr("BasePnlEngine") =
        bp::import_from("brindlecap.simulator_engine.pnl_engines.base", "BasePnlEngine");

    // Frozen makes Python refuse assignment to the fields of a result. The dicts and lists held in
    // those fields can still be changed.
    bp::DataclassOptions frozen;
    frozen.frozen = true;
    nb::handle str_t = (PyObject*)&PyUnicode_Type;
    nb::handle float_t = (PyObject*)&PyFloat_Type;
    m.attr("OptionPerpPnlResult") =
        bp::make_dataclass(m, "OptionPerpPnlResult",
                           {bp::field("hedge_venue", str_t), bp::field("option_venue", str_t),
                            bp::field("hedge_rows", nb::str("list[dict[str, Any]]")),
                            bp::field("pnl_components", nb::str("dict[str, float]")),
                            bp::field("cost_adjusted_pnl", float_t)},
                           frozen);

    // Keyword-only arguments keep three values that are all plain text from being swapped by
    // position. Accepting None in the binding lets the function itself report a bad value with its
    // own error code.
    m.def("_require_supported", &require_supported, nb::kw_only(), nb::arg("hedge_venue").none(),
          nb::arg("hedge_mode").none(), nb::arg("option_venue").none());
    m.def("_required_float", &required_float, nb::arg("row").none(), nb::arg("key").none());
    m.def("_required_nonnegative_float", &required_nonnegative_float, nb::arg("row").none(),
          nb::arg("key").none());
    m.def("_required_perp_fee_rate", &required_perp_fee_rate, nb::arg("value").none());
    m.def("_delta_by_underlying", &delta_by_underlying, nb::arg("straddles").none());
    m.def("_bars_by_underlying", &bars_by_underlying, nb::arg("spot_and_perp_bars").none());
    m.def("_required_row", &required_row, nb::arg("liquidity_rows").none(), nb::arg("key").none(),
          nb::arg("engine_name").none());
    m.def("_required_tick_array", &required_tick_array, nb::arg("value").none(),
          nb::arg("field").none());
    m.def("_majority_shape", &majority_shape, nb::arg("named_arrays").none());
    // These eight inputs have the same form, and their order here differs from the tick order, so
    // callers have to name them.
    m.def("_required_tick_arrays", &required_tick_arrays, nb::kw_only(), nb::arg("weights").none(),
          nb::arg("option_mark_pnl").none(), nb::arg("universe_row").none(),
          nb::arg("net_delta").none(), nb::arg("execution_cost").none(),
          nb::arg("perp_mark_change").none(), nb::arg("perp_mark").none(),
          nb::arg("previous_weights").none());
    m.def("_resolve_required_engine_params", &resolve_required_engine_params,
          nb::arg("epochspec").none(), nb::arg("engine_name").none());
    m.def("_compute_voltenor_tick", &compute_tick_values, nb::kw_only(), nb::arg("weights").none(),
          nb::arg("option_mark_pnl").none(), nb::arg("universe_row").none(),
          nb::arg("net_delta").none(), nb::arg("execution_cost").none(),
          nb::arg("perp_mark_change").none(), nb::arg("perp_mark").none(),
          nb::arg("previous_weights").none(), nb::arg("perp_fee_rate").none());

    const char* q = "DeriveOptionPerpPnlEngine";
    nb::dict ns;
    ns["name"] = "derive_voltenor";
    ns["column_labels"] = nb::make_tuple("derive_voltenor_cost_adjusted");
    ns["compute_tick"] = bp::method(
        m, q, "compute_tick", &compute_tick, nb::arg("filled_weights_row").none(),
        nb::arg("returns_row").none(), nb::arg("pnl_row").none(), nb::arg("liquidity_rows").none(),
        nb::arg("universe_row").none(), nb::arg("epochspec").none(), nb::arg("factor_model").none(),
        nb::arg("state").none());
    // The Python name spot_and_perp_bars is bound to the parameter called bars in compute_path,
    // since bindings match by position in the C++ signature.
    ns["compute_path"] =
        bp::method(m, q, "compute_path", &compute_path, nb::kw_only(), nb::arg("straddles").none(),
                   nb::arg("spot_and_perp_bars").none(), nb::arg("hedge_venue").none(),
                   nb::arg("hedge_mode").none(), nb::arg("option_venue").none(),
                   nb::arg("perp_fee_rate").none() = nb::none());
    nb::object cls = bp::make_class(m, q, nb::make_tuple(m.attr("BasePnlEngine")), ns,
                                    "PnL engine for Derive straddles hedged every bar on "
                                    "Hyperliquid.");
    // No default parameters are registered, in keeping with resolve_required_engine_params, which
    // demands that the epochspec supply them.
    nb::object decorator =
        m.attr("register_engine")(nb::arg("registered_name") = "derive_voltenor",
                                  nb::arg("display_label") = "Derive Option + Hyperliquid Perp PnL",
                                  nb::arg("engine_type") = "pnl");
    m.attr(q) = decorator(cls);
}
