"""tallowmere against R survey's calibrate and samplics on problems with
numeric totals, with and without bounds on g = w / d.

    bench/.venv/bin/python bench/compare_numeric.py --build-dir build/bench \\
        --sizes 1e4,1e5,1e6 --numeric 1,2,3

Problems (bench/synthetic.py's make_numeric_problem): the K = 5 margins of
the unbounded family (2, 4, 5, 6 and 10 categories, lognormal initial weights
correlated with two margins) plus J = 1, 2 or 3 lognormal income-like columns
correlated with the margins, their population totals moved 2.5-4 % off the
margin-raked totals. Family numJ has no bounds; numJ_g bounds g = w / d to
[0.6, 1.7] (R's calibrate(bounds = c(0.6, 1.7)); tallowmere's bounds_on
"initial"), which binds for 7-14 % of the units.

Each tool-method and n runs in its own process (the runners of bench/peers,
through compare.py's capped runner). Every result is judged here by the same
NumPy code: the largest share error, the largest relative error of a numeric
total, how far any g leaves its bounds, and the largest relative weight
difference to bench/numpy_calibration.py's Newton solution of the same
distance (relative to each reference weight; where the reference weight is 0,
in units of 1e-6 mean weights). A result that misses a target (share or relative total error above
MEETS, or a g outside its bounds by more than MEETS) is marked and its time
does not enter the ratios.

Output: a table on stdout, the rows as CSV (--csv) and Markdown (--markdown):
per problem, every row; then the ratios of each peer's seconds to
tallowmere's method of the same distance, and tallowmere's seconds over the
bare C++ pass (bench/floor_pass.cpp's floor_pass_numeric: one read of the
codes, the weights and the numeric columns, one write of the weights), the
representation the solver reports and its peak memory per observation.
"""

import argparse
import csv
import json
import os
import platform
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "peers")
sys.path[:0] = [HERE, PEERS]

from compare import check_installed, interpreters, run_capped  # noqa: E402
from numpy_calibration import calibrate_g, model_matrix  # noqa: E402
from problem_files import read_weights, write_problem  # noqa: E402
from synthetic import make_numeric_problem, max_share_error  # noqa: E402

MEETS = 1e-6
UNB, BND, BOTH = ("unbounded",), ("bounded",), ("unbounded", "bounded")
# (tool, method, runner, bounds families, distance, label)
SPECS = [
    ("tallowmere", "num_auto", "py:run_tallowmere.py", BOTH, "raking", "automatic choice"),
    ("tallowmere", "num_greg", "py:run_tallowmere.py", UNB, "linear0", "greg (weights >= 0, its default)"),
    ("tallowmere", "num_greg_any_sign", "py:run_tallowmere.py", UNB, "linear", "greg, min_weight=-1e300"),
    ("tallowmere", "num_greg", "py:run_tallowmere.py", BND, "linear", "greg"),
    ("tallowmere", "num_raking", "py:run_tallowmere.py", BOTH, "raking", "raking"),
    ("tallowmere", "num_newton_kl", "py:run_tallowmere.py", BOTH, "raking", "newton_kl"),
    ("tallowmere", "num_logit", "py:run_tallowmere.py", BND, "logit", "logit"),
    ("R survey", "calibrate_linear", "R", BOTH, "linear", "calibrate linear"),
    ("R survey", "calibrate_raking", "R", BOTH, "raking", "calibrate raking"),
    ("R survey", "calibrate_logit", "R", BND, "logit", "calibrate logit"),
    ("samplics", "calibrate", "py:run_samplics.py", UNB, "linear", "calibrate (linear)"),
    ("samplics", "calibrate_bounded", "py:run_samplics.py", BND, "linear", "calibrate (linear), bounded=True"),
]
# tallowmere's method compared with each peer distance in the ratios
def ours_for(distance, bounded):
    """tallowmere's method compared with a peer of this distance."""
    if distance == "linear":
        return "num_greg" if bounded else "num_greg_any_sign"
    return {"raking": "num_raking", "logit": "num_logit"}[distance]


