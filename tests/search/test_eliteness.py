import math

import pytest

from brindlecap.search_templates.eliteness import _node_count, _number, score_candidate


def graph(n):
    """A root with n - 1 feature children: n nodes."""
    return {"type": "rotation", "node": "f", "children": [{"type": "feature", "node": "x"}] * (n - 1)}


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        (({},), {}, 0.0),
        (({"quality_score": 2},), {}, 22.0),
        (({"sharpe": 1.2, "quality_score": 0.8, "graph": graph(5)}, [0.3, -0.6], 0.1), {}, 8.8),
        (({"sharpe": None, "quality_score": 2.0},), {}, 2.0),
        (({"sharpe": 1.0, "quality_score": "abc"},), {}, 10.0),
        (({}, [0.2], -0.9), {}, -4.5),
        (({"sharpe": 1.0}, None, 0.5), {"diversity_weight": None}, 8.5),
        (({"sharpe": 1.0}, (), 0.5), {"diversity_weight": "x"}, 8.5),
        (({"graph": graph(5)},), {"parsimony_weight": 0}, 0.0),
        (({"graph": graph(5)},), {"parsimony_weight": -1}, 1.0),
        (({"sharpe": "1e0", "quality_score": True},), {}, 11.0),
        (({}, [0.5, math.nan], 0.1), {}, -2.5),
    ],
)
def test_scores(args, kwargs, expected):
    assert score_candidate(*args, **kwargs) == pytest.approx(expected, abs=1e-12)


def test_nan_in_first_place_makes_the_score_nan():
    assert math.isnan(score_candidate({}, [math.nan, 0.5]))


def test_number_conversion():
    assert _number("  1_0.5 ") == 10.5 and _number(b"2") == 2.0 and _number("INF") == math.inf
    sentinel = object()
    assert _number("abc", sentinel) is sentinel and _number(10 ** 400) == 0.0
    assert _number(None) == 0.0 and _number(True) == 1.0


def test_graph_of_none_is_not_measured(monkeypatch):
    import brindlecap.search_templates.eliteness as el

    monkeypatch.setattr(el, "measure_graph_complexity", lambda g: 1 / 0)
    assert _node_count(None) == 0
    assert score_candidate({"graph": None}) == 0.0
    with pytest.raises(ZeroDivisionError):
        score_candidate({"graph": {}})


def test_node_count_is_taken_as_the_measure_gives_it(monkeypatch):
    import types

    import brindlecap.search_templates.eliteness as el

    monkeypatch.setattr(el, "measure_graph_complexity", lambda g: types.SimpleNamespace(node_count=5.0))
    assert _node_count({}) == 5.0
    assert score_candidate({"graph": {}}) == -1.0


def test_errors_of_bad_arguments():
    with pytest.raises(AttributeError):
        score_candidate(3)
    with pytest.raises(TypeError):
        score_candidate({}, 5)
