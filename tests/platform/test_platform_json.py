"""A request's JSON body is the standard encoder's text, byte for byte, or
its error, and an answer's body reads as json.loads reads it, whoever
writes or reads them."""

import collections
import json
import math
import random
import struct

import numpy as np
import pytest

from brindlecap import _platform_http as net
from brindlecap._platform_json import compact_body, plain_loads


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


def loads_or_none(body: bytes):
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None


def same(a, b) -> bool:
    """Equal, and of the same types all the way down (NaN equal to NaN, the
    sign of a zero kept, keys in the same order)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (
            a == b and math.copysign(1.0, a) == math.copysign(1.0, b))
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


ANSWERS = {
    "status": b'{"submission_id":"sig-1","status":"signal_found","is_stats":{"sharpe":2.5,'
              b'"per_column":[{"sharpe":0.3333333333333333}]},"payment":null}',
    "blanks everywhere": b' \r\n{ "a" : [ 1 , 2.5e-3 , true , false , null ] }\t ',
    "repeated key": b'{"a":1,"b":2,"a":3}',
    "escapes": b'["\\"\\\\\\/\\b\\f\\n\\r\\t","\\u00e9\\u20AC\\u0041"]',
    "numbers": b"[0,-0,-0.0,0e0,1E5,1e+5,1e-5,123456789012345678,-123456789012345678,"
               b"5e-324,1.7976931348623157e308,0.1]",
    "long int": b"[1234567890123456789012345]",
    "underflow and overflow": b"[1e-400,1e400,-1e400]",
    "constants": b"[NaN,Infinity,-Infinity]",
    "surrogates": b'["\\ud83d\\ude00","\\ud800","\\udc00x"]',
    "non-ASCII text": '{"caf\u00e9":"\u20ac"}'.encode(),
    "control character": b'["a\x01b"]',
    "raw tab": b'["a\tb"]',
    "bad numbers": b"[01]",
    "a dot without digits": b"[1.]",
    "an exponent without digits": b"[1e]",
    "trailing comma": b"[1,]",
    "extra data": b'{"a":1} x',
    "empty": b"",
    "blanks only": b"  ",
    "a bare word": b"nul",
    "65 deep": b"[" * 65 + b"]" * 65,
    "64 deep": b"[" * 64 + b"]" * 64,
    "deeper than the interpreter goes": b"[" * 100_000 + b"]" * 100_000,
    "top-level text": b'"just text"',
    "top-level number": b" 42 ",
    "invalid UTF-8": b'["\xff"]',
}


@pytest.mark.parametrize("body", ANSWERS.values(), ids=ANSWERS.keys())
def test_an_answer_reads_as_json_loads_reads_it(body):
    assert same(net.HttpAnswer(200, {}, body).json(), loads_or_none(body))
    read = plain_loads(body)
    if read is not None:
        assert same(read[0], json.loads(body))


def test_random_and_damaged_answers_read_as_json_loads_reads_them():
    rnd = random.Random(1229)

    def text():
        pieces = ["a", "\u00e9", '"', "\\", "/", "\n", "\x00", "\x7f", "\ud800", "\U0001f600", " "]
        return "".join(rnd.choice(pieces) for _ in range(rnd.randrange(5)))

    def value(depth=0):
        r = rnd.random()
        if depth < 5 and r < 0.15:
            return {text(): value(depth + 1) for _ in range(rnd.randrange(4))}
        if depth < 5 and r < 0.3:
            return [value(depth + 1) for _ in range(rnd.randrange(4))]
        if r < 0.45:
            return text()
        if r < 0.6:
            return rnd.choice([0, -1, 2**63, -2**62, 10**18, 10**19, rnd.getrandbits(40)])
        if r < 0.85:
            return rnd.choice([struct.unpack("<d", struct.pack("<Q", rnd.getrandbits(64)))[0],
                               rnd.random(), -0.0, 5e-324, round(rnd.uniform(-1e3, 1e3), 3)])
        return rnd.choice([None, True, False])

    damage = [b" ", b",", b"]", b"}", b"e", b".", b"-", b"0", b"\\", b'"', b"\x01", b"\xc3\xa9",
              b"NaN", b"1e400", b"1e-400", b"\\ud83d\\ude00", b"\\u00e9", b"\\x", b"nul"]
    read_natively = 0
    for _ in range(6000):
        body = json.dumps(value(), ensure_ascii=rnd.random() < 0.9,
                          separators=rnd.choice([(",", ":"), (", ", ": ")]),
                          indent=rnd.choice([None, None, 1])).encode("utf-8", "surrogatepass")
        if rnd.random() < 0.5:
            at = rnd.randrange(len(body) + 1)
            body = body[:at] + rnd.choice(damage) + body[at + rnd.randrange(2):]
        assert same(net.HttpAnswer(200, {}, body).json(), loads_or_none(body)), body
        read_natively += plain_loads(body) is not None
    assert read_natively > 2000  # the common answers do not all fall back


def test_a_body_that_is_not_bytes_is_read_by_json_loads():
    assert plain_loads(bytearray(b"[1]")) is None
    assert net.HttpAnswer(200, {}, bytearray(b"[1]")).json() == [1]
