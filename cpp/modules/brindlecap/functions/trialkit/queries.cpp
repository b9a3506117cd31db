// Instrument and signal-metadata queries against the platform database, the
// universe-bundle fallback, and instrument selection. Every value reaches
// the database as a bound parameter, never as part of the query text.
#include "brindlecap/py/imports.hpp"
#include "brindlecap/py/numpy.hpp"
#include "common.hpp"

namespace brindlecap::trialkit {

// Runs a coroutine (or other awaitable) to completion from synchronous code:
// on a fresh event loop in this thread, or, when this thread already runs a
// loop, on a fresh loop in a single-use worker thread while this one waits.
nb::object run_to_completion(nb::handle awaitable) {
    // The steps below have a fixed order: wrap the awaitable, learn whether this thread already
    // runs a loop, then pick the route. Creating the coroutine starts nothing, so it can still be
    // handed to a loop in another thread. With a timeout of None, `wait_for` sets no limit, so the
    // caller blocks until the awaitable finishes.
    nb::handle asyncio = bp::cached("asyncio");
    // A coroutine object for asyncio.run, whatever kind of awaitable `fetch`
    // or `execute` handed back.
    nb::object coro = asyncio.attr("wait_for")(awaitable, nb::none());
    // Stays false when the lookup below raises, which is how a thread without a loop shows itself.
    bool running = false;
    try {
        nb::object loop = asyncio.attr("get_running_loop")();
        running = bp::truthy(loop.attr("is_running")());
    } catch (nb::python_error& e) {
        // `get_running_loop` reports "no running loop" as RuntimeError, the expected case for
        // plain synchronous callers. Other exceptions are passed on.
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    // `asyncio.run` refuses to start while a loop runs in the same thread, so this shortcut is
    // open only when none was found.
    if (!running) return asyncio.attr("run")(coro);
    nb::handle futures = bp::cached("concurrent.futures");
    nb::object executor = futures.attr("ThreadPoolExecutor")();
    executor.attr("__enter__")();
    nb::object result;
    try {
        // `result()` blocks this thread, and with it the loop it is running, until the worker is
        // done. An exception raised by the coroutine comes out of `result()` here as a Python
        // error.
        result = executor.attr("submit")(asyncio.attr("run"), coro).attr("result")();
    } catch (nb::python_error&) {
        // Leaving the executor shuts it down and joins its worker, so it has to happen on the
        // failure path too. The three None arguments tell it of no exception; the error itself
        // travels on through the rethrow.
        executor.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    executor.attr("__exit__")(nb::none(), nb::none(), nb::none());
    return result;
}

namespace {

nb::handle os_path() { return bp::cached("os.path"); }
// Gives None for an unset variable, while a variable set to nothing comes back as an empty string.
// Callers therefore test for both.
nb::object environ_get(const char* name) { return bp::os().attr("environ").attr("get")(name); }

// "%s" placeholders renumbered for an asynchronous pool: $1, $2, ...
nb::str numbered(const char* query, int count) {
    // Each pass replaces just the leftmost remaining "%s", so the numbers follow the order of the
    // text: "a >= %s AND b <= %s" with a count of 2 becomes "a >= $1 AND b <= $2". `count` must
    // equal the number of placeholders in the query, or some "%s" would be left in place.
    nb::object text = nb::str(query);
    for (int i = 1; i <= count; ++i)
        text = text.attr("replace")("%s", bp::Message().lit("$").num(i).build(), 1);
    return nb::borrow<nb::str>(text);
}

// Builds a new list, so the caller's sequence keeps its own order.
nb::object sorted_list(nb::handle items) { return bp::builtin("sorted")(items); }

// Closes a psycopg2 connection on every way out.
struct Closing {
    // Holds a reference for the lifetime of the scope. A cursor declared after this struct is
    // released before the connection is closed, since C++ destroys locals in reverse order.
    nb::object conn;
    ~Closing() {
        if (!conn.is_valid()) return;
        // Keep an error in flight intact while closing.
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        // The plain C call returns null on failure instead of throwing, which matters in a
        // destructor: an exception leaving it during unwinding would end the process. A failure of
        // `close` is therefore dropped, and the saved error state is put back afterwards.
        PyObject* r = PyObject_CallMethod(conn.ptr(), "close", nullptr);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
        PyErr_Restore(type, value, trace);
    }
};

// ------------------------------------------------------------ configuration

nb::object configured_bundle_dir(nb::handle dir) {
    // An explicit directory wins over the environment. An empty string counts as not given, and
    // the result may still be None or empty, which `query_from_bundle` checks for.
    if (bp::truthy(dir)) return nb::borrow(dir);
    return environ_get("BRINDLECAP_UNIVERSE_BUNDLE_DIR");
}

nb::object configured_rule_id(nb::handle rule_id) {
    // Tested against None and not for truth, so that an explicit rule id of 0 is kept and does not
    // fall through to the environment. Text such as "12" is accepted and becomes 12.
    if (!rule_id.is_none()) return bp::builtin("int")(rule_id);
    nb::object text = environ_get("BRINDLECAP_UNIVERSE_RULE_ID");
    // An unset or empty variable means that no rule was chosen. Other text must parse as an
    // integer, or the conversion below raises ValueError.
    if (text.is_none() || !bp::truthy(text)) return nb::none();
    return bp::builtin("int")(text);
}

nb::object date_from_axis_value(nb::handle value) {
    nb::handle datetime = bp::cached("datetime");
    // `datetime` is a subclass of `date`, so it must be tested first. Otherwise a datetime would
    // pass the next test unchanged, and Python refuses to order a datetime against a plain date,
    // as the window check does.
    if (bp::is_instance(value, datetime.attr("datetime"))) return value.attr("date")();
    if (bp::is_instance(value, datetime.attr("date"))) return nb::borrow(value);
    // Remaining axis values, such as text or numpy datetimes, are parsed by pandas and cut down to
    // their calendar day.
    return mod_attr("pd").attr("Timestamp")(value).attr("date")();
}

// ------------------------------------------------------------ bundles

nb::list candidate_bundle_dirs(nb::handle bundle_dir) {
    nb::handle path = os_path();
    nb::list out;
    // A manifest directly in the directory makes it a single bundle, and its subdirectories are
    // then not looked at. Without one, the directory is taken as a parent whose children may each
    // be a bundle.
    if (bp::truthy(path.attr("exists")(path.attr("join")(bundle_dir, "manifest.json")))) {
        out.append(bundle_dir);
        return out;
    }
    if (!bp::truthy(path.attr("isdir")(bundle_dir)))
        bp::raise(PyExc_FileNotFoundError, bp::str_of(bundle_dir));
    // `listdir` promises no order, so the names are sorted to visit the bundles in a repeatable
    // sequence. Ordinary files and folders without a manifest fail the test below and are passed
    // over.
    for (nb::handle name : sorted_list(bp::os().attr("listdir")(bundle_dir))) {
        nb::object candidate = path.attr("join")(bundle_dir, name);
        if (bp::truthy(path.attr("exists")(path.attr("join")(candidate, "manifest.json"))))
            out.append(candidate);
    }
    // An empty result is turned into an error, so a caller that gets a list back has at least one
    // bundle to read.
    if (nb::len(out) == 0)
        bp::raise(PyExc_FileNotFoundError,
                  bp::Message()
                      .lit("No per-epoch universe bundle manifests found under ")
                      .str(bundle_dir));
    return out;
}

bool is_named_universe(nb::handle meta) {
    // The mapping test comes first because `get` is called on the entry right after it. An entry
    // without "subdir" yields None, which does not equal the text and so is not a named universe.
    return bp::is_mapping(meta) &&
           bp::compare(meta.attr("get")("subdir"), nb::str("named_universes"), Py_EQ);
}

// Picks the one matrix file to read from a bundle. Given files "core" (no stored id) and "rule_7"
// (stored id 7), rule 7 selects "rule_7" by its id, rule 9 falls back to "core" as the single
// canonical file, and no rule at all also selects "core".
nb::object named_universe_file_key(nb::handle schema, nb::handle rule_id) {
    nb::object files = schema.attr("get")("files", nb::dict());
    // Collects the canonical names, meaning named universes whose name does not start with
    // "rule_". They serve the case without a rule id and the last fallback; the id search further
    // down looks at prefixed files as well.
    nb::list named;
    for (nb::handle pair : files.attr("items")()) {
        nb::tuple kv = pair_of(pair);
        nb::str name = bp::str_of(kv[0]);
        if (is_named_universe(kv[1]) && !bp::truthy(name.attr("startswith")("rule_")))
            named.append(name);
    }
    if (rule_id.is_none()) {
        // Without a rule id there is nothing to choose by, so the answer has to be unique: zero or
        // several canonical files raise instead of one being picked.
        if (nb::len(named) == 1) return named[0];
        bp::raise(bp::RuntimeError(),
                  "universe_rule_id is required when the universe bundle contains zero or "
                  "multiple canonical named-universe matrices");
    }
    nb::object target = bp::builtin("int")(rule_id);
    nb::list matches;
    for (nb::handle pair : files.attr("items")()) {
        nb::tuple kv = pair_of(pair);
        if (!is_named_universe(kv[1])) continue;
        nb::object stored = kv[1].attr("get")("universe_rule_id");
        // Files that store no rule id cannot match and are left out here, but they still count in
        // `named` for the fallback.
        if (stored.is_none()) continue;
        nb::object as_int;
        try {
            // Both sides are compared as integers, so a stored "7" matches a requested 7. A stored
            // value that cannot be converted just drops that file from the search, while errors of
            // other kinds are passed on.
            as_int = bp::builtin("int")(stored);
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) continue;
            throw;
        }
        if (bp::compare(as_int, target, Py_EQ)) matches.append(bp::str_of(kv[0]));
    }
    if (nb::len(matches) == 1) return matches[0];
    // Two files claiming the same rule are ambiguous, and this is raised before the canonical
    // fallback could hide it.
    if (nb::len(matches) > 1)
        bp::raise(PyExc_FileNotFoundError,
                  bp::Message()
                      .lit("Universe bundle has multiple named-universe files for "
                           "universe_rule_id=")
                      .str(target));
    // No stored id matched, but a lone canonical file is still accepted. With none or several of
    // them the lookup fails.
    if (nb::len(named) == 1) return named[0];
    bp::raise(PyExc_FileNotFoundError,
              bp::Message()
                  .lit("Universe bundle does not contain a canonical named-universe file for "
                       "universe_rule_id=")
                  .str(target));
}

// Finds the instruments that were members on at least one day of the window, gathered over the
// candidate bundles. It reaches its helpers through `mod_attr` by name, so those names have to
// agree with the ones registered in `init_queries`.
nb::object query_from_bundle(nb::handle time_range, nb::handle dir_in, nb::handle rule_in) {
    nb::object bundle_dir = mod_attr("_configured_universe_bundle_dir")(dir_in);
    // This is where an empty database result ends when no bundle is configured, by argument or by
    // environment: the caller gets an error and not an empty list.
    if (bundle_dir.is_none() || !bp::truthy(bundle_dir))
        bp::raise(bp::RuntimeError(),
                  "No valid instruments found in raw_data_objects and no universe bundle "
                  "fallback was provided. The legacy membership table is retired; pass "
                  "universe_bundle_dir/universe_rule_id or set BRINDLECAP_UNIVERSE_BUNDLE_DIR "
                  "and BRINDLECAP_UNIVERSE_RULE_ID.");
    nb::object rule_id = mod_attr("_configured_universe_rule_id")(rule_in);
    // The window is reduced to calendar days, so the time of day of either end plays no part in
    // the bundle lookup.
    nb::object start_date = time_range[nb::int_(0)].attr("date")();
    nb::object end_date = time_range[nb::int_(1)].attr("date")();
    // A set, because the same instrument may be a member in several bundles and must be returned
    // once. `PySet_New` hands over a new reference, hence `steal`.
    nb::object active = nb::steal(PySet_New(nullptr));
    nb::object read_axis = bp::import_from("brindlecap._gridparcel", "read_axis");
    nb::object read_matrix = bp::import_from("brindlecap._gridparcel", "read_matrix");
    nb::object read_schema = bp::import_from("brindlecap._gridparcel", "read_schema");
    nb::object np = mod_attr("np");
    nb::object to_date = mod_attr("_date_from_axis_value");
    for (nb::handle candidate : mod_attr("_candidate_universe_bundle_dirs")(bundle_dir)) {
        nb::object schema = read_schema(candidate);
        // Resolved before the dates are looked at, so a bundle with no unambiguous file for the
        // rule raises even if none of its days fall in the window.
        nb::object logical = mod_attr("_named_universe_file_key")(schema, rule_id);
        nb::object meta = schema[nb::str("files")][logical];
        nb::object instrument_axis = read_axis(candidate, "instrument_ids");
        nb::object timestamps = read_axis(candidate, "timestamps");
        nb::list rows;
        // Counts every timestamp, in the window or not, because the value is used as a row number
        // of the matrix. With days 1 to 4 on the axis and a window of days 2 to 3, `rows` becomes
        // [1, 2].
        long long index = 0;
        for (nb::handle value : timestamps) {
            nb::object day = to_date(value);
            // Both ends are inclusive, so a window that starts and ends on the same day still
            // selects that day's rows.
            if (bp::compare(start_date, day, Py_LE) && bp::compare(day, end_date, Py_LE))
                rows.append(index);
            ++index;
        }
        // A bundle with no day in the window adds nothing, and leaving here avoids reading its
        // matrix.
        if (nb::len(rows) == 0) continue;
        nb::object shape = bp::builtin("tuple")(meta[nb::str("shape")]);
        nb::object subdir = meta.attr("get")("subdir", "named_universes");
        nb::object matrix = read_matrix(candidate, logical, shape, subdir);
        nb::object columns = matrix.attr("shape")[nb::int_(1)];
        size_t axis_len = nb::len(instrument_axis);
        // Column numbers found in the matrix are used below to index the instrument axis. With
        // differing widths they could name the wrong instrument or run past the end, so the
        // mismatch is an error.
        if (!bp::compare(columns, nb::int_(axis_len), Py_EQ))
            bp::raise(bp::ValueError(), bp::Message()
                                            .lit("Universe bundle axis width mismatch for ")
                                            .str(logical)
                                            .lit(": matrix has ")
                                            .str(columns)
                                            .lit(" columns but instrument axis has ")
                                            .num(static_cast<long long>(axis_len))
                                            .lit(" entries"));
        // Whole-array membership: exactly 1.0 in any of the window's rows.
        nb::object selected =
            matrix.attr("__getitem__")(np.attr("asarray")(bp::np::owned_input(rows)));
        // `any` over axis 0 folds the selected rows into one flag per column, and `flatnonzero`
        // turns the flags into column numbers. Rows [1, 0, 0] and [0, 0, 1] give [0, 2]. Values
        // such as 0.5 or NaN do not equal 1.0 and do not count as membership.
        nb::object members =
            np.attr("flatnonzero")((selected.attr("__eq__")(1.0)).attr("any")(nb::arg("axis") = 0));
        for (nb::handle col : members) {
            nb::object value = instrument_axis.attr("__getitem__")(col);
            nb::object id;
            try {
                // Ids that read as integers are stored as Python ints, so "42" in one bundle and
                // 42 in another become a single entry. Ids that cannot be converted, such as
                // ticker names, are kept as text.
                id = bp::builtin("int")(value);
            } catch (nb::python_error& e) {
                if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))) throw;
                id = bp::str_of(value);
            }
            PySet_Add(active.ptr(), id.ptr());
        }
    }
    return sorted_list(active);
}

