"""tallowmere against the calibration tools survey statisticians use today.

    bash bench/compare.sh bench/out/compare.png      # set-up, build and run

or, with the peers installed (bash bench/setup_peers.sh) and a build in
build/bench:

    bench/.venv/bin/python bench/compare.py --build-dir build/bench \\
        --plot bench/out/compare.png

Builds the same synthetic problems for every tool (bench/synthetic.py: K = 5
margins with 2, 4, 5, 6 and 10 categories, skewed initial weights, targets
that need real adjustment), for n = 1e4 ... 1e7 and two families:

  unbounded  no weight bounds; every raking tool has the same fixed point
  bounded    max_weight = 3 (in units of the mean weight), a bound that binds

and runs each tool-method in its own process with a time cap. A tool-method
that exceeds the cap at one n is not run at larger n. Each runner times the
calibration itself, with the data already in the tool's own form; the median
of several runs is kept for fast cases. Every result is judged here, by the
same NumPy code: the largest share error against the targets and the largest
relative weight difference to tallowmere's tightly converged raking.

Output: a table on stdout, the rows as CSV (--csv), a Markdown table
(--markdown) and a log-log plot of seconds against n (--plot).
"""

import argparse
import csv
import json
import math
import os
import platform
import shutil
import signal
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers")
sys.path[:0] = [HERE, PEERS]

from problem_files import read_weights, write_problem  # noqa: E402
from synthetic import make_problem, max_share_error  # noqa: E402

FAMILIES = ("unbounded", "bounded")
BOUNDED_MAX_WEIGHT = 3.0

# (tool, method, runner, families, label). Runner "py:" names a script in
# bench/peers run by the tool's interpreter; "R" is run_r.R through Rscript.
BOTH = FAMILIES
UNB = ("unbounded",)
BND = ("bounded",)
SPECS = [
    ("tallowmere", "auto", "py:run_tallowmere.py", BOTH, "automatic choice"),
    ("tallowmere", "raking", "py:run_tallowmere.py", BOTH, "raking"),
    ("tallowmere", "raking_accel", "py:run_tallowmere.py", BOTH, "raking, accelerate=1"),
    ("tallowmere", "oris", "py:run_tallowmere.py", BOTH, "oris"),
    ("tallowmere", "oris_accel", "py:run_tallowmere.py", BOTH, "oris, accelerate=1"),
    ("tallowmere", "oris_soft", "py:run_tallowmere.py", BOTH, "oris_soft"),
    ("tallowmere", "newton_kl", "py:run_tallowmere.py", BOTH, "newton_kl"),
    ("tallowmere", "greenkhorn", "py:run_tallowmere.py", BOTH, "greenkhorn"),
    ("tallowmere", "greenkhorn_accel", "py:run_tallowmere.py", BOTH, "greenkhorn, accelerate=1"),
    ("tallowmere", "sinkhorn", "py:run_tallowmere.py", BOTH, "sinkhorn"),
    ("tallowmere", "greg", "py:run_tallowmere.py", BOTH, "greg"),
    ("tallowmere", "logit", "py:run_tallowmere.py", BND, "logit"),
    ("tallowmere", "raking_default", "py:run_tallowmere.py", BOTH, "raking, default stopping"),
    ("R survey", "rake", "R", UNB, "rake"),
    ("R survey", "rake_tight", "R", UNB, "rake, tight"),
    ("R survey", "calibrate_raking", "R", BOTH, "calibrate raking"),
    ("R survey", "calibrate_raking_tight", "R", BOTH, "calibrate raking, tight"),
    ("R survey", "calibrate_linear", "R", BOTH, "calibrate linear"),
    ("R survey", "calibrate_logit", "R", BND, "calibrate logit"),
    ("R sampling", "calib_raking", "R", UNB, "calib raking"),
    ("R sampling", "calib_linear", "R", UNB, "calib linear"),
    ("ipfn", "df", "py:run_ipfn.py", UNB, "DataFrame"),
    ("ipfn", "df_tight", "py:run_ipfn.py", UNB, "DataFrame, tight"),
    ("ipfn", "ndarray", "py:run_ipfn.py", UNB, "cell ndarray"),
    ("ipfn", "ndarray_tight", "py:run_ipfn.py", UNB, "cell ndarray, tight"),
    ("samplics", "rake", "py:run_samplics.py", UNB, "rake"),
    ("samplics", "rake_tight", "py:run_samplics.py", UNB, "rake, tight"),
    ("weightipy", "rim", "py:run_weightipy.py", BOTH, "Rim (unit start)"),
    ("balance", "rake", "py:run_balance.py", BOTH, "rake"),
    ("balance", "rake_tight", "py:run_balance.py", BOTH, "rake, tight"),
]
# Why a tool has no row in the bounded family.
NO_BOUNDS = {
    "R survey rake": "rake has no weight bounds",
    "R sampling": "calib bounds only the ratios g = w/d, not the weights",
    "ipfn": "no weight bounds",
    "samplics": "rake's bounds only test the ratios w/d after convergence; they do not bound the weights",
}
# Tools whose result is checked against raking from unit weights, since they
# take no initial weights.
UNIT_START = {"weightipy"}
# Methods not expected to reach the raking fixed point (another distance).
OTHER_DISTANCE = {"calibrate_linear", "calibrate_logit", "calib_linear", "greg", "logit"}
# Methods of one distance, compared with tallowmere's method of that distance
# on the same problem (largest weight difference, in the notes).
SAME_DISTANCE = {"calibrate_linear": "greg", "calib_linear": "greg", "calibrate_logit": "logit"}
TALLOWMERE_TIGHT = {"pct_tol": 0.0, "absolute_tol": 0.0, "tol_abs": 1e-12, "inner_max_iter": 20000,
                    "algorithm": 3}
