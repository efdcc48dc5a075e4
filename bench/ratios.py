#!/usr/bin/env python3
"""Prints each benchmark's median and its ratio to the bare sequence of the same argument in the same run.

A benchmark named BM_Bare* (or containing 'Bare') is the reference; every other benchmark with the same
argument is divided by it."""
import json
import sys

data = json.load(open(sys.argv[1]))
medians = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name") != "median":
        continue
    name = b["run_name"]
    base, _, arg = name.partition("/")
    arg = arg.split("/")[0] if arg else ""
    medians[(base, arg)] = b["real_time"]
refs = {(base, arg): t for (base, arg), t in medians.items() if "Bare" in base}
unit = data["benchmarks"][0]["time_unit"]
for (base, arg), t in sorted(medians.items()):
    line = f"{base}/{arg}: {t:.1f} {unit}"
    if "Bare" not in base:
        for (rbase, rarg), rt in sorted(refs.items()):
            if rarg == arg and rt > 0:
                line += f"  ratio to {rbase}: {t / rt:.3f}"
    print(line)
