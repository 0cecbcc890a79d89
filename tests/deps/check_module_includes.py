#!/usr/bin/env python3
"""Fails when a module of src/ includes a header of another module it does not declare.

Every module records the modules it links (its CMake DEPS) in a file CMake writes at configure
time, one line per module: "<dir>:<dep>,<dep>,...". Each `#include "<dir>/..."` in a module's
sources must name the module itself or one it declares; including a module that is not declared
would build only by luck of link order, and is how cycles creep in. Module directories without
a record (programs, not libraries) are not checked.

  check_module_includes.py --src SRC --deps FILE [--plant MODULE:HEADER]

--plant adds one include to a module's sources as if a file held it (the check's own test).
"""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def read_deps(path):
    deps = {}
    for line in pathlib.Path(path).read_text().split(";"):
        line = line.strip()
        if not line:
            continue
        module, _, listed = line.partition(":")
        deps[module] = {d for d in listed.split(",") if d}
    return deps


def module_of(header, modules):
    """The module a quoted include names: the longest recorded directory it starts with."""
    best = None
    for m in modules:
        if header.startswith(m + "/") and (best is None or len(m) > len(best)):
            best = m
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--src", required=True)
    ap.add_argument("--deps", required=True)
    ap.add_argument("--plant", action="append", default=[])
    args = ap.parse_args()

    src = pathlib.Path(args.src)
    deps = read_deps(args.deps)
    found = []  # (file, module, header)
    for module in sorted(deps):
        for f in sorted((src / module).glob("**/*")):
            if f.suffix not in (".h", ".cpp") or not f.is_file():
                continue
            # A nested directory that is a module of its own is checked as that module.
            owner = module_of(f.relative_to(src).as_posix(), deps)
            if owner != module:
                continue
            for header in INCLUDE.findall(f.read_text(errors="replace")):
                found.append((f.relative_to(src).as_posix(), module, header))
    for plant in args.plant:
        module, _, header = plant.partition(":")
        found.append((f"{module}/<planted>", module, header))

    problems = []
    for where, module, header in found:
        target = module_of(header, deps)
        if target is None or target == module or target in deps[module]:
            continue
        problems.append(f"{where}: includes {header}, but module '{module}' does not declare '{target}'")
    if len(deps) < 2:
        problems.append(f"{args.deps}: no module dependencies recorded")
    for p in problems:
        print(p)
    if problems:
        return 1
    print(f"{len(found)} includes in {len(deps)} modules match their declared dependencies")
    return 0


if __name__ == "__main__":
    sys.exit(main())
