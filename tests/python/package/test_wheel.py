"""The wheel a user installs: scripts/wheel.sh builds the sdist, builds the
wheel from that sdist with only the build requirements pyproject.toml
declares, and repairs it with auditwheel. The repaired wheel is installed
into a fresh virtual environment with pip and no index (its dependencies
come from the local wheelhouse that scripts/setup.sh --test downloads, and
nothing may be built from source), and must import, run the README's quick
start and its command line there, load only its own copies of the Fortran
runtime beside the system's C and C++ runtimes, and carry one version
everywhere.

Without the wheelhouse the tests that install are skipped, unless
TALLOWMERE_REQUIRE_WHEEL=1 (scripts/test.sh sets it) makes that a failure.
The sanitizer lane (TALLOWMERE_SANITIZED=1) skips them all: its preloaded
runtime would reach the compiler and pip, and the wheel is not the
instrumented module it tests."""

import email.parser
import json
import os
import re
import subprocess
import sys
import tarfile
import zipfile

import pytest

from package_data import ROOT
from test_readme import blocks, command_lines, scratch

pytestmark = pytest.mark.skipif(os.environ.get("TALLOWMERE_SANITIZED") == "1",
                                reason="the wheel is built and tested in the Python lane, not the sanitizer lane")

WHEELHOUSE = os.environ.get("TALLOWMERE_WHEELHOUSE", os.path.join(ROOT, "build", "wheelhouse"))

# What the module may load from the system: the C and C++ runtimes the
# manylinux policies allow (libpthread, libdl and librt are part of the C
# library since glibc 2.34 but may still be named).
SYSTEM_RUNTIMES = {"linux-vdso.so.1", "ld-linux-x86-64.so.2", "libc.so.6", "libm.so.6", "libstdc++.so.6",
                   "libgcc_s.so.1", "libpthread.so.0", "libdl.so.2", "librt.so.1"}
VENDORED = ("libgfortran", "libquadmath")


def _require_wheelhouse():
    if os.path.isdir(WHEELHOUSE) and any(f.endswith(".whl") for f in os.listdir(WHEELHOUSE)):
        return
    message = f"no wheelhouse of the wheel's dependencies at {WHEELHOUSE} (scripts/setup.sh --test makes it)"
    if os.environ.get("TALLOWMERE_REQUIRE_WHEEL") == "1":
        pytest.fail(message)
    pytest.skip(message)


def _run(args, **kwargs):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=600, **kwargs)
    assert proc.returncode == 0, f"{args[:3]} exited {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    return proc


