#!/usr/bin/python3
"""Table test of KvGtestSuites.cmake, the ctest entries of a test program:
for each GROUP and set of left-out cases, every case of the program runs in
exactly one entry (the program itself answers which cases a filter
selects), no left-out case runs, an entry of several suites holds only
suites of fewer than GROUP cases to run, and each entry's COST is its number of
cases. Without GROUP each suite is an entry named after it.

Usage: gtest_suites_test.py CMAKE SCRIPT PROGRAM
"""
import os
import re
import subprocess
import sys
import tempfile


def listed(program, pattern="*"):
    """The cases ("Suite.Case") the program runs under the filter."""
    out = subprocess.run([program, "--gtest_list_tests", "--gtest_filter=" + pattern],
                         capture_output=True, text=True, check=True).stdout
    cases, suite = [], None
    for line in out.splitlines():
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_/]*)\.(\s|$)", line)
        if m:
            suite = m.group(1)
        elif line.startswith("  ") and suite:
            cases.append(suite + "." + line.split()[0])
    return cases


def entries(cmake, script, program, folder, group, leave_out):
    """(name, filter, cost) of each entry the script writes."""
    out = os.path.join(folder, "suites.cmake")
    args = [cmake, "-D", "EXE=" + program, "-D", "OUT=" + out, "-D", "WORKDIR=" + folder,
            "-D", "LABEL=unit", "-D", "TIMEOUT=300", "-D", "PER_CASE=30", "-D", "ENV=A=1|B=2",
            "-D", "FIXTURE=", "-D", "SKIP=", "-D", "LEAVE_OUT=" + "|".join(leave_out)]
    if group is not None:
        args += ["-D", "GROUP=%d" % group]
    subprocess.run(args + ["-P", script], check=True, capture_output=True)
    with open(out, encoding="utf-8") as f:
        text = f.read()
    tests = re.findall(r"add_test\(\[==\[(.*?)\]==\] \"[^\"]*\" \[==\[--gtest_filter=(.*?)\]==\]\)", text)
    costs = dict(re.findall(r"set_tests_properties\(\[==\[(.*?)\]==\] PROPERTIES .*? COST (\d+)", text))
    return [(name, pattern, int(costs.get(name, -1))) for name, pattern in tests]


def main():
    cmake, script = sys.argv[1:3]
    program = os.path.abspath(sys.argv[3])
    everything = listed(program)
    suites = {}
    for case in everything:
        suites.setdefault(case.split(".")[0], []).append(case)
    # (GROUP, left-out cases); None: the plain trees' call, without GROUP.
    # The cases are gtest_suites_probe.cpp's: a suite left with fewer
    # cases may join a shared entry, and one left with none has no entry.
    rows = [(None, []), (1, ["Five.C"]), (2, []), (3, ["Two.B"]), (4, ["Five.A", "Three.B"]), (8, []),
            (8, ["One.A", "Three.C"]), (1000, ["Five.E"])]
    failures = ["no case %s" % c for _, out in rows for c in out if c not in everything]
    with tempfile.TemporaryDirectory() as folder:
        for group, leave_out in rows:
            what = "GROUP %s, leaving out %s" % (group, leave_out or "nothing")
            seen = []
            made = entries(cmake, script, program, folder, group, leave_out)
            for name, pattern, cost in made:
                cases = listed(program, pattern)
                seen += cases
                members = name.split("+")
                if cost != len(cases):
                    failures.append("%s: %s costs %d for %d cases" % (what, name, cost, len(cases)))
                if sorted({c.split(".")[0] for c in cases}) != sorted(members):
                    failures.append("%s: %s runs the suites %s" % (what, name, sorted({c.split(".")[0] for c in cases})))
                if len(members) > 1 and any(len(set(suites[m]) - set(leave_out)) >= group for m in members):
                    failures.append("%s: %s holds a suite of %d cases or more" % (what, name, group))
            expected = [c for c in everything if c not in leave_out]
            if sorted(seen) != sorted(expected):
                twice = sorted({c for c in seen if seen.count(c) > 1})
                missing = sorted(set(expected) - set(seen))
                extra = sorted(set(seen) - set(expected))
                failures.append("%s: twice %s, missing %s, not asked for %s" % (what, twice, missing, extra))
            if group in (None, 1) and [n for n, _, _ in made] != list(suites):
                failures.append("%s: entries %s, expected one per suite" % (what, [n for n, _, _ in made]))
            if group == 1000 and len(made) != 1:
                failures.append("%s: %d entries, expected one" % (what, len(made)))
    for f in failures:
        print("FAILED:", f)
    print("%d of %d rows passed" % (len(rows) - len({f.split(":")[0] for f in failures}), len(rows)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
