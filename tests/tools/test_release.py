#!/usr/bin/env python3
"""The release of the packing tool, as a user gets it.

    test_release.py --build BUILD_DIR
        `cmake --install` into a prefix of its own, and `cpack` into a folder of its own:
        what each puts where, the installed tool and its manual page, the Debian package's
        fields and files, the zip's Windows tools (each carrying the modules of both
        architectures, byte for byte);
    test_release.py --installed PREFIX --deb FILE
        the tool as `dpkg -i FILE` installed it under PREFIX (/usr): the package's state
        and version, the tool run once, `man mkpatch`.

Exit 0 when everything holds, 1 with the reasons.
"""

import argparse
import gzip
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

I386, AMD64 = 0x014C, 0x8664
ARCH_MACHINE = {"x86": I386, "x64": AMD64}


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, **kwargs)


def pe_machine(data):
    """The machine field of a PE image, or None."""
    if data[:2] != b"MZ" or len(data) < 0x40:
        return None
    at = struct.unpack_from("<I", data, 0x3C)[0]
    if data[at:at + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, at + 4)[0]


def check_tool(c, tool, work):
    """The installed tool runs, names both architectures' modules as built in, and builds
    a patch with the built-in x86 modules that it then lists and verifies."""
    r = run([tool, "--version"])
    c.check(r.returncode == 0 and r.stdout.startswith("mkpatch "),
            f"{tool} --version: exit {r.returncode}, {r.stdout!r} {r.stderr!r}")
    r = run([tool, "build", "--help"])
    built_in = re.search(r"Built into this mkpatch: ([^.\n]*)\.", r.stdout)
    c.check(built_in and set(built_in.group(1).split(", ")) == {"x86", "x64"},
            f"{tool} build --help does not name the modules of both architectures: {r.stdout[-200:]!r}")

    members = []
    for k, size in enumerate((5000, 70000, 1)):
        path = os.path.join(work, f"m{k}.bin")
        with open(path, "wb") as f:
            f.write(bytes((i * 31 + k) % 253 for i in range(size)))
        members += ["--member", f"data/f{k}.bin={path}"]
    patch = os.path.join(work, "patch.exe")
    r = run([tool, "build", "-o", patch, *members])
    if not c.check(r.returncode == 0, f"{tool} build: exit {r.returncode}: {r.stderr}"):
        return
    r = run([tool, "list", "--json", patch])
    if c.check(r.returncode == 0, f"{tool} list --json: {r.stderr}"):
        c.check(json.loads(r.stdout).get("launcherArchitecture") == "x86",
                f"{tool} build made no x86 patch by default: {r.stdout}")
    r = run([tool, "verify", patch])
    c.check(r.returncode == 0, f"{tool} verify of its own patch: exit {r.returncode}: {r.stderr}")


def check_manual(c, tool, page_text):
    """The manual page, as man renders it, holds the help texts the tool prints: its
    summary, every command's usage and every command's help."""
    main = run([tool, "--help"]).stdout
    commands = re.findall(r"^  ([a-z]+)  ", main.split("Commands:\n", 1)[-1].split("\n\n", 1)[0], re.M)
    c.check(len(commands) >= 6, f"mkpatch --help lists the commands {commands}")
    flat = " ".join(page_text.split())
    c.check(re.search(r"NAME\s+mkpatch - builds self-installing patch executables", page_text),
            f"the manual's NAME section is missing or wrong:\n{page_text[:300]}")
    for command in commands:
        help_text = run([tool, command, "--help"]).stdout
        for line in help_text.splitlines():
            if line.strip():
                c.check(" ".join(line.split()) in flat,
                        f"the manual lacks this line of `mkpatch {command} --help`: {line!r}")
    # The sections no help text holds, written by hand.
    for title, holds in (("EXIT STATUS", "Wrong usage"), ("ENVIRONMENT", "TMPDIR"),
                         ("EXAMPLES", "mkpatch verify patch.exe"), ("SEE ALSO", "docs/format.md")):
        body = manual_section(page_text, title)
        c.check(body is not None and holds in " ".join(body.split()),
                f"the manual's {title} section is missing or lacks {holds!r}")
    exit_status = " ".join((manual_section(page_text, "EXIT STATUS") or "").split())
    for code in ("0", "1", "2", "3"):
        c.check(re.search(rf"(^|\s){code}\s", exit_status), f"EXIT STATUS does not explain {code}")