def family_name(J, bounded):
    return f"num{J}_g" if bounded else f"num{J}"


def judge(w, d, codes, cats, targets, xs, totals, N, bounds, ref):
    out = {"max_share_error": max_share_error(w, codes, cats, targets)}
    total = float(w.sum())
    if not np.isfinite(total) or total <= 0:
        out["meets"] = False
        return out
    wN = w * (N / total)
    out["max_total_rel_error"] = max(abs(float(np.dot(wN, x)) - T) / abs(T) for x, T in zip(xs, totals))
    g = wN / d
    lo, hi = bounds
    out["g_min"], out["g_max"] = float(g.min()), float(g.max())
    out["g_excess"] = float(max(0.0, lo - g.min(), g.max() - hi))
    if np.isfinite(hi):
        out["at_bounds"] = float(np.mean((g <= lo * (1 + 1e-9)) | (g >= hi * (1 - 1e-9))))
    if ref is not None:
        r = ref * (N / ref.sum())
        # relative to the reference weight; weights the reference puts at 0
        # (linear with weights >= 0) in units of 1e-6 mean weights
        out["max_rel_diff"] = float(np.max(np.abs(wN - r) / np.maximum(np.abs(r), 1e-6 * N / w.size)))
    out["meets"] = (out["max_share_error"] <= MEETS and out["max_total_rel_error"] <= MEETS
                    and out["g_excess"] <= MEETS)
    return out


def representation(rec):
    """What tallowmere's result says about how it held the problem."""
    fields = rec.get("result_fields") or {}
    for key in ("representation", "numeric_representation", "layout"):
        if fields.get(key):
            return str(fields[key])
    # else the message's "... over N <units> with J numeric totals"
    m = re.search(r"over (\d+) (.+?) with \d+ numeric", rec.get("message") or "")
    return f"{m.group(2)} ({m.group(1)})" if m else ""


def outcome(rec, judged):
    if rec.get("status") not in (None, 0):
        return f"status {rec['status']}"
    if rec.get("converged") is False:
        return "not converged"
    if not judged.get("meets"):
        return "misses targets"
    return "converged" if rec.get("converged") else "ok"


COLUMNS = ["family", "J", "bounds", "tool", "method", "label", "distance", "n", "seconds", "cxx_floor_seconds",
           "peak_bytes_per_obs", "representation", "algorithm_used", "iterations", "max_share_error",
           "max_total_rel_error", "g_min", "g_max", "g_excess", "at_bounds", "max_rel_diff", "outcome",
           "seconds_e2e", "e2e_error", "e2e_note", "message", "settings", "version"]


def fmt(x, spec):
    if x is None or x == "" or (isinstance(x, float) and not np.isfinite(x)):
        return ""
    return format(x, spec)


def row_text(r):
    return (f"{r['family']:<7} {r['tool']:<10} {r['label']:<34} {r['n']:>8} {fmt(r.get('seconds'), '.4g'):>9} "
            f"{fmt(r.get('max_share_error'), '.1e'):>8} {fmt(r.get('max_total_rel_error'), '.1e'):>8} "
            f"{fmt(r.get('g_excess'), '.1e'):>8} {fmt(r.get('max_rel_diff'), '.1e'):>8}  {r.get('outcome', '')}")


