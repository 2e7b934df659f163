"""Calibration inside an engine, for data larger than memory: a Parquet file
of --rows rows (K = 5 margins of 2, 4, 5, 6 and 10 categories and a design
weight) is made once under bench/out/ by DuckDB itself, then calibrated by
raking through tallowmere.duckdb (aggregate, solve, write back to Parquet)
and, on --spark-rows rows, through tallowmere.spark in local mode.

    python bench/bench_engines.py [--build-dir build/dev] [--rows 2e8] [--spark-rows 2e7]
                                  [--threads 4] [--memory 2GB] [--skip-spark]

Per phase: seconds and the peak resident memory of the process during that
phase (the kernel's high-water mark, reset at each phase start), with the
JVM's beside it for Spark. The file sizes are printed for comparison, and
for DuckDB a baseline measured in the same run: the input copied to Parquet
unchanged, against which the write-back phase is a ratio. Not a
test: nothing is asserted, and the data files stay out of the repository
(bench/out/ is ignored).
"""

import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = os.path.join(HERE, "out")

CATS = {"sex": 2, "age": 4, "region": 5, "education": 6, "income": 10}
# Targets away from the sample's (nearly uniform) shares.
def targets():
    out = {}
    for name, C in CATS.items():
        raw = [1.0 + 0.15 * j for j in range(C)]
        s = sum(raw)
        out[name] = {j: r / s for j, r in enumerate(raw)}
    return out


def _status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Peaks:
    """Seconds and peak resident memory per phase, for this process and the
    processes given (the Spark JVM)."""

    def __init__(self, pids=()):
        self.pids = [os.getpid()] + list(pids)
        self.rows = []
        self.start()

    def start(self):
        for pid in self.pids:
            try:
                with open(f"/proc/{pid}/clear_refs", "w") as f:
                    f.write("5")  # resets VmHWM to the current resident size
            except OSError:
                pass
        self.t0 = time.perf_counter()

    def __call__(self, phase):
        seconds = time.perf_counter() - self.t0
        peaks = [_status_kb(pid, "VmHWM") / 1024 for pid in self.pids]
        self.rows.append((phase, seconds, peaks))
        self.start()


def make_parquet(duckdb, path, rows, threads):
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    con = duckdb.connect()
    con.execute(f"SET threads = {int(threads)}")
    cols = ", ".join(f"CAST(floor(random() * {C}) AS TINYINT) AS {name}" for name, C in CATS.items())
    tmp = path + ".part"
    t = time.perf_counter()
    con.execute("SELECT setseed(0.42)")
    con.execute(f"COPY (SELECT i AS id, {cols}, 0.5 + random() AS w FROM range(CAST($n AS BIGINT)) t(i)) "
                "TO $p (FORMAT parquet, ROW_GROUP_SIZE 1000000)", {"n": int(rows), "p": tmp})
    os.replace(tmp, path)
    print(f"made {path}: {rows:.3g} rows in {time.perf_counter() - t:.1f} s", flush=True)


def size_gb(path):
    if os.path.isdir(path):
        return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs) / 1e9
    return os.path.getsize(path) / 1e9


def table(title, rows, heads):
    print(f"\n{title}")
    print("| phase | seconds | " + " | ".join(f"peak RSS {h} (MB)" for h in heads) + " |")
    print("|---|---:|" + "---:|" * len(heads))
    for phase, s, peaks in rows:
        print(f"| {phase} | {s:.2f} | " + " | ".join(f"{p:.0f}" for p in peaks) + " |")
    print(f"| total | {sum(r[1] for r in rows):.2f} | " + " | ".join(
        f"{max(r[2][i] for r in rows):.0f}" for i in range(len(heads))) + " |")


