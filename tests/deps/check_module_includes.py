#!/usr/bin/env python3
"""Fails when a module of src/ includes a header of another module it does not declare, or
when a module other than spool/ spells out the queue's on-disk format itself.

Every module records the modules it links (its CMake DEPS) in a file CMake writes at configure
time, one line per module: "<dir>:<dep>,<dep>,...". Each `#include "<dir>/..."` in a module's
sources must name the module itself or one it declares; including a module that is not declared
would build only by luck of link order, and is how cycles creep in. Module directories without
a record (programs, not libraries) are not checked.

The folder format of the upload queue (a temporary ".part" name, a zero-padded block or frame
name) has one owner, spool/; a second writer of it is how the writers and the readers drift
apart. So a string literal ending in .part, a "{:06}" / "{:08}" format, or one of the queue's
reserved names ("meeting.json", "enviados", "envio.lock", ".recusado", ".apagar") as a literal
outside spool/ fails, and so does using spool's own folder and file name constants to compose a
queue path outside spool/ (spool/settle.h gives every such path).

  check_module_includes.py --src SRC --deps FILE [--plant MODULE:HEADER] [--plant-line MODULE:LINE]

--plant adds one include to a module's sources as if a file held it, --plant-line one line of
source (the check's own tests).
"""

import argparse
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)
FORMAT_OWNER = "spool"
# What only the format's owner writes: the temporary name of a data file, block or frame names
# (six and eight zero-padded digits), and the names of the meeting folder's own files.
FORMAT_SPELLINGS = [
    (re.compile(r'"(?:[^"\n]*\.)?part"'), 'writes a ".part" name'),
    (re.compile(r'"[^"\n]*\{:0[68]\}'), "composes a block or frame name"),
    (re.compile(r'"(?:meeting\.json|enviados|envio\.lock|\.recusado|\.apagar)"'), "names a queue file or folder"),
    (re.compile(r'\b(?:spool::)?k(?:Sent|Frames|Video|Removed)Folder(?:Name)?\b|\b(?:spool::)?kSentFramesFolderName\b|'
                r'\b(?:spool::)?k(?:UploadLockName|RefusedExtension)\b'),
     "composes a queue path (spool/settle.h and spool/layout.h compose them)"),
]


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
    ap.add_argument("--plant-line", action="append", default=[])
    args = ap.parse_args()

    src = pathlib.Path(args.src)
    deps = read_deps(args.deps)
    found = []  # (file, module, header)
    lines = []  # (file, module, text)
    for module in sorted(deps):
        for f in sorted((src / module).glob("**/*")):
            if f.suffix not in (".h", ".cpp") or not f.is_file():
                continue
            # A nested directory that is a module of its own is checked as that module.
            owner = module_of(f.relative_to(src).as_posix(), deps)
            if owner != module:
                continue
            text = f.read_text(errors="replace")
            for header in INCLUDE.findall(text):
                found.append((f.relative_to(src).as_posix(), module, header))
            for number, line in enumerate(text.splitlines(), 1):
                lines.append((f"{f.relative_to(src).as_posix()}:{number}", module, line))
    for plant in args.plant:
        module, _, header = plant.partition(":")
        found.append((f"{module}/<planted>", module, header))
    for plant in args.plant_line:
        module, _, line = plant.partition(":")
        lines.append((f"{module}/<planted>", module, line))

    problems = []
    for where, module, header in found:
        target = module_of(header, deps)
        if target is None or target == module or target in deps[module]:
            continue
        problems.append(f"{where}: includes {header}, but module '{module}' does not declare '{target}'")
    for where, module, line in lines:
        if module == FORMAT_OWNER or module.startswith(FORMAT_OWNER + "/"):
            continue
        code = line.split("//", 1)[0]
        for pattern, what in FORMAT_SPELLINGS:
            if pattern.search(code):
                problems.append(f"{where}: {what}; the queue's folder format belongs to {FORMAT_OWNER}/")
    if FORMAT_OWNER not in deps:
        problems.append(f"{args.deps}: no module '{FORMAT_OWNER}' recorded")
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
