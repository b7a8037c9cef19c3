#!/usr/bin/env python3
"""The CPU time of `permut --results` against a plain run of the same data
set, seed and runs: five pairs, each plain run followed by its --results run,
so that a change in the machine's load falls on both; prints each pair's
ratio and their median.
  python3 bench/results_ratio.py PERMUT DIR [DIR ...]   (each DIR holds the
  data files and answers.txt)"""
import os
import resource
import statistics
import subprocess
import sys
import tempfile

PAIRS = 5


def cpu_seconds(program, folder, extra):
    """Runs permut once in `folder` and returns its user + system CPU time."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(os.path.join(folder, "answers.txt"), "rb") as answers:
        subprocess.run([program, "--seed", "43202", *extra], cwd=folder, stdin=answers,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    program, folders = os.path.abspath(sys.argv[1]), sys.argv[2:]
    for folder in folders:
        with tempfile.TemporaryDirectory() as out:
            results = ["--results", os.path.join(out, "results.csv")]
            cpu_seconds(program, folder, results)  # the files into the cache
            ratios = []
            for _ in range(PAIRS):
                plain = cpu_seconds(program, folder, [])
                ratios.append(cpu_seconds(program, folder, results) / plain)
        shown = " ".join(f"{r:.2f}" for r in ratios)
        print(f"{os.path.basename(folder):9} --results / plain CPU time: median {statistics.median(ratios):.2f} "
              f"(pairs {shown})")


if __name__ == "__main__":
    main()
