#!/usr/bin/env python3
"""EOpen with no capture device registered, started from a Python
subprocess (pipes for its output, as a test harness or a launcher starts a
host): in every one of RUNS runs, each the first program of a fresh Wine
session, EOpen returns within 3 s with status 3.

    open_runs.py TIER_DIR PREFIX EXIT_HOST ENGINE_DLL RUNS
"""
import os
import re
import subprocess
import sys


def main():
    tier, prefix, host, dll, runs = sys.argv[1:6]
    runs = int(runs)
    dll = "Z:" + dll.replace("/", "\\")
    env = dict(os.environ, WINEPREFIX=prefix)
    failed = []
    slowest = 0
    for run in range(1, runs + 1):
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL, check=False)
        try:
            done = subprocess.run([os.path.join(tier, "wine-run.sh"), prefix, host, dll, "init", "open"],
                                  capture_output=True, text=True, timeout=120, check=False)
            out = done.stdout
        except subprocess.TimeoutExpired as e:
            out = "timed out: " + (e.stdout or b"").decode(errors="replace")
        found = re.search(r"^open 0 status 3 ms (\d+)$", out, re.M)
        if not found or int(found.group(1)) >= 3000:
            failed.append("run %d: %r" % (run, out))
            continue
        slowest = max(slowest, int(found.group(1)))
    subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL, check=False)
    if failed:
        print("open_runs.py: FAILED:\n" + "\n".join(failed), file=sys.stderr)
        return 1
    print("ok: %d of %d runs from a Python subprocess: EOpen returned status 3, the slowest in %d ms"
          % (runs, runs, slowest))
    return 0


if __name__ == "__main__":
    sys.exit(main())