// ------------------------------------------------------------ valid instruments

const char* const kTickQuery =
    "SELECT DISTINCT COALESCE(i.asset_ticker, sm.base_asset_ticker, sm.source_symbol) AS "
    "instrument FROM data_platform.raw_data_objects AS r JOIN data_platform.source_markets AS sm "
    "ON sm.source_market_id = r.source_market_id LEFT JOIN "
    "data_platform.market_data_dependencies AS dep ON dep.source_market_id = r.source_market_id "
    "AND dep.logical_dataset = r.logical_dataset AND dep.status = 'active' LEFT JOIN "
    "data_platform.instruments AS i ON i.instrument_id = dep.target_instrument_id WHERE "
    "r.partition_date >= %s::date AND r.partition_date <= (%s::timestamptz - interval '1 "
    "microsecond')::date AND r.logical_dataset IN ('trades', 'book_snapshot_25', "
    "'orderbook_25', 'derivative_ticker', 'mark_price') AND COALESCE(r.bytes, 0) > 0 AND "
    "r.lifecycle_stage IN ('downloaded', 'normalized', 'registered') ORDER BY instrument";

nb::object import_psycopg2(const char* what, bool extras) {
    // The import happens at query time, so the driver is needed only when no pool was passed in. A
    // missing package becomes a RuntimeError that names the query in question through `what`;
    // other failures during the import pass unchanged.
    try {
        nb::object pg = bp::import("psycopg2");
        // Importing `psycopg2` alone does not promise that its `extras` submodule is loaded, so a
        // caller that uses `pg.extras` has to ask for it.
        if (extras) bp::import("psycopg2.extras");
        return pg;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        bp::raise(bp::RuntimeError(),
                  bp::Message()
                      .lit("Cannot query ")
                      .lit(what)
                      .lit(": psycopg2 is not installed. Install it with: pip install "
                           "psycopg2-binary"));
    }
}

