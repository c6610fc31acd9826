"""The packing tool built for Windows (mkpatch.exe of the build under test) gives the same
bytes as the Linux tool for the same inputs, and the same exit codes.

mkpatch.exe runs as a console program under the session's Wine (32-bit Wine for the x86
build); its launcher and setup library are given explicitly, so the comparison does not
depend on which modules either tool has built in."""

import hashlib

from winetest import check, check_equal, scenario, winpath


def inputs(run):
    """Files of several kinds: text, repetitive binary, bytes without repeats, one byte."""
    text = "".join(f"unit {i} hp={i * 7 % 300} поле\r\n" for i in range(3000)).encode("cp1251")
    table = bytes(range(256)) * 64 + b"\x00" * 5000
    noise = hashlib.shake_256(b"mkpatch.exe").digest(70000)
    return {name: run.write(f"in/{name}", data)
            for name, data in (("text.txt", text), ("table.bin", table), ("noise.bin", noise), ("one.bin", b"x"))}


def linux_tool(run, *args):
    result = run.session.run_tool(*args, timeout=300)
    return result.returncode, result.stderr.decode(errors="replace")


def windows_tool(run, *args):
    """mkpatch.exe with `args`, paths turned into their Windows form."""
    exe = run.module("mkpatch.exe")
    result = run.session.run_wine(str(exe), *(winpath(a) if hasattr(a, "resolve") else a for a in args),
                                  timeout=300)
    return result.returncode, result.stderr.decode("cp1251", errors="replace")


def same_file(run, what, linux_out, windows_out):
    check(linux_out.is_file(), f"{what}: the Linux tool wrote nothing")
    check(windows_out.is_file(), f"{what}: mkpatch.exe wrote nothing")
    check(linux_out.read_bytes() == windows_out.read_bytes(),
          f"{what}: mkpatch.exe wrote {windows_out.stat().st_size} bytes that differ from the Linux "
          f"tool's {linux_out.stat().st_size}")


@scenario(needs=("mkpatch", "mkpatch_exe"))
def packed_streams_are_identical_and_unpack(run):
    for name, path in inputs(run).items():
        for level in ("fast", "best"):
            what = f"pack --level {level} {name}"
            linux_out, windows_out = run.dir / f"{name}.{level}.linux", run.dir / f"{name}.{level}.exe"
            check_equal(linux_tool(run, "pack", path, linux_out, "--level", level)[0], 0, f"{what}: Linux tool")
            code, errors = windows_tool(run, "pack", path, windows_out, "--level", level)
            check_equal(code, 0, f"{what}: mkpatch.exe exit code ({errors.strip()})")
            same_file(run, what, linux_out, windows_out)
        # The Windows tool decodes what the Linux tool packed.
        unpacked = run.dir / f"{name}.unpacked"
        code, errors = windows_tool(run, "unpack", run.dir / f"{name}.best.linux", unpacked)
        check_equal(code, 0, f"unpack {name}: mkpatch.exe exit code ({errors.strip()})")
        check_equal(unpacked.read_bytes() == path.read_bytes(), True, f"unpack {name}: bytes as packed")


@scenario(needs=("mkpatch", "mkpatch_exe"))
def patches_are_identical(run):
    files = inputs(run)
    members = [("readme_patch.txt", files["text.txt"]), ("data/units.cfg", files["table.bin"]),
               ("Карты/остров.map", files["noise.bin"])]
    modules = ["--arch", run.session.arch, "--launcher", run.module("launcher.exe"),
               "--setup", run.module("patch_dll.dll")]
    for level in ("fast", "best"):
        linux_out, windows_out = run.dir / f"patch.{level}.linux.exe", run.dir / f"patch.{level}.exe"
        linux_members = [a for name, path in members for a in ("--member", f"{name}={path}")]
        windows_members = [a for name, path in members for a in ("--member", f"{name}={winpath(path)}")]
        check_equal(linux_tool(run, "build", "-o", linux_out, *modules, "--level", level, *linux_members)[0],
                    0, f"build {level}: Linux tool")
        code, errors = windows_tool(run, "build", "-o", windows_out, *modules, "--level", level, *windows_members)
        check_equal(code, 0, f"build {level}: mkpatch.exe exit code ({errors.strip()})")
        same_file(run, f"build --level {level}", linux_out, windows_out)
        code, errors = windows_tool(run, "verify", windows_out)
        check_equal(code, 0, f"verify {level}: mkpatch.exe exit code ({errors.strip()})")


@scenario(needs=("mkpatch", "mkpatch_exe"))
def failures_have_the_same_exit_codes(run):
    present = inputs(run)["one.bin"]
    cases = [("wrong usage", ["pack", present]),
             ("missing input", ["pack", run.dir / "no-such-file", run.dir / "out.bin"]),
             ("not a patch", ["verify", present])]
    for what, args in cases:
        expected, _ = linux_tool(run, *args)
        code, _ = windows_tool(run, *args)
        check_equal(code, expected, f"{what}: exit code of mkpatch.exe against the Linux tool's")
        check(code in (1, 2), f"{what}: exit code {code} is neither 1 nor 2")
