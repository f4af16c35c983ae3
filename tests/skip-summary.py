#!/usr/bin/env python3
"""Says what a ctest run skipped, and fails when a layer that must run skipped.

    skip-summary.py JUNIT.xml

JUNIT.xml is ctest's --output-junit file. Prints the skipped tests counted
by reason (the text after gtest's "Skipped" line, or the last line a test
that exited 77 printed), each reason with the layer it belongs to.

Two layers carry most of the suite's worth and skip only on a machine that
cannot run them: the private network (user and network namespaces, the
private D-Bus and Avahi inside them) and the private PipeWire stack. A skip in
either fails the run (exit code 1), unless ZELVO_ALLOW_SKIP names the layer,
comma-separated (ZELVO_ALLOW_SKIP=netns,pipewire on a machine that has no
unprivileged user namespaces or no PipeWire). Other skips (a child test run
only by its parent, no IPv6 loopback, no packages made) are counted only.
"""
import collections
import os
import re
import sys
import xml.etree.ElementTree as ET

# A skip reason's layer, by the words the tests and tests/netns/netns-run.sh
# use when the layer cannot run here.
LAYERS = [
    ("netns", re.compile(r"namespaces are not permitted|no private network here|"
                         r"needs the private network|"
                         r"avahi-daemon or dbus-daemon is not installed")),
    ("pipewire", re.compile(r"PipeWire stack")),
]
ENFORCED = {name for name, _ in LAYERS}


def reason_of(output):
    """The reason a skipped test gave in its output."""
    lines = [line.strip() for line in (output or "").splitlines()]
    for line in lines:
        # Qt Test: "SKIP   : Class::function() message".
        if line.startswith("SKIP   :") or line.startswith("SKIP :"):
            message = re.sub(r"^SKIP\s*:\s*\S+\(\)\s*", "", line)
            if message:
                return message
    for i, line in enumerate(lines):
        # gtest: "file:line: Skipped" then the message, up to "[  SKIPPED ]".
        if line.endswith(": Skipped") or line == "Skipped":
            message = []
            for following in lines[i + 1:]:
                if following.startswith("[  SKIPPED ]") or not following:
                    break
                message.append(following)
            if message:
                return " ".join(message)
    # A script or netns-run.sh that exited 77: its last words.
    for line in reversed(lines):
        if line and not line.startswith("["):
            return line
    return "(no reason given)"


def layer_of(reason):
    for name, pattern in LAYERS:
        if pattern.search(reason):
            return name
    return "other"


def main():
    if len(sys.argv) != 2:
        print("usage: skip-summary.py JUNIT.xml", file=sys.stderr)
        return 2
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"skip-summary: cannot read {sys.argv[1]}: {e}", file=sys.stderr)
        return 2
    reasons = collections.Counter()
    tests = collections.defaultdict(list)
    total = 0
    for case in root.iter("testcase"):
        total += 1
        if case.get("status") != "notrun" and case.find("skipped") is None:
            continue
        out = case.find("system-out")
        reason = reason_of(out.text if out is not None else "")
        reasons[reason] += 1
        tests[reason].append(case.get("name"))
    allowed = {w.strip() for w in os.environ.get("ZELVO_ALLOW_SKIP", "").split(",") if w.strip()}
    unknown = allowed - ENFORCED
    if unknown:
        print(f"skip-summary: ZELVO_ALLOW_SKIP names no layer: {', '.join(sorted(unknown))} "
              f"(layers: {', '.join(sorted(ENFORCED))})", file=sys.stderr)
        return 2
    print(f"Skipped: {sum(reasons.values())} of {total} tests")
    failed = []
    for reason, count in sorted(reasons.items(), key=lambda r: (-r[1], r[0])):
        layer = layer_of(reason)
        print(f"  {count:4d}  [{layer}] {reason}")
        if layer in ENFORCED and layer not in allowed:
            failed.append((layer, reason))
    for layer in sorted({layer for layer, _ in failed}):
        names = [n for l, r in failed if l == layer for n in tests[r]]
        print(f"The {layer} layer skipped ({', '.join(names[:5])}"
              f"{', ...' if len(names) > 5 else ''}): fix this machine, or set "
              f"ZELVO_ALLOW_SKIP={layer} where it cannot run.", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
