"""The examples of the README and of the guide's pages (docs/*.md) run as
written: their Python blocks and their command lines, in a scratch folder
that holds the bundled example survey, so the pages cannot drift from the
code. Blocks that need data the repository does not ship (a Parquet file
larger than memory, a Spark frame, the api data of the page From R survey,
which tests/python/package/test_from_r.py runs against R) are left out by
what they name."""

import glob
import os
import re
import shlex
import subprocess
import sys

import pytest

from package_data import ROOT

PAGES = [os.path.join(ROOT, "README.md"),
         *sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))]
NEEDS_OUTSIDE_DATA = ("big.parquet", "tallowmere.spark", "apistrat")


def blocks(language):
    found = []
    for page in PAGES:
        text = open(page, encoding="utf-8").read()
        found += re.findall(r"```" + language + r"\n(.*?)```", text, flags=re.S)
    return [b for b in found if not any(name in b for name in NEEDS_OUTSIDE_DATA)]


def test_the_readme_opens_with_the_two_commands():
    text = open(PAGES[0], encoding="utf-8").read()
    first = re.search(r"```sh\n(.*?)```", text, flags=re.S).group(1).splitlines()
    assert [line.split("#")[0].strip() for line in first] == ["bash scripts/demo.sh", "bash scripts/test.sh"]


def scratch(tmp_path):
    os.symlink(os.path.join(ROOT, "examples"), tmp_path / "examples")
    return tmp_path


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    e["MPLBACKEND"] = "Agg"
    return e


PYTHON_BLOCKS = blocks("python")


@pytest.mark.parametrize("index", range(len(PYTHON_BLOCKS)))
def test_every_python_example_runs(tmp_path, index):
    code = PYTHON_BLOCKS[index]
    if "pd." in code:
        pytest.importorskip("pandas")
    if ".plot(" in code:
        pytest.importorskip("matplotlib")
    run = subprocess.run([sys.executable, "-c", code], cwd=scratch(tmp_path), env=env(),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr


def command_lines():
    """The README's `tallowmere ...` commands, continuation lines joined."""
    commands = []
    for block in blocks("sh"):
        for line in block.replace("\\\n", " ").splitlines():
            if line.strip().startswith("tallowmere "):
                commands.append(shlex.split(line.split("#", 1)[0])[1:])
    return commands


@pytest.mark.parametrize("args", command_lines(), ids=lambda a: " ".join(a)[:60])
def test_every_command_line_example_runs(tmp_path, args):
    if "--plot" in args:
        pytest.importorskip("matplotlib")
    run = subprocess.run([sys.executable, "-m", "tallowmere", *args], cwd=scratch(tmp_path), env=env(),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    if "--out" in args:
        assert (tmp_path / args[args.index("--out") + 1]).stat().st_size > 0