def check_synopsis(c, tool, page_text):
    """As man renders it on 80 columns: every command's usage in SYNOPSIS, each line within
    the width, an option never parted from its argument ("[--base" at a line's end)."""
    synopsis = manual_section(page_text, "SYNOPSIS") or ""
    c.check(synopsis, f"the rendered manual has no SYNOPSIS:\n{page_text[:300]}")
    flat = " ".join(synopsis.split())
    main = run([tool, "--help"]).stdout
    commands = re.findall(r"^  ([a-z]+)  ", main.split("Commands:\n", 1)[-1].split("\n\n", 1)[0], re.M)
    for command in commands:
        usage = run([tool, command, "--help"]).stdout.split("\n\n", 1)[0]
        usage = " ".join(usage.split()).removeprefix("Usage: ")
        c.check(usage in flat, f"SYNOPSIS lacks the usage of {command}: {usage!r}")
    for line in synopsis.splitlines():
        c.check(len(line) <= 80, f"a SYNOPSIS line is wider than 80 columns: {line!r}")
        c.check(line.count("[") == line.count("]"), f"a SYNOPSIS line parts an option from its argument: {line!r}")


def manual_section(page_text, title):
    """The text of one section (rendered: its title alone on a line; roff: after .SH), or None."""
    m = re.search(rf"^(?:\.SH )?{re.escape(title)}\n(.*?)(?=^(?:\.SH )?[A-Z][A-Z ]+\n|\Z)", page_text,
                  re.M | re.S)
    return m.group(1) if m else None


def render_manual(page, env=None):
    """The page as man shows it on an 80-column terminal, or None without man."""
    if not shutil.which("man"):
        return None
    r = run(["man", *page], env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="",
                                      LANG="C.UTF-8", **(env or {})))
    return r.stdout if r.returncode == 0 else "man failed: " + r.stderr


def roff_fallback(path):
    """Without man: the roff source, its escapes of the hyphen taken back."""
    with gzip.open(path, "rt", encoding="utf-8") as f:
        return f.read().replace("\\-", "-").replace("\\e", "\\")


def check_build(c, build, work):
    prefix = os.path.join(work, "prefix")
    r = run(["cmake", "--install", build, "--prefix", prefix])
    if not c.check(r.returncode == 0, f"cmake --install: {r.stderr}"):
        return
    installed = sorted(os.path.relpath(os.path.join(d, f), prefix)
                       for d, _, files in os.walk(prefix) for f in files)
    c.check(installed == ["bin/mkpatch", "share/doc/mkpatch/README.md", "share/doc/mkpatch/copyright",
                          "share/doc/mkpatch/docs/format.md", "share/doc/mkpatch/docs/install.md",
                          "share/doc/mkpatch/docs/mkpatch.md", "share/man/man1/mkpatch.1.gz"],
            f"cmake --install put in place {installed}")
    tool = os.path.join(prefix, "bin", "mkpatch")
    page = os.path.join(prefix, "share", "man", "man1", "mkpatch.1.gz")
    if os.path.exists(tool) and os.path.exists(page):
        check_tool(c, tool, work)
        rendered = render_manual(["-l", page])
        check_manual(c, tool, rendered or roff_fallback(page))
        if rendered:
            check_synopsis(c, tool, rendered)

    packages = os.path.join(work, "cpack")
    r = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", packages])
    if not c.check(r.returncode == 0, f"cpack: {r.stdout}{r.stderr}"):
        return
    out = packages
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    zips = [f for f in os.listdir(out) if f.endswith(".zip")]
    c.check(len(debs) == 1 and re.fullmatch(r"mkpatch_\d+\.\d+\.\d+_\w+\.deb", debs[0] if debs else ""),
            f"cpack made the Debian packages {debs}")
    c.check(zips == [f"mkpatch-{version(tool)}-windows.zip"], f"cpack made the zips {zips}")
    if debs:
        deb = os.path.join(out, debs[0])
        fields = run(["dpkg-deb", "-f", deb]).stdout
        c.check(re.search(r"^Package: mkpatch$", fields, re.M), f"the package's fields:\n{fields}")
        c.check(re.search(rf"^Version: {re.escape(version(tool))}$", fields, re.M),
                f"the package's version:\n{fields}")
        # A tool linked with the C library as a shared one needs the package that has it;
        # one linked whole needs none.
        if dynamic(tool):
            c.check(re.search(r"^Depends: .*libc6", fields, re.M), f"the package's dependencies:\n{fields}")
        else:
            c.check(not re.search(r"^Depends:", fields, re.M), f"a static tool with dependencies:\n{fields}")
        files = set(line.split()[-1] for line in run(["dpkg-deb", "-c", deb]).stdout.splitlines())
        for want in ("./usr/bin/mkpatch", "./usr/share/man/man1/mkpatch.1.gz",
                     "./usr/share/doc/mkpatch/README.md", "./usr/share/doc/mkpatch/copyright",
                     "./usr/share/doc/mkpatch/docs/format.md"):
            c.check(want in files, f"the package lacks {want}: {sorted(files)}")
        c.check(not any(f.endswith(".exe") for f in files), "the Debian package carries a .exe")
    if zips:
        check_zip(c, build, os.path.join(out, zips[0]))