AGREEMENT = 1e-6
# Set-up (start-up, loading, conversion) may take this many caps before the
# calibration starts; the cap itself applies to the calibration runs.
SETUP_CAP_FACTOR = 3


def interpreters():
    venv = os.path.join(HERE, ".venv", "bin", "python")
    venv_balance = os.path.join(HERE, ".venv-balance", "bin", "python")
    main = venv if os.path.exists(venv) else sys.executable
    return {"tallowmere": sys.executable, "ipfn": main, "samplics": main, "weightipy": main,
            "balance": venv_balance if os.path.exists(venv_balance) else main}


IMPORTS = {"ipfn": "ipfn", "samplics": "samplics.weighting", "weightipy": "weightipy",
           "balance": "balance.weighting_methods.rake"}


def check_installed(build_dir):
    """tool -> None when usable, else the reason it is not."""
    status = {}
    py = interpreters()
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build_dir) if build_dir else "")
    proc = subprocess.run([sys.executable, "-c", "import _tallowmere"], capture_output=True, text=True, env=env)
    status["tallowmere"] = None if proc.returncode == 0 else "import _tallowmere failed (pass --build-dir)"
    for tool, mod in IMPORTS.items():
        proc = subprocess.run([py[tool], "-W", "ignore", "-c", f"import {mod}"], capture_output=True, text=True)
        status[tool] = None if proc.returncode == 0 else (
            "not installed (run bench/setup_peers.sh): " + (proc.stderr.strip().splitlines() or ["?"])[-1])
    for tool, pkg in (("R survey", "survey"), ("R sampling", "sampling")):
        if shutil.which("Rscript") is None:
            status[tool] = "Rscript not found (apt-get install r-base-core)"
            continue
        proc = subprocess.run(["Rscript", "-e", f"suppressMessages(library({pkg}))"], capture_output=True, text=True)
        status[tool] = None if proc.returncode == 0 else f"R package {pkg} not installed (apt-get install r-cran-{pkg})"
    return status


def bounded_problem(n):
    """The bounded family: the skewed targets of synthetic.make_problem's
    "bounded" family moved halfway towards the sample's category shares.
    The skewed targets alone cannot be met under max_weight = 3 (margin 0,
    category 1 would need a mean weight of about 3.15); halfway they can,
    and unbounded raking still puts about 5 % of the weights above 3."""
    w, codes, cats, targets, _ = make_problem(n, "bounded")
    mixed = []
    for c, C, t in zip(codes, cats, targets):
        sample = np.bincount(c, minlength=C) / n
        m = 0.5 * t + 0.5 * sample
        mixed.append(m / m.sum())
    return w, codes, cats, mixed, BOUNDED_MAX_WEIGHT


