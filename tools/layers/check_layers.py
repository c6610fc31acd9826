#!/usr/bin/env python3
"""Checks that the source folders form one line, each including only those below it:

    packed  <-  format  <-  launcher, patch_dll  <-  tools

A file may include headers of its own folder and of any folder of a lower rank;
launcher and patch_dll share a rank and never include each other (they meet only
through the setup library's exported entry). Tests, benchmarks and generated files are
not part of the line. Prints every include that breaks it and exits 1, else exits 0.

    python3 tools/layers/check_layers.py [SOURCE_ROOT]
"""

import pathlib
import re
import sys

RANKS = {"packed": 0, "format": 1, "launcher": 2, "patch_dll": 2, "tools": 3}
SOURCE_SUFFIXES = {".h", ".cpp", ".rc"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def top_folder(root, path):
    return path.relative_to(root).parts[0]


def source_files(root):
    for folder in RANKS:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix in SOURCE_SUFFIXES and path.is_file():
                yield path


def resolve(root, including, name, headers_by_name):
    """The file an include names: beside the including file first, then wherever a header
    of that name lies in the line (the build's include folders are the folders of the line)."""
    beside = (including.parent / name).resolve()
    if beside.is_file():
        return beside
    found = headers_by_name.get(pathlib.PurePath(name).name, [])
    return found[0] if len(found) == 1 else None


def violations(root):
    files = list(source_files(root))
    headers_by_name = {}
    for path in files:
        if path.suffix == ".h":
            headers_by_name.setdefault(path.name, []).append(path.resolve())
    for path in files:
        folder = top_folder(root, path)
        for name in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = resolve(root, path, name, headers_by_name)
            if target is None:
                continue  # a system header or a generated file
            try:
                target_folder = top_folder(root.resolve(), target)
            except ValueError:
                yield f"{path.relative_to(root)}: includes {name} from outside the source line"
                continue
            if target_folder not in RANKS:
                yield f"{path.relative_to(root)}: includes {name} from {target_folder}/"
            elif target_folder != folder and RANKS[target_folder] >= RANKS[folder]:
                yield (f"{path.relative_to(root)}: includes {name} from {target_folder}/, "
                       f"which is not below {folder}/")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else
                        pathlib.Path(__file__).resolve().parents[2])
    found = list(violations(root))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the folder line")
        return 1
    print("the folders form one line: packed <- format <- launcher, patch_dll <- tools")
    return 0


if __name__ == "__main__":
    sys.exit(main())
