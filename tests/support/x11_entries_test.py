#!/usr/bin/python3
"""Every ctest entry that drives X runs under scripts/x11_test_run.sh, the one
road that gives it an X server of its own (a display the server picks itself,
no reset when its last client leaves). An entry is taken to drive X when its
name says x11 (an X11 GoogleTest suite left to the offscreen entries would be
named after the suite) or when it sets SDL_VIDEODRIVER=x11.

Usage: x11_entries_test.py CTEST BUILD_DIR RUNNER"""
import json
import os
import re
import subprocess
import sys


def main():
    ctest, build, runner = sys.argv[1:4]
    shown = subprocess.run([ctest, "--show-only=json-v1"], cwd=build, check=True, capture_output=True, text=True)
    tests = json.loads(shown.stdout)["tests"]
    runner = os.path.realpath(runner)
    found, wrong = 0, []
    for test in tests:
        env = []
        for prop in test.get("properties", []):
            if prop["name"] == "ENVIRONMENT":
                env = prop["value"]
        drives_x = re.search("x11", test["name"], re.IGNORECASE) or "SDL_VIDEODRIVER=x11" in env
        if not drives_x or test["name"] == "kv_x11_entries":
            continue
        found += 1
        command = test.get("command", [])
        if not command or os.path.realpath(command[0]) != runner:
            wrong.append("%s: %s" % (test["name"], " ".join(command)))
    for w in wrong:
        print("not under %s: %s" % (runner, w))
    if found == 0:
        print("no X11 entries found")
    return 1 if wrong or found == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