def build_problem(family, n):
    if family == "bounded":
        return bounded_problem(n)
    w, codes, cats, targets, _ = make_problem(n, "unbounded")
    return w, codes, cats, targets, float("inf")


def reference_weights(weights, codes, cats, targets, max_weight):
    """tallowmere's raking run to a share error below 1e-12 (bounded family:
    the same under the bound, clamping inside cells)."""
    import _tallowmere

    params = dict(TALLOWMERE_TIGHT, max_weight=float(max_weight))
    if math.isfinite(max_weight):
        params["bounds_mode"] = 1
    status, w, res = _tallowmere.calibrate(len(weights), len(cats), weights, codes, cats, targets, params)
    return w, status, res


def run_capped(cmd, cap, log, ready):
    """Runs cmd in its own process group and kills the group once the
    calibration has run for cap seconds: the clock starts when the runner
    creates the file `ready` (its data in the tool's form), or at the start
    when set-up itself takes longer than SETUP_CAP_FACTOR x cap.
    Returns ("ok" | "timeout" | "error", wall seconds, error reason)."""
    t0 = time.perf_counter()
    started = None
    with open(log, "w") as f:
        proc = subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT, start_new_session=True)
        while True:
            try:
                rc = proc.wait(timeout=0.05)
                break
            except subprocess.TimeoutExpired:
                pass
            now = time.perf_counter()
            if started is None and os.path.exists(ready):
                started = now
            if (started is not None and now - started > cap) or now - t0 > SETUP_CAP_FACTOR * cap:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
                return "timeout", now - t0, ""
    wall = time.perf_counter() - t0
    if rc != 0:
        with open(log) as f:
            lines = [line.strip() for line in f.read().splitlines() if line.strip()]
        # R prints "Error in call :" and the reason on the next line; Python
        # ends with "SomeError: reason"
        for i, line in enumerate(lines):
            if line.startswith("Error"):
                reason = line.split(":", 1)[1].strip() if not line.rstrip().endswith(":") else ""
                return "error", wall, (reason or (lines[i + 1] if i + 1 < len(lines) else line))[:200]
        return "error", wall, (lines[-1] if lines else "no output")[:200]
    return "ok", wall, ""


def judge(w, w0, codes, cats, targets, ref):
    """Share error against the targets, largest relative weight difference to
    the reference, the extreme weights in units of the mean, and the
    divergence from the initial weights, (1/n) sum w log(w / w0) with both
    scaled to sum n: among weights that meet the same constraints, the one
    raking aims at is the smallest."""
    n = w.size
    out = {"max_share_error": max_share_error(w, codes, cats, targets)}
    total = w.sum()
    if not np.isfinite(total) or total <= 0:
        out["max_rel_diff"] = float("nan")
        out["max_w_over_mean"] = float("nan")
        return out
    wn = w * (n / total)
    out["max_w_over_mean"] = float(wn.max())
    out["min_w_over_mean"] = float(wn.min())
    if wn.min() > 0:
        w0n = w0 * (n / w0.sum())
        out["kl_to_initial"] = float(np.sum(wn * np.log(wn / w0n)) / n)
    if ref is not None:
        r = ref * (n / ref.sum())
        pos = r > 0
        out["max_rel_diff"] = float(np.max(np.abs(wn[pos] - r[pos]) / r[pos]))
    return out


def fmt(x, spec):
    if x is None or (isinstance(x, float) and math.isnan(x)):
        return ""
    return format(x, spec)


COLUMNS = ["family", "tool", "method", "n", "seconds", "seconds_e2e", "iterations", "max_share_error",
           "max_rel_diff", "reference", "max_w_over_mean", "min_w_over_mean", "kl_to_initial", "outcome",
           "settings", "version"]