// Runs the same query through the given pool or, without one, over a psycopg2 connection of its
// own. An empty answer from either leads to the universe bundle, whose own errors then reach the
// caller.
nb::object query_valid_instruments(nb::handle time_range, nb::handle db_pool, nb::handle bundle_dir,
                                   nb::handle rule_id) {
    nb::object start = time_range[nb::int_(0)];
    nb::object end = time_range[nb::int_(1)];
    nb::list instruments;
    if (!db_pool.is_none()) {
        // The query takes the end as exclusive: it steps back one microsecond before cutting to a
        // date. An end of exactly midnight therefore leaves out the day that begins there, while
        // an end one second later includes it.
        nb::object rows =
            run_to_completion(db_pool.attr("fetch")(numbered(kTickQuery, 2), start, end));
        // Pool rows are read by the column alias "instrument", which must stay in step with the
        // query text.
        for (nb::handle row : rows) instruments.append(row[nb::str("instrument")]);
        nb::object found = instruments;
        if (nb::len(instruments) == 0)
            found = mod_attr("_query_valid_instruments_from_universe_bundle")(time_range,
                                                                              bundle_dir, rule_id);
        bp::log_call(
            log(), "debug", nb::make_tuple("query_valid_instruments"),
            bp::log_fields(nb::arg("source") = "db_pool", nb::arg("count") = nb::len(found)));
        return sorted_list(found);
    }
    nb::object url = environ_get("DATABASE_URL");
    // Checked before the driver is imported, so a missing setting is reported as such even where
    // psycopg2 is not installed.
    if (url.is_none() || !bp::truthy(url)) {
        bp::log_call(log(), "warning", nb::make_tuple("query_valid_instruments_error"),
                     bp::log_fields(nb::arg("reason") = "no_database_url"));
        bp::raise(bp::RuntimeError(),
                  "Cannot query valid instruments: no db_pool provided and DATABASE_URL "
                  "environment variable is not set.");
    }
    nb::object pg = import_psycopg2("valid instruments", false);
    Closing conn{pg.attr("connect")(url)};
    // Each statement then stands alone, and no transaction is left open for this single read.
    nb::setattr(conn.conn, "autocommit", nb::bool_(true));
    nb::object cur = conn.conn.attr("cursor")();
    // psycopg2 understands "%s" itself, so the text goes in without renumbering. The tuple order
    // must follow the placeholders: start first, then end.
    cur.attr("execute")(kTickQuery, nb::make_tuple(start, end));
    // The default cursor returns plain tuples, so the single selected column is read by position
    // here and not by name.
    for (nb::handle row : cur.attr("fetchall")()) instruments.append(row[nb::int_(0)]);
    nb::object found = instruments;
    if (nb::len(instruments) == 0)
        found = mod_attr("_query_valid_instruments_from_universe_bundle")(time_range, bundle_dir,
                                                                          rule_id);
    bp::log_call(log(), "debug", nb::make_tuple("query_valid_instruments"),
                 bp::log_fields(nb::arg("source") = "psycopg2", nb::arg("count") = nb::len(found)));
    return sorted_list(found);
}

