#!/usr/bin/python3
"""Runs qmlcachegen and makes its C++ the same in every build.

usage: stable_qmlcachegen.py QMLCACHEGEN ARG...

qmlcachegen 6.4 declares a compiled function's locals (`bool r2_2;`) in an
order that follows heap addresses, so the same QML gave different C++ in
every run and ccache could not reuse one compiled QML file. Each run of such
declarations, which have no initialisers, is sorted; C++ does not mind the
order.
"""
import re
import subprocess
import sys

DECLARATION = re.compile(r"^[A-Za-z_][\w:<>, ]*[ *&]+r\d+_\d+;$")


def stable(text):
    out, run = [], []
    for line in text.split("\n"):
        if DECLARATION.match(line):
            run.append(line)
            continue
        out.extend(sorted(run))
        run = []
        out.append(line)
    out.extend(sorted(run))
    return "\n".join(out)


def main():
    tool, args = sys.argv[1], sys.argv[2:]
    code = subprocess.call([tool] + args)
    if code != 0 or "-o" not in args:
        return code
    output = args[args.index("-o") + 1]
    with open(output, encoding="utf-8") as f:
        text = f.read()
    sorted_text = stable(text)
    if sorted_text != text:
        with open(output, "w", encoding="utf-8") as f:
            f.write(sorted_text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
