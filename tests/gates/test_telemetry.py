"""Bounded telemetry rings and the evaluation telemetry built on them."""

import dataclasses
import types

import pytest

from brindlecap import _fieldmeter as fm
from brindlecap.simulator_engine import trialmeter as tm


@pytest.fixture
def runtime():
    rt = fm.TelemetryRuntime(component="demo", ring_capacity=1)
    site = rt.register_call_site(name="site", description="d", message_template="rows={rows} missing={missing}",
                                 file="main", line=1)
    return rt, site


class TestRuntime:
    def test_defaults(self):
        rt = fm.TelemetryRuntime(component="c")
        assert (rt.lanes, rt.ring_capacity, rt.window_ns) == (1, 1024, 60_000_000_000)

    @pytest.mark.parametrize(
        "kwargs,message",
        [({"component": ""}, "component is required"), ({"component": None}, "component is required"),
         ({"component": "c", "lanes": 0}, "lanes must be >= 1"),
         ({"component": "c", "ring_capacity": 0}, "ring_capacity must be >= 1"),
         ({"component": "c", "window_ns": 0}, "window_ns must be >= 1")],
    )
    def test_constructor_checks(self, kwargs, message):
        with pytest.raises(ValueError, match=f"^{message}$"):
            fm.TelemetryRuntime(**kwargs)

    def test_stable_ids(self):
        assert fm._stable_call_site_id(component="abc", name="abc", file="abc", line=1) == 348036977
        assert fm._stable_call_site_id(component="demo", name="site", file="main", line=1) == 880159407

    def test_registration_is_idempotent_by_name(self, runtime):
        rt, site = runtime
        assert site == 880159407
        assert rt.register_call_site(name="site", description="other", message_template="t", file="f", line=9) == site
        assert rt.call_site(site).description == "d"
        other = fm.TelemetryRuntime(component="other")
        assert other.register_call_site(name="site", description="d", message_template="t", file="main", line=1) != site

    def test_call_site_record(self, runtime):
        rt, site = runtime
        cs = rt.call_site(site)
        assert (cs.severity_default, cs.value_unit, cs.tag_keys) == (fm.Severity.INFO, "count", ())
        with pytest.raises(dataclasses.FrozenInstanceError):
            cs.name = "x"

    def test_unknown_call_site(self, runtime):
        rt, _ = runtime
        with pytest.raises(KeyError, match="unknown call_site_id 7") as e:
            rt.call_site(7)
        assert isinstance(e.value.__cause__, KeyError)

    def test_full_ring_drops_newest_and_counts(self, runtime):
        rt, site = runtime
        assert rt.warn(site, 1.0, epoch_ns=1, tags={"rows": 5}) is True
        assert rt.warn(site, 2.0, epoch_ns=2) is False
        assert rt.warn(12345, 2.0, epoch_ns=2) is False  # full ring wins over the unknown id
        assert rt.dropped_count == 2
        (rec,) = rt.snapshot_anomalies()
        assert rec.value == 1.0 and rec.rendered_message == "rows=5 missing={missing}"
        assert rt.drain_anomalies() == [rec]
        assert rt.snapshot_anomalies() == ()
        assert rt.warn(site, 3.0, epoch_ns=3) is True
        assert rt.dropped_count == 2

    @pytest.mark.parametrize("lane", [-1, 1])
    def test_lane_out_of_range(self, runtime, lane):
        rt, site = runtime
        with pytest.raises(ValueError, match="^lane out of range$"):
            rt.warn(site, 1.0, lane=lane, epoch_ns=1)
        assert rt.dropped_count == 0 and rt.snapshot_anomalies() == ()

    def test_redaction(self):
        tags = {"Authorization": "a", "author": "b", "x_api_key": "c", "tokens": "d", "DSN_URL": "e",
                "pool_id": "p", "rows": 3, "gate": "g"}
        cleaned = fm._clean_tags(tags)
        assert [k for k, v in cleaned.items() if v == "<redacted>"] == ["Authorization", "author", "x_api_key", "tokens", "DSN_URL"]
        assert cleaned["rows"] == 3 and tags["author"] == "b"
        assert fm._clean_tags(None) == {}

    def test_redaction_lower_cases_as_the_interpreter(self):
        # The Kelvin sign lower-cases to an ASCII "k"; keys are matched after
        # the interpreter's case mapping, of any mapping and any key type.
        class Items(dict):
            pass

        tags = {"api_\u212aey": 1, "\u00e9TOKEN": 2, "\u00e9t\u00e9": 3, 7: 4}
        for given in (tags, Items(tags)):
            assert fm._clean_tags(given) == {"api_\u212aey": "<redacted>", "\u00e9TOKEN": "<redacted>",
                                             "\u00e9t\u00e9": 3, "7": 4}

    def test_records_are_the_dataclass_records(self):
        rt = fm.TelemetryRuntime(component="c")
        s = rt.register_call_site(name="s", description="d", message_template="{rows}", file="f", line=1)
        rt.warn(s, 2, epoch_ns=5, tags={"rows": 3}, reason=None, group_id="g")
        (rec,) = rt.snapshot_anomalies()
        fields = [f.name for f in dataclasses.fields(fm.AnomalyRecord)]
        assert type(rec) is fm.AnomalyRecord and list(vars(rec)) == fields
        assert rec == fm.AnomalyRecord(**{name: getattr(rec, name) for name in fields})
        assert (rec.value, rec.reason, rec.rendered_message, rec.group_id) == (2.0, "None", "3", "g")
        assert type(rec.value) is float and dataclasses.replace(rec) == rec
        with pytest.raises(dataclasses.FrozenInstanceError):
            rec.value = 1.0

    def test_replaced_record_and_format_classes_are_used(self, monkeypatch):
        class Record(fm.AnomalyRecord):
            pass

        class Values(dict):
            def __missing__(self, key):
                return "?"

        monkeypatch.setattr(fm, "AnomalyRecord", Record)
        monkeypatch.setattr(fm, "_FormatValues", Values)
        rt = fm.TelemetryRuntime(component="c")
        s = rt.register_call_site(name="s", description="d", message_template="{rows} {x}", file="f", line=1)
        rt.warn(s, 1, epoch_ns=1, tags={"rows": 3})
        (rec,) = rt.snapshot_anomalies()
        assert type(rec) is Record and rec.rendered_message == "3 ?"

    def test_redacted_tag_renders_redacted(self):
        rt = fm.TelemetryRuntime(component="c")
        s = rt.register_call_site(name="s", description="d", message_template="{password} {reason}", file="f", line=1)
        rt.warn(s, 0.0, epoch_ns=1, tags={"password": "hunter2", "reason": "tagged"}, reason="arg")
        (rec,) = rt.snapshot_anomalies()
        assert rec.rendered_message == "<redacted> arg"
        assert rec.tags == {"password": "<redacted>", "reason": "tagged"}

    @pytest.mark.parametrize("template", ["{", "{0}", "{}"])
    def test_unrenderable_templates_come_back(self, template):
        assert fm._render_message(template, {}) == template

    @pytest.mark.parametrize(
        "template",
        ["{a:.2f}", "{b:>{w}}", "{b!r:^10}", "{a!x}", "{{x}} {a}", "a}b", "}", "{l[1]}", "{l[5]}", "{missing:>5}",
         "{missing[0]}", "{missing.x}", "{a:{missing}}", "{bad}", "{ a }", "\u00e9{a}", "{a}{",
         "{a}", "x {a} {missing} {b}y", "{_b1}{w}", "{1a}", "{a}}", "{{a}", ""],
    )
    def test_rendering_matches_format_map(self, template):
        class Unformattable:
            def __format__(self, spec):
                raise RuntimeError("no")

        class Placeholders(dict):
            def __missing__(self, key):
                return "{" + key + "}"

        values = {"a": 1.5, "b": "s", "w": 8, "l": [1, 2], "bad": Unformattable()}
        try:
            expected = template.format_map(Placeholders(values))
        except Exception:
            expected = template
        assert fm._render_message(template, values) == expected

    @pytest.mark.parametrize(
        "template",
        ["{rows} {reason} {value}", "{reason:>8}|{value:.1f}", "{{rows}} {rows}", "{missing} {rows}", "{rows",
         "{0}", "{tags}", "\u00e9 {rows}", "{name} {shown}", "{bad}", ""],
    )
    def test_report_renders_as_format_map_over_tags_reason_and_value(self, template):
        class Unformattable:
            def __format__(self, spec):
                raise RuntimeError("no")

        class Placeholders(dict):
            def __missing__(self, key):
                return "{" + key + "}"

        tags = {"rows": 3, "reason": "tag", "value": "tag", "name": "caf\u00e9", "shown": True,
                "bad": Unformattable(), "tags": [1]}
        rt = fm.TelemetryRuntime(component="c")
        s = rt.register_call_site(name="s", description="d", message_template=template, file="f", line=1)
        rt.warn(s, 2, epoch_ns=1, tags=tags, reason="why")
        try:
            expected = template.format_map(Placeholders({**tags, "reason": "why", "value": 2.0}))
        except Exception:
            expected = template
        (rec,) = rt.snapshot_anomalies()
        assert rec.rendered_message == expected
        assert rec.tags == tags

    def test_each_shown_value_is_formatted_once(self):
        calls = []

        class Shown:
            def __init__(self, text):
                self.text = text

            def __format__(self, spec):
                calls.append(self.text)
                return self.text

        rt = fm.TelemetryRuntime(component="c")
        s = rt.register_call_site(name="s", description="d", message_template="{a}-{b}-{c}", file="f", line=1)
        rt.warn(s, 1.0, epoch_ns=1, tags={"a": Shown("x"), "b": Shown("\u00e9"), "c": Shown("y")})
        (rec,) = rt.snapshot_anomalies()
        assert rec.rendered_message == "x-\u00e9-y" and calls == ["x", "\u00e9", "y"]

    def test_levels_of_a_replaced_enum_are_converted_by_it(self, monkeypatch):
        info, seen = fm.Severity.INFO, []

        class Level:
            def __new__(cls, value):
                seen.append(value)
                return fm_error

        fm_error = fm.Severity.ERROR
        rt = fm.TelemetryRuntime(component="c")
        s = rt.register_call_site(name="s", description="d", message_template="t", file="f", line=1)
        monkeypatch.setattr(fm, "Severity", Level)
        rt.warn(s, 1.0, epoch_ns=1, severity=info)
        rt.warn(s, 1.0, epoch_ns=2, severity=30)
        assert seen == [info, 30]
        assert [r.severity for r in rt.snapshot_anomalies()] == [fm_error] * 2

    def test_rings_replaced_by_other_sequences(self):
        import collections

        rt = fm.TelemetryRuntime(component="c", lanes=2, ring_capacity=2)
        s = rt.register_call_site(name="s", description="d", message_template="t", file="f", line=1)
        rt._rings = [collections.deque(), []]
        assert [rt.warn(s, float(i), epoch_ns=i) for i in range(3)] == [True, True, False]
        assert rt.warn(s, 9.0, lane=1, epoch_ns=-1) is True
        assert [r.value for r in rt.snapshot_anomalies()] == [9.0, 0.0, 1.0]
        assert rt.dropped_count == 1
        assert [r.value for r in rt.drain_anomalies()] == [9.0, 0.0, 1.0]
        assert list(rt._rings[0]) == [] and rt._rings[1] == []

    def test_message_and_ids(self, runtime):
        rt, site = runtime
        rt.warn(site, 1, epoch_ns=1, message=42, group_id=None, log_id="", severity=40)
        (rec,) = rt.snapshot_anomalies()
        assert (rec.rendered_message, rec.message_template) == ("42", "rows={rows} missing={missing}")
        assert (rec.group_id, rec.log_id, rec.severity) == ("", "", fm.Severity.ERROR)

    def test_bad_severity_records_nothing(self, runtime):
        rt, site = runtime
        with pytest.raises(ValueError):
            rt.warn(site, 1.0, epoch_ns=1, severity=45)
        assert rt.snapshot_anomalies() == ()

    def test_snapshot_orders_by_time_then_lane(self):
        rt = fm.TelemetryRuntime(component="c", lanes=2)
        s = rt.register_call_site(name="s", description="d", message_template="t", file="f", line=1)
        rt.warn(s, 1.0, lane=1, epoch_ns=5)
        rt.warn(s, 2.0, lane=0, epoch_ns=5)
        rt.warn(s, 3.0, lane=0, epoch_ns=3)
        assert [r.value for r in rt.snapshot_anomalies()] == [3.0, 2.0, 1.0]


