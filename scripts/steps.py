#!/usr/bin/env python3
"""scripts/test.sh's reader of CMake's own structured files.

  steps.py list                  one line per workflow preset of CMakePresets.json:
                                 name, kind (configuration or check), run by default (1/0),
                                 configure preset (the build tree), last test preset (or -),
                                 what it is; tab-separated
  steps.py summary JUNIT KIND PRESET [ARCH]
                                 from ctest's --output-junit file: the step's summary on the
                                 first line ("skip" or "ran", a tab, what it says), then its
                                 notes, one a line
"""
import json
import os
import platform
import sys
import xml.etree.ElementTree as ElementTree

PRESETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "CMakePresets.json")


def list_steps():
    with open(PRESETS, encoding="utf-8") as f:
        presets = json.load(f)
    for workflow in presets["workflowPresets"]:
        configure = workflow["steps"][0]["name"]
        kind = "check" if configure == "checks" else "configuration"
        on_request = workflow.get("vendor", {}).get("cerulix", {}).get("onRequest", False)
        tests = [step["name"] for step in workflow["steps"] if step["type"] == "test"] or ["-"]
        print("\t".join([workflow["name"], kind, "0" if on_request else "1", configure, tests[-1],
                         workflow["displayName"]]))


def skip_reason(output):
    """The reason GoogleTest prints on the line after 'file:line: Skipped'."""
    lines = output.splitlines()
    for i, line in enumerate(lines[:-1]):
        if line.endswith(": Skipped"):
            return lines[i + 1].strip()
    return ""


def test_name(case):
    """The test's name without the parameter that gtest_discover_tests appends."""
    return case.get("name").split("  # GetParam() = ")[0]


def last_line(case):
    lines = [line for line in case.findtext("system-out", "").splitlines() if line.strip()]
    return lines[-1] if lines else "no output"


def summary(junit, kind, preset, arch=""):
    cases = ElementTree.parse(junit).getroot().findall("testcase")
    failed = [c for c in cases if c.get("status") == "fail"]
    skipped = [c for c in cases if c.find("skipped") is not None]
    if kind == "check":
        # A check's last line is its summary; one that skipped itself (exit 77) gives its
        # reason there.
        said = "; ".join(last_line(c) for c in cases) or "no output"
        if cases and len(skipped) == len(cases):
            print("skip\t" + said.removeprefix("skipped: ")[:160])
        else:
            print("ran\t" + said[:160])
        return
    where = f" under qemu-{arch}" if arch else ""
    print(f"ran\t{len(cases)} tests{where}, {len(failed)} failed, {len(skipped)} skipped")
    for case in skipped:
        reason = skip_reason(case.findtext("system-out", ""))
        print(f"skipped under {preset}: {test_name(case)}" + (f" ({reason})" if reason else ""))
    for case in failed[:10]:
        print(f"failed under {preset}: {test_name(case)}")
    machine = f"qemu-{arch} on {platform.machine()}" if arch else platform.machine()
    for case in cases:
        if case.get("status") != "run":
            continue
        if case.get("name") == "soak":
            for line in case.findtext("system-out", "").splitlines():
                if line.startswith("soak: seed "):
                    print(f"soak under {preset}: {line[len('soak: '):]}")
        elif case.get("name") == "store_buffering_litmus":
            print(f"litmus under {preset}: {last_line(case)} ({machine})")


if __name__ == "__main__":
    if sys.argv[1:2] == ["list"]:
        list_steps()
    elif sys.argv[1:2] == ["summary"] and len(sys.argv) in (5, 6):
        summary(*sys.argv[2:])
    else:
        sys.exit(__doc__)
