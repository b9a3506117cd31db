"""Data-frame checks and mock-data persistence."""
import asyncio

import numpy as np
import pandas as pd
import pytest
from structlog.testing import capture_logs

from brindlecap.functions import trialkit as tk

from .conftest import AsyncPool, run_sql

REQ = ["instrument_id", "price", "size"]


def test_not_a_frame():
    with capture_logs() as logs:
        with pytest.raises(ValueError) as err:
            tk.validate_dataframe({"price": [1]}, REQ, "trade_ticks")
    assert str(err.value) == ("'trade_ticks' must be a pandas DataFrame, got dict. Provide a "
                              "DataFrame with columns: ['instrument_id', 'price', 'size'].")
    assert logs == [{"component": "trialkit", "name": "trade_ticks", "reason": "not_dataframe",
                     "actual_type": "dict", "event": "validate_dataframe_error",
                     "log_level": "warning"}]


def test_empty_frame_before_columns():
    with pytest.raises(ValueError, match=r"^'x' DataFrame is empty \(0 rows\)\. Provide a "
                                         r"non-empty DataFrame with columns: \['a'\]\.$"):
        tk.validate_dataframe(pd.DataFrame({"a": []}), ["a"], "x")


def test_missing_columns():
    with capture_logs() as logs:
        with pytest.raises(ValueError) as err:
            tk.validate_dataframe(pd.DataFrame({"price": [1.0]}), REQ, "trade_ticks")
    assert str(err.value) == (
        "'trade_ticks' DataFrame is missing required columns: ['instrument_id', 'size']. "
        "Expected columns: ['instrument_id', 'price', 'size']. Got columns: ['price'].")
    assert logs[0]["event"] == "dataframe_validation_failed" and logs[0]["log_level"] == "debug"
    assert logs[0]["missing_columns"] == ["instrument_id", "size"]


@pytest.mark.parametrize("column, dtype_text", [
    (pd.Series([True, False]), "bool"), (pd.Series(["a", "b"], dtype=object), "object"),
    (pd.Series(["a", "b"], dtype="category"), "category"),
    (pd.Series(pd.to_datetime(["2024-01-01", "2024-01-02"])), None),
])
def test_non_numeric_columns(column, dtype_text):
    df = pd.DataFrame({"a": [1, 2], "b": column})
    dtype_text = dtype_text or str(df["b"].dtype)
    with pytest.raises(ValueError) as err:
        tk.validate_dataframe(df, ["a"], "d", numeric_fields=["missing", "b"])
    assert str(err.value) == (f"'d' column 'b' must be numeric, got dtype '{dtype_text}'. "
                              "Convert to a numeric type (e.g., float64) before passing to the "
                              "evaluation pipeline.")


def test_numeric_columns_pass_and_first_failure_reported():
    df = pd.DataFrame({"i": np.array([1, 2], dtype=np.int8), "u": np.array([1, 2], np.uint64),
                       "f": np.array([1, 2], np.float32), "c": [1 + 2j, 3j],
                       "x": ["a", "b"], "y": [True, False]})
    tk.validate_dataframe(df, [], "d", numeric_fields=["i", "u", "f", "c", "nope"])
    tk.validate_dataframe(df, [], "d", numeric_fields=[])
    tk.validate_dataframe(df, [], "d")
    with pytest.raises(ValueError, match="column 'y'"):
        tk.validate_dataframe(df, [], "d", numeric_fields=["y", "x"])


def test_duplicate_labels_are_tested_column_by_column():
    df = pd.DataFrame([[1.0, "a"]], columns=["v", "v"])
    text = str(df.dtypes.iloc[1])
    with pytest.raises(ValueError, match=f"column 'v' must be numeric, got dtype '{text}'"):
        tk.validate_dataframe(df, ["v"], "d", numeric_fields=["v"])


def test_argument_types():
    with capture_logs() as logs:
        with pytest.raises(TypeError, match="required_fields must be list, got tuple"):
            tk.validate_dataframe(pd.DataFrame({"a": [1]}), ("a",), "d")
    assert logs == []
    with pytest.raises(TypeError, match="name must be str, got int"):
        tk.validate_dataframe(pd.DataFrame({"a": [1]}), ["a"], 3)
    with pytest.raises(ValueError, match="^'None' must be a pandas"):
        tk.validate_dataframe(None, ["a"], None)
    with pytest.raises(TypeError):
        tk.validate_dataframe(pd.DataFrame({"a": [1]}), None, "d")


# ----------------------------------------------------------------- shapes

