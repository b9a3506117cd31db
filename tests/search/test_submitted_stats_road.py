"""The submitted statistics a candidate's payload carries, as the search
context makes them: the same block, the same refusal and the same reads of
the backtest result as the package's builder, and a builder or helper
replaced on its module is the one that runs."""

import collections
import math
import pathlib
import sys
from types import SimpleNamespace

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parent))  # the shared fixtures beside this file

from search_context_support import era, legacy  # noqa: E402,F401

from brindlecap import _submitted_stats_payload as submitted  # noqa: E402

INF, NAN = math.inf, math.nan


class Text(str):
    """A text subclass with a hash of its own (Python code while the block is made)."""

    def __hash__(self):
        return str.__hash__(self)


class Columns(collections.abc.Mapping):
    """Per-column figures that are a mapping but not a dict."""

    def __init__(self, items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Traced:
    """Records every attribute read, so that two readers can be compared."""

    def __init__(self, log, label, **fields):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_label", label)
        object.__setattr__(self, "_fields", fields)

    def __getattr__(self, name):
        log = object.__getattribute__(self, "_log")
        log.append((object.__getattribute__(self, "_label"), name))
        fields = object.__getattribute__(self, "_fields")
        if name in fields:
            return fields[name]
        raise AttributeError(name)


def stats(**overrides):
    fields = dict(turnover=0.2, avg_turnover=0.25, delta_exposure=0.05, max_weight=0.1,
                  abs_weight_sum_mean=1.0, long_count=10, short_count=9.0)
    fields.update(overrides)
    return {k: v for k, v in fields.items() if v is not Ellipsis}


COLUMNS = {"gross_returns_sharpe": 1.7, "gross_returns_returns": 0.3, "gross_returns_drawdown": 0.1,
           "gross_returns_quality_score": 0.8, "net_returns_sharpe": NAN}


def result(stats_fields=None, per_column=COLUMNS, *, stats_on_result=False):
    s = SimpleNamespace(**(stats() if stats_fields is None else stats_fields))
    if stats_on_result:
        return SimpleNamespace(per_column_stats=per_column, **vars(s))
    return SimpleNamespace(stats=s, per_column_stats=per_column)


CASES = {
    "plain": (result(), "gross_returns"),
    "another column, whose Sharpe is not finite": (result(), "net_returns"),
    "the Sharpe ratio from the statistics": (result(stats(sharpe=2.5, returns=0.4), {}), "gross_returns"),
    "statistics on the result itself": (result(stats(sharpe=1.0), {}, stats_on_result=True), "x"),
    "turnover from the average": (result(stats(turnover=None)), "gross_returns"),
    "missing max weight": (result(stats(max_weight=None)), "gross_returns"),
    "absent max weight": (result(stats(max_weight=...)), "gross_returns"),
    "infinite Sharpe": (result(per_column={**COLUMNS, "gross_returns_sharpe": INF}), "gross_returns"),
    "text figure": (result(stats(delta_exposure="0.1")), "gross_returns"),
    "bool figure": (result(stats(delta_exposure=True)), "gross_returns"),
    "int too large for a float": (result(stats(max_weight=10 ** 400)), "gross_returns"),
    "int figures": (result(stats(max_weight=1, long_count=2 ** 60)), "gross_returns"),
    "optional figures not finite": (result(stats(long_count=NAN, short_count=-INF),
                                           {"gross_returns_sharpe": 1.0, "gross_returns_returns": NAN}),
                                    "gross_returns"),
    "per-column figures of every kind": (result(per_column={"gross_returns_sharpe": 1.5, 3: 1.0, "b": True,
                                                            "c": "1", "d": 7, Text("e"): 2.0, "f": INF}),
                                         "gross_returns"),
    "per-column mapping that is not a dict": (result(per_column=Columns(COLUMNS)), "gross_returns"),
    "per-column dict subclass": (result(per_column=collections.OrderedDict(COLUMNS)), "gross_returns"),
    "per-column figures that are no mapping": (result(stats(sharpe=0.5), per_column=[1, 2]), "gross_returns"),
    "no per-column figures": (result(stats(sharpe=0.5), per_column=None), "gross_returns"),
    "nothing at all": (SimpleNamespace(), "gross_returns"),
}


def by_builder(bt, column):
    try:
        return submitted.build_submitted_stats_from_backtest(bt, column), None
    except submitted.SubmittedStatsPayloadError as e:
        return None, e.reason


def typed(block):
    """The block with every value's type, nested, in order."""
    if isinstance(block, dict):
        return [(type(k), k, typed(v)) for k, v in block.items()]
    return (type(block), block)


@pytest.mark.parametrize("name", list(CASES))
def test_the_block_is_the_builders(legacy, name):
    bt, column = CASES[name]
    got = legacy._submitted_stats_payload_from_backtest(bt, era(evaluated_pnl_columns=[column]))
    want = by_builder(bt, legacy._primary_evaluation_pnl_column(era(evaluated_pnl_columns=[column])))
    assert got[1] == want[1]
    assert typed(got[0]) == typed(want[0])


def test_an_exact_float_figure_is_passed_on_as_it_is(legacy):
    figure = 1.25
    bt = result(stats(max_weight=figure))
    block, _ = legacy._submitted_stats_payload_from_backtest(bt, era())
    assert block["max_weight"] is figure


def test_the_result_is_read_as_the_builder_reads_it(legacy):
    def reads(run):
        log = []
        s = Traced(log, "stats", **stats(turnover=None, sharpe=NAN))
        bt = Traced(log, "result", stats=s, per_column_stats={"gross_returns_sharpe": 1.0})
        run(bt)
        return log

    spec = era()
    column = legacy._primary_evaluation_pnl_column(spec)
    native = reads(lambda bt: legacy._submitted_stats_payload_from_backtest(bt, spec))
    python = reads(lambda bt: by_builder(bt, column))
    assert native == python and ("stats", "avg_turnover") in native


def test_a_refusal_raised_by_the_block_keeps_the_builders_message(legacy, monkeypatch):
    # The message is what the builder's error carries; read it through a
    # reason-keeping subclass installed as the context's refusal class.
    seen = []

    class Keep(submitted.SubmittedStatsPayloadError):
        pass

    original = submitted.SubmittedStatsPayloadError.__init__

    def init(self, reason, message=""):
        seen.append((reason, message))
        original(self, reason, message)

    monkeypatch.setattr(submitted.SubmittedStatsPayloadError, "__init__", init)
    for stats_fields in (stats(max_weight=None), stats(delta_exposure="0.1"), stats(max_weight=10 ** 400)):
        bt = result(stats_fields)
        legacy._submitted_stats_payload_from_backtest(bt, era())
        by_builder(bt, "gross_returns")
    assert seen[0::2] == seen[1::2]
    assert seen[:2] == [("submitted_stats_missing", "backtest result has no max_weight")] * 2
    assert seen[2][1] == "backtest delta_exposure is not a finite number: '0.1'"


@pytest.mark.parametrize("where, name", [
    ("context", "build_submitted_stats_from_backtest"),
    ("builder", "_finite"),
    ("builder", "_lookup"),
    ("builder", "_REQUIRED"),
    ("builder", "_OPTIONAL"),
])
def test_a_replacement_on_a_module_is_what_runs(legacy, monkeypatch, where, name):
    marker = {"replaced": True}
    if name == "build_submitted_stats_from_backtest":
        monkeypatch.setattr(legacy, name, lambda bt, column: marker)
    elif name == "_finite":
        monkeypatch.setattr(submitted, name, lambda value: 42.0 if value is not None else None)
    elif name == "_lookup":
        monkeypatch.setattr(submitted, name, lambda *args: 3.0)
    else:
        monkeypatch.setattr(submitted, name, (("sharpe", ("sharpe",), "_sharpe"),))
    bt = result()
    got, reason = legacy._submitted_stats_payload_from_backtest(bt, era())
    assert reason is None
    if where == "context":
        assert got is marker
    else:
        assert got == submitted.build_submitted_stats_from_backtest(bt, "gross_returns")
        assert got != by_builder_unpatched(bt)


def by_builder_unpatched(bt):
    block = {"sharpe": 1.7, "turnover": 0.2, "delta_exposure": 0.05, "max_weight": 0.1,
             "abs_weight_sum_mean": 1.0, "returns": 0.3, "drawdown": 0.1, "quality_score": 0.8,
             "long_count": 10.0, "short_count": 9.0}
    block["per_column_stats"] = {k: v for k, v in bt.per_column_stats.items() if math.isfinite(v)}
    block["pnl_column"] = "gross_returns"
    return block


def test_a_replaced_builder_code_is_what_runs(legacy, monkeypatch):
    fn = submitted.build_submitted_stats_from_backtest
    monkeypatch.setattr(fn, "__code__", (lambda bt_stats, primary_column: {"code": True}).__code__)
    assert legacy._submitted_stats_payload_from_backtest(result(), era()) == ({"code": True}, None)
