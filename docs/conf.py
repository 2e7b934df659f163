"""Sphinx configuration of tallowmere's documentation (built by scripts/docs.sh)."""

import inspect
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "examples", "gallery"))

import tallowmere  # noqa: E402

project = "tallowmere"
author = "the tallowmere developers"
copyright = "the tallowmere developers"
version = release = tallowmere.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "sphinx.ext.viewcode",
    "myst_parser",
    "sphinxarg.ext",
    "sphinx_gallery.gen_gallery",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "auto_examples/*.ipynb", "auto_examples/*.py", "drafts"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3
suppress_warnings = ["myst.header"]

html_theme = "pydata_sphinx_theme"
html_title = f"tallowmere {release}"
html_theme_options = {
    "navigation_with_keys": False,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
}
html_show_sourcelink = False
html_static_path = []

autodoc_member_order = "bysource"
autodoc_typehints = "signature"
autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": False}
default_role = "code"

sphinx_gallery_conf = {
    "examples_dirs": os.path.join(ROOT, "examples", "gallery"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "ignore_pattern": r"gallery_data\.py|__init__\.py",
    "within_subsection_order": "FileNameSortKey",
    "capture_repr": ("_repr_html_", "__repr__"),
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "abort_on_example_error": True,
    "show_memory": False,
    "min_reported_time": 1,
}

# --- the docstrings' parameter blocks as field lists
#
# The package writes a function's parameters as a block of lines, each
# "name  what it is" with its continuation indented beneath; they become
# ":param name: what it is" here, so the reference lists every parameter.

_ENTRY = re.compile(r"^(\*{0,2}[A-Za-z_][\w]*(?:, [A-Za-z_][\w]*)*)( {2,})(\S.*)$")


def _parameters_of(obj):
    try:
        return set(inspect.signature(obj).parameters)
    except (TypeError, ValueError):
        return set()


def _fields(app, what, name, obj, options, lines):
    if what not in ("function", "method", "class"):
        return
    known = _parameters_of(obj)
    if not known:
        return
    out, i = [], 0
    while i < len(lines):
        m = _ENTRY.match(lines[i])
        names = m and [n.strip().lstrip("*") for n in m.group(1).split(",")]
        if m and all(n in known for n in names):
            text = [m.group(3)]
            i += 1
            while i < len(lines) and lines[i].startswith(" ") and lines[i].strip():
                text.append(lines[i].strip())
                i += 1
            out.append(f":param {', '.join(names)}: " + text[0])
            out.extend("   " + t for t in text[1:])
            continue
        out.append(lines[i])
        i += 1
    lines[:] = out


def setup(app):
    app.connect("autodoc-process-docstring", _fields)
