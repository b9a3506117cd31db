"""The NaN-safe JSON encoder."""
import dataclasses
import io
import json
import math

import numpy as np
import pandas as pd
import pytest

from brindlecap.functions.trialkit import NaNSafeEncoder


def enc(value, **kw):
    return json.dumps(value, cls=NaNSafeEncoder, **kw)


@pytest.mark.parametrize("value, text", [
    (math.nan, "null"), (math.inf, "null"), (-math.inf, "null"), (1.5, "1.5"),
    ({"a": math.nan, "b": [1.0, math.inf]}, '{"a": null, "b": [1.0, null]}'),
    ((1, 2), "[1, 2]"),
    (np.int64(3), "3"), (np.float32("nan"), "null"), (np.bool_(True), "true"),
    (np.float16(1.5), "1.5"), (np.uint8(7), "7"),
    (np.array([[1.0, math.nan], [2.0, 3.0]]), "[[1.0, null], [2.0, 3.0]]"),
    ({1: 2.0}, '{"1": 2.0}'),
    ("text", '"text"'), (None, "null"), (True, "true"), (5, "5"),
])
def test_encode(value, text):
    assert enc(value) == text


def test_records_series_and_frames():
    @dataclasses.dataclass
    class Rec:
        x: float
        inner: list

    assert json.loads(enc(Rec(math.nan, [math.inf, 1]))) == {"x": None, "inner": [None, 1]}
    s = pd.Series([1.0, math.nan], index=["a", "b"])
    assert json.loads(enc(s)) == {"a": 1.0, "b": None}
    df = pd.DataFrame({"c": [math.nan, 2.0]})
    assert json.loads(enc(df)) == {"c": {"0": None, "1": 2.0}}


def test_sanitize_keeps_keys_and_builds_new_containers():
    e = NaNSafeEncoder()
    src = {1: [math.nan]}
    out = e._sanitize(src)
    assert out == {1: [None]} and out is not src and src[1][0] != src[1][0]


def test_unserialisable_values_raise():
    with pytest.raises(TypeError):
        enc({1, 2})
    with pytest.raises(TypeError):
        enc({"b": b"x"})


def test_file_writing_is_sanitised_too():
    # json.dump streams through iterencode; it must not write bare NaN tokens.
    buf = io.StringIO()
    json.dump({"a": math.nan, "b": np.float64("inf"), "c": np.array([1, 2])}, buf,
              cls=NaNSafeEncoder)
    assert buf.getvalue() == '{"a": null, "b": null, "c": [1, 2]}'
    json.loads(buf.getvalue(), parse_constant=lambda c: pytest.fail(f"bare {c}"))
    assert "".join(NaNSafeEncoder(indent=1).iterencode([math.nan])) == "[\n null\n]"


def test_subclass_sanitize_is_used_at_every_level():
    class Upper(NaNSafeEncoder):
        def _sanitize(self, obj):
            if isinstance(obj, str):
                return obj.upper()
            return super()._sanitize(obj)

    assert json.dumps({"k": ["a", {"z": "b"}]}, cls=Upper) == '{"k": ["A", {"z": "B"}]}'


def test_self_containing_value_is_bounded():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        enc(loop)


def test_encoder_class_shape():
    assert issubclass(NaNSafeEncoder, json.JSONEncoder)
    assert NaNSafeEncoder.__doc__.startswith("JSON encoder that handles NaN")
    assert enc({"b": 1, "a": math.nan}, sort_keys=True) == '{"a": null, "b": 1}'


def test_deep_but_reasonable_nesting_encodes():
    value = 1.0
    for _ in range(200):
        value = [value]
    assert enc(value) == "[" * 200 + "1.0" + "]" * 200