nb::object query_with_optional_bundle(nb::handle time_range, nb::handle db_pool,
                                      nb::handle bundle_dir, nb::handle rule_id) {
    nb::object query = mod_attr("_query_valid_instruments");
    // With neither bundle option given, the call relies on the None defaults registered for
    // `_query_valid_instruments`. If just one is given both are passed on, and the environment can
    // still supply the other.
    if (bundle_dir.is_none() && rule_id.is_none()) return query(time_range, db_pool);
    return query(time_range, db_pool, nb::arg("universe_bundle_dir") = bundle_dir,
                 nb::arg("universe_rule_id") = rule_id);
}

// ------------------------------------------------------------ selection

[[noreturn]] void selection_error(const char* reason, const bp::Message& message,
                                  nb::kwargs fields) {
    // `fields` shares the caller's dictionary, so the reason is added to the same object. That has
    // no further effect, because this function does not return.
    fields["reason"] = reason;
    bp::log_call(log(), "warning", nb::make_tuple("select_instruments_error"), fields);
    bp::raise(bp::ValueError(), message);
}

// Indexes the range, so it may be used only after `time_range` is known not to be None. Both
// callers have made that check by then.
bp::Message no_instruments(nb::handle time_range) {
    return std::move(bp::Message()
                         .lit("No valid instruments found in time range ")
                         .str(time_range[nb::int_(0)])
                         .lit(" to ")
                         .str(time_range[nb::int_(1)])
                         .lit("."));
}

