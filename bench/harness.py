"""What the benchmarks share beside their problems (synthetic.py): the
command-line options every one takes (the build directory, the size n and
the number of timed repeats) and the import of the module from that build
with the package from the source tree."""

import argparse
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parser(n, repeat, doc=None):
    """An argument parser with --build-dir (or --build), --n and --repeat."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", "--build", dest="build_dir", default="build/dev",
                    help="the build directory holding the module (relative to here or to the project root)")
    ap.add_argument("--n", type=float, default=n)
    ap.add_argument("--repeat", type=int, default=repeat)
    return ap


def use_build(build_dir):
    """Put the module of build_dir and the package of python/ first on
    sys.path."""
    if not os.path.isabs(build_dir) and not os.path.isdir(build_dir):
        build_dir = os.path.join(ROOT, build_dir)
    sys.path[:0] = [os.path.abspath(build_dir), os.path.join(ROOT, "python")]
