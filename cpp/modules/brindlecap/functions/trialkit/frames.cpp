// Checks of the data frames a caller supplies in mock mode, and the store of
// a run's mock data for reproducibility.
#include <cstdint>
#include <vector>

#include "common.hpp"

namespace brindlecap::trialkit {

// Refuses unusable mock frames before a pipeline runs and writes a run's mock data to a database.
// The two validators stop at the first problem, and each call of value_error follows a log record
// of the same failure. persist_mock_data works apart from them: it sends one insert per entry,
// with a frame serialized as an Arrow stream when pyarrow loads. The function declared here drives
// inserts that come back as coroutines, and it stands outside the unnamed namespace because its
// definition has external linkage. The logger, numpy and pandas are module attributes set by
// init_base, which has to run before these functions are called.
nb::object run_to_completion(nb::handle awaitable);

namespace {

// TypeError for an argument of the wrong type: names the argument, the
// expected type and the type given.
void require_type(nb::handle value, const char* arg, bool ok, const char* expected) {
    // The caller has already made the test and passes its outcome, so this helper only words the
    // error.
    if (ok) return;
    bp::raise(bp::TypeError(), bp::Message()
                                   .lit(arg)
                                   .lit(" must be ")
                                   .lit(expected)
                                   .lit(", got ")
                                   .str(bp::type_name_of(value)));
}

// The exact type is required, so a tuple or a subclass of list is refused. None passes here and
// fails only where the value is used, with Python's own error.
bool list_or_none(nb::handle v) { return v.is_none() || PyList_CheckExact(v.ptr()); }
bool str_or_none(nb::handle v) { return v.is_none() || PyUnicode_CheckExact(v.ptr()); }

// Nothing after a call to this runs, so the log record has to be written first.
[[noreturn]] void value_error(const bp::Message& m) { bp::raise(bp::ValueError(), m); }

bool is_numeric_dtype(nb::handle dtype) {
    nb::object np = mod_attr("np");
    try {
        // Integer and float dtypes count as numeric; object, boolean and datetime dtypes do not.
        return bp::truthy(np.attr("issubdtype")(dtype, np.attr("number")));
    } catch (nb::python_error& e) {
        // Extension dtypes (categorical, ...) are not numpy types at all.
        if (e.matches(PyExc_TypeError)) return false;
        throw;
    }
}

// The order of the checks matters: the column test needs a real DataFrame, and the dtype test
// needs the columns to be known. Success returns nothing, failure raises.
void validate_dataframe(nb::handle df, nb::handle required_fields, nb::handle name,
                        nb::handle numeric_fields) {
    // These arguments are checked ahead of the frame because the messages about the frame quote
    // them.
    require_type(required_fields, "required_fields", list_or_none(required_fields), "list");
    require_type(name, "name", str_or_none(name), "str");
    if (!bp::is_instance(df, mod_attr("pd").attr("DataFrame"))) {
        nb::object type = bp::type_name_of(df);
        bp::log_call(log(), "warning", nb::make_tuple("validate_dataframe_error"),
                     bp::log_fields(nb::arg("name") = name, nb::arg("reason") = "not_dataframe",
                                    nb::arg("actual_type") = type));
        value_error(bp::Message()
                        .lit("'")
                        .str(name)
                        .lit("' must be a pandas DataFrame, got ")
                        .str(type)
                        .lit(". Provide a DataFrame with columns: ")
                        .str(required_fields)
                        .lit("."));
    }
    // The length of a frame is its row count, so one that has all its columns but no rows is
    // refused here, before the columns are looked at.
    if (nb::len(df) == 0) {
        bp::log_call(log(), "warning", nb::make_tuple("validate_dataframe_error"),
                     bp::log_fields(nb::arg("name") = name, nb::arg("reason") = "empty",
                                    nb::arg("rows") = 0));
        value_error(bp::Message()
                        .lit("'")
                        .str(name)
                        .lit("' DataFrame is empty (0 rows). Provide a non-empty DataFrame with "
                             "columns: ")
                        .str(required_fields)
                        .lit("."));
    }
    nb::object columns = df.attr("columns");
    nb::list missing;
    // All missing labels are gathered before the error is raised, so one message names them
    // together. With required ["open", "close"] and a frame holding only "open", the list is
    // ["close"]. An empty requirement passes.
    for (nb::handle label : required_fields)
        if (!bp::contains(columns, label)) missing.append(label);
    if (nb::len(missing) > 0) {
        nb::list actual = nb::list(columns);
        bp::log_call(log(), "debug", nb::make_tuple("dataframe_validation_failed"),
                     bp::log_fields(nb::arg("name") = name, nb::arg("missing_columns") = missing,
                                    nb::arg("actual_columns") = actual,
                                    nb::arg("required_columns") = required_fields));
        value_error(bp::Message()
                        .lit("'")
                        .str(name)
                        .lit("' DataFrame is missing required columns: ")
                        .str(missing)
                        .lit(". Expected columns: ")
                        .str(required_fields)
                        .lit(". Got columns: ")
                        .str(actual)
                        .lit("."));
    }
    // None and an empty list both mean that no dtype is checked.
    if (numeric_fields.is_none() || !bp::truthy(numeric_fields)) return;
    for (nb::handle label : numeric_fields) {
        // Presence is the concern of required_fields alone. A numeric field that the frame lacks
        // is skipped, which lets a caller name optional columns here.
        if (!bp::contains(columns, label)) continue;
        nb::object selected = df[label];
        // A label held by several columns selects a frame: each column is
        // tested on its own.
        nb::list dtypes;
        if (bp::is_instance(selected, mod_attr("pd").attr("DataFrame"))) {
            for (nb::handle dt : selected.attr("dtypes")) dtypes.append(dt);
        } else {
            dtypes.append(selected.attr("dtype"));
        }
        for (nb::handle dtype : dtypes) {
            // The first column that is not numeric ends the validation, so later ones are not
            // reported.
            if (is_numeric_dtype(dtype)) continue;
            nb::str text = bp::str_of(dtype);
            bp::log_call(
                log(), "warning", nb::make_tuple("validate_dataframe_error"),
                bp::log_fields(nb::arg("name") = name, nb::arg("reason") = "non_numeric_dtype",
                               nb::arg("column") = label, nb::arg("actual_dtype") = text));
            value_error(bp::Message()
                            .lit("'")
                            .str(name)
                            .lit("' column '")
                            .str(label)
                            .lit("' must be numeric, got dtype '")
                            .str(text)
                            .lit("'. Convert to a numeric type (e.g., float64) before passing to "
                                 "the evaluation pipeline."));
        }
    }
}

// Borrowing as nb::tuple does not check the type, so the test must come first: the callers index
// the result as a tuple.
nb::tuple shape_of(nb::handle frame) {
    nb::object shape = frame.attr("shape");
    if (!PyTuple_Check(shape.ptr()))
        bp::raise(bp::TypeError(),
                  bp::Message().lit("shape must be a tuple, got ").str(bp::type_name_of(shape)));
    return nb::borrow<nb::tuple>(shape);
}

// Returns the rows and columns that all frames share. The items need only a tuple-valued shape;
// nothing here demands that they are DataFrames.
nb::tuple validate_mock_dataframes_shape(nb::handle dataframes, nb::handle name) {
    require_type(dataframes, "dataframes", list_or_none(dataframes), "list");
    require_type(name, "name", str_or_none(name), "str");
    (void)nb::len(dataframes);  // None: the interpreter's len() error
    // A copy of the list and each shape read once: a `shape` that changes
    // between reads, or a list changed while it is walked, cannot lead the
    // checks past what was measured.
    nb::list items = nb::steal<nb::list>(PySequence_List(dataframes.ptr()));
    if (!items.is_valid()) throw nb::python_error();
    size_t count = nb::len(items);
    // Besides giving a clear error, this guarantees that shapes is not empty when front() is
    // called below.
    if (count == 0) {
        bp::log_call(log(), "warning", nb::make_tuple("validate_shapes_error"),
                     bp::log_fields(nb::arg("name") = name, nb::arg("reason") = "empty_list"));
        value_error(bp::Message().lit("'").str(name).lit(
            "' requires at least one DataFrame, got empty list."));
    }
    std::vector<nb::tuple> shapes;
    // Every shape is proved two-dimensional before any are compared, so the reads of first[0] and
    // first[1] are in range. A shape (5,) at index 1 is therefore reported as having 1 dimension,
    // not as a mismatch.
    for (size_t i = 0; i < count; ++i) {
        nb::tuple shape = shape_of(items[i]);
        size_t ndim = nb::len(shape);
        shapes.push_back(shape);
        if (ndim == 2) continue;
        bp::log_call(
            log(), "warning", nb::make_tuple("validate_shapes_error"),
            bp::log_fields(nb::arg("name") = name, nb::arg("reason") = "not_2d",
                           nb::arg("index") = i, nb::arg("shape") = shape, nb::arg("ndim") = ndim));
        value_error(bp::Message()
                        .lit("'")
                        .str(name)
                        .lit("' DataFrame[")
                        .num(static_cast<long long>(i))
                        .lit("] must be 2D, got shape ")
                        .str(shape)
                        .lit(" with ")
                        .num(static_cast<long long>(ndim))
                        .lit(" dimensions."));
    }
    const nb::tuple& first = shapes.front();
    // Testing the first shape is enough, because the loop below forces the rest to equal it.
    // Shapes (0, 3) and (10, 3) fail here as zero rows; (10, 3) and (0, 3) fail below as a
    // mismatch. Zero columns are accepted.
    if (bp::compare(first[0], nb::int_(0), Py_EQ)) {
        bp::log_call(log(), "warning", nb::make_tuple("validate_shapes_error"),
                     bp::log_fields(nb::arg("name") = name, nb::arg("reason") = "zero_rows"));
        value_error(bp::Message().lit("'").str(name).lit(
            "' DataFrames have 0 rows. Provide non-empty DataFrames."));
    }
    // Starts at 1 because the first shape is the reference. Rows and columns must both agree:
    // (100, 4) against (100, 5) is refused.
    for (size_t i = 1; i < shapes.size(); ++i) {
        const nb::tuple& shape = shapes[i];
        if (bp::compare(shape, first, Py_EQ)) continue;
        bp::log_call(log(), "warning", nb::make_tuple("validate_shapes_error"),
                     bp::log_fields(nb::arg("name") = name, nb::arg("reason") = "mismatch",
                                    nb::arg("index") = i, nb::arg("expected") = first,
                                    nb::arg("actual") = shape));
        value_error(bp::Message()
                        .lit("'")
                        .str(name)
                        .lit("' DataFrame shape mismatch: DataFrame[0] has shape ")
                        .str(first)
                        .lit(", but DataFrame[")
                        .num(static_cast<long long>(i))
                        .lit("] has shape ")
                        .str(shape)
                        .lit(". All DataFrames must have matching shapes."));
    }
    return nb::make_tuple(first[0], first[1]);
}

// The run id is checked before the pool, so an id that cannot be stored is refused even when
// nothing would be written.
void persist_mock_data(nb::handle run_id_in, nb::handle mock_data, nb::handle function_type,
                       nb::handle db_pool) {
    require_type(function_type, "function_type", str_or_none(function_type), "str");
    // The run id is stored in a 32-bit signed column: refuse what cannot fit.
    nb::object run_id = bp::builtin("int")(run_id_in);
    int overflow = 0;
    // A value too large for long long returns -1 and sets overflow without raising, so 2**70 is
    // caught by the flag and 2**40 by the range test. A plain -1 is a legal id, which is why the
    // next line also asks whether an error is set.
    long long id = PyLong_AsLongLongAndOverflow(run_id.ptr(), &overflow);
    if (id == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow != 0 || id < INT32_MIN || id > INT32_MAX)
        bp::raise(PyExc_OverflowError, bp::Message().lit("run_id ").str(run_id).lit(
                                           " does not fit in a 32-bit signed integer"));
    // Running without a pool is allowed and not an error. The function returns before it touches
    // mock_data.
    if (db_pool.is_none()) {
        bp::log_call(log(), "debug", nb::make_tuple("persist_mock_data_skipped"),
                     bp::log_fields(nb::arg("run_id") = run_id, nb::arg("reason") = "no_db_pool"));
        return;
    }
    // Only the keys are logged, not the data under them.
    bp::log_call(
        log(), "debug", nb::make_tuple("persist_mock_data_write"),
        bp::log_fields(nb::arg("run_id") = run_id, nb::arg("function_type") = function_type,
                       nb::arg("data_keys") = nb::list(mock_data.attr("keys")())));
    // From here on a valid pa means that both modules loaded; the loop tests pa alone.
    nb::object pa, ipc;
    try {
        pa = nb::borrow(bp::cached("pyarrow"));
        ipc = nb::borrow(bp::cached("pyarrow.ipc"));
    } catch (nb::python_error& e) {
        // Only a failed import leads to the fallback; any other error goes on to the caller.
        if (!e.matches(PyExc_ImportError)) throw;
        bp::log_call(
            log(), "warning", nb::make_tuple("persist_mock_data_no_pyarrow"),
            bp::log_fields(nb::arg("run_id") = run_id,
                           nb::arg("reason") = "pyarrow not available, storing metadata only"));
        // If pyarrow loaded but pyarrow.ipc did not, pa is already set. Clearing it keeps the loop
        // from using the missing ipc module.
        pa = nb::object();
    }
    nb::object frame_type = mod_attr("pd").attr("DataFrame");
    // Each entry is its own execute call and no transaction is opened here. An error part way
    // stops the loop after the earlier entries have been sent.
    for (nb::handle pair : mock_data.attr("items")()) {
        nb::tuple kv = pair_of(pair);
        nb::object result;
        // Values that are not frames, and frames when pyarrow is absent, take the other branch and
        // are recorded by key only.
        if (pa.is_valid() && bp::is_instance(kv[1], frame_type)) {
            nb::object table = pa.attr("Table").attr("from_pandas")(kv[1]);
            nb::object sink = pa.attr("BufferOutputStream")();
            nb::object writer = ipc.attr("new_stream")(sink, table.attr("schema"));
            writer.attr("write_table")(table);
            // Closing the writer ends the stream, so it has to come before the sink's contents are
            // taken.
            writer.attr("close")();
            // The Arrow buffer is copied into a Python bytes object to be passed as the blob
            // parameter.
            nb::object blob = sink.attr("getvalue")().attr("to_pybytes")();
            result = db_pool.attr("execute")(
                "INSERT INTO data_platform.evaluation_mock_data (run_id, function_type, data_key, "
                "data_blob) VALUES ($1, $2, $3, $4)",
                run_id, function_type, kv[0], blob);
        } else {
            // The data_blob column is left out, so the row records which key was supplied but not
            // its contents.
            result = db_pool.attr("execute")(
                "INSERT INTO data_platform.evaluation_mock_data (run_id, function_type, data_key) "
                "VALUES ($1, $2, $3)",
                run_id, function_type, kv[0]);
        }
        // The pool may be synchronous or asynchronous. A coroutine does nothing until it is
        // driven, so without this step its insert would not happen. Finishing it before the next
        // entry also keeps the inserts in the dictionary's order. Other results are dropped.
        if (bp::truthy(bp::resolve("asyncio.iscoroutine")(result))) run_to_completion(result);
    }
}

}  // namespace

void init_frames(nb::module_& m) {
    // Leaving numeric_fields out turns the dtype check off.
    m.def("validate_dataframe", &validate_dataframe, nb::arg("df").none(),
          nb::arg("required_fields").none(), nb::arg("name").none(),
          nb::arg("numeric_fields").none() = nb::none(),
          "Validate that a DataFrame contains all required columns.");
    m.def("validate_mock_dataframes_shape", &validate_mock_dataframes_shape,
          nb::arg("dataframes").none(), nb::arg("name").none(),
          "Validate that multiple DataFrames have matching shapes.");
    // With db_pool left at None a call still converts and checks run_id, then only logs that the
    // write was skipped.
    m.def("persist_mock_data", &persist_mock_data, nb::arg("run_id").none(),
          nb::arg("mock_data").none(), nb::arg("function_type").none(),
          nb::arg("db_pool").none() = nb::none(),
          "Store mock DataFrames in the database for reproducibility.");
}

}  // namespace brindlecap::trialkit
