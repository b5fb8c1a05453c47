#!/usr/bin/env python3
"""The fuzz check's coverage step: reads `llvm-cov export` of a replay of a fuzzer's
corpus and fails, naming them, if functions of the given source directories were not run,
other than those listed in the exemption file with the reason no input can reach them.

usage: fuzz_coverage.py EXPORT.json EXEMPTIONS SOURCE_ROOT DIR...
"""
import json
import re
import subprocess
import sys


def exemptions(path):
    """name -> reason, from lines 'name | reason' ('#' starts a comment)."""
    exempt = {}
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if line:
            name, _, reason = line.partition("|")
            exempt[name.strip()] = reason.strip()
    return exempt


def demangled(names):
    out = subprocess.run(["llvm-cxxfilt-14"], input="\n".join(names), capture_output=True,
                         text=True, check=True).stdout.splitlines()
    return dict(zip(names, out))


def short(name):
    """A demangled name without its parameter list, namespaces or return type."""
    name = re.sub(r"^[^:]*\.cpp:", "", name)  # local functions are named file:name
    name = re.sub(r"\([^()]*\)( const)?::'lambda'\d*\([^()]*\)::operator\(\)", "::lambda", name)
    depth, end = 0, len(name)
    for i, c in enumerate(name):  # the parameter list is the last top-level '(...)'
        if c == "(":
            if depth == 0:
                end = i
            depth += 1
        elif c == ")":
            depth -= 1
    head = name[:end]
    head = re.sub(r"<[^<>]*>", "", re.sub(r"<[^<>]*>", "", head))  # template arguments
    head = head.split(" ")[-1]
    for prefix in ("zvr::cerulix::scheduling::", "vxscheduling::internal::", "vxscheduling::",
                   "(anonymous namespace)::"):
        head = head.replace(prefix, "")
    return head


def main():
    export, exempt_file, root, *dirs = sys.argv[1:]
    dirs = [root.rstrip("/") + "/" + d.strip("/") + "/" for d in dirs]
    functions = json.load(open(export, encoding="utf-8"))["data"][0]["functions"]
    counts = {}
    for function in functions:
        if not any(f.startswith(d) for f in function["filenames"][:1] for d in dirs):
            continue
        counts[function["name"]] = max(counts.get(function["name"], 0), function["count"])
    names = demangled(sorted(counts))
    reached, unreached = {}, {}
    for mangled, count in counts.items():
        name = short(names[mangled])
        target = reached if count > 0 else unreached
        target[name] = target.get(name, 0) + count
    missed = sorted(set(unreached) - set(reached))
    exempt = exemptions(exempt_file)
    failing = [name for name in missed if name not in exempt]
    print(f"coverage: {len(reached)} functions of {', '.join(sys.argv[4:])} run, "
          f"{len(missed)} not run, {len(missed) - len(failing)} of them exempt:")
    for name in missed:
        if name in exempt:
            print(f"  not run (exempt): {name}: {exempt[name]}")
    stale = sorted(name for name in exempt if name in reached)
    for name in stale:
        print(f"  run although exempt: {name}")
    unknown = sorted(name for name in exempt if name not in reached and name not in unreached)
    for name in unknown:
        print(f"  exempt but not found in the sources: {name}")
    if failing:
        print("coverage: FAILED, not run and not exempt: " + ", ".join(failing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