def row_text(r):
    return (f"{r['family']:<9} {r['tool']:<10} {r['method']:<24} {r['n']:>9} "
            f"{fmt(r.get('seconds'), '.4g'):>9} {fmt(r.get('seconds_e2e'), '.4g'):>9} "
            f"{fmt(r.get('iterations'), 'd') if isinstance(r.get('iterations'), int) else '':>6} "
            f"{fmt(r.get('max_share_error'), '.2e'):>9} {fmt(r.get('max_rel_diff'), '.2e'):>9} "
            f"{fmt(r.get('max_w_over_mean'), '.3g'):>7}  {r.get('outcome', '')}")


def markdown(rows, n_pick=None, family=None):
    lines = ["| tool | method | n | seconds | e2e s | iterations | max share error | max rel. weight diff "
             "| max w/mean | min w/mean | KL to initial | outcome |",
             "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"]
    for r in rows:
        if n_pick is not None and r["n"] != n_pick:
            continue
        if family is not None and r["family"] != family:
            continue
        it = r.get("iterations")
        diff = fmt(r.get("max_rel_diff"), ".1e")
        if diff and r.get("reference") == "unit start":
            diff += " (u)"
        lines.append(f"| {r['tool']} | {r['label']} | {r['n']:.0e} | {fmt(r.get('seconds'), '.3g')} | "
                     f"{fmt(r.get('seconds_e2e'), '.3g')} | {it if isinstance(it, int) else ''} | "
                     f"{fmt(r.get('max_share_error'), '.1e')} | {diff} | "
                     f"{fmt(r.get('max_w_over_mean'), '.3g')} | {fmt(r.get('min_w_over_mean'), '.2g')} | "
                     f"{fmt(r.get('kl_to_initial'), '.4f')} | {r.get('outcome', '')} |")
    return "\n".join(lines)


TOOL_COLOURS = {"tallowmere": "tab:red", "R survey": "tab:blue", "R sampling": "tab:cyan",
                "ipfn": "tab:green", "samplics": "tab:purple", "weightipy": "tab:orange",
                "balance": "tab:brown"}
