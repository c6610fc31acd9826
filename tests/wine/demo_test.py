#!/usr/bin/env python3
"""The demo's installation (scripts/demo_install.py) as a test of one Windows build: packs
three sample game files with the packing tool's built-in modules of that build, as
scripts/demo.sh does, then runs run.py with the scenario files given and the demo's
installation after them, all in one session.

  demo_test.py --mkpatch FILE RUN_PY_ARGUMENTS... [FILE...]

RUN_PY_ARGUMENTS are those of run.py (--arch, --work, --bin, ...).
"""

import os
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
SAMPLES = {
    "readme_patch.txt": 'Патч 1.1 для игры "Тарвелин 2".\r\nИсправлены ошибки сохранения.\r\n'.encode("cp1251"),
    "data/units.cfg": "".join(f"unit {i} hp={i * 7 % 300} armour={i % 12} speed={i % 9}\n"
                              for i in range(1, 401)).encode(),
    "Карты/остров.map": "".join(f"{i * 2654435761 % 16777216:06x} {'поле' if i % 7 else 'лес'}\n"
                                for i in range(1, 30001)).encode(),
}


def option(args, name, default):
    return args[args.index(name) + 1] if name in args else default


def main():
    args = sys.argv[1:]
    mkpatch = option(args, "--mkpatch", "")
    work = pathlib.Path(option(args, "--work", "")).resolve() / "demo"
    arch = option(args, "--arch", "x64")
    if not mkpatch or not os.access(mkpatch, os.X_OK):
        print("skipped: the packing tool is not built")
        return 1 if os.environ.get("PATCH_REQUIRE_WINE") == "1" else 77
    members = work / "members"
    for name, data in SAMPLES.items():
        (members / name).parent.mkdir(parents=True, exist_ok=True)
        (members / name).write_bytes(data)
    patch = work / f"patch-{arch}.exe"
    build = [mkpatch, "build", "-o", str(patch), "--arch", arch]
    for name in SAMPLES:
        build += ["--member", f"{name}={members / name}"]
    result = subprocess.run(build, capture_output=True, text=True)
    if result.returncode != 0:
        print(f"mkpatch build --arch {arch} failed: {result.stderr.strip()}")
        return 1
    env = dict(os.environ, DEMO_PATCH=str(patch), DEMO_MEMBERS=str(members))
    command = [sys.executable, str(HERE / "run.py"), *args,
               str(HERE.parent.parent / "scripts" / "demo_install.py")]
    return subprocess.run(command, env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