// Works in three modes, tried in this order: an explicit list, a seeded random draw of
// `n_instruments`, or all instruments in the range. An explicit list wins, and the other arguments
// are then ignored.
nb::object select_instruments(nb::handle instruments, nb::handle n_instruments,
                              nb::handle selection_seed, nb::handle time_range, nb::handle db_pool,
                              nb::handle bundle_dir, nb::handle rule_id) {
    if (!instruments.is_none()) {
        size_t count = nb::len(instruments);
        if (count == 0)
            selection_error("empty_list",
                            std::move(bp::Message().lit(
                                "instruments list is empty. Provide at least one instrument ID.")),
                            nb::kwargs());
        bp::log_call(log(), "debug", nb::make_tuple("selected_instruments"),
                     bp::log_fields(nb::arg("mode") = "explicit", nb::arg("count") = count));
        // The ids are returned sorted but are not looked up in the database, and duplicates stay
        // in, so [3, 1, 3] gives [1, 3, 3].
        return sorted_list(instruments);
    }
    nb::object query = mod_attr("_query_valid_instruments_with_optional_bundle");
    if (!n_instruments.is_none()) {
        nb::kwargs with_n;
        with_n["n_instruments"] = n_instruments;
        // The argument checks run before the query, so a bad call fails without touching the
        // database.
        if (selection_seed.is_none())
            selection_error("no_seed",
                            std::move(bp::Message().lit(
                                "selection_seed is required when n_instruments is set. Provide an "
                                "integer seed for reproducible instrument selection.")),
                            with_n);
        if (time_range.is_none())
            selection_error("no_time_range",
                            std::move(bp::Message().lit(
                                "time_range is required when n_instruments is set. Provide "
                                "(start_datetime, end_datetime) to query valid instruments.")),
                            with_n);
        if (bp::compare(n_instruments, nb::int_(1), Py_LT))
            selection_error("n_too_small",
                            std::move(bp::Message()
                                          .lit("n_instruments must be >= 1, got ")
                                          .str(n_instruments)
                                          .lit(".")),
                            with_n);
        nb::object all = query(time_range, db_pool, bundle_dir, rule_id);
        size_t available = nb::len(all);
        // An empty database result has already been sent to the bundle, so this case arises when
        // the bundle has no member in the window either.
        if (available == 0) {
            nb::kwargs f;
            f["time_range"] = bp::str_of(time_range);
            selection_error("no_instruments_in_range", no_instruments(time_range), f);
        }
        // The draw is made without replacement and cannot exceed the pool. Asking for exactly the
        // available number is allowed and returns them all.
        if (bp::compare(n_instruments, nb::int_(available), Py_GT)) {
            nb::kwargs f;
            f["n_instruments"] = n_instruments;
            f["available"] = available;
            selection_error("n_exceeds",
                            std::move(bp::Message()
                                          .lit("n_instruments (")
                                          .str(n_instruments)
                                          .lit(") exceeds available instruments (")
                                          .num(static_cast<long long>(available))
                                          .lit(") in the given time range.")),
                            f);
        }
        // The draw depends on the seed and on the order of `all`. The query returns a sorted list,
        // so the same seed over the same instruments repeats the same choice.
        nb::object rng = mod_attr("np").attr("random").attr("default_rng")(selection_seed);
        nb::object sample =
            rng.attr("choice")(all, nb::arg("size") = n_instruments, nb::arg("replace") = false);
        bp::log_call(
            log(), "debug", nb::make_tuple("selected_instruments"),
            bp::log_fields(nb::arg("mode") = "random", nb::arg("n_instruments") = n_instruments,
                           nb::arg("seed") = selection_seed, nb::arg("available") = available));
        nb::list out;
        // `tolist` turns numpy scalars into plain Python values, and the final sort removes the
        // order of the draw.
        for (nb::handle id : sample.attr("tolist")()) out.append(id);
        return sorted_list(out);
    }
    if (time_range.is_none())
        selection_error("no_time_range_all_mode",
                        std::move(bp::Message().lit(
                            "time_range is required when neither instruments nor n_instruments is "
                            "set. Provide (start_datetime, end_datetime) to query all valid "
                            "instruments.")),
                        nb::kwargs());
    nb::object all = query(time_range, db_pool, bundle_dir, rule_id);
    if (nb::len(all) == 0) {
        nb::kwargs f;
        f["time_range"] = bp::str_of(time_range);
        selection_error("no_instruments_in_range_all_mode", no_instruments(time_range), f);
    }
    bp::log_call(log(), "debug", nb::make_tuple("selected_instruments"),
                 bp::log_fields(nb::arg("mode") = "all", nb::arg("count") = nb::len(all)));
    return sorted_list(all);
}

