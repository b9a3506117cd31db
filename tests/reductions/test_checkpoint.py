"""Reduction checkpoint files: CRC-64, header, atomic write, checked restore."""

import logging
import os
import struct

import numpy as np
import pytest

from brindlecap.functions.reductions import _crc64, _kernels_35, _kernels_54, _kernels_56, _snapshotfixed

TURN = _kernels_56.statistical_turnover_56582e
VOL = _kernels_54.statistical_volatility_f7e034
QUALITY = _kernels_35.statistical_quality_ff249d


@pytest.mark.parametrize("data,crc", [
    (b"", 0),
    (b"123456789", 0xB86883E6FA710A9F),
    (b"abc", 0xE11E20057089DB01),
    (bytearray(b"abc"), 0xE11E20057089DB01),
    ([97, 98, 99], 0xE11E20057089DB01),
])
def test_crc64_known_answers(data, crc):
    assert _crc64._crc64(data) == crc


def test_crc64_table_and_constants():
    _crc64._crc64(b"x")
    table = _crc64._CRC64_TABLE
    assert len(table) == 256
    assert table[1] == 0x3C3B78E888D80FE1 and table[128] == _crc64._CRC64_POLY == 0x42F0E1EBA9EA3693
    _crc64._build_crc64_table()
    assert _crc64._CRC64_TABLE is table  # built once
    assert _snapshotfixed.REDUCTION_CHECKPOINT_MAGIC == b"RDCNCKPT"
    assert _snapshotfixed.REDUCTION_CHECKPOINT_VERSION == 1


def _run(r, rows, A, N, seed=0):
    rng = np.random.default_rng(seed)
    for _ in range(rows):
        f = rng.normal(size=(A, N))
        f[0, 0] = np.nan
        r(f, np.zeros(N), rng.normal(size=A))


def _arrays(r, names):
    return {n: np.array(getattr(r, n)) for n in names}


ROLLING = ["_pnl_buffer", "_running_sum", "_running_sum_sq", "_prev_combined_weight", "_head", "_row_count"]
QUAL = ["_pnl_buffer", "_running_sum", "_running_sum_sq", "_turnover_buffer", "_running_turnover_sum",
        "_prev_weights", "_row_count", "_sharpe_head", "_turnover_head"]

MAKERS = [
    pytest.param(lambda: TURN(3, True, 4, 2), ROLLING, 180, id="rolling"),
    pytest.param(lambda: QUALITY(3, 2, 4, 2), QUAL, 232, id="quality"),
]


@pytest.mark.parametrize("make,names,size", MAKERS)
def test_checkpoint_round_trip_bit_for_bit(tmp_path, make, names, size):
    r = make()
    _run(r, 5, 2, 4)
    path = tmp_path / "ck.bin"
    r.checkpoint(path)
    blob = path.read_bytes()
    assert len(blob) == size
    assert blob[:8] == b"RDCNCKPT" and blob[8:12] == b"\x01\x00\x00\x00"
    assert struct.unpack_from("<IIQ", blob, 12) == (2, 4, _crc64._crc64(blob[28:]))
    assert not os.path.exists(str(path) + ".tmp")
    fresh = make()
    assert fresh.recover(str(path)) is True
    want, got = _arrays(r, names), _arrays(fresh, names)
    for n in names:
        assert want[n].tobytes() == got[n].tobytes(), n
    # Continuing from the restore gives the same rows.
    o1, o2 = np.zeros(4), np.zeros(4)
    f = np.ones((2, 4))
    r(f, o1, np.array([0.3, 0.1]))
    fresh(f, o2, np.array([0.3, 0.1]))
    assert o1.tobytes() == o2.tobytes()


def _mutations(blob):
    flip = bytearray(blob)
    flip[-1] ^= 1
    magic = bytearray(blob)
    magic[7] ^= 1
    return {
        "short": blob[:27],
        "magic": bytes(magic),
        "version": blob[:8] + struct.pack("<I", 2) + blob[12:],
        "other A": blob[:12] + struct.pack("<I", 3) + blob[16:],
        "other N_alloc": blob[:16] + struct.pack("<I", 5) + blob[20:],
        "flipped payload": bytes(flip),
    }


@pytest.mark.parametrize("make,names,size", MAKERS)
def test_refused_files_cold_start_quietly(tmp_path, caplog, make, names, size):
    r = make()
    _run(r, 5, 2, 4)
    path = tmp_path / "ck.bin"
    r.checkpoint(path)
    blob = path.read_bytes()
    cases = dict(_mutations(blob), missing=None, none=None)
    for label, content in cases.items():
        target = tmp_path / f"case-{label}"
        if content is not None:
            target.write_bytes(content)
        inst = make()
        _run(inst, 2, 2, 4, seed=9)
        with caplog.at_level(logging.WARNING):
            ok = inst.recover(None if label == "none" else target)
        assert ok is False, label
        assert inst._row_count == 0
        assert np.isnan(inst.get_state()["prev_weights" if "prev_weights" in inst.get_state() else "prev_combined_weight"]).all()
    assert not caplog.records