def _clean_env(**extra):
    """The environment without this interpreter's search path, pip's
    configured links and indexes, or a compiler."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("PIP_") and k not in ("PYTHONPATH", "TALLOWMERE_BUILD_DIR", "VIRTUAL_ENV")}
    env.update(PIP_CONFIG_FILE=os.devnull, CC="false", CXX="false", FC="false", MPLBACKEND="Agg")
    env.update(extra)
    return env


@pytest.fixture(scope="module")
def dist(tmp_path_factory):
    """(the repaired wheel, the sdist) that scripts/wheel.sh leaves; its
    build environment comes from the package index as pip is set up here."""
    out = tmp_path_factory.mktemp("dist")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TALLOWMERE_BUILD_DIR")}
    _run(["bash", os.path.join(ROOT, "scripts", "wheel.sh"), "--out", str(out)], env=dict(env, PYTHON=sys.executable))
    wheels = sorted(out.glob("*.whl"))
    sdists = sorted(out.glob("*.tar.gz"))
    assert len(wheels) == 1 and len(sdists) == 1, sorted(os.listdir(out))
    return wheels[0], sdists[0]


@pytest.fixture(scope="module")
def venv(dist, tmp_path_factory):
    """A fresh virtual environment with the wheel and the quick start's
    extras, installed without an index; (its python, its site-packages)."""
    _require_wheelhouse()
    folder = tmp_path_factory.mktemp("venv")
    _run([sys.executable, "-m", "venv", str(folder)], env=_clean_env())
    python = str(folder / "bin" / "python")
    _run([python, "-m", "pip", "install", "-q", "--isolated", "--no-index", "--only-binary", ":all:",
          "--find-links", WHEELHOUSE, f"{dist[0]}[plot,pandas]"], env=_clean_env(), cwd=str(folder))
    site = _run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                env=_clean_env(), cwd=str(folder)).stdout.strip()
    return python, site


def _metadata(wheel):
    with zipfile.ZipFile(wheel) as z:
        name = next(n for n in z.namelist() if n.endswith(".dist-info/METADATA"))
        return email.parser.Parser().parsestr(z.read(name).decode())


def test_repaired_wheel_needs_no_library_outside_its_policy(dist):
    wheel = dist[0]
    show = json.loads(_run([sys.executable, "-m", "auditwheel", "show", "--json", str(wheel)]).stdout)
    assert show["external_libs"] == {}
    tag = show["overall_tag"]
    assert tag.startswith("manylinux_") and wheel.name.endswith(f"-cp311-cp311-{tag}.whl")
    with zipfile.ZipFile(wheel) as z:
        vendored = [n for n in z.namelist() if n.startswith("tallowmere.libs/")]
    for lib in VENDORED:
        assert any(os.path.basename(n).startswith(lib + "-") for n in vendored), vendored


def test_installed_module_loads_only_its_copies_and_the_system_runtimes(venv):
    python, site = venv
    module = next(f for f in os.listdir(site) if f.startswith("_tallowmere") and f.endswith(".so"))
    ldd = _run(["ldd", os.path.join(site, module)]).stdout
    assert "not found" not in ldd, ldd
    libs_dir = os.path.join(site, "tallowmere.libs")
    for line in ldd.strip().splitlines():
        name = line.split()[0]
        path = line.split("=>")[1].split("(")[0].strip() if "=>" in line else name
        if any(os.path.basename(name).startswith(lib) for lib in VENDORED):
            assert os.path.dirname(path) == libs_dir, line
        else:
            assert os.path.basename(name) in SYSTEM_RUNTIMES, line
    for lib in VENDORED:
        assert lib in ldd, f"{lib} is not loaded through the wheel's copy:\n{ldd}"


def test_quick_start_runs_in_the_fresh_environment(venv, tmp_path):
    python, site = venv
    where = _run([python, "-c", "import tallowmere, _tallowmere; print(tallowmere.__file__); "
                                "print(_tallowmere.__file__)"], env=_clean_env(), cwd=str(tmp_path)).stdout.split()
    assert all(p.startswith(site) for p in where), where
    quick_start = blocks("python")[0]
    assert "tallowmere.calibrate(" in quick_start
    _run([python, "-c", quick_start], cwd=str(scratch(tmp_path)), env=_clean_env())
    assert (tmp_path / "calibration.png").stat().st_size > 0


def test_command_line_runs_in_the_fresh_environment(venv, tmp_path):
    python, _ = venv
    helped = _run([python, "-m", "tallowmere", "--help"], env=_clean_env(), cwd=str(tmp_path)).stdout
    assert helped.startswith("usage: tallowmere") and "--targets" in helped
    args = command_lines()[0]
    script = os.path.join(os.path.dirname(python), "tallowmere")
    _run([script, *args], cwd=str(scratch(tmp_path)), env=_clean_env())
    out = tmp_path / args[args.index("--out") + 1]
    header = out.read_text().splitlines()[0].split(",")
    assert header[-1] == "calibrated_weight"


def test_one_version_in_the_wheel_the_sdist_the_package_and_the_command(dist, venv, tmp_path):
    wheel, sdist = dist
    python, _ = venv
    version = _metadata(wheel)["Version"]
    assert wheel.name.startswith(f"tallowmere-{version}-") and sdist.name == f"tallowmere-{version}.tar.gz"
    imported = _run([python, "-c", "import tallowmere; print(tallowmere.__version__)"], env=_clean_env(),
                    cwd=str(tmp_path)).stdout.strip()
    command = _run([python, "-m", "tallowmere", "--version"], env=_clean_env(), cwd=str(tmp_path)).stdout.strip()
    assert imported == version and command == f"tallowmere {version}"


EXTRAS = [("plot", {"matplotlib"}), ("pandas", {"pandas"}), ("polars", {"polars"}),
          ("duckdb", {"duckdb", "pyarrow"}), ("spark", {"pyspark"}), ("progress", {"tqdm"})]


@pytest.mark.parametrize("extra, needs", EXTRAS, ids=[e for e, _ in EXTRAS])
def test_each_extra_names_what_its_path_imports(dist, extra, needs):
    meta = _metadata(dist[0])
    assert extra in meta.get_all("Provides-Extra")
    named = {re.split(r"[ <>=!~;\[]", r, maxsplit=1)[0].lower() for r in meta.get_all("Requires-Dist")
             if re.search(rf"""extra == ['"]{extra}['"]""", r)}
    assert named == needs


def test_metadata_a_user_expects(dist):
    meta = _metadata(dist[0])
    assert meta["License-Expression"] == "MIT"
    assert {"LICENSE", "licenses/BUNDLED.md"} <= set(meta.get_all("License-File"))
    assert meta["Requires-Python"] and "Programming Language :: Python :: 3.11" in meta.get_all("Classifier")
    with zipfile.ZipFile(dist[0]) as z:
        assert any(n.endswith(".dist-info/licenses/licenses/BUNDLED.md") for n in z.namelist())


def test_sdist_holds_the_sources_and_no_build_output(dist):
    with tarfile.open(dist[1]) as t:
        names = {n.split("/", 1)[1] for n in t.getnames() if "/" in n}
    assert {"pyproject.toml", "CMakeLists.txt", "LICENSE", "python/tallowmere/_version.py",
            "python/exports.map", "README.md"} <= names
    assert not any(n.startswith(("build/", "dist/")) or n.endswith(".so") for n in names)
