#!/usr/bin/python3
"""Sums a scripts/cpu-log.sh log: CPU seconds by kind and by top folder.

  scripts/cpu-split.py LOG [BUILD_DIR]

Objects are split into library, test, fuzzer, benchmark and precompiled
header ones by the target directory that holds them."""
import collections
import re
import sys


def kind_of(kind, out):
    if kind != "compile":
        name = out.rsplit("/", 1)[-1]
        if kind == "link":
            if name.endswith(".so") or ".so." in name:
                return "link shared library"
            for suffix in ("_unittests", "_tests", "_fuzzer", "_benchmark"):
                if name.endswith(suffix):
                    return "link " + suffix.strip("_")
            return "link other"
        return kind
    target = re.search(r"CMakeFiles/([^/]+)\.dir/", out)
    target = target.group(1) if target else "?"
    if "pch" in target or out.endswith((".pch", ".gch")):
        return "compile pch"
    for suffix in ("_unittests", "_tests", "_fuzzer", "_benchmark"):
        if target.endswith(suffix):
            return "compile " + suffix.strip("_")
    return "compile library"


def folder_of(out):
    parts = out.split("CMakeFiles/")[0].strip("/").split("/")
    parts = [p for p in parts if p and p != ".."]
    return "/".join(parts[:2]) if parts else "(top)"


def main():
    by_kind = collections.Counter()
    count = collections.Counter()
    by_folder = collections.Counter()
    total = 0.0
    for line in open(sys.argv[1]):
        fields = line.split(None, 4)
        if len(fields) < 5 or not re.match(r"^[0-9.]+$", fields[0]):
            continue
        cpu = float(fields[0]) + float(fields[1])
        kind = kind_of(fields[3], fields[4].strip())
        by_kind[kind] += cpu
        count[kind] += 1
        by_folder[folder_of(fields[4].strip())] += cpu
        total += cpu
    print(f"total {total:8.0f} CPU-s")
    for kind, cpu in by_kind.most_common():
        print(f"  {kind:22} {cpu:8.0f}  {100 * cpu / total:5.1f}%  {count[kind]:5} steps")
    print("by folder:")
    for folder, cpu in by_folder.most_common(25):
        print(f"  {folder:40} {cpu:8.0f}  {100 * cpu / total:5.1f}%")


main()
