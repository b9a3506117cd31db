"""A request's JSON body is the standard encoder's text, byte for byte, or
its error, whoever writes it."""

import collections
import json
import math
import random
import struct

import numpy as np
import pytest

from brindlecap import _platform_http as net
from brindlecap._platform_json import compact_body


def reference(value) -> bytes:
    return json.dumps(value, allow_nan=False, separators=(",", ":")).encode("utf-8")


class Floaty(float):
    def __repr__(self):
        return "floaty"


class Mapping(dict):
    pass


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


PLAIN = {
    "submission": {"graph": {"type": "function", "node": "rank", "children": [
        {"type": "feature", "node": "alpha_a", "children": []}]}, "named_universe": "core",
        "is_stats": {"sharpe": 2.5, "per_column": [{"sharpe": 1.0 / 3}]}, "is_pnl_mi": "Infinity",
        "search_state": None, "client_manifest_era_number": 7},
    "dict order kept": {"b": 1, "a": 2, "c": {"z": 0, "y": 1}},
    "empty containers": {"": [], "t": (), "d": {}},
    "tuples as lists": (1, (2.5, "x"), [None, True, False]),
    "text escapes": ["quote \" back \\ slash /", "\b\f\n\r\t\x00\x1f\x7f", "caf\xe9 \u20ac",
                     "\U0001f600 astral", "\ud800 lone surrogate", ""],
    "ints": [0, -1, 2**63 - 1, -2**63, 10**18],
    "floats": [0.0, -0.0, 1.0, -2.5, 1e16, 1e15, 1e-4, 1e-5, 123456789.125, 5e-324,
               1.7976931348623157e308, 2251799813685248.25, 0.1 + 0.2, 1 / 3, 2.0**-1074],
    "top-level text": "plain \u00e9",
    "top-level float": 1e22,
    "top-level none": None,
    "64 deep": nested(64),
}


@pytest.mark.parametrize("value", PLAIN.values(), ids=PLAIN.keys())
def test_plain_bodies_are_the_standard_encoders_text(value):
    assert compact_body(value) == reference(value)
    assert net._body_bytes(value) == reference(value)


def test_floats_are_written_as_their_repr():
    rnd = random.Random(67)
    values = []
    for _ in range(100_000):
        bits = struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0]
        if math.isfinite(bits):
            values.append(bits)
    for k in range(-1074, 1024):
        power = 2.0**k
        values += [power, -power, math.nextafter(power, 0.0), math.nextafter(power, math.inf)]
    values += [round(rnd.uniform(-1e6, 1e6), rnd.randrange(12)) for _ in range(50_000)]
    values += [rnd.random() for _ in range(50_000)]
    # Values exactly halfway between the two nearest decimals of their
    # shortest length, and other short binary fractions.
    values += [w * 2.0**-(t + 1) for t in range(1, 26) for w in range(1, 400, 2)]
    values += [i / 8 for i in range(-3000, 3000)] + [float(i) for i in range(-3000, 3000)]
    assert compact_body(values) == reference(values)


OTHER = {
    "not a number": [1.0, math.nan],
    "infinity": {"x": -math.inf},
    "an int past 64 bits": [2**64],
    "int keys": {1: "a", 2.5: "b", True: "c", None: "d"},
    "a dict subclass": Mapping(a=1),
    "an ordered dict": collections.OrderedDict(a=1),
    "a float subclass": [Floaty(1.5)],
    "a numpy float": {"x": np.float64(0.5)},
    "an object": {"x": object()},
    "a set": {"x": {1}},
    "65 deep": nested(65),
    "bytes": [b"raw"],
}


@pytest.mark.parametrize("value", OTHER.values(), ids=OTHER.keys())
def test_any_other_body_is_left_to_the_standard_encoder(value):
    assert compact_body(value) is None
    try:
        expected = reference(value)
    except (TypeError, ValueError) as exc:
        with pytest.raises(type(exc)) as info:
            net._body_bytes(value)
        assert str(info.value) == str(exc)
    else:
        assert net._body_bytes(value) == expected


def test_a_body_that_holds_itself_is_the_encoders_circular_reference_error():
    body = {"a": [1]}
    body["a"].append(body)
    assert compact_body(body) is None
    with pytest.raises(ValueError, match="Circular reference detected"):
        net._body_bytes(body)
