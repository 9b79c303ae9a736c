#!/usr/bin/env python3
"""Time to load a large .env: `tradeloom health` in a directory whose .env holds N lines of
distinct keys, for N of 10,000, 40,000 and 100,000, against the same command with an empty
.env (the cost of the process and the report). The database name stays the default, so the
binding is not confirmed and nothing is connected: what grows with N is the loading alone.
Prints the figures; asserts nothing.

usage: bench/dotenv_load.py TRADELOOM_BINARY [TRADELOOM_BINARY ...] [--runs K]
"""

import argparse
import os
import statistics
import subprocess
import tempfile
import time

SIZES = [10_000, 40_000, 100_000]


def run(binary, directory, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        done = subprocess.run([binary, "health"], cwd=directory, env={"PATH": os.environ.get("PATH", "")},
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
        if done.returncode not in (0, 2):
            raise SystemExit(f"{binary} health exited {done.returncode}: {done.stderr.decode()}")
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binaries", nargs="+")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as root:
        dirs = {}
        for n in [0] + SIZES:
            d = os.path.join(root, str(n))
            os.mkdir(d)
            with open(os.path.join(d, ".env"), "w") as f:
                for i in range(n):
                    f.write(f"TL_BENCH_KEY_{i}=value-{i}\n")
            dirs[n] = d
        print(f"{'binary':<40} {'lines':>8} {'median s':>10} {'minus empty':>12}")
        for binary in args.binaries:
            empty = run(binary, dirs[0], args.runs)
            print(f"{binary:<40} {0:>8} {empty:>10.3f} {0:>12.3f}")
            for n in SIZES:
                t = run(binary, dirs[n], args.runs)
                print(f"{binary:<40} {n:>8} {t:>10.3f} {t - empty:>12.3f}")


if __name__ == "__main__":
    main()