// ------------------------------------------------------------ signal metadata

const char* const kSignalQuery =
    "SELECT s.obfuscated_id, ser.status, ser.era_id, ser.is_decomm, ser.created_at, ser.is_stats, "
    "ser.signal_pool_id, ser.effective_clear_graph FROM signal_service.signal_era_results ser "
    "JOIN signal_service.signals s ON s.id = ser.signal_id WHERE s.obfuscated_id = ANY(%s) AND "
    "ser.status IN ('signal_found', 'signal_useful', 'signal_os_passed') ORDER BY ser.era_id DESC";

// A stored JSON column: text is decoded (a failure logged and treated as
// empty), a mapping used as it is, anything else empty.
nb::object decode_json_column(nb::handle raw, nb::handle sig_id, const char* event) {
    if (raw.is_none()) return nb::dict();
    if (PyUnicode_Check(raw.ptr())) {
        try {
            // The decoded value is returned whatever its type, so text holding a list, a number or
            // null does not come back as a mapping. The callers guard for this with `has_key` and
            // `hasattr`.
            return bp::call("json.loads", raw);
        } catch (nb::python_error& e) {
            // Malformed JSON raises a subclass of ValueError. One bad column then costs only the
            // fields derived from it, not the whole query.
            if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError))) throw;
            nb::object err = bp::caught_value(e);
            bp::log_call(
                log(), "debug", nb::make_tuple(event),
                bp::log_fields(nb::arg("signal_id") = sig_id, nb::arg("error") = bp::str_of(err),
                               nb::arg("error_type") = bp::type_name_of(err)));
            return nb::dict();
        }
    }
    // A database driver may deliver a JSON column already decoded, in which case it is used
    // directly.
    if (nb::hasattr(raw, "items")) return nb::borrow(raw);
    return nb::dict();
}

