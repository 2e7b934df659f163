"""Ctrl-C during a long calibration: SIGINT two seconds into the call stops it
with KeyboardInterrupt within three seconds, the caller's arrays untouched and
the process healthy (its next call gives what a fresh process gives); the
command line exits 130 with one line."""

import json
import os
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from package_data import ROOT

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "interrupt_child.py")
WAIT = 2.0      # seconds from the start of the call to the signal
DEADLINE = 3.0  # seconds from the signal by which the process must have ended


def env():
    e = dict(os.environ)
    e["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return e


def interrupt(cmd, started, stream):
    """Starts cmd, waits for a line of `stream` ("stdout" or "stderr")
    containing `started`, sends SIGINT WAIT seconds later and returns the
    process's exit code, both outputs and the seconds from the signal to its
    end (a process still running DEADLINE seconds after it is killed)."""
    # A shell without job control starts background commands with SIGINT
    # ignored, and Python installs no handler for an ignored signal: the
    # child gets the default disposition back, as a terminal's process has.
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env(),
                            cwd=ROOT, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    seen = []
    try:
        for line in getattr(proc, stream):
            seen.append(line)
            if started in line:
                break
        else:
            pytest.fail(f"the call never started: {''.join(seen)}{proc.stderr.read()}")
        time.sleep(WAIT)
        proc.send_signal(signal.SIGINT)
        sent = time.monotonic()
        try:
            out, err = proc.communicate(timeout=DEADLINE)
        except subprocess.TimeoutExpired:
            pytest.fail(f"still running {DEADLINE} s after SIGINT")
        took = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    rest = "".join(seen)
    return proc.returncode, (rest + out if stream == "stdout" else out), (rest + err if stream == "stderr" else err), took


# Method and problem size: each runs far beyond WAIT uninterrupted (raking
# about 20 s, the others past 40 s on the machine these were set on).
CASES = [("raking", 2_000_000), ("oris", 300_000), ("sinkhorn", 300_000), ("greenkhorn", 300_000)]


@pytest.mark.parametrize("method,n", CASES, ids=[m for m, _ in CASES])
def test_sigint_stops_a_long_call(method, n):
    code, out, err, took = interrupt([sys.executable, CHILD, "long", method, str(n)], "calling", "stdout")
    assert code == 0, err
    report = json.loads(out.splitlines()[-1])
    print(f"{method}: exit {took:.3f} s after SIGINT, call ended after {report['seconds']:.2f} s")
    assert report["ended"] == "KeyboardInterrupt"
    assert report["untouched"]
    fresh = subprocess.run([sys.executable, CHILD, "short", method], capture_output=True, text=True,
                           env=env(), cwd=ROOT, timeout=120)
    assert fresh.returncode == 0, fresh.stderr
    assert report["short"] == json.loads(fresh.stdout)["short"]


@pytest.fixture(scope="module")
def long_survey(tmp_path_factory):
    """A Parquet survey and its targets on which the command line's raking
    with bounds runs for about 15 s."""
    sys.path.insert(0, HERE)
    from interrupt_child import survey
    pd = pytest.importorskip("pandas")
    pytest.importorskip("pyarrow")
    data, targets = survey(2_000_000, 1)
    folder = tmp_path_factory.mktemp("interrupt")
    frame = pd.DataFrame({name: (column.astype(str) if name != "w" else column)
                          for name, column in data.items()})
    frame.to_parquet(folder / "survey.parquet")
    with open(folder / "targets.json", "w") as f:
        json.dump({m: {str(c): s for c, s in shares.items()} for m, shares in targets.items()}, f)
    return folder


def test_sigint_stops_the_command_line(long_survey):
    out_file = long_survey / "weighted.csv"
    cmd = [sys.executable, "-m", "tallowmere", str(long_survey / "survey.parquet"), "--targets",
           str(long_survey / "targets.json"), "--weights", "w", "--bounds", "0", "2", "--method", "raking",
           "--verbose", "--out", str(out_file)]
    code, out, err, took = interrupt(cmd, "calibrating", "stderr")
    print(f"command line: exit {took:.3f} s after SIGINT")
    assert code == 130
    after = err.split("calibrating", 1)[1].splitlines()[1:]
    assert [line for line in after if not line.startswith("tallowmere: raking")] == ["tallowmere: interrupted"]
    assert not out_file.exists()