def run_duckdb(duckdb, tdb, rows, threads, memory):
    src = os.path.join(OUT, f"engines_{rows:.0e}.parquet".replace("+", ""))
    make_parquet(duckdb, src, rows, threads)
    out = os.path.join(OUT, "engines_duckdb_weighted.parquet")
    con = duckdb.connect()
    con.execute(f"SET threads = {int(threads)}")
    con.execute("SET memory_limit = $m", {"m": memory})
    peaks = Peaks()
    result = tdb.calibrate(src, targets(), weights="w", out=out, method="raking", connection=con,
                           phase_hook=peaks)
    print(f"\nDuckDB: {rows:.3g} rows, {result.cells} cells, {result.method_used} {result.status}, "
          f"max error {result.max_error:.1e}; input {size_gb(src):.2f} GB, output {size_gb(out):.2f} GB; "
          f"threads {threads}, memory_limit {memory}")
    table("DuckDB", peaks.rows, ["python+DuckDB"])
    # Baseline in the same run: the input copied to Parquet unchanged (one
    # read and one write, which the write-back phase cannot do without).
    base = Peaks()
    con.read_parquet(src).write_parquet(out)
    base("copy of the input")
    s, peak = base.rows[0][1], base.rows[0][2][0]
    write = next(r for r in peaks.rows if r[0] == "write")
    print(f"baseline copy: {s:.2f} s, peak {peak:.0f} MB; write-back / copy = {write[1] / s:.2f}x time, "
          f"{write[2][0] / peak:.2f}x peak memory")
    os.remove(out)


def run_spark(duckdb, tsp, rows, threads):
    from pyspark.sql import SparkSession

    src = os.path.join(OUT, f"engines_{rows:.0e}.parquet".replace("+", ""))
    make_parquet(duckdb, src, rows, threads)
    out = os.path.join(OUT, "engines_spark_weighted.parquet")
    shutil.rmtree(out, ignore_errors=True)
    t = time.perf_counter()
    spark = (SparkSession.builder.master(f"local[{int(threads)}]").appName("tallowmere-bench")
             .config("spark.driver.memory", "2g").config("spark.ui.enabled", "false")
             .config("spark.sql.shuffle.partitions", str(4 * int(threads))).getOrCreate())
    start = time.perf_counter() - t
    jvm = [int(p) for p in os.listdir("/proc") if p.isdigit() and _is_child_java(int(p))]
    frame = spark.read.parquet(src)
    peaks = Peaks(jvm)
    weighted, result = tsp.calibrate(frame, targets(), weights="w", method="raking", with_result=True,
                                     phase_hook=peaks)
    weighted.write.parquet(out)
    peaks("write")
    spark.stop()
    print(f"\nSpark local[{threads}]: {rows:.3g} rows, {result.cells} cells, {result.method_used} "
          f"{result.status}, max error {result.max_error:.1e}; input {size_gb(src):.2f} GB, output "
          f"{size_gb(out):.2f} GB; session start {start:.1f} s (not in the table)")
    table("Spark", peaks.rows, ["python", "JVM"])
    shutil.rmtree(out, ignore_errors=True)


def _is_child_java(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            ppid = next(int(l.split()[1]) for l in f if l.startswith("PPid:"))
        with open(f"/proc/{pid}/comm") as f:
            comm = f.read().strip()
    except (OSError, StopIteration):
        return False
    return ppid == os.getpid() and comm == "java"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--rows", type=float, default=2e8)
    ap.add_argument("--spark-rows", type=float, default=2e7)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--memory", default="2GB", help="DuckDB's memory_limit")
    ap.add_argument("--skip-spark", action="store_true")
    ap.add_argument("--skip-duckdb", action="store_true")
    args = ap.parse_args()
    sys.path[:0] = [os.path.abspath(args.build_dir), os.path.join(ROOT, "python")]
    import duckdb
    import tallowmere.duckdb as tdb

    free = shutil.disk_usage(HERE).free / 1e9
    print(f"free disk: {free:.0f} GB", flush=True)
    if not args.skip_duckdb:
        run_duckdb(duckdb, tdb, int(args.rows), args.threads, args.memory)
    if not args.skip_spark:
        import tallowmere.spark as tsp
        run_spark(duckdb, tsp, int(args.spark_rows), args.threads)


if __name__ == "__main__":
    main()