@pytest.mark.parametrize("make,names,size", MAKERS)
def test_payload_of_another_length_is_refused_with_a_warning(tmp_path, caplog, make, names, size):
    """A file whose header matches but whose payload has another layout (another
    window, or the empty payload whose CRC is 0) is never read past its end."""
    inst = make()
    for payload in [b"", b"\x00" * 11, b"\x00" * (size - 28 - 8), b"\x00" * (size - 28 + 8)]:
        header = b"RDCNCKPT" + struct.pack("<IIIQ", 1, 2, 4, _crc64._crc64(payload))
        path = tmp_path / "odd.bin"
        path.write_bytes(header + payload)
        _run(inst, 2, 2, 4)
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            assert inst.recover(path) is False
        assert inst._row_count == 0
        [rec] = caplog.records
        assert rec.getMessage().startswith("recover() failed for ")
        assert rec.getMessage().endswith(" \u2014 cold starting")
        assert rec.name == type(inst).recover.__module__ or rec.name.startswith("brindlecap.functions.reductions.")
    shapes = {n: np.shape(getattr(inst, n)) for n in names}
    fresh = make()
    assert shapes == {n: np.shape(getattr(fresh, n)) for n in names}


def test_warning_goes_to_the_defining_module_logger(tmp_path, caplog):
    for make, logger in [(lambda: VOL(3, True, 4, 2), "brindlecap.functions.reductions.windowagg"),
                         (lambda: QUALITY(3, 2, 4, 2), "brindlecap.functions.reductions._kernels_35")]:
        path = tmp_path / "empty.bin"
        path.write_bytes(b"RDCNCKPT" + struct.pack("<IIIQ", 1, 2, 4, 0))
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            assert make().recover(path) is False
        assert [r.name for r in caplog.records] == [logger]


def test_deserialize_refuses_a_short_payload_without_changes():
    q = QUALITY(3, 2, 4, 2)
    _run(q, 4, 2, 4)
    before = q.get_state()
    with pytest.raises(ValueError):
        q._deserialize_state(b"\x00" * 11)
    after = q.get_state()
    for k in before:
        np.testing.assert_array_equal(after[k], before[k])


def test_unreadable_path_raises_and_keeps_state(tmp_path):
    r = VOL(3, True, 4, 2)
    _run(r, 4, 2, 4)
    with pytest.raises(IsADirectoryError):
        r.recover(tmp_path)
    assert r._row_count == 4


def test_checkpoint_keeps_the_old_file_when_serialising_fails(tmp_path):
    r = VOL(3, True, 4, 2)
    path = tmp_path / "ck.bin"
    r.checkpoint(path)
    old = path.read_bytes()
    r._row_count = 2 ** 31
    with pytest.raises(OverflowError):
        r.checkpoint(path)
    assert path.read_bytes() == old
    r.checkpoint(None)  # no path: nothing written, nothing raised


@pytest.mark.parametrize("make", [lambda: VOL(3, True, 4, 2), lambda: QUALITY(3, 2, 4, 2)])
def test_reset_state_is_a_fresh_instance(make):
    r = make()
    _run(r, 5, 2, 4)
    shapes = {k: np.shape(v) for k, v in r.get_state().items()}
    r.reset_state()
    fresh = make().get_state()
    for k, v in r.get_state().items():
        assert np.shape(v) == shapes[k]
        np.testing.assert_array_equal(v, fresh[k])


def test_quality_payload_layout():
    q = QUALITY(3, 2, 4, 2)
    _run(q, 4, 2, 4)
    data = q._serialize_state()
    assert len(data) == 204
    assert struct.unpack_from("<iii", data, 0) == (4, 4, 4)
    np.testing.assert_array_equal(np.frombuffer(data, "<f8", 6, 12).reshape(2, 3), q._pnl_buffer)
    np.testing.assert_array_equal(np.frombuffer(data, "<f8", 4, 92).reshape(2, 2), q._turnover_buffer)
    np.testing.assert_array_equal(np.frombuffer(data, "<f8", 8, 140).reshape(2, 4), q._prev_weights)


COUNTERS = [
    pytest.param(lambda: VOL(3, True, 4, 2), ["count", "head"], ["_row_count", "_head"],
                 id="rolling"),
    pytest.param(lambda: QUALITY(3, 2, 4, 2), ["count", "sharpe_head", "turnover_head"],
                 ["_row_count", "_sharpe_head", "_turnover_head"], id="quality"),
]


@pytest.mark.parametrize("make,keys,members", COUNTERS)
def test_restored_counters_leave_room_for_the_next_checkpoint(tmp_path, make, keys, members):
    """A counter the next row would carry past the checkpoint's 32-bit field is
    refused at restore, from a state mapping and from a file alike; the largest
    accepted one still checkpoints after a row."""
    r = make()
    _run(r, 4, 2, 4)
    state = r.get_state()
    before = {k: np.array(v) for k, v in state.items()}
    for key in keys:
        for bad in [2**31 - 1, 2**31, -1, True, 2.0, "5"]:
            with pytest.raises(ValueError, match=key):
                r.set_state(dict(state, **{key: bad}))
            for k, v in r.get_state().items():
                assert np.array_equal(np.array(v), before[k], equal_nan=True), (key, bad, k)
    # From a file: written by an instance whose counters were set directly.
    for member in members:
        w = make()
        _run(w, 4, 2, 4)
        setattr(w, member, 2**31 - 1)
        w.checkpoint(tmp_path / "ck.bin")
        fresh = make()
        assert fresh.recover(tmp_path / "ck.bin") is False, member
        assert fresh._row_count == 0
    top = make()
    top.set_state(dict(state, **{key: 2**31 - 2 for key in keys}))
    _run(top, 1, 2, 4)
    top.checkpoint(tmp_path / "top.bin")