@pytest.mark.parametrize("frames, result", [
    ([np.zeros((5, 3)), pd.DataFrame(np.zeros((5, 3)))], (5, 3)),
    ([np.zeros((5, 0))], (5, 0)),
])
def test_shapes_ok(frames, result):
    assert tk.validate_mock_dataframes_shape(frames, "m") == result


@pytest.mark.parametrize("frames, message", [
    ([], "'trade_ticks' requires at least one DataFrame, got empty list."),
    ([np.zeros((5, 3)), np.zeros((4, 3))],
     "'trade_ticks' DataFrame shape mismatch: DataFrame[0] has shape (5, 3), but DataFrame[1] "
     "has shape (4, 3). All DataFrames must have matching shapes."),
    ([np.zeros((0, 3)), np.zeros((2, 2))],
     "'trade_ticks' DataFrames have 0 rows. Provide non-empty DataFrames."),
    ([np.zeros((2, 2)), np.zeros((2, 2)), np.zeros(4)],
     "'trade_ticks' DataFrame[2] must be 2D, got shape (4,) with 1 dimensions."),
])
def test_shape_errors(frames, message):
    with capture_logs() as logs:
        with pytest.raises(ValueError) as err:
            tk.validate_mock_dataframes_shape(frames, "trade_ticks")
    assert str(err.value) == message
    assert logs[0]["event"] == "validate_shapes_error" and logs[0]["log_level"] == "warning"


def test_shape_argument_errors():
    with pytest.raises(TypeError):
        tk.validate_mock_dataframes_shape(None, "m")
    with pytest.raises(TypeError, match="dataframes must be list, got tuple"):
        tk.validate_mock_dataframes_shape((np.zeros((1, 1)),), "m")

    class Odd:
        shape = [1, 2]

    with pytest.raises(TypeError):
        tk.validate_mock_dataframes_shape([Odd()], "m")


# ----------------------------------------------------------------- persistence

TABLE = ("CREATE SCHEMA data_platform",
         "CREATE TABLE data_platform.evaluation_mock_data (run_id integer, function_type text, "
         "data_key text, data_blob bytea)")


def test_persist_without_pool_stores_nothing():
    with capture_logs() as logs:
        assert tk.persist_mock_data(1, {"a": pd.DataFrame()}, "rotation") is None
    assert logs[0]["event"] == "persist_mock_data_skipped" and logs[0]["reason"] == "no_db_pool"


@pytest.mark.parametrize("run_id", [2**31, "x"])
def test_persist_refuses_run_ids_outside_32_bits(run_id):
    with pytest.raises((OverflowError, ValueError)):
        tk.persist_mock_data(run_id, {}, "rotation")


def test_persist_rows_round_trip(postgres_db):
    import pyarrow as pa
    import psycopg2

    run_sql(postgres_db, *TABLE)
    pool = AsyncPool(postgres_db)
    frame = pd.DataFrame({"px": [1.5, np.nan], "n": [1, 2]}, index=["a", "b"])
    try:
        with capture_logs() as logs:
            tk.persist_mock_data(7, {"prices": frame, "meta": {"k": 1}}, "filtration", pool)
        assert logs[0]["data_keys"] == ["prices", "meta"]

        async def inside_a_loop():
            tk.persist_mock_data("8", {"again": frame}, "rotation", pool)

        asyncio.run(inside_a_loop())
        tk.persist_mock_data(9, {}, "rotation", pool)
    finally:
        pool.close()
    conn = psycopg2.connect(postgres_db)
    try:
        with conn.cursor() as cur:
            cur.execute("SELECT run_id, function_type, data_key, data_blob FROM "
                        "data_platform.evaluation_mock_data ORDER BY run_id, data_key DESC")
            rows = cur.fetchall()
    finally:
        conn.close()
    assert [r[:3] for r in rows] == [(7, "filtration", "prices"), (7, "filtration", "meta"),
                                     (8, "rotation", "again")]
    assert rows[1][3] is None
    back = pa.ipc.open_stream(bytes(rows[0][3])).read_all().to_pandas()
    pd.testing.assert_frame_equal(back, frame)


def test_persist_statement_failure_propagates(postgres_db):
    pool = AsyncPool(postgres_db)
    try:
        with pytest.raises(Exception, match="evaluation_mock_data"):
            tk.persist_mock_data(1, {"a": {"x": 1}}, "rotation", pool)
    finally:
        pool.close()


def test_shape_read_once_per_frame():
    class Shifty:
        calls = 0

        @property
        def shape(self):
            Shifty.calls += 1
            return (2, 2) if Shifty.calls == 1 else (1,)

    assert tk.validate_mock_dataframes_shape([Shifty()], "m") == (2, 2)