bool has_key(nb::handle mapping, const char* key) {
    // The test for "keys" keeps lists, numbers and None out: a list that contains the text "nodes"
    // does not count as having that key.
    return nb::hasattr(mapping, "keys") && bp::contains(mapping, nb::str(key));
}

nb::object query_signal_metadata(nb::handle signal_ids, nb::handle db_pool) {
    if (signal_ids.is_none() || !bp::truthy(signal_ids)) {
        bp::log_call(log(), "warning", nb::make_tuple("query_signal_metadata_error"),
                     bp::log_fields(nb::arg("reason") = "empty_signal_ids"));
        bp::raise(bp::ValueError(), "signal_ids must be a non-empty list.");
    }
    nb::object rows;
    if (!db_pool.is_none()) {
        // The whole list is bound to the single placeholder of `ANY`, which is why the count is 1
        // however many ids are asked for.
        rows = run_to_completion(db_pool.attr("fetch")(numbered(kSignalQuery, 1), signal_ids));
        bp::log_call(
            log(), "debug", nb::make_tuple("query_signal_metadata"),
            bp::log_fields(nb::arg("source") = "db_pool", nb::arg("count") = nb::len(rows)));
    } else {
        nb::object url = environ_get("DATABASE_URL");
        if (url.is_none() || !bp::truthy(url)) {
            bp::log_call(log(), "warning", nb::make_tuple("query_signal_metadata_error"),
                         bp::log_fields(nb::arg("reason") = "no_database_url"));
            bp::raise(bp::RuntimeError(),
                      "Cannot query signal metadata: no db_pool provided and DATABASE_URL "
                      "environment variable is not set.");
        }
        nb::object pg = import_psycopg2("signal metadata", true);
        Closing conn{pg.attr("connect")(url)};
        nb::setattr(conn.conn, "autocommit", nb::bool_(true));
        // `DictCursor` lets rows be indexed by column name, as the pool rows are, so the loop
        // below can treat both sources alike.
        nb::object cur = conn.conn.attr("cursor")(nb::arg("cursor_factory") =
                                                      pg.attr("extras").attr("DictCursor"));
        // The outer tuple holds one parameter, the list itself. psycopg2 adapts a Python list to
        // an SQL array, as `ANY` needs, whereas a tuple would be rendered in a different form.
        cur.attr("execute")(kSignalQuery, nb::make_tuple(signal_ids));
        rows = cur.attr("fetchall")();
        bp::log_call(
            log(), "debug", nb::make_tuple("query_signal_metadata"),
            bp::log_fields(nb::arg("source") = "psycopg2", nb::arg("count") = nb::len(rows)));
    }

    nb::dict result;
    // Maps an output key to the two names under which the stored statistics may hold it, in order
    // of preference.
    struct Stat {
        const char* key;
        const char* primary;
        const char* alternate;
    };
    const Stat stats[] = {{"is_sharpe", "sharpe", "sharpe_ratio"},
                          {"is_returns", "returns", "annualized_return"},
                          {"is_turnover", "turnover", "daily_turnover"}};
    for (nb::handle row : rows) {
        nb::object sig_id = row[nb::str("obfuscated_id")];
        // Depends on the query's descending era order: with rows for eras 9 and 7 of one signal, 9
        // comes first and is kept. The status filter applies before this, so it is the newest era
        // among the accepted statuses.
        if (bp::contains(result, sig_id)) continue;  // an older era of a signal already taken
        nb::dict md;
        nb::object decomm = row[nb::str("is_decomm")];
        nb::object created = row[nb::str("created_at")];
        nb::object pool_id = row[nb::str("signal_pool_id")];
        // A null flag is falsy, so a signal with no decommission value is reported as active.
        md["is_active"] = !bp::truthy(decomm);
        if (!created.is_none()) md["submission_date"] = bp::str_of(created);
        if (!pool_id.is_none()) md["signal_category"] = pool_id;
        nb::object is_stats =
            decode_json_column(row[nb::str("is_stats")], sig_id, "is_stats_json_decode_failed");
        // {"sharpe_ratio": 1.2} yields `is_sharpe` 1.2 through the alternate name. If the primary
        // name is present its value is taken even when null, and if neither is there the key is
        // left out.
        for (const Stat& s : stats) {
            if (has_key(is_stats, s.primary))
                md[s.key] = is_stats[nb::str(s.primary)];
            else if (has_key(is_stats, s.alternate))
                md[s.key] = is_stats[nb::str(s.alternate)];
        }
        nb::object graph = decode_json_column(row[nb::str("effective_clear_graph")], sig_id,
                                              "clear_graph_json_decode_failed");
        if (bp::truthy(graph)) {
            // Complexity is the number of nodes, or the number of top-level keys for a mapping
            // without "nodes": {"a": ..., "b": ...} counts as 2. A graph that decoded to a list
            // gets no complexity.
            if (has_key(graph, "nodes"))
                md["expression_complexity"] = nb::len(nb::object(graph[nb::str("nodes")]));
            else if (nb::hasattr(graph, "items"))
                md["expression_complexity"] = nb::len(graph.attr("keys")());
            nb::object nodes = has_key(graph, "nodes") ? nb::object(graph[nb::str("nodes")])
                                                       : nb::object(nb::list());
            nb::object families = nb::steal(PySet_New(nullptr));
            // Families are read from a list of nodes only; nodes stored in another shape still
            // count for the complexity above.
            if (PyList_Check(nodes.ptr())) {
                for (nb::handle node : nodes) {
                    if (!nb::hasattr(node, "get")) continue;
                    if (!bp::compare(node.attr("get")("type"), nb::str("rotation"), Py_EQ))
                        continue;
                    nb::object fam = node.attr("get")("family");
                    // Missing or empty families are skipped, and the set keeps each name once. Two
                    // rotation nodes of one family thus give a single entry.
                    if (bp::truthy(fam)) PySet_Add(families.ptr(), fam.ptr());
                }
            }
            if (nb::len(families) > 0) md["rotation_families_used"] = sorted_list(families);
        }
        result[sig_id] = md;
    }
    // Ids without a matching row are simply absent from the result, so `found` can be lower than
    // `requested`, and callers must allow for missing keys.
    bp::log_call(log(), "debug", nb::make_tuple("query_signal_metadata_result"),
                 bp::log_fields(nb::arg("found") = nb::len(result),
                                nb::arg("requested") = nb::len(signal_ids)));
    return result;
}

}  // namespace