def markdown_rows(rows):
    lines = ["| J | bounds | tool | method | n | seconds | package e2e s | × bare pass | B/obs | representation "
             "| max share error | max total rel. error | g range | at bounds | rel. diff to NumPy | outcome |",
             "|---:|---|---|---|---:|---:|---:|---:|---:|---|---:|---:|---|---:|---:|---|"]
    for r in rows:
        sec, floor = r.get("seconds"), r.get("cxx_floor_seconds")
        ratio = fmt(sec / floor, ".1f") if sec and floor else ""
        grange = f"{r['g_min']:.3f}–{r['g_max']:.3f}" if r.get("g_min") is not None else ""
        at = fmt(100 * r["at_bounds"], ".1f") + " %" if r.get("at_bounds") is not None else ""
        lines.append(
            f"| {r['J']} | {r['bounds']} | {r['tool']} | {r['label']} | {r['n']:.0e} | {fmt(sec, '.3g')} | "
            f"{fmt(r.get('seconds_e2e'), '.3g')} | {ratio} | "
            f"{fmt(r.get('peak_bytes_per_obs'), '.0f')} | {r.get('representation', '')} | "
            f"{fmt(r.get('max_share_error'), '.1e')} | {fmt(r.get('max_total_rel_error'), '.1e')} | {grange} | "
            f"{at} | {fmt(r.get('max_rel_diff'), '.1e')} | {r.get('outcome', '')} |")
    return "\n".join(lines)


def ratio_table(rows):
    """Peer seconds over tallowmere's method of the same distance, per
    problem; only results that meet every target count."""
    good = {(r["family"], r["n"], r["tool"], r["method"]): r for r in rows
            if r.get("seconds") and r.get("outcome") in ("converged", "ok")}
    lines = ["| J | bounds | n | distance | tallowmere method, s | × bare pass | peer | peer s | peer / tallowmere |",
             "|---:|---|---:|---|---|---:|---|---:|---:|"]
    seen = set()
    for r in rows:
        if r["tool"] == "tallowmere" or (r["family"], r["n"], r["method"]) in seen:
            continue
        seen.add((r["family"], r["n"], r["method"]))
        ours_method = ours_for(r["distance"], r["bounds"] != "none")
        ours = good.get((r["family"], r["n"], "tallowmere", ours_method))
        peer = good.get((r["family"], r["n"], r["tool"], r["method"]))
        ours_txt = f"{ours_method[4:]}, {ours['seconds']:.3g}" if ours else f"{ours_method[4:]}: no result"
        bare = (fmt(ours["seconds"] / ours["cxx_floor_seconds"], ".1f")
                if ours and ours.get("cxx_floor_seconds") else "")
        peer_txt = fmt(peer["seconds"], ".3g") if peer else (r.get("outcome") or "")
        ratio = fmt(peer["seconds"] / ours["seconds"], ".1f") + "×" if peer and ours else ""
        lines.append(f"| {r['J']} | {r['bounds']} | {r['n']:.0e} | {r['distance']} | {ours_txt} | {bare} | "
                     f"{r['tool']} {r['label']} | {peer_txt} | {ratio} |")
    return "\n".join(lines)


