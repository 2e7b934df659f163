"""Sphinx configuration of tallowmere's documentation (built by scripts/docs.sh)."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "examples", "gallery"))
sys.path.insert(0, os.path.join(HERE, "_ext"))

import tallowmere  # noqa: E402
from docstrings import to_rst  # noqa: E402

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
exclude_patterns = ["_build", "_generated", "auto_examples/*.ipynb", "auto_examples/*.py", "drafts"]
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
    "image_scrapers": ("matplotlib", "figures.scrape_returned_figures"),
    "download_all_examples": False,
    "remove_config_comments": True,
    "matplotlib_animations": False,
    "abort_on_example_error": True,
    "show_memory": False,
    "min_reported_time": 1,
}

def _cli_epilog(app):
    """The command line's exit codes, as its parser prints them, for the page."""
    from tallowmere._cli import EPILOG

    folder = os.path.join(HERE, "_generated")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "cli_epilog.txt"), "w", encoding="utf-8") as f:
        f.write(EPILOG)


def setup(app):
    app.connect("builder-inited", _cli_epilog)
    app.connect("autodoc-process-docstring", to_rst)