def dynamic(tool):
    """Whether the ELF file asks for a program interpreter: the dynamic loader."""
    return "program interpreter" in run(["readelf", "-l", tool]).stdout


def version(tool):
    return run([tool, "--version"]).stdout.split()[-1]


def check_zip(c, build, path):
    """Each mkpatch.exe in the zip is the right architecture's, and carries the launcher
    and setup library of both architectures as the sub-builds made them."""
    modules = {}
    for arch in ARCH_MACHINE:
        for name in ("launcher.exe", "patch_dll.dll"):
            with open(os.path.join(build, f"win-{arch}", "bin", name), "rb") as f:
                modules[(arch, name)] = f.read()
    with zipfile.ZipFile(path) as z:
        names = sorted(n for n in z.namelist() if not n.endswith("/"))
        top = names[0].split("/")[0] if names else ""
        c.check(names == [f"{top}/README.txt", f"{top}/copyright.txt", f"{top}/x64/mkpatch.exe",
                          f"{top}/x86/mkpatch.exe"],
                f"the zip holds {names}")
        if f"{top}/README.txt" in names:
            check_windows_readme(c, z.read(f"{top}/README.txt"))
        for arch, machine in ARCH_MACHINE.items():
            name = f"{top}/{arch}/mkpatch.exe"
            if name not in names:
                continue
            exe = z.read(name)
            c.check(pe_machine(exe) == machine, f"{name} is not an {arch} program")
            for (module_arch, module), data in modules.items():
                c.check(data in exe, f"{name} does not carry the {module_arch} {module}")


def check_windows_readme(c, data):
    """The zip's README speaks to a Windows user: Windows line ends, Windows paths, the
    registry and signing steps of Windows, and no Linux command line."""
    text = data.decode("utf-8")
    c.check("\n" not in text.replace("\r\n", ""), "the zip's README.txt has line ends other than CR LF")
    for want in ("x64\\mkpatch.exe", "mkpatch build -o C:\\", "reg add \"HKLM\\SOFTWARE\\",
                 "/reg:32", "signtool sign", "openssl req -x509", "%TEMP%"):
        c.check(want in text, f"the zip's README.txt lacks {want!r}")
    for linux in ("$TMPDIR", "dpkg", "sudo", "./scripts/"):
        c.check(linux not in text, f"the zip's README.txt speaks of {linux!r}")


def check_installed(c, prefix, deb, work):
    package = run(["dpkg-deb", "-f", deb, "Package", "Version"]).stdout.split("\n")
    name = package[0].split(": ", 1)[-1]
    want_version = package[1].split(": ", 1)[-1]
    status = run(["dpkg-query", "-W", "-f", "${Status} ${Version}", name]).stdout
    c.check(status == f"install ok installed {want_version}", f"dpkg says {name}: {status!r}")
    tool = os.path.join(prefix, "bin", "mkpatch")
    c.check(version(tool) == want_version, f"the installed tool says {version(tool)}")
    check_tool(c, tool, work)
    text = render_manual(["mkpatch"])
    if text is None:
        text = roff_fallback(os.path.join(prefix, "share", "man", "man1", "mkpatch.1.gz"))
    else:
        check_synopsis(c, tool, text)
    check_manual(c, tool, text)
    c.check(os.path.isfile(os.path.join(prefix, "share", "doc", "mkpatch", "copyright")),
            "the installed package has no share/doc/mkpatch/copyright")


def main():
    parser = argparse.ArgumentParser()
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--build")
    mode.add_argument("--installed")
    parser.add_argument("--deb")
    args = parser.parse_args()
    if args.installed and not args.deb:
        parser.error("--installed needs --deb")

    c = Checks()
    work = tempfile.mkdtemp(prefix="mkpatch-release-")
    try:
        if args.build:
            check_build(c, os.path.abspath(args.build), work)
        else:
            check_installed(c, args.installed, args.deb, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in c.failures:
        print("FAIL:", failure)
    if not c.failures:
        print("release: all checks hold")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
