"""The gallery's first example as a Jupyter notebook, and its run.

    python scripts/gallery_notebook.py --write   (re)writes examples/notebooks/raking.ipynb
                                                 from examples/gallery/plot_01_raking.py
    python scripts/gallery_notebook.py --check   checks the notebook holds the script's
                                                 cells, runs a copy of it in a fresh
                                                 kernel and checks the result renders
                                                 as HTML

The script's opening docstring becomes the first text cell (its title a
heading), every `# %%` block its comment lines as a text cell and the rest
as a code cell, as the gallery shows them. The run works on a copy in a
temporary folder: the shipped notebook is never written by --check."""

import argparse
import ast
import os
import re
import sys
import tempfile

import nbformat

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPT = os.path.join(ROOT, "examples", "gallery", "plot_01_raking.py")
NOTEBOOK = os.path.join(ROOT, "examples", "notebooks", "raking.ipynb")


def _markdown_of_rst(text: str) -> str:
    """The docstring's RST title (a line underlined with =) as a heading, and
    ``literal`` as `literal`."""
    lines = text.strip("\n").splitlines()
    if len(lines) >= 2 and re.fullmatch(r"=+", lines[1].strip()):
        lines = ["# " + lines[0].strip(), ""] + lines[2:]
    return re.sub(r"\n{3,}", "\n\n", "\n".join(lines)).replace("``", "`").strip()


def cells_of(path: str) -> "list[tuple[str, str]]":
    """(kind, source) of each cell of the gallery script at `path`."""
    with open(path, encoding="utf-8") as f:
        source = f.read()
    module = ast.parse(source)
    doc = ast.get_docstring(module, clean=False) or ""
    body = source.splitlines()[module.body[0].end_lineno:] if doc else source.splitlines()
    cells = [("markdown", _markdown_of_rst(doc))] if doc else []
    blocks, current = [], []
    for line in body:
        if line.strip() == "# %%":
            blocks.append(current)
            current = []
        else:
            current.append(line)
    blocks.append(current)
    for block in blocks:
        text = []
        while block and (block[0].startswith("#") or not block[0].strip()):
            line = block.pop(0)
            if line.strip():
                text.append(line[2:] if line.startswith("# ") else line.lstrip("#"))
        code = "\n".join(block).strip("\n")
        if text:
            lines = text
            if len(lines) >= 2 and re.fullmatch(r"-+", lines[1].strip()):
                lines = ["## " + lines[0].strip(), ""] + lines[2:]
            cells.append(("markdown", "\n".join(lines).replace("``", "`").strip()))
        if code:
            cells.append(("code", code))
    return cells


def notebook_of(cells: "list[tuple[str, str]]") -> nbformat.NotebookNode:
    nb = nbformat.v4.new_notebook()
    nb.cells = [nbformat.v4.new_markdown_cell(s) if kind == "markdown" else nbformat.v4.new_code_cell(s)
                for kind, s in cells]
    nb.metadata["kernelspec"] = {"name": "python3", "display_name": "Python 3", "language": "python"}
    return nb


def write() -> None:
    nb = notebook_of(cells_of(SCRIPT))
    tmp = NOTEBOOK + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        nbformat.write(nb, f)
    os.replace(tmp, NOTEBOOK)


def check() -> int:
    from nbclient import NotebookClient

    shipped = nbformat.read(NOTEBOOK, as_version=4)
    want = cells_of(SCRIPT)
    got = [(c.cell_type, c.source) for c in shipped.cells]
    if got != want:
        print(f"{NOTEBOOK} differs from {SCRIPT}: run scripts/gallery_notebook.py --write", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        nb = nbformat.read(NOTEBOOK, as_version=4)
        NotebookClient(nb, timeout=600, kernel_name="python3",
                       resources={"metadata": {"path": os.path.join(ROOT, "examples", "gallery")}}).execute()
        nbformat.write(nb, os.path.join(tmp, "raking.ipynb"))
    html = [o for c in nb.cells if c.cell_type == "code" for o in c.get("outputs", [])
            if "text/html" in o.get("data", {}) and "tlm-result" in o["data"]["text/html"]]
    if not html:
        print("the notebook's result did not render as HTML", file=sys.stderr)
        return 1
    print(f"notebook: {NOTEBOOK} ran, {sum(c.cell_type == 'code' for c in nb.cells)} code cells, "
          "the result rendered as HTML")
    return 0


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--write", action="store_true")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    if args.write:
        write()
    sys.exit(check() if args.check else 0)
