#!/usr/bin/env python3
"""Fails when a program's --help lists an option that its man page does not describe.

Usage: check_man_options.py PROGRAM MAN_PAGE [PROGRAM MAN_PAGE ...]
"""

import re
import subprocess
import sys

# An option line of the help text starts with its names: "  -d,--data-service TEXT ...".
OPTION_LINE = re.compile(r"^\s+(-[^\s]+)")


def help_options(program):
    out = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=30,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        m = OPTION_LINE.match(line)
        if m:
            names.update(n for n in m.group(1).split(",") if n.startswith("-"))
    return names


def main(argv):
    if len(argv) < 3 or len(argv) % 2 == 0:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    missing = []
    for program, page in zip(argv[1::2], argv[2::2]):
        with open(page, encoding="utf-8") as f:
            roff = f.read()
        options = help_options(program)
        if not options:
            missing.append("{}: no options found in --help".format(program))
        for name in sorted(options):
            # roff writes the hyphens of option names as "\-".
            if name.replace("-", "\\-") not in roff:
                missing.append("{}: {} is not in {}".format(program, name, page))
    for line in missing:
        print(line)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