def test_concurrent_reports_never_overfill_and_are_all_accounted_for():
    import threading

    rt = fm.TelemetryRuntime(component="c", ring_capacity=100)
    s = rt.register_call_site(name="s", description="d", message_template="{k}", file="f", line=1)
    drained = []

    def report():
        for i in range(500):
            rt.warn(s, float(i), epoch_ns=i, tags={"k": i, "token": "x"})
            if i % 50 == 0:
                drained.extend(rt.drain_anomalies())

    threads = [threading.Thread(target=report) for _ in range(6)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    held = rt.snapshot_anomalies()
    assert len(held) <= 100
    assert len(drained) + len(held) + rt.dropped_count == 6 * 500


@pytest.fixture
def telemetry():
    tm.drain_evaluator_telemetry()
    tm.set_evaluator_telemetry_enabled(True)
    yield tm
    tm.drain_evaluator_telemetry()
    tm.set_evaluator_telemetry_enabled(True)


class TestEvaluationTelemetry:
    def test_call_site_tables(self, telemetry):
        assert len(tm.SIMULATOR_ENGINE_TELEMETRY_CALL_SITES) == 11
        assert set(tm._CALL_SITE_IDS) == set(tm.SIMULATOR_ENGINE_TELEMETRY_CALL_SITES)
        site = tm._RUNTIME.call_site(tm._MISSING_UNIVERSE_SITE_ID)
        assert (site.line, site.value_unit, site.file) == (28, "rejections", tm.__file__)

    def test_boundary_error_and_exit(self, telemetry):
        assert tm.record_backtest_boundary(phase="error", mode="batch", rows=3) is True
        assert tm.record_backtest_boundary(phase="exit", mode="batch", reason="done", passed=True) is True
        err, ext = tm.evaluator_telemetry_snapshot().events
        assert (err.reason, err.severity, err.tags["reason"]) == ("error", tm.Severity.ERROR, "")
        assert (ext.reason, ext.severity, ext.name) == ("done", tm.Severity.INFO, "backtest.exit")

    def test_unknown_phase(self, telemetry):
        with pytest.raises(KeyError, match="backtest.ERROR"):
            tm.record_backtest_boundary(phase="ERROR", mode="m")
        tm.set_evaluator_telemetry_enabled(False)
        assert tm.record_backtest_boundary(phase="nope", mode="m") is False

    def test_gate_verdict(self, telemetry):
        assert tm.record_gate_verdict(call_site="column_gate.verdict", gate="column", passed=0,
                                      failure_count=2.9, tags={"passed": "caller"}) is True
        (e,) = tm.drain_evaluator_telemetry()
        assert (e.value, e.reason, e.severity) == (0.0, "failed", tm.Severity.WARN)
        assert e.tags == {"gate": "column", "passed": "caller", "failure_count": 2}
        assert tm.record_gate_verdict(call_site="backtest.entry", gate="g", passed=True) is True
        with pytest.raises(KeyError):
            tm.record_gate_verdict(call_site="evaluator.missing_universe_rejected", gate="g", passed=True)

    def test_caller_tags_replace_builtin_tags(self, telemetry):
        tm.record_backtest_boundary(phase="entry", mode="batch", rows=2, tags={"mode": "caller", "extra": 1})
        tm.record_backtest_boundary(phase="entry", mode="batch", rows=2, tags={})
        replaced, plain = tm.drain_evaluator_telemetry()
        assert list(replaced.tags) == ["mode", "rows", "columns", "passed", "reason", "error_type", "extra"]
        assert replaced.tags["mode"] == "caller" and replaced.rendered_message.startswith("backtest entry: mode=caller")
        assert plain.tags == {"mode": "batch", "rows": 2, "columns": None, "passed": None, "reason": "",
                              "error_type": ""}

    @pytest.mark.parametrize("make", [dict, type("Tags", (dict,), {}), types.MappingProxyType,
                                      lambda d: list(d.items())], ids=["dict", "subclass", "proxy", "pairs"])
    def test_caller_tags_of_any_shape_merge_alike(self, telemetry, make):
        tags = {"mode": "caller", "extra": 1}
        tm.record_backtest_boundary(phase="entry", mode="batch", tags=make(tags))
        tm.record_gate_verdict(call_site="column_gate.verdict", gate="column", passed=True, tags=make(tags))
        boundary, verdict = tm.drain_evaluator_telemetry()
        assert list(boundary.tags.items()) == [("mode", "caller"), ("rows", None), ("columns", None),
                                               ("passed", None), ("reason", ""), ("error_type", ""),
                                               ("extra", 1)]
        assert list(verdict.tags.items()) == [("gate", "column"), ("passed", True), ("failure_count", 0),
                                              ("mode", "caller"), ("extra", 1)]

    @pytest.mark.parametrize("where", ["instance", "module"])
    def test_replaced_warn_is_called(self, telemetry, monkeypatch, where):
        calls = []

        def warn(*args, **kwargs):
            calls.append((args, kwargs))
            return "stored"

        if where == "instance":
            monkeypatch.setattr(tm._RUNTIME, "warn", warn, raising=False)
        else:
            monkeypatch.setattr(tm, "_RUNTIME", types.SimpleNamespace(warn=warn))
        assert tm.record_gate_verdict(call_site="liquidity_gate.verdict", gate="liquidity", passed=False,
                                      failure_count=1) is True
        assert tm.record_backtest_boundary(phase="error", mode="vault", reason="boom") is True
        assert tm.record_missing_evaluator_universe_rejection(missing_args=["universe"]) is True
        (gate_args, gate_kw), (bound_args, bound_kw), (miss_args, miss_kw) = calls
        assert gate_args == (tm._CALL_SITE_IDS["liquidity_gate.verdict"], 0.0)
        assert bound_args == (tm._CALL_SITE_IDS["backtest.error"], 1.0)
        assert miss_args == (tm._MISSING_UNIVERSE_SITE_ID, 1.0)
        assert [list(kw) for kw in (gate_kw, bound_kw, miss_kw)] == [["epoch_ns", "reason", "tags", "severity"]] * 3
        assert (gate_kw["reason"], gate_kw["severity"]) == ("failed", tm.Severity.WARN)
        assert (bound_kw["reason"], bound_kw["severity"]) == ("boom", tm.Severity.ERROR)
        assert (miss_kw["reason"], miss_kw["severity"]) == ("missing_simulation_universe", tm.Severity.WARN)
        assert miss_kw["tags"] == {"missing_args": ("universe",), "pool_id": None, "universe_tag": None,
                                   "feature_count": None}
        assert all(isinstance(kw["epoch_ns"], int) for kw in (gate_kw, bound_kw, miss_kw))

    def test_ring_bound(self, telemetry):
        for _ in range(1024):
            assert tm.record_live_evaluation_boundary(phase="entry", mode="m")
        before = tm.evaluator_telemetry_snapshot().dropped_count
        assert tm.record_live_evaluation_boundary(phase="entry", mode="m") is False
        snap = tm.evaluator_telemetry_snapshot()
        assert (snap.queue_size, snap.capacity, snap.dropped_count) == (1024, 1024, before + 1)
        tm.drain_evaluator_telemetry()
        assert tm.evaluator_telemetry_snapshot().events == ()

    def test_rejection_and_error(self, telemetry):
        assert tm.record_missing_evaluator_universe_rejection(missing_args="ab") is True
        (e,) = tm.drain_evaluator_telemetry()
        assert e.tags["missing_args"] == ("a", "b")
        assert tm.record_missing_evaluator_universe_rejection(missing_args=["universe", "universe_mask"]) is True
        (e,) = tm.drain_evaluator_telemetry()
        assert e.tags["missing_args"] == ("universe", "universe_mask")

        class NoArgs:
            missing_args = None

        assert tm.record_missing_evaluator_universe_error(NoArgs()) is False
        assert tm.record_missing_evaluator_universe_error(object()) is False

    def test_error_attributes_absent_only_on_attribute_error(self, telemetry):
        # An optional attribute is absent when its lookup raises AttributeError
        # (from a property or __getattr__ too); any other failure propagates.
        class Raising:
            def __init__(self, error):
                self.error = error

            @property
            def missing_args(self):
                raise self.error

        class Dynamic:
            def __getattr__(self, name):
                if name == "missing_args":
                    return ["universe"]
                raise AttributeError(name)

        assert tm.record_missing_evaluator_universe_error(Raising(AttributeError("gone"))) is False
        with pytest.raises(ValueError, match="^broken$"):
            tm.record_missing_evaluator_universe_error(Raising(ValueError("broken")))
        assert tm.record_missing_evaluator_universe_error(Dynamic()) is True
        (e,) = tm.drain_evaluator_telemetry()
        assert e.tags["missing_args"] == ("universe",) and e.tags["pool_id"] is None

    def test_wrapper(self, telemetry):
        class Missing(Exception):
            missing_args = ["universe", "universe_mask"]
            pool_id = "p1"

        def raises():
            raise Missing("x")

        def records_then_raises():
            tm.record_missing_evaluator_universe_rejection(missing_args=("u",))
            raise Missing("y")

        with pytest.raises(Missing):
            tm.evaluate_with_missing_universe_telemetry(raises)
        (e,) = tm.drain_evaluator_telemetry()
        assert e.line == 28 and e.tags["pool_id"] == "p1"
        with pytest.raises(Missing):
            tm.evaluate_with_missing_universe_telemetry(records_then_raises)
        assert len(tm.drain_evaluator_telemetry()) == 1
        with pytest.raises(ZeroDivisionError):
            tm.evaluate_with_missing_universe_telemetry(lambda: 1 / 0)
        assert tm.drain_evaluator_telemetry() == []
        assert tm.evaluate_with_missing_universe_telemetry(lambda a, b=0: a + b, 1, b=2) == 3

    def test_switch(self, telemetry):
        assert tm.set_evaluator_telemetry_enabled(0) is True
        assert tm.set_evaluator_telemetry_enabled(0) is False
        assert tm.record_gate_verdict(call_site="x", gate="g", passed=True) is False
        with pytest.raises(TypeError):
            tm.record_gate_verdict("x", gate="g", passed=True)
