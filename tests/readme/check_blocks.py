#!/usr/bin/env python3
"""The README's examples as a person copies them from a terminal: every fenced block is closed,
no example hides in an indented block (whose indent a copy keeps, so that a here-document's end
is never found), and every shell block parses as bash on its own."""
import re
import subprocess
import sys

failures = []


def check(path):
    lines = open(path, encoding="utf-8").read().split("\n")
    fence = None  # (line number, language) of the open block
    block = []
    previous = ""
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            if fence is None:
                fence = (number, line[3:].strip())
                block = []
            else:
                start, language = fence
                if language in ("sh", "bash"):
                    text = "\n".join(block) + "\n"
                    r = subprocess.run(["bash", "-n"], input=text, capture_output=True, text=True)
                    if r.returncode != 0 or r.stderr:
                        failures.append(f"{path}:{start}: the block does not run as written: {r.stderr.strip()}")
                elif language != "text":
                    failures.append(f"{path}:{start}: a block is sh (to run) or text (to read), not {language!r}")
                fence = None
            continue
        if fence is not None:
            block.append(line)
        elif line.startswith("    ") and previous.strip() == "" and not re.match(r"\s*([-*]|\d+\.) ", previous):
            failures.append(f"{path}:{number}: an indented block; examples stand in fenced blocks")
        previous = line if fence is None else previous
    if fence is not None:
        failures.append(f"{path}:{fence[0]}: the block is never closed")


for path in sys.argv[1:]:
    check(path)
for f in failures:
    print(f)
sys.exit(1 if failures else 0)
