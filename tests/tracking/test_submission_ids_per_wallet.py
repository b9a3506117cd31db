"""The platform's submission ids in one tracking store that two wallets
write (on PostgreSQL, agents of two platforms sharing one database, each
platform numbering its submissions from the same first id): each wallet's
id is kept, its polled status is its own, and a store made while an id was
unique across the whole table opens with every row as it was."""

import logging
import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from test_search_tracking import INTEGRITY_ERRORS, record, scalar  # noqa: E402

from brindlecap.identity import resolve_identity_for_data_dir  # noqa: E402
from brindlecap.search_tracking import SearchTracker  # noqa: E402

INDEXES = ("idx_signal_substatus_submission", "idx_strategy_substatus_submission")


def opened(data_dir, wallet):
    return SearchTracker(data_dir, identity=resolve_identity_for_data_dir(data_dir, wallet_address=wallet))


def index_columns(tracker, name):
    if tracker.dialect == "sqlite":
        return [row[2] for row in tracker._conn.execute(f"PRAGMA index_info({name})").fetchall()]
    return [row[0] for row in tracker._conn.execute(
        "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid "
        "AND a.attnum = ANY(i.indkey) WHERE i.indexrelid = to_regclass(?) "
        "ORDER BY array_position(i.indkey::int2[], a.attnum)", (name,)).fetchall()]


def statuses(tracker):
    return sorted(tracker._conn.execute(
        "SELECT a.wallet, s.submission_id, s.status, s.eval_id FROM signal_submission_status s "
        "JOIN authors a ON a.id = s.author_id ORDER BY s.status_id").fetchall())


def test_two_wallets_keep_the_same_platform_id_each_and_poll_their_own(backend, data_dir):
    one, two = opened(data_dir, "0xone"), opened(data_dir, "0xtwo")
    try:
        first, second = record(one), record(two)
        assert one.record_submission_once_and_mark_submitted(first, "signal", "sig-000001", 7)
        assert two.record_submission_once_and_mark_submitted(second, "signal", "sig-000001", 7)
        # Recorded once for each wallet: the second call of the same wallet
        # finds its own row, and another evaluation of the same wallet
        # cannot take that id.
        assert not two.record_submission_once_and_mark_submitted(second, "signal", "sig-000001", 7)
        with pytest.raises(ValueError, match="recorded for eval_id"):
            two.record_submission_once_and_mark_submitted(record(two, graph={"type": "feature", "node": "x"}),
                                                          "signal", "sig-000001", 7)
        with pytest.raises(INTEGRITY_ERRORS):
            one.record_submission(record(one, graph={"type": "feature", "node": "y"}), "signal", "sig-000001", 7)
        # Each wallet's poll finalises its own row alone.
        assert two.update_submission_status("sig-000001", "signal_found") == "signal"
        assert statuses(one) == [("0xone", "sig-000001", "pending", first), ("0xtwo", "sig-000001", "signal_found",
                                                                           second)]
        assert [(p.submission_id, p.eval_id) for p in one.get_pending_submissions()] == [("sig-000001", first)]
        assert one.update_submission_status("sig-000001", "signal_not_useful") == "signal"
        assert [s[2] for s in statuses(one)] == ["signal_not_useful", "signal_found"]
        # The wallet that never had the id finds no row of it.
        three = opened(data_dir, "0xthree")
        try:
            assert three.update_submission_status("sig-000001", "signal_found") is None
        finally:
            three.close()
    finally:
        one.close()
        two.close()


def test_a_store_made_with_ids_unique_across_wallets_opens_with_its_rows_and_takes_another_platforms_ids(
        backend, data_dir, caplog):
    made = opened(data_dir, "0xone")
    try:
        # The store as an earlier version made it: the id unique by itself.
        for name, kind in zip(INDEXES, ("signal", "strategy")):
            made._conn.execute(f"DROP INDEX {name}")
            made._conn.execute(f"CREATE UNIQUE INDEX {name} ON {kind}_submission_status(submission_id)")
        eval_ids = [record(made, graph={"type": "feature", "node": f"f{i}"}) for i in range(3)]
        for i, eval_id in enumerate(eval_ids):
            made.record_submission(eval_id, "signal", f"sig-00000{i + 1}", 7)
        made.update_submission_status("sig-000002", "signal_found", payment_usdc=1.5)
        before = made._conn.execute("SELECT * FROM signal_submission_status ORDER BY status_id").fetchall()
        assert index_columns(made, INDEXES[0]) == ["submission_id"]
    finally:
        made.close()

    with caplog.at_level(logging.WARNING, logger="brindlecap"):
        one = opened(data_dir, "0xone")
    said = [r.getMessage() for r in caplog.records if "submission id indexes by wallet" in r.getMessage()]
    assert len(said) == 1, said
    two = opened(data_dir, "0xtwo")
    try:
        for name in INDEXES:
            assert index_columns(one, name) == ["submission_id", "author_id"]
        # Every row as it was, read as before.
        assert one._conn.execute("SELECT * FROM signal_submission_status ORDER BY status_id").fetchall() == before
        assert scalar(one, "SELECT payment_usdc FROM signal_submission_status WHERE submission_id = ?",
                      ("sig-000002",)) == 1.5
        # Another platform's same ids, of another wallet, are kept beside them.
        for i in range(3):
            assert two.record_submission_once_and_mark_submitted(
                record(two, graph={"type": "feature", "node": f"g{i}"}), "signal", f"sig-00000{i + 1}", 7)
        assert scalar(one, "SELECT COUNT(*) FROM signal_submission_status") == 6
        assert [p.submission_id for p in two.get_pending_submissions()] == ["sig-000001", "sig-000002",
                                                                             "sig-000003"]
    finally:
        one.close()
        two.close()
    # Opened again: nothing more to do, nothing said.
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="brindlecap"):
        opened(data_dir, "0xone").close()
    assert not [r for r in caplog.records if "submission id indexes by wallet" in r.getMessage()]
