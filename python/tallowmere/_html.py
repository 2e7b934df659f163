"""HTML for notebooks: a result as its status line, one small table per
margin (before / target / after / difference) laid side by side so that ten
margins fit on a screen, and the lines of the weights, their bounds and the
design effect; an estimate as one row. Every text of the caller's (margin
and category labels, messages) is escaped. Terminals keep the plain-text
reprs."""

from __future__ import annotations

import html
from typing import Any

# Scoped to the container's class, so a notebook's own styles are left alone.
_STYLE = """<style>
.tlm-result {font-family: var(--jp-ui-font-family, sans-serif); font-size: 13px; line-height: 1.35}
.tlm-result .tlm-head {font-weight: 600; margin-bottom: 4px}
.tlm-result .tlm-ok {color: #1a7f37} .tlm-result .tlm-bad {color: #b42318}
.tlm-result .tlm-margins {display: flex; flex-wrap: wrap; gap: 6px 14px; align-items: flex-start}
.tlm-result table {border-collapse: collapse; margin: 0}
.tlm-result caption {text-align: left; font-weight: 600; padding: 2px 0}
.tlm-result th, .tlm-result td {padding: 1px 6px; text-align: right; border-bottom: 1px solid #e5e5e5}
.tlm-result th:first-child, .tlm-result td:first-child {text-align: left}
.tlm-result .tlm-lines {margin-top: 6px; color: #444}
.tlm-result .tlm-warn {color: #b54708}
</style>"""

_COLUMNS = ("category", "respondents", "before", "target", "after", "difference")


def _e(text: Any) -> str:
    return html.escape(str(text), quote=True)


def _margin_table(margin: str, rows: list[list[str]]) -> str:
    head = "".join(f"<th>{_e(c)}</th>" for c in _COLUMNS)
    body = "".join("<tr>" + "".join(f"<td>{_e(c)}</td>" for c in r) + "</tr>" for r in rows)
    return (f'<table class="tlm-margin"><caption>{_e(margin)}</caption>'
            f"<thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>")


def result_html(result: Any) -> str:
    """The HTML of a Result (or CellResult): status, per-margin tables, the
    weights, the bounds and their counts, Kish's design effect and every
    warning."""
    status_class = "tlm-ok" if result.converged else "tlm-bad"
    parts = [_STYLE, '<div class="tlm-result">',
             f'<div class="tlm-head {status_class}">{_e(result._headline())}</div>']
    by_margin: dict[str, list[list[str]]] = {}
    for row in result._report_rows():
        by_margin.setdefault(row[0], []).append(row[1:])
    parts.append('<div class="tlm-margins">')
    parts += [_margin_table(margin, rows) for margin, rows in by_margin.items()]
    parts.append("</div>")
    lines = [result._weights_line(), result._bounds_line(), *result._chosen_lines()]
    try:
        deff = result.design_effect()
    except NotImplementedError:
        deff = None
    if deff is not None:
        lines.append(f"design effect (Kish): {deff.kish:.4f}, effective sample size "
                     f"{deff.effective_sample_size:.1f}")
    replicates = getattr(result, "replicates", None)
    if replicates is not None:
        lines.append(replicates.summary())
    parts.append('<div class="tlm-lines">' + "<br>".join(_e(s) for s in lines) + "</div>")
    if result.warnings:
        parts.append('<div class="tlm-lines tlm-warn">'
                     + "<br>".join(f"warning: {_e(w)}" for w in result.warnings) + "</div>")
    parts.append("</div>")
    return "".join(parts)


def estimate_html(est: Any) -> str:
    """The HTML of one Estimate: what it is, the estimate, its standard
    error, the 95 % interval, the design effect and the respondents."""
    lo, hi = est.ci()
    head = ("", "estimate", "SE", "95% CI", "deff", "n")
    cells = (f"{est.kind} of {est.of}", f"{est.estimate:.6g}", f"{est.se:.4g}", f"{lo:.6g} to {hi:.6g}",
             f"{est.deff:.4g}", str(est.n))
    return (_STYLE + '<div class="tlm-result"><table class="tlm-estimate"><thead><tr>'
            + "".join(f"<th>{_e(c)}</th>" for c in head) + "</tr></thead><tbody><tr>"
            + "".join(f"<td>{_e(c)}</td>" for c in cells) + "</tr></tbody></table></div>")