// Publishes the functions under the names that `mod_attr` looks up elsewhere in this code, so
// renaming one means changing its callers too. `.none()` lets None through to the function, where
// the None checks decide what it means.
void init_queries(nb::module_& m) {
    m.def("_configured_universe_bundle_dir", &configured_bundle_dir,
          nb::arg("universe_bundle_dir").none());
    m.def("_configured_universe_rule_id", &configured_rule_id, nb::arg("universe_rule_id").none());
    m.def("_date_from_axis_value", &date_from_axis_value, nb::arg("value").none());
    m.def("_candidate_universe_bundle_dirs", &candidate_bundle_dirs, nb::arg("bundle_dir").none());
    m.def("_named_universe_file_key", &named_universe_file_key, nb::arg("schema").none(),
          nb::arg("universe_rule_id").none());
    m.def("_query_valid_instruments_from_universe_bundle", &query_from_bundle,
          nb::arg("time_range").none(), nb::arg("universe_bundle_dir").none(),
          nb::arg("universe_rule_id").none());
    // The two bundle arguments need their None defaults because `query_with_optional_bundle` may
    // call with the range and pool alone.
    m.def("_query_valid_instruments", &query_valid_instruments, nb::arg("time_range").none(),
          nb::arg("db_pool").none(), nb::arg("universe_bundle_dir").none() = nb::none(),
          nb::arg("universe_rule_id").none() = nb::none(),
          "Query the database for valid instruments within a time range.");
    m.def("_query_valid_instruments_with_optional_bundle", &query_with_optional_bundle,
          nb::arg("time_range").none(), nb::arg("db_pool").none(),
          nb::arg("universe_bundle_dir").none(), nb::arg("universe_rule_id").none());
    // Every argument is optional to the binding, but not every combination is valid: a call with
    // none of them raises for the missing `time_range`, and `time_range` by itself selects all
    // instruments.
    m.def("select_instruments", &select_instruments, nb::arg("instruments").none() = nb::none(),
          nb::arg("n_instruments").none() = nb::none(),
          nb::arg("selection_seed").none() = nb::none(), nb::arg("time_range").none() = nb::none(),
          nb::arg("db_pool").none() = nb::none(),
          nb::arg("universe_bundle_dir").none() = nb::none(),
          nb::arg("universe_rule_id").none() = nb::none(),
          "Resolve the instrument set for evaluation.");
    m.def("_query_signal_metadata", &query_signal_metadata, nb::arg("signal_ids").none(),
          nb::arg("db_pool").none() = nb::none(),
          "Query the database for signal metadata used by filtration real mode.");
}

}  // namespace brindlecap::trialkit