LINESTYLES = ["-", "--", ":", "-."]
MARKERS = ["o", "s", "^", "v", "D", "x", "+"]


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fams = [f for f in FAMILIES if any(r["family"] == f and r.get("seconds") for r in rows)]
    if not fams:
        fig = plt.figure(figsize=(6, 2))
        fig.text(0.5, 0.5, "no tool produced a timing", ha="center", va="center")
        fig.savefig(path, dpi=120)
        return
    fig, axes = plt.subplots(1, len(fams), figsize=(7.5 * len(fams), 8.5), squeeze=False)
    for ax, fam in zip(axes[0], fams):
        series = {}
        for r in rows:
            if r["family"] == fam and r.get("seconds") and r.get("outcome") in ("converged", "ok", "stopped"):
                series.setdefault((r["tool"], r["label"]), []).append((r["n"], r["seconds"]))
        styles = {}
        for (tool, label), pts in sorted(series.items(), key=lambda kv: (kv[0][0] != "tallowmere", kv[0])):
            pts.sort()
            k = styles[tool] = styles.get(tool, -1) + 1
            ax.plot([p[0] for p in pts], [p[1] for p in pts], LINESTYLES[k % len(LINESTYLES)],
                    marker=MARKERS[k % len(MARKERS)], markersize=4, color=TOOL_COLOURS.get(tool, "black"),
                    linewidth=2.2 if tool == "tallowmere" else 1.2, label=f"{tool}: {label}")
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xlabel("n (observations)")
        ax.set_ylabel("seconds (calibration only, median)")
        ax.set_title(f"{fam} family, K = 5 margins (2, 4, 5, 6, 10 categories)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7, loc="upper center", bbox_to_anchor=(0.5, -0.1), ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def outcome_of(spec_method, rec, judged, ref_ok):
    if rec.get("status") == 3 and "not available" in rec.get("message", ""):
        return "not available"
    if rec.get("status") not in (None, 0):
        return f"status {rec['status']}"
    if rec.get("converged") is False:
        return "not converged"
    return "converged" if rec.get("converged") else "ok"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1e4,1e5,1e6,1e7")
    ap.add_argument("--families", default=",".join(FAMILIES))
    ap.add_argument("--tools", default="", help="comma-separated tool names to run (default: all)")
    ap.add_argument("--build-dir", default=os.environ.get("TALLOWMERE_BUILD_DIR", ""),
                    help="directory holding a development build of _tallowmere")
    ap.add_argument("--cap", type=float, default=120.0, help="seconds per tool-method and n (default 120)")
    ap.add_argument("--max-repeats", type=int, default=5)
    ap.add_argument("--workdir", default=os.path.join(HERE, "out", "compare"))
    ap.add_argument("--csv", default=os.path.join(HERE, "out", "compare.csv"))
    ap.add_argument("--markdown", default=os.path.join(HERE, "out", "compare.md"))
    ap.add_argument("--plot", required=True, help="path of the log-log PNG plot")
    ap.add_argument("--from-csv", help="run nothing: read the rows of an earlier run from this CSV and "
                    "write the Markdown and the plot again")
    args = ap.parse_args()
    if args.from_csv:
        rerender(args)
        return

    if args.build_dir:
        sys.path.insert(0, os.path.abspath(args.build_dir))
    sizes = [int(float(s)) for s in args.sizes.split(",") if s]
    families = [f for f in args.families.split(",") if f]
    wanted = set(t.strip() for t in args.tools.split(",") if t.strip())
    os.makedirs(args.workdir, exist_ok=True)
    py = interpreters()
    installed = check_installed(args.build_dir)

    print(f"machine: {os.cpu_count()} cores, {platform.machine()}, Python {platform.python_version()}, "
          f"load average {os.getloadavg()[0]:.1f}; other jobs may share it, so timings are medians")
    for tool, why in installed.items():
        if why:
            print(f"  {tool}: {why}")
    print(f"{'family':<9} {'tool':<10} {'method':<24} {'n':>9} {'seconds':>9} {'e2e s':>9} {'iters':>6} "
          f"{'share err':>9} {'rel diff':>9} {'w/mean':>7}  outcome")

    rows, notes = [], []
    timed_out = {}
    for family in families:
        for n in sizes:
            w0, codes, cats, targets, max_weight = build_problem(family, n)
            pdir = os.path.join(args.workdir, f"{family}_{n}")
            write_problem(pdir, w0, codes, cats, targets, family, max_weight)
            refs = {}
            same = {}  # tallowmere's weights per method of the linear family
            if installed["tallowmere"] is None:
                for start, w_start in (("initial", w0), ("unit start", np.ones(n))):
                    r, st, res = reference_weights(w_start, codes, cats, targets, max_weight)
                    refs[start] = r if st == 0 else None
                    if st != 0:
                        notes.append(f"{family} n={n}: reference raking ({start}) ended with status {st}: {res['message']}")
            for tool, method, runner, fams, label in SPECS:
                if family not in fams or (wanted and tool not in wanted):
                    continue
                row = {"family": family, "tool": tool, "method": method, "label": label, "n": n}
                key = (family, tool, method)
                base_tool = tool.split(" ")[0] if tool.startswith("R ") else tool
                if installed.get(tool) or installed.get(base_tool):
                    row["outcome"] = installed.get(tool) or installed.get(base_tool)
                elif key in timed_out:
                    row["outcome"] = f"skipped (over {args.cap:g} s at n={timed_out[key]})"
                else:
                    prefix = os.path.join(args.workdir, f"{family}_{n}_{tool.replace(' ', '_')}_{method}")
                    for stale in (prefix + ".json", prefix + ".f64", prefix + ".ready"):
                        if os.path.exists(stale):
                            os.remove(stale)
                    common = ["--problem", pdir, "--method", method, "--out", prefix,
                              "--max-repeats", str(args.max_repeats)]
                    if runner == "R":
                        cmd = ["Rscript", os.path.join(PEERS, "run_r.R")] + common
                    else:
                        cmd = [py[tool], "-W", "ignore", os.path.join(PEERS, runner[3:])] + common
                        if tool == "tallowmere" and args.build_dir:
                            cmd += ["--build-dir", args.build_dir]
                    state, wall, err = run_capped(cmd, args.cap, prefix + ".log", prefix + ".ready")
                    if state == "timeout":
                        timed_out[key] = n
                        row["outcome"] = f"timeout (over {args.cap:g} s)"
                    elif state == "error" or not os.path.exists(prefix + ".json"):
                        row["outcome"] = "error: " + (err or "no result written")
                    else:
                        with open(prefix + ".json") as f:
                            rec = json.load(f)
                        w = read_weights(prefix + ".f64", n)
                        compare_same_distance(tool, method, label, family, n, w, same, notes)
                        ref_name = "unit start" if tool in UNIT_START else "initial"
                        judged = judge(w, w0, codes, cats, targets, refs.get(ref_name))
                        row.update({k: rec.get(k) for k in ("seconds", "seconds_e2e", "iterations", "settings", "version")})
                        row.update(judged)
                        row["reference"] = ref_name
                        row["outcome"] = outcome_of(method, rec, judged, refs.get(ref_name) is not None)
                        if row["outcome"] == "not available":
                            for k in ("max_share_error", "max_rel_diff", "max_w_over_mean", "min_w_over_mean",
                                      "kl_to_initial", "iterations"):
                                row.pop(k, None)
                        os.remove(prefix + ".f64")
                    if os.path.exists(prefix + ".ready"):
                        os.remove(prefix + ".ready")
                rows.append(row)
                print(row_text(row), flush=True)

    write_outputs(rows, notes, installed, families, sizes, args)


def compare_same_distance(tool, method, label, family, n, w, same, notes):
    """Keeps tallowmere's greg and logit weights; a peer of the same distance
    gets a note with its largest difference to them in units of the mean
    weight (bounded weights may be 0). Under bounds the peers bound every
    weight, tallowmere every cell's mean weight with clamping inside the
    cells, so only the unbounded family is the same problem."""
    if tool == "tallowmere" and method in SAME_DISTANCE.values():
        same[method] = w / w.mean()
        return
    ours = same.get(SAME_DISTANCE.get(method, ""))
    if ours is None or tool == "tallowmere" or not np.all(np.isfinite(w)) or w.mean() <= 0:
        return
    diff = float(np.max(np.abs(w / w.mean() - ours)))
    notes.append(f"{family} n={n}: {tool} {label} against tallowmere {SAME_DISTANCE[method]}: "
                 f"largest weight difference {diff:.1e} mean weights")


def rerender(args):
    labels = {(t, m): label for t, m, _, _, label in SPECS}
    rows = []
    with open(args.from_csv) as f:
        for r in csv.DictReader(f):
            row = {"label": labels.get((r["tool"], r["method"]), r["method"])}
            for k, v in r.items():
                if v == "":
                    continue
                if k == "n" or (k == "iterations"):
                    row[k] = int(float(v))
                elif k in ("seconds", "seconds_e2e", "max_share_error", "max_rel_diff", "max_w_over_mean",
                           "min_w_over_mean", "kl_to_initial"):
                    row[k] = float(v)
                else:
                    row[k] = v
            rows.append(row)
    families = [f for f in FAMILIES if any(r["family"] == f for r in rows)]
    sizes = sorted({r["n"] for r in rows})
    if args.csv == args.from_csv:
        args.csv = os.devnull
    write_outputs(rows, [], {}, families, sizes, args)


def speed_summary(rows, n):
    """How many times faster tallowmere's raking and oris are than each peer's
    raking at size n (unbounded family): against R survey::rake and, for every
    other tool, its fastest raking method."""
    at = [r for r in rows if r["family"] == "unbounded" and r["n"] == n and r.get("seconds")
          and r.get("outcome") in ("converged", "ok") and r["method"] not in OTHER_DISTANCE]
    ours = {r["method"]: r["seconds"] for r in at if r["tool"] == "tallowmere"}
    peers = {}
    for r in at:
        if r["tool"] == "tallowmere":
            continue
        name = "R survey::rake" if r["method"].startswith("rake") and r["tool"] == "R survey" else r["tool"]
        if name not in peers or r["seconds"] < peers[name][0]:
            peers[name] = (r["seconds"], r["label"])
    lines = []
    for method in ("raking", "oris"):
        t = ours.get(method)
        if t is None:
            lines.append(f"tallowmere {method}: no result at n={n:.0e}")
            continue
        for name, (sec, label) in sorted(peers.items(), key=lambda kv: kv[1][0]):
            lines.append(f"tallowmere {method} ({t:.3g} s) vs {name} ({label}, {sec:.3g} s): {sec / t:.1f}x")
    return lines


def write_outputs(rows, notes, installed, families, sizes, args):
    os.makedirs(os.path.dirname(os.path.abspath(args.csv)), exist_ok=True)
    with open(args.csv, "w", newline="") as f:
        wr = csv.DictWriter(f, fieldnames=COLUMNS, extrasaction="ignore")
        wr.writeheader()
        for r in rows:
            wr.writerow(r)
    plot(rows, args.plot)

    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    out = [f"Machine: {os.cpu_count()} cores ({platform.machine()}), Python {platform.python_version()}; "
           f"load average at the end {load} (other jobs shared the machine). "
           "Seconds are the median of up to "
           f"{args.max_repeats} runs of the calibration call alone; e2e s is tallowmere's whole call from int64 codes. "
           f"Each tool-method and n ran in its own process, capped at {args.cap:g} s. "
           f"Relative weight differences are to tallowmere's raking converged to a share error below 1e-12; "
           "(u): to that raking started from unit weights."]
    for tool, why in installed.items():
        if why:
            out.append(f"- {tool}: {why}")
    if 1_000_000 in sizes:
        for fam in families:
            out.append(f"\n### n = 1e6, {fam} family\n")
            out.append(markdown(rows, n_pick=1_000_000, family=fam))
    for fam in families:
        out.append(f"\n### {fam} family, every n\n")
        out.append(markdown(rows, family=fam))
    if "bounded" in families:
        out.append("\nNot run on the bounded family: " +
                   "; ".join(f"{k}: {v}" for k, v in NO_BOUNDS.items()) + ".")
    for n in sizes:
        summ = speed_summary(rows, n)
        if summ and n >= 1_000_000:
            out.append(f"\nSpeed at n = {n:.0e} (unbounded):\n" + "\n".join("- " + s for s in summ))
    agree = [r for r in rows if r["family"] == "unbounded" and r.get("max_rel_diff") is not None
             and r["method"] not in OTHER_DISTANCE and r["tool"] != "tallowmere"]
    if agree:
        ns = sorted({r["n"] for r in agree})
        out.append("\nAgreement with tallowmere's raking fixed point, unbounded family (largest relative "
                   "weight difference; ✗ = above 1e-6):\n")
        out.append("| tool | method | settings | " + " | ".join(f"n = {n:.0e}" for n in ns) + " |")
        out.append("|---|---|---|" + "---:|" * len(ns))
        seen = []
        for r in agree:
            if (r["tool"], r["method"]) not in seen:
                seen.append((r["tool"], r["method"]))
        for tool, method in seen:
            cells, settings, label = [], "", method
            for n in ns:
                hit = [r for r in agree if r["tool"] == tool and r["method"] == method and r["n"] == n]
                if hit:
                    d = hit[0]["max_rel_diff"]
                    cells.append(f"{d:.1e}" + (" ✗" if d > AGREEMENT else ""))
                    settings, label = hit[0].get("settings") or "", hit[0]["label"]
                else:
                    cells.append("")
            out.append(f"| {tool} | {label} | {settings} | " + " | ".join(cells) + " |")
    if notes:
        out.append("\n" + "\n".join("- " + s for s in notes))
    text = "\n".join(out) + "\n"
    with open(args.markdown, "w") as f:
        f.write(text)
    print("\n" + "\n".join(speed_summary(rows, max(sizes))))
    print(f"\nwrote {args.csv}, {args.markdown} and {args.plot}")


if __name__ == "__main__":
    main()
