"""The documentation's own machinery: the reference documents every public
name and every parameter of every public callable (its docstring names each
one, and the calibration entries give each its own field), and the site's
link checker finds the broken internal links it is there to find and no
others."""

import inspect
import os
import re
import sys

import pytest

import tallowmere
import tallowmere.duckdb
import tallowmere.spark
from package_data import ROOT

sys.path.insert(0, os.path.join(ROOT, "docs", "_ext"))
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import check_links  # noqa: E402
import docstrings  # noqa: E402

# The calibration entries, whose docstrings hold one field per parameter.
ENTRIES = {
    "tallowmere.calibrate": tallowmere.calibrate,
    "tallowmere.calibrate_cells": tallowmere.calibrate_cells,
    "tallowmere.duckdb.calibrate": tallowmere.duckdb.calibrate,
    "tallowmere.spark.calibrate": tallowmere.spark.calibrate,
}


def public_callables():
    """Every public function and public method of the names in __all__ and of
    the engine adapters' documented functions."""
    found = dict(ENTRIES)
    found["tallowmere.spark.write_parquet"] = tallowmere.spark.write_parquet
    for name in tallowmere.__all__:
        obj = getattr(tallowmere, name)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            for attr, member in vars(obj).items():
                if inspect.isfunction(member) and not attr.startswith("_"):
                    found[f"tallowmere.{name}.{attr}"] = member
    return found


def fields(obj):
    lines = inspect.getdoc(obj).splitlines()
    docstrings.to_rst(None, "function", obj.__name__, obj, {}, lines)
    return lines


def parameters(obj):
    return [p for p in inspect.signature(obj).parameters if p not in ("self", "cls")]


@pytest.mark.parametrize("name", sorted(ENTRIES))
def test_each_parameter_of_a_calibration_entry_has_its_field(name):
    obj = ENTRIES[name]
    assert set(parameters(obj)) - docstrings.labels(fields(obj)) == set()


@pytest.mark.parametrize("name", sorted(public_callables()))
def test_each_parameter_of_a_public_callable_is_named_in_its_docstring(name):
    obj = public_callables()[name]
    doc = inspect.getdoc(obj) or ""
    assert doc, f"{name} has no docstring"
    missing = [p for p in parameters(obj) if not re.search(r"\b" + re.escape(p) + r"\b", doc)]
    assert missing == []


def test_the_fields_keep_every_line_of_text():
    """The field list holds the entries' text whole, continuation included,
    and leaves the prose after it as prose."""
    lines = fields(tallowmere.calibrate)
    text = " ".join(lines)
    for words in ("the initial (design) weights: a column name or an array", "DeprecationWarning",
                  "Returns a `Result`."):
        assert words in text
    assert any(line.startswith(":param strata,psu,fpc: the sampling design") for line in lines)


# --- the link checker, on small sites with one fault each

PAGES = {
    "index.html": '<a href="guide/a.html#part">a</a> <a href="https://example.org/x">out</a>'
                  '<a href="#top">top</a><span id="top"></span><img src="_images/p.png">',
    "guide/a.html": '<h2 id="part">part</h2><a href="../index.html">up</a><a href="b.html">b</a>',
    "guide/b.html": '<a href="./">the folder</a><a name="old"></a><a href="b.html#old">old</a>',
    "guide/index.html": "",
    "_images/p.png": "",
    "_static/macros.html": "<a href=\"{{ pathto('x') }}\">template</a>",
}


def site(tmp_path, changes):
    for name, body in {**PAGES, **changes}.items():
        if body is None:
            continue
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"<html><body>{body}</body></html>", encoding="utf-8")
    return str(tmp_path)


@pytest.mark.parametrize("changes, broken", [
    ({}, []),
    ({"guide/a.html": '<h2 id="other">part</h2>'}, [("index.html", "guide/a.html#part")]),
    ({"guide/b.html": None}, [("guide/a.html", "b.html")]),
    ({"_images/p.png": None}, [("index.html", "_images/p.png")]),
    ({"guide/index.html": None}, [("guide/b.html", "./")]),
    ({"index.html": '<a href="#nowhere">x</a>'}, [("index.html", "#nowhere")]),
    ({"index.html": '<a href="../../outside.html">x</a>'}, [("index.html", "../../outside.html")]),
], ids=["whole", "fragment", "page", "image", "folder", "own-fragment", "outside"])
def test_the_link_checker_finds_each_broken_link(tmp_path, changes, broken):
    assert check_links.broken_links(site(tmp_path, changes)) == broken


def test_the_reference_page_documents_every_public_name():
    page = open(os.path.join(ROOT, "docs", "api.rst"), encoding="utf-8").read()
    documented = set(re.findall(r"^\.\. auto\w+:: tallowmere\.(\w+)$", page, flags=re.M))
    assert set(tallowmere.__all__) - documented == set()
    for engine in ("duckdb", "spark"):
        assert f".. autofunction:: tallowmere.{engine}.calibrate" in page
