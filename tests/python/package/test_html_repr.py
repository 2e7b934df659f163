"""The notebook HTML of a result and of an estimate, read back with a real
HTML parser: the tables' cells are the report frame's values, the status and
the lines are there, and the caller's labels arrive as text, not markup."""

import html.parser

import numpy as np
import pandas as pd
import pytest

import tallowmere


class Tables(html.parser.HTMLParser):
    """Every table's caption and rows of cell texts; the text outside tables."""

    def __init__(self):
        super().__init__()
        self.tables, self.text, self.tags = [], [], []
        self._cell = None
        self._in_caption = False

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        if tag == "table":
            self.tables.append({"caption": "", "rows": []})
        elif tag == "tr":
            self.tables[-1]["rows"].append([])
        elif tag in ("td", "th"):
            self._cell = []
        elif tag == "caption":
            self._in_caption = True

    def handle_endtag(self, tag):
        if tag in ("td", "th"):
            self.tables[-1]["rows"][-1].append("".join(self._cell))
            self._cell = None
        elif tag == "caption":
            self._in_caption = False

    def handle_data(self, data):
        if self._cell is not None:
            self._cell.append(data)
        elif self._in_caption:
            self.tables[-1]["caption"] += data
        elif self.tags and self.tags[-1] != "style":
            self.text.append(data)


def parsed(markup):
    p = Tables()
    p.feed(markup)
    p.close()
    return p


@pytest.fixture
def frame():
    rng = np.random.default_rng(3)
    n = 400
    return pd.DataFrame({
        "sex": pd.Categorical(rng.choice(["f", "m"], n)),
        "region": rng.choice(["<b>north</b>", "south & east", "west"], n),
        "income": rng.gamma(2.0, 10.0, n),
        "w": rng.uniform(0.5, 2.0, n),
    })


TARGETS = {"sex": {"f": 0.52, "m": 0.48},
           "region": {"<b>north</b>": 0.3, "south & east": 0.45, "west": 0.25}}


def check_tables_against_report(res, tables):
    report = res.report.reset_index(drop=True)
    seen = 0
    for t in tables:
        header, *rows = t["rows"]
        assert header == ["category", "respondents", "before", "target", "after", "difference"]
        for cells in rows:
            want = report.iloc[seen]
            assert t["caption"] == str(want["margin"])
            assert cells[0] == str(want["category"])
            assert int(cells[1]) == want["respondents"]
            for col, text in zip(("before", "target", "after", "difference"), cells[2:]):
                assert float(text) == pytest.approx(want[col], rel=1e-3, abs=5e-5)
            seen += 1
    assert seen == len(report)


@pytest.mark.parametrize("numeric", [False, True])
def test_result_tables_match_the_report(frame, numeric):
    targets = dict(TARGETS, **({"income": {"mean": 21.0}} if numeric else {}))
    res = tallowmere.calibrate(frame, targets, weights="w", method="greg" if numeric else "raking",
                               max_weight=float("inf"))
    page = parsed(res._repr_html_())
    check_tables_against_report(res, page.tables)
    text = " ".join(page.text)
    assert res._headline() in text
    assert "design effect (Kish)" in text and "weights:" in text and "bounds" in text
    # The labels are text: the parser saw no <b> tag of the caller's.
    assert "b" not in page.tags
    assert any(t["rows"][1][0] == "<b>north</b>" for t in page.tables if t["caption"] == "region")


def test_cell_result_and_failed_status(frame):
    cells = frame.groupby(["sex", "region"], observed=True).agg(count=("w", "size"), w=("w", "sum"))
    cells = cells.reset_index()
    res = tallowmere.calibrate_cells(cells, TARGETS, count="count", weights="w")
    page = parsed(res._repr_html_())
    check_tables_against_report(res, page.tables)
    assert "factors:" in " ".join(page.text)
    # Targets no weights can meet: the status line carries the status, and the warnings follow.
    with pytest.warns(tallowmere.CalibrationWarning):
        bad = tallowmere.calibrate(frame, {"sex": {"f": 0.9, "m": 0.1}}, weights="w", method="raking",
                                   max_weight=1.05, min_weight=0.95)
    assert not bad.converged
    markup = bad._repr_html_()
    assert 'class="tlm-head tlm-bad"' in markup
    text = " ".join(parsed(markup).text)
    assert str(bad.status) in text
    assert all(f"warning: {w}" in text for w in bad.warnings)


def test_estimate_row(frame):
    res = tallowmere.calibrate(frame, TARGETS, weights="w", method="raking", max_weight=float("inf"))
    est = res.mean("income")
    page = parsed(est._repr_html_())
    (table,) = page.tables
    header, row = table["rows"]
    assert header == ["", "estimate", "SE", "95% CI", "deff", "n"]
    lo, hi = est.ci()
    assert float(row[1]) == pytest.approx(est.estimate, rel=1e-5)
    assert float(row[2]) == pytest.approx(est.se, rel=1e-3)
    assert [float(x) for x in row[3].split(" to ")] == pytest.approx([lo, hi], rel=1e-5)
    assert int(row[5]) == est.n