def summary_tables(rows):
    """RESULTS.md's two tables: per problem and distance, tallowmere's and R's
    seconds at n = 1e5 and 1e6 with their ratio, tallowmere over the bare
    pass and its bytes per observation at 1e6; samplics at n = 1e4."""
    def get(fam, n, tool, method):
        return next((r for r in rows if r["family"] == fam and r["n"] == n and r["tool"] == tool
                     and r["method"] == method), None)

    def secs(r):
        return r["seconds"] if r and r.get("seconds") and r.get("outcome") in ("converged", "ok") else None

    fams = sorted({(r["J"], r["bounds"] != "none", r["family"]) for r in rows})
    out = ["| J | g-bounds | distance | n = 1e5: tallowmere s | R s | R / tallowmere | n = 1e6: tallowmere s "
           "| R s | R / tallowmere | tallowmere / bare pass (1e6) | B/obs (1e6) |",
           "|---:|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for J, bounded, fam in fams:
        bounds = next(r["bounds"] for r in rows if r["family"] == fam)
        for dist in ("linear", "raking", "logit") if bounded else ("linear", "raking"):
            cells = []
            for n in (100_000, 1_000_000):
                o = secs(get(fam, n, "tallowmere", ours_for(dist, bounded)))
                p = secs(get(fam, n, "R survey", "calibrate_" + dist))
                cells += [fmt(o, ".3g"), fmt(p, ".3g"), fmt(p / o, ".1f") + "×" if o and p else ""]
            o = get(fam, 1_000_000, "tallowmere", ours_for(dist, bounded)) or {}
            bare = fmt(o["seconds"] / o["cxx_floor_seconds"], ".0f") if secs(o) and o.get("cxx_floor_seconds") else ""
            out.append(f"| {J} | {bounds.replace('g ∈ ', '') if bounded else 'none'} | {dist} | "
                       + " | ".join(cells) + f" | {bare} | {fmt(o.get('peak_bytes_per_obs'), '.0f')} |")
    out += ["", "| J | g-bounds | tallowmere greg s | samplics calibrate s | samplics / tallowmere | samplics outcome |",
            "|---:|---|---:|---:|---:|---|"]
    for J, bounded, fam in fams:
        o = get(fam, 10_000, "tallowmere", ours_for("linear", bounded))
        p = get(fam, 10_000, "samplics", "calibrate_bounded" if bounded else "calibrate")
        if not o or not p:
            continue
        extra = f" (g from {p['g_min']:.2f} to {p['g_max']:.2f})" if bounded and p.get("g_min") is not None else ""
        ratio = fmt(secs(p) / secs(o), ".0f") + "×" if secs(p) and secs(o) else ""
        out.append(f"| {J} | {o['bounds'].replace('g ∈ ', '') if bounded else 'none'} | {fmt(secs(o), '.3g')} | "
                   f"{fmt(p.get('seconds'), '.3g')} | {ratio} | {p.get('outcome', '')}{extra} |")
    return "\n".join(out)


def read_csv(path):
    rows = []
    with open(path) as f:
        for r in csv.DictReader(f):
            row = {}
            for k, v in r.items():
                if v == "":
                    continue
                if k in ("n", "J", "iterations"):
                    row[k] = int(float(v))
                elif k in ("seconds", "cxx_floor_seconds", "peak_bytes_per_obs", "max_share_error",
                           "max_total_rel_error", "g_min", "g_max", "g_excess", "at_bounds", "max_rel_diff",
                           "seconds_e2e"):
                    row[k] = float(v)
                else:
                    row[k] = v
            rows.append(row)
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="1e4,1e5,1e6")
    ap.add_argument("--numeric", default="1,2,3", help="numbers of numeric columns J")
    ap.add_argument("--bounds", default="unbounded,bounded")
    ap.add_argument("--tools", default="", help="comma-separated tool names to run (default: all)")
    ap.add_argument("--build-dir", default=os.environ.get("TALLOWMERE_BUILD_DIR", ""))
    ap.add_argument("--cap", type=float, default=300.0, help="seconds per tool-method and n (default 300)")
    ap.add_argument("--max-repeats", type=int, default=5)
    ap.add_argument("--workdir", default=os.path.join(HERE, "out", "compare_numeric"))
    ap.add_argument("--csv", default=os.path.join(HERE, "out", "compare_numeric.csv"))
    ap.add_argument("--markdown", default=os.path.join(HERE, "out", "compare_numeric.md"))
    ap.add_argument("--from-csv", help="run nothing: write the Markdown again from an earlier run's CSV")
    args = ap.parse_args()
    if args.from_csv:
        if os.path.abspath(args.csv) == os.path.abspath(args.from_csv):
            args.csv = os.devnull
        write_outputs(read_csv(args.from_csv), args)
        return

    sizes = [int(float(s)) for s in args.sizes.split(",") if s]
    Js = [int(j) for j in args.numeric.split(",") if j]
    bounds_kinds = [b for b in args.bounds.split(",") if b]
    wanted = {t.strip() for t in args.tools.split(",") if t.strip()}
    os.makedirs(args.workdir, exist_ok=True)
    py = interpreters()
    installed = check_installed(args.build_dir)
    for tool, why in installed.items():
        if why:
            print(f"  {tool}: {why}")
    print(f"machine: {os.cpu_count()} cores, {platform.machine()}, Python {platform.python_version()}, "
          f"load average {os.getloadavg()[0]:.1f}")

    rows, timed_out = [], {}
    for J in Js:
        for kind in bounds_kinds:
            bounded = kind == "bounded"
            family = family_name(J, bounded)
            for n in sizes:
                d, codes, cats, targets, xs, totals, N, gb = make_numeric_problem(n, J, bounded)
                pdir = os.path.join(args.workdir, f"{family}_{n}")
                write_problem(pdir, d, codes, cats, targets, family, float("inf"),
                              numeric={"columns": xs, "totals": totals, "population": N, "g_bounds": gb})
                X = model_matrix(codes, cats, xs)
                pop = np.concatenate([[N]] + [t[1:] * N for t in targets] + [totals])
                refs = {}
                for dist in {s[4] for s in SPECS if kind in s[3]}:
                    # linear0: linear with every weight >= 0
                    box = gb if bounded else (0.0, np.inf) if dist == "linear0" else (-np.inf, np.inf)
                    g, info = calibrate_g(X, d, pop, dist.rstrip("0"), box)
                    refs[dist] = d * g if info["residual"] < 1e-10 else None
                    if refs[dist] is None:
                        print(f"  NumPy reference {dist} on {family} n={n}: residual {info['residual']:.1e}")
                del X
                for tool, method, runner, kinds, dist, label in SPECS:
                    if kind not in kinds or (wanted and tool not in wanted):
                        continue
                    row = {"family": family, "J": J, "bounds": "g ∈ [%g, %g]" % gb if bounded else "none",
                           "tool": tool, "method": method, "label": label, "distance": dist, "n": n}
                    key = (family, tool, method)
                    base_tool = tool.split(" ")[0] if tool.startswith("R ") else tool
                    why = installed.get(tool) or installed.get(base_tool)
                    if why:
                        row["outcome"] = why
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
                            if tool == "tallowmere":
                                # every large buffer in fresh pages, so that the peak
                                # resident size sees the calibration's own allocations
                                cmd = ["env", "MALLOC_MMAP_THRESHOLD_=131072"] + cmd
                                if args.build_dir:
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
                            judged = judge(w, d, codes, cats, targets, xs, totals, N,
                                           gb if bounded else (-np.inf, np.inf), refs.get(dist))
                            row.update({k: rec.get(k) for k in ("seconds", "iterations", "settings", "version",
                                                                "cxx_floor_seconds", "peak_bytes_per_obs",
                                                                "algorithm_used", "message", "seconds_e2e",
                                                                "e2e_error", "e2e_note")})
                            row.update(judged)
                            row["representation"] = representation(rec)
                            row["outcome"] = outcome(rec, judged)
                            os.remove(prefix + ".f64")
                        if os.path.exists(prefix + ".ready"):
                            os.remove(prefix + ".ready")
                    rows.append(row)
                    print(row_text(row), flush=True)
    write_outputs(rows, args)


def write_outputs(rows, args):
    os.makedirs(os.path.dirname(os.path.abspath(args.csv)), exist_ok=True)
    with open(args.csv, "w", newline="") as f:
        wr = csv.DictWriter(f, fieldnames=COLUMNS, extrasaction="ignore")
        wr.writeheader()
        for r in rows:
            wr.writerow(r)
    load = ", ".join(f"{x:.1f}" for x in os.getloadavg())
    text = [f"Machine: {os.cpu_count()} cores ({platform.machine()}), Python {platform.python_version()}; "
            f"load average at the end {load}. Seconds: median of up to {args.max_repeats} runs of the "
            f"calibration call alone, each tool-method and n in its own process, capped at {args.cap:g} s. "
            f"A result counts when every share and relative total error is at most {MEETS:g} and no g "
            "leaves its bounds by more.",
            "\n### Summary\n", summary_tables(rows),
            "\n### Ratios\n", ratio_table(rows), "\n### Every row\n", markdown_rows(rows)]
    with open(args.markdown, "w") as f:
        f.write("\n".join(text) + "\n")
    print(f"\nwrote {args.csv} and {args.markdown}")


if __name__ == "__main__":
    main()
