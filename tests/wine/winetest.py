"""Harness of the Wine tests: runs the real patch under Wine on a virtual X display and
operates its windows from outside through the window driver (driver/windriver.cpp).

The same scenarios run against either Windows build: x64 under the 64-bit Wine loader,
and x86, the shipped form, under 32-bit Wine. On a machine whose kernel cannot run 32-bit
code, 32-bit Wine runs under qemu-user: see enter_qemu_namespace.

Pieces, from the bottom up:

  pack_literals, pack_run, archive_region, container, integrity_block, write_container, ...
      the test-only writer of packed streams and containers (tests/pylib/patchfiles.py,
      re-exported here), for containers that the packing tool would refuse to write
      (damaged ones, foreign libraries, odd names) or that are too big to hold in memory;
  Session
      one Wine session: a fresh virtual display, the test prefix, a persistent
      wineserver and one long-lived driver process;
  Driver, Window, MessageBox
      the requests of the driver, window reports with attribute access;
  Run
      the per-scenario context handed to every scenario: its own empty folders, its own
      temporary directory for the launcher, containers, starting the patch, waiting for
      windows, registry state, screenshots;
  scenario, check, check_equal
      what a scenario file uses.

A scenario file is a Python file named scenarios_<topic>.py next to this one; CMake
registers each such file as one CTest test (wine.<topic>). It defines functions decorated
with @scenario and taking a Run:

    from winetest import scenario, check, check_equal

    @scenario(needs=("launcher", "setup"))
    def intro_cancel(run):
        run.set_install_path(run.game)
        patch = run.build_patch()
        proc = run.start(patch)
        intro = run.find(cls="#32770", title="Тарвелин 2", pid=proc.pid)
        ...
        check_equal(proc.wait(), 0, "exit code")

Scenarios must not depend on each other: each gets fresh folders, a fresh TEMP for the
launcher, and the registry state it sets itself (see Run.set_install_path and friends).
Processes that a scenario leaves running are terminated after it, which counts as a fault
of the scenario.
"""

import contextlib
import importlib.util
import json
import os
import pathlib
import queue
import select
import shutil
import signal
import subprocess
import sys
import threading
import time
import traceback

SKIP = 77  # the exit code that CTest is told means "skipped"
ARCHES = ("x64", "x86")
SCREEN_SIZE = (1024, 768)  # of the virtual display

REGISTRY_KEY = r"HKLM\SOFTWARE\Varnholt\Steelhaven II"

# The setup library's control identifiers (read from its resource.h) and the test-only
# writer of packed streams and containers, shared with the other Python tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "pylib"))
from patchfiles import (CONTAINER_MAGIC, IDC_CANCEL, IDC_DONE, IDC_FINISH_BACK,  # noqa: E402,F401
                        IDC_FINISH_CANCEL, IDC_FINISH_TEXT, IDC_NEXT, IDC_PAGE_TEXT,
                        IDC_PROGRESS, archive_directory, archive_region, container,
                        integrity_block, pack_literals, pack_run, pieces_crc, write_container,
                        zero_literals, zeros_crc)

# The message boxes' answers.
IDOK, IDCANCEL, IDYES, IDNO = 1, 2, 6, 7

WM_CLOSE, WM_SYSCOMMAND, SC_CLOSE = 0x0010, 0x0112, 0xF060

WS_POPUP, WS_CAPTION, WS_SYSMENU = 0x80000000, 0x00C00000, 0x00080000
WS_DISABLED, WS_VISIBLE, WS_MAXIMIZE, WS_TABSTOP = 0x08000000, 0x10000000, 0x01000000, 0x00010000
WS_OVERLAPPEDWINDOW = 0x00CF0000
SS_TYPEMASK, SS_ICON = 0x1F, 0x03
STM_GETICON = 0x0171


class Skip(Exception):
    """Something the tests need is missing: the run is skipped, not failed."""


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")


# Every deadline of a run is multiplied by this: 32-bit Wine under qemu starts processes
# and draws windows several times slower than native Wine (see Session).
TIME_SCALE = 1.0


def poll(predicate, timeout, interval=0.05):
    """predicate() until it is true or `timeout` (times TIME_SCALE) seconds have passed;
    its last result."""
    deadline = time.monotonic() + timeout * TIME_SCALE
    while True:
        result = predicate()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)


# ---- processes -----------------------------------------------------------------------------


def linux_process(marker):
    """The newest Linux process whose command line holds `marker` (Wine shows a Windows
    program's own command line there), or None."""
    found = []
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit():
            continue
        try:
            if marker.encode() not in (proc / "cmdline").read_bytes():
                continue
            stat = (proc / "stat").read_text()
        except OSError:
            continue
        found.append((int(stat[stat.rindex(")") + 2:].split()[19]), int(proc.name)))
    return max(found)[1] if found else None


def private_memory(pid):
    """A Linux process's private resident memory (RssAnon) in bytes: what it has allocated
    for itself, not the files and shared sections it maps. None once it has ended."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def prefix_processes(prefix):
    """The processes whose environment sets WINEPREFIX to `prefix`, whatever their parent:
    {pid: command line}. Every process of a prefix's sessions has it, the ones that outlive
    their server too (under qemu the helpers a prefix's creation starts may, and then stay
    for good with parent 1)."""
    entry = b"WINEPREFIX=" + os.fsencode(str(prefix))
    found = {}
    for proc in pathlib.Path("/proc").iterdir():
        if not proc.name.isdigit() or int(proc.name) == os.getpid():
            continue
        try:
            if entry not in (proc / "environ").read_bytes().split(b"\0"):
                continue
            found[int(proc.name)] = (proc / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
    return found


def end_prefix_processes(prefix, timeout=10):
    """Kills what is left of the processes of `prefix` (prefix_processes) and waits until
    they are gone; what could not be ended, as prefix_processes gives it."""
    deadline = time.monotonic() + timeout
    left = prefix_processes(prefix)
    while left and time.monotonic() < deadline:
        for pid in left:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        time.sleep(0.1)
        left = prefix_processes(prefix)
    return left


# ---- the Wine session --------------------------------------------------------------------


def _find_wine(arch):
    """The loader for `arch` and the wineserver, by their full paths: Debian keeps them out
    of PATH, and once 32-bit Wine is installed /usr/bin/wine starts the 32-bit loader. The
    server is the native one for both: it serves 32-bit clients as well."""
    if arch == "x64":
        loader = shutil.which("wine64") or next(
            (p for p in ("/usr/lib/wine/wine64", "/usr/lib64/wine/wine64", "/opt/wine-stable/bin/wine64")
             if os.access(p, os.X_OK)), None)
    else:
        loader = next((p for p in ("/usr/lib/wine/wine", "/usr/lib/i386-linux-gnu/wine/wine")
                       if os.access(p, os.X_OK)), None)
    server = shutil.which("wineserver") or next(
        (p for p in ("/usr/lib/wine/wineserver64", "/usr/lib/wine/wineserver") if os.access(p, os.X_OK)),
        None)
    if not loader or not server:
        bits = "64-bit Wine (wine64" if arch == "x64" else "32-bit Wine (wine32:i386"
        raise Skip(f"{bits}, wineserver) is not installed; scripts/setup.sh installs it")
    return loader, server


# The i386 ELF entry of binfmt_misc for qemu-user: ELF class 1, machine 3. The F flag opens
# the interpreter at registration, so that it is found from any mount namespace.
QEMU_I386 = "/usr/bin/qemu-i386-static"
_BINFMT_I386 = (r":qemu-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00"
                r":\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"
                f":{QEMU_I386}:F")
_NAMESPACE_MARK = "PATCH_WINE_QEMU_NAMESPACE"


def kernel_runs_i386():
    """Whether this kernel starts 32-bit x86 programs itself (IA-32 emulation on)."""
    true32 = next((p for p in ("/usr/lib/i386-linux-gnu/ld-linux.so.2", "/lib/ld-linux.so.2")
                   if os.path.exists(p)), None)
    if not true32:
        return False
    try:
        return subprocess.run([true32, "--version"], capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


def enter_qemu_namespace(argv):
    """Makes 32-bit Wine startable on a kernel that refuses 32-bit programs: re-runs this
    program (argv) in a new user and mount namespace whose private binfmt_misc hands i386
    programs to qemu-i386-static. The host's binfmt_misc stays as it is. Returns only in
    the namespace (then it registers the entry, see register_qemu) or when none is needed.

    The whole run stays in this one namespace: Wine starts its helper processes and
    re-executes itself, and every one of them must see the registration and the mounts
    that scenarios make later (a small file system for the disk-full case)."""
    if os.environ.get(_NAMESPACE_MARK) == "1" or kernel_runs_i386():
        return
    if not os.access(QEMU_I386, os.X_OK):
        raise Skip(f"the kernel does not run 32-bit programs and {QEMU_I386} is missing "
                   "(qemu-user-static; scripts/setup.sh installs it)")
    unshare = shutil.which("unshare")
    if not unshare:
        raise Skip("unshare (util-linux) is missing")
    env = dict(os.environ, **{_NAMESPACE_MARK: "1"})
    command = [unshare, "--user", "--map-root-user", "--mount", "--propagation", "private", *argv]
    probe = subprocess.run([unshare, "--user", "--map-root-user", "--mount", "true"], capture_output=True)
    if probe.returncode != 0:
        raise Skip(f"no user namespace for qemu's binfmt_misc: {probe.stderr.decode(errors='replace').strip()}")
    os.execve(unshare, command, env)


def register_qemu(work):
    """In the namespace of enter_qemu_namespace: mounts its own binfmt_misc under `work`
    and registers i386 ELF programs to qemu-i386-static."""
    if os.environ.get(_NAMESPACE_MARK) != "1":
        return
    mount = pathlib.Path(work) / "binfmt_misc"
    mount.mkdir(parents=True, exist_ok=True)
    result = subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", str(mount)], capture_output=True)
    if result.returncode != 0:
        raise Skip("no binfmt_misc of this namespace (it needs Linux 6.7 or later): "
                   + result.stderr.decode(errors="replace").strip())
    if not (mount / "qemu-i386").exists():
        (mount / "register").write_text(_BINFMT_I386)  # the \x escapes are read by binfmt_misc


def winpath(path):
    """The Windows form of a host path: drive Z: is the host's root in every prefix."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


class Session:
    """One display, one prefix, one wineserver and one driver, shared by the scenarios of
    one test program. Use as a context manager.

    arch "x64": the x64 build under the 64-bit loader, in a 64-bit prefix; "x86": the x86
    build under the 32-bit loader, in a 32-bit prefix of its own. When the kernel cannot
    run 32-bit programs, the caller has entered a qemu namespace first (run.py does), and
    `preload` names the folder of the qemu fixes library (tests/wine/qemu/), which every
    32-bit process then loads; its deadlines are TIME_SCALE times longer."""

    PREFIX_SETTINGS = r"""REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
"Decorated"="N"
"""

    def __init__(self, work, bin_dir, mkpatch=None, screenshots=None, arch="x64", preload=None):
        global TIME_SCALE
        if arch not in ARCHES:
            raise ValueError(f"unknown architecture {arch!r}")
        self.arch = arch
        self.work = pathlib.Path(work).resolve()
        self.bin = pathlib.Path(bin_dir).resolve() if bin_dir else None
        self.mkpatch = pathlib.Path(mkpatch) if mkpatch and os.access(mkpatch, os.X_OK) else None
        self.screenshots = pathlib.Path(screenshots or self.work / "screenshots").resolve()
        self.prefix = self.work / "prefix"
        self.wine, self.wineserver = _find_wine(arch)
        self.preload = None
        if arch == "x86" and os.environ.get(_NAMESPACE_MARK) == "1":
            library = pathlib.Path(preload or "") / "lib" / "i386-linux-gnu" / "libqemu_fixes.so"
            if not preload or not library.is_file():
                raise Skip(f"the qemu fixes library is not built (no {library}); it needs gcc-multilib")
            # $LIB: the loader of each word size picks its own folder; the 64-bit library
            # there is empty and only keeps the native processes quiet.
            self.preload = str(pathlib.Path(preload).resolve() / "$LIB" / "libqemu_fixes.so")
            TIME_SCALE = 4.0
        self.xvfb_path = shutil.which("Xvfb")
        if not self.xvfb_path:
            raise Skip("Xvfb is not installed; scripts/setup.sh installs it")
        self.xvfb = None
        self.display = None
        self.driver = None
        self.install_path_state = "unknown"
        self.env = None

    def run_tool(self, *args, timeout=120):
        """The packing tool of the build host with `args`; its temporary files go to a
        folder of the session's own."""
        scratch = self.work / "tool-tmp"
        scratch.mkdir(parents=True, exist_ok=True)
        return subprocess.run([str(self.mkpatch), *map(str, args)], capture_output=True, timeout=timeout,
                              env={**os.environ, "TMPDIR": str(scratch)})

    # -- modules

    def module(self, name):
        """Path of a Windows module of the build under test (launcher.exe, patch_dll.dll,
        windriver.exe, a1_record.dll, ...), or None when it was not built."""
        if not self.bin:
            return None
        path = self.bin / name
        return path if path.is_file() else None

    # -- display and prefix

    def _start_display(self):
        # Xvfb picks a free display number itself (-displayfd) and reports it once it takes
        # connections: two sessions starting together never race for one number.
        read_end, write_end = os.pipe()
        with open(self.work / "xvfb.log", "wb") as log:
            proc = subprocess.Popen([self.xvfb_path, "-displayfd", str(write_end), "-nolisten", "tcp",
                                     "-screen", "0", f"{SCREEN_SIZE[0]}x{SCREEN_SIZE[1]}x24"],
                                    stdout=log, stderr=subprocess.STDOUT, pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30 * TIME_SCALE
        with os.fdopen(read_end, "rb", buffering=0) as reader:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                ready, _, _ = select.select([reader], [], [], 0.5)
                if ready:
                    chunk = reader.read(16)
                    if not chunk:
                        break
                    number += chunk
        if not number.strip().isdigit() or proc.poll() is not None:
            proc.kill()
            proc.wait()
            raise RuntimeError(f"Xvfb did not start (see {self.work / 'xvfb.log'})")
        self.xvfb, self.display = proc, f":{number.strip().decode()}"

    def _environment(self):
        env = dict(os.environ)
        env.update({
            "WINEPREFIX": str(self.prefix),
            "WINEARCH": "win64" if self.arch == "x64" else "win32",
            "DISPLAY": self.display,
            # Russian locale: the ANSI code page of the prefix is 1251.
            "LANG": "ru_RU.UTF-8",
            "LC_ALL": "ru_RU.UTF-8",
            # Creating the prefix must not stop to offer Mono or Gecko.
            "WINEDLLOVERRIDES": "mscoree=;mshtml=",
            "WINEDEBUG": "-all",
        })
        env.pop("WINESERVER", None)
        env.pop("LD_PRELOAD", None)
        if self.preload:
            env["LD_PRELOAD"] = self.preload
        return env

    def prepare_prefix(self):
        """A fresh prefix: made anew, so that no run inherits the state of an earlier one."""
        started = time.monotonic()
        settings = self.work / "prefix-settings.reg"
        settings.write_text(self.PREFIX_SETTINGS)
        # Under qemu a cold start now and then crashes or hangs: one more try from scratch.
        # The settings go in right after wineboot, while the session it started still runs:
        # a second cold start would be one more chance to hang.
        attempts = 2 if self.preload else 1
        for attempt in range(1, attempts + 1):
            self._remove_prefix()
            try:
                subprocess.run([self.wine, "wineboot", "-i"], env=self.env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
                self._copy_marlett()
                subprocess.run([self.wine, "regedit", "/S", winpath(settings)], env=self.env, check=True,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
                subprocess.run([self.wineserver, "-w"], env=self.env, timeout=120)
                self._end_processes()
                break
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as error:
                if attempt == attempts:
                    raise
                self.log(f"creating the prefix failed ({error}); once more")
        (self.prefix / "patch-tests.stamp").write_text("ready\n")
        self.log(f"prefix created in {time.monotonic() - started:.1f} s")

    def _copy_marlett(self):
        # Debian's Wine does not pick up the Marlett font from its own data folder and draws
        # the caption buttons as letters; a copy in the prefix puts them right in screenshots.
        for fonts in ("/usr/share/wine/fonts", "/usr/lib/wine/fonts", "/opt/wine-stable/share/wine/fonts"):
            marlett = pathlib.Path(fonts) / "marlett.ttf"
            if marlett.is_file():
                shutil.copy(marlett, self.prefix / "drive_c" / "windows" / "Fonts" / "marlett.ttf")
                break

    def _remove_prefix(self):
        if self.prefix.exists():
            subprocess.run([self.wineserver, "-k"], env=self.env, stderr=subprocess.DEVNULL)
            with contextlib.suppress(subprocess.TimeoutExpired):
                subprocess.run([self.wineserver, "-w"], env=self.env, timeout=30)
            self._end_processes()
            shutil.rmtree(self.prefix)

    def _end_processes(self):
        """Ends every process of the prefix that its server has not: those whose server
        has gone, and any the server no longer knows of."""
        left = end_prefix_processes(self.prefix)
        if left:
            self.log("processes of the prefix that could not be ended: "
                     + "; ".join(f"{pid} {command}" for pid, command in sorted(left.items())))

    def __enter__(self):
        self.work.mkdir(parents=True, exist_ok=True)
        self._start_display()
        self.env = self._environment()
        return self

    def start_driver(self):
        """Prefix (made if missing), persistent wineserver and the driver."""
        driver = self.module("windriver.exe")
        if not driver:
            raise Skip(f"the window driver is not built (no windriver.exe in {self.bin})")
        if not (self.prefix / "patch-tests.stamp").exists():
            self.prepare_prefix()
        # Under qemu a cold start now and then hangs (a helper process that crashed while
        # Wine's session starts): the whole session gets one more try.
        attempts = 2 if self.preload else 1
        for attempt in range(1, attempts + 1):
            # A persistent server: every wine process of the run then starts quickly.
            subprocess.Popen([self.wineserver, "-p"], env=self.env).wait()
            try:
                self.driver = Driver(self, driver, ping_timeout=30 * attempt if self.preload else 120)
                if self.preload:
                    self._warm_up()
                return
            except DriverError as error:
                if attempt == attempts:
                    raise
                self.log(f"the session did not come up ({error}); once more")
                self._stop_wine()

    def restart(self):
        """Ends the session's Wine and starts it afresh (the prefix stays); what the
        registry holds is then not taken for known."""
        self._stop_wine()
        self.install_path_state = "unknown"
        self.start_driver()

    def _stop_wine(self):
        if self.driver:
            self.driver.close()
            self.driver = None
        subprocess.run([self.wineserver, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            subprocess.run([self.wineserver, "-w"], env=self.env, timeout=30)
        self._end_processes()

    def _warm_up(self):
        """After a cold start under qemu, Wine's helper processes take a while to settle,
        and the first program may end before its window shows: one harmless program, a
        console that lists nothing, goes first."""
        started = time.monotonic()
        reply = self.driver.request("start", "-", "cmd.exe /c exit 0", winpath(self.work))
        if not self.driver.request("wait", reply["pid"], int(30_000 * TIME_SCALE), timeout=45)["exited"]:
            raise DriverError(f"the warm-up program did not end within {30 * TIME_SCALE:.0f} s")
        self.driver.windows()
        self.log(f"warmed up in {time.monotonic() - started:.1f} s")

    def __exit__(self, *exc):
        if self.env:
            self._stop_wine()
        elif self.driver:
            self.driver.close()
        if self.xvfb:
            self.xvfb.terminate()
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.xvfb.wait(10)
            if self.xvfb.poll() is None:
                self.xvfb.kill()
        return False

    def log(self, message):
        print(f"  {message}", flush=True)

    # -- wine programs and the registry

    def run_wine(self, *args, timeout=60):
        """Runs a Windows program (or builtin such as reg) to its end; the completed process."""
        return subprocess.run([self.wine, *args], env=self.env, capture_output=True,
                              timeout=timeout * TIME_SCALE)

    def registry(self, *args):
        # The modules read the 32-bit registry view, where the 32-bit game writes (the only
        # view of a 32-bit prefix).
        result = self.run_wine("reg", *args, "/reg:32")
        return result.returncode

    def set_install_path(self, value):
        if self.install_path_state == ("value", value):
            return
        self.delete_game_key()
        code = self.registry("add", REGISTRY_KEY, "/v", "InstallPath", "/t", "REG_SZ", "/d", value, "/f")
        check_equal(code, 0, "wine reg add")
        self.install_path_state = ("value", value)

    def set_game_key_without_value(self):
        if self.install_path_state == "key only":
            return
        self.delete_game_key()
        check_equal(self.registry("add", REGISTRY_KEY, "/f"), 0, "wine reg add")
        self.install_path_state = "key only"

    def delete_game_key(self):
        if self.install_path_state == "absent":
            return
        # Now and then a delete right after a program of the scenario before has ended
        # leaves the key (seen once in a CI run on the x64 build, both builds' sessions
        # running): the delete is asked again until the key is gone, for a few seconds.
        def gone():
            self.registry("delete", REGISTRY_KEY, "/f")
            return self.registry("query", REGISTRY_KEY) != 0
        check(poll(gone, 10, interval=0.5), "the game's registry key is still there")
        self.install_path_state = "absent"


# ---- the driver --------------------------------------------------------------------------


def _from_ansi(value):
    """The driver carries ANSI bytes as code points U+0000..U+00FF."""
    if isinstance(value, str):
        try:
            return value.encode("latin-1").decode("cp1251")
        except (UnicodeEncodeError, UnicodeDecodeError):
            return value
    if isinstance(value, list):
        return [_from_ansi(v) for v in value]
    if isinstance(value, dict):
        return {k: _from_ansi(v) for k, v in value.items()}
    return value


def _field(value):
    data = str(value).encode("cp1251")
    return data.replace(b"\\", b"\\\\").replace(b"\t", b"\\t").replace(b"\n", b"\\n")


class DriverError(AssertionError):
    pass


class Window:
    """A window as the driver reported it. Fields: hwnd, cls, text, pid, tid, id, style,
    exstyle, visible, enabled, zoomed, iconic, owner, parent, rect (left, top, right,
    bottom). A snapshot: refresh() asks again."""

    def __init__(self, driver, report):
        self._driver = driver
        self.update(report)

    def update(self, report):
        self.report = report
        for key, value in report.items():
            setattr(self, "cls" if key == "class" else key, value)
        return self

    def refresh(self):
        reply = self._driver.request("info", self.hwnd)
        return self.update(reply["window"])

    def exists(self):
        return self._driver.request("info", self.hwnd, allow_error=True).get("ok", False)

    @property
    def size(self):
        return self.rect[2] - self.rect[0], self.rect[3] - self.rect[1]

    def __repr__(self):
        return f"<{self.cls} {self.text!r} hwnd={self.hwnd} pid={self.pid}>"


class Details:
    """info on a window: the window, its children, its thread's focus and active window,
    the foreground window, and for a dialog the default button id (defid, 0 if none)."""

    def __init__(self, driver, reply):
        self.window = Window(driver, reply["window"])
        self.children = [Window(driver, c) for c in reply["children"]]
        self.focus = reply["focus"]
        self.active = reply["active"]
        self.foreground = reply["foreground"]
        self.defid = reply["defid"]

    def child(self, control_id):
        found = [c for c in self.children if c.id == control_id and c.parent == self.window.hwnd]
        check(found, f"{self.window!r} has no control {control_id}; it has {self.children}")
        return found[0]

    def focused_id(self):
        return next((c.id for c in self.children if c.hwnd == self.focus), None)


class MessageBox:
    """A message box: caption, text (the static texts joined), buttons ({id: text}),
    has_icon, owner, window."""

    def __init__(self, driver, window):
        details = driver.info(window.hwnd)
        self.window = details.window
        self.caption = self.window.text
        self.owner = self.window.owner
        statics = [c for c in details.children if c.cls.lower() == "static" and c.visible]
        self.text = "\n".join(c.text for c in statics if c.text and (c.style & SS_TYPEMASK) != SS_ICON)
        # Wine keeps the icon control of a box without icon, only empty.
        self.has_icon = any((c.style & SS_TYPEMASK) == SS_ICON and driver.send(c.hwnd, STM_GETICON)
                            for c in statics)
        self.buttons = {c.id: c.text for c in details.children if c.cls.lower() == "button" and c.visible}
        self._driver = driver

    def answer(self, button_id):
        """Clicks the button and waits for the box to go."""
        check(button_id in self.buttons, f"message box {self.caption!r} has no button {button_id}")
        self._driver.request("click", self.window.hwnd, button_id)
        check(self._driver.gone(self.window.hwnd, 10), f"message box {self.caption!r} stayed open")


class Driver:
    """The window driver process, one request at a time (see windriver.cpp for the verbs)."""

    def __init__(self, session, exe, ping_timeout=120):
        self.session = session
        self.proc = subprocess.Popen([session.wine, str(exe)], env=session.env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        try:
            self.request("ping", timeout=ping_timeout)  # (times TIME_SCALE, as every deadline)
        except DriverError:
            self.close()
            raise

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def request(self, *fields, timeout=30, allow_error=False):
        timeout *= TIME_SCALE
        line = b"\t".join(_field(f) for f in fields) + b"\n"
        self.proc.stdin.write(line)
        self.proc.stdin.flush()
        try:
            answer = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise DriverError(f"the driver did not answer {fields[0]} within {timeout} s") from None
        if answer is None:
            raise DriverError("the driver ended")
        reply = _from_ansi(json.loads(answer.decode("ascii").strip()))
        if not reply["ok"] and not allow_error:
            raise DriverError(f"driver: {fields[0]}: {reply.get('error')}"
                              + (f"; windows: {reply['windows']}" if "windows" in reply else ""))
        return reply

    def close(self):
        if self.proc.poll() is None:
            with contextlib.suppress(Exception):
                self.request("quit", timeout=10)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(10)
            if self.proc.poll() is None:
                self.proc.kill()

    # -- helpers over the verbs

    def windows(self, pid=0, visible_only=True):
        reply = self.request("windows", pid)
        return [Window(self, w) for w in reply["windows"] if w["visible"] or not visible_only]

    def find(self, cls="", title="", pid=0, timeout=15):
        """The first visible top-level window of class `cls` with title `title` (either
        may be empty: any), of process `pid` (0: any), polling until `timeout` seconds."""
        reply = self.request("find", cls, title, pid, int(timeout * TIME_SCALE * 1000), timeout=timeout + 30,
                             allow_error=True)
        if not reply["ok"]:
            shown = [Window(self, w) for w in reply.get("windows", [])]
            raise Failure(f"no window class={cls!r} title={title!r} pid={pid} within {timeout} s; "
                          f"visible windows: {shown}")
        return Window(self, reply["window"])

    def gone(self, hwnd, timeout=10):
        return self.request("gone", hwnd, int(timeout * TIME_SCALE * 1000), timeout=timeout + 30)["gone"]

    def info(self, hwnd):
        return Details(self, self.request("info", hwnd))

    def message_box(self, caption="", pid=0, timeout=15):
        return MessageBox(self, self.find("#32770", caption, pid, timeout))

    def click(self, hwnd, control_id=""):
        """BM_CLICK, posted to a control (or to a dialog's control by its id)."""
        self.request("click", hwnd, control_id)

    def mouse(self, hwnd, control_id=""):
        """A real left click at the centre of the control."""
        self.request("mouse", hwnd, control_id)

    def key(self, keys, hwnd=0):
        """Real key presses (SendInput) to the foreground window, after making `hwnd` the
        foreground window when given. keys: "enter", "esc", "tab", "shift+tab", "alt+f4",
        "space", "left", "right", several separated by blanks."""
        return self.request("key", hwnd, keys)

    def post(self, hwnd, message, wparam=0, lparam=0):
        self.request("post", hwnd, message, wparam, lparam)

    def send(self, hwnd, message, wparam=0, lparam=0):
        """SendMessage for messages without pointers; the result."""
        return self.request("send", hwnd, message, wparam, lparam)["result"]

    def close_box(self, hwnd):
        """What the close box of the caption sends."""
        self.post(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0)

    def foreground(self):
        return self.request("foreground")["hwnd"]

    def shot(self, hwnd, png_path):
        """A PNG of the window's rectangle on the screen (hwnd 0: the whole screen); the
        BMP that the driver takes when ImageMagick's convert is missing. Its path."""
        png_path = pathlib.Path(png_path)
        png_path.parent.mkdir(parents=True, exist_ok=True)
        bmp = png_path.with_suffix(".bmp")
        self.request("shot", hwnd, winpath(bmp))
        if not shutil.which("convert"):
            return bmp
        subprocess.run(["convert", str(bmp), "-strip", str(png_path)], check=True, timeout=60)
        bmp.unlink()
        return png_path


# ---- scenarios ---------------------------------------------------------------------------


class Process:
    """A process that a scenario started through the driver."""

    def __init__(self, run, pid, exe):
        self.run, self.pid, self.exe = run, pid, exe
        self.code = None
        self.seen = []

    def wait(self, timeout=30):
        """The exit code; fails when the process has not ended within `timeout` seconds.
        Afterwards `seen` holds the visible top-level windows that it showed meanwhile."""
        reply = self.run.driver.request("wait", self.pid, int(timeout * TIME_SCALE * 1000), timeout=timeout + 30)
        self.seen = [Window(self.run.driver, w) for w in reply["seen"]]
        check(reply["exited"], f"{self.exe.name} (pid {self.pid}) still runs after {timeout} s; "
                               f"it shows {self.run.driver.windows(self.pid)}")
        self.code = reply["code"]
        return self.code

    def new_windows(self, *known):
        """(class, title) of the windows in `seen` other than the windows `known` (Window
        objects or handles): those that appeared while the process was waited for."""
        handles = {getattr(w, "hwnd", w) for w in known}
        return sorted((w.cls, w.text) for w in self.seen if w.hwnd not in handles)

    def running(self):
        reply = self.run.driver.request("wait", self.pid, 0)
        return not reply["exited"]


class Run:
    """What a scenario works with. Attributes:
      session, driver  the shared Session and Driver
      name             the scenario's name
      dir              its own empty folder under the work folder
      temp             an empty folder that the launcher gets as TEMP and TMP
      game             an empty folder to use as the game's installation directory
    """

    def __init__(self, session, name):
        self.session = session
        self.driver = session.driver
        self.name = name
        self.dir = session.work / "runs" / name
        if self.dir.exists():
            shutil.rmtree(self.dir)
        self.temp = self.dir / "temp"
        self.game = self.dir / "game"
        for folder in (self.temp, self.game):
            folder.mkdir(parents=True)
        self.processes = []

    # -- modules and containers

    def module(self, name):
        path = self.session.module(name)
        check(path is not None, f"{name} is not built")
        return path

    def write(self, name, data):
        path = self.dir / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        return path

    def default_members(self):
        """Three small game files, as (name, bytes)."""
        return [("patch_readme.txt", "Патч для игры\r\n".encode("cp1251") * 20),
                ("patch_data.bin", bytes(range(256)) * 16),
                ("patch_table.dat", b"\x00" * 1000 + b"end")]

    def build_patch(self, members=None, name="patch.exe", setup="patch_dll.dll", writer="auto", extra=()):
        """A container of the launcher, `members` (default: default_members()) and the setup
        library `setup` (a module name of the build under test, or a path). It is built with the
        packing tool, given `extra` arguments too, when that exists and writer is "auto", else
        with the test writer (writer="python")."""
        members = self.default_members() if members is None else members
        setup_path = pathlib.Path(setup) if os.sep in str(setup) else self.module(setup)
        out = self.dir / name
        if writer == "auto" and self.session.mkpatch:
            args = ["build", "-o", out, "--arch", self.session.arch,
                    "--launcher", self.module("launcher.exe"), "--setup", setup_path, *extra]
            for index, (member_name, data) in enumerate(members):
                source = self.write(f"members/{index}", data)
                args += ["--member", f"{member_name}={source}"]
            result = self.session.run_tool(*args)
            check(result.returncode == 0, f"mkpatch build failed: {result.stderr.decode(errors='replace')}")
            return out
        archive = archive_region(members)
        return self.write(name, container(self.module("launcher.exe").read_bytes(), setup_path.read_bytes(),
                                          archive=archive))

    # -- registry

    def set_install_path(self, path):
        """InstallPath = `path` (a host path is turned into its Windows form)."""
        value = winpath(path) if isinstance(path, pathlib.Path) else path
        self.session.set_install_path(value)

    def set_game_key_without_value(self):
        self.session.set_game_key_without_value()

    def delete_game_key(self):
        self.session.delete_game_key()

    # -- processes and windows

    def start(self, exe, args=None, show=None, quote=True, env=None):
        """Starts `exe` through the driver with TEMP and TMP set to self.temp. args: the
        text after the program name (None: nothing, not even a blank); show: the
        STARTUPINFO show command (None: STARTF_USESHOWWINDOW unset); quote: whether the
        program name is written in double quotes."""
        exe = pathlib.Path(exe)
        command = f'"{winpath(exe)}"' if quote else winpath(exe)
        if args is not None:
            command += args
        overrides = {"TEMP": winpath(self.temp), "TMP": winpath(self.temp)}
        overrides.update(env or {})
        fields = ("start", "-" if show is None else show, command, winpath(self.dir),
                  *(f"{k}={v}" for k, v in overrides.items()))
        reply = self.driver.request(*fields, allow_error=True)
        if not reply["ok"] and "CreateProcess failed: 1359" in str(reply.get("error")):
            # ERROR_INTERNAL_ERROR: Wine now and then fails to start a process while its
            # helper processes are busy (seen with both builds' sessions running at once);
            # the program itself never ran, so it is started once more.
            self.session.log(f"starting {exe.name} failed inside Wine ({reply.get('error')}); once more")
            time.sleep(1)
            reply = self.driver.request(*fields, allow_error=True)
        if not reply["ok"]:
            raise DriverError(f"driver: start: {reply.get('error')}")
        proc = Process(self, reply["pid"], exe)
        self.processes.append(proc)
        return proc

    def find(self, cls="", title="", pid=0, timeout=15):
        return self.driver.find(cls, title, pid, timeout)

    def find_next(self, previous, cls="", title="", pid=0, timeout=15):
        """The window that takes over from `previous` (a Window that the scenario just
        closed): waits for `previous` to go first, so that it is never found in its place
        while it is still closing."""
        check(self.driver.gone(previous.hwnd, timeout), f"{previous!r} did not close")
        return self.find(cls, title, pid, timeout)

    def message_box(self, caption="", pid=0, timeout=15):
        return self.driver.message_box(caption, pid, timeout)

    def temp_files(self):
        return sorted(p.name for p in self.temp.iterdir())

    def shot(self, hwnd, name):
        """Screenshot `name`.png of a window (hwnd 0: the screen) into the screenshots
        folder."""
        return self.driver.shot(hwnd, self.session.screenshots / f"{name}.png")

    def cleanup(self):
        """Terminates what the scenario left running; a list of what that was."""
        left = [p for p in self.processes if p.code is None and p.running()]
        killed = self.driver.request("cleanup")["killed"]
        return [f"{p.exe.name} (pid {p.pid})" for p in left if p.pid in killed]


SCENARIOS = []


def scenario(fn=None, *, needs=("launcher",)):
    """Registers a scenario. needs: modules it cannot run without, from
    "launcher" (launcher.exe), "setup" (patch_dll.dll), "fixtures" (a1_record.dll and
    a1_plain.dll), "mkpatch" (the Linux tool) and "mkpatch_exe" (the build's mkpatch.exe);
    a scenario whose modules are missing is skipped."""
    def register(function):
        SCENARIOS.append((function.__name__, function, tuple(needs)))
        return function
    return register(fn) if fn else register


_NEEDS = {
    "launcher": lambda s: s.module("launcher.exe"),
    "setup": lambda s: s.module("patch_dll.dll"),
    "fixtures": lambda s: s.module("a1_record.dll") and s.module("a1_plain.dll"),
    "mkpatch": lambda s: s.mkpatch,
    "mkpatch_exe": lambda s: s.module("mkpatch.exe"),
}


def load_scenario_file(path):
    spec = importlib.util.spec_from_file_location(pathlib.Path(path).stem, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)


def _run_scenario(session, name, function):
    """Runs one scenario in a fresh Run and ends what it left running; its error or None."""
    run = Run(session, name)
    error = None
    try:
        function(run)
    except Exception as exc:  # every failure of one scenario, then on to the next
        error = exc
    try:
        left = run.cleanup()
        if left and not error:
            error = Failure(f"left running: {', '.join(left)}")
    except Exception as exc:
        error = error or exc
    return error


def _wine_stalled(error):
    """Whether an error is Wine's machinery stalling rather than a verdict on the patch: a
    Wine program of the harness (reg, say) that did not end, or a driver that stopped
    answering or ended."""
    if isinstance(error, subprocess.TimeoutExpired):
        return True
    return isinstance(error, DriverError) and str(error).startswith(
        ("the driver did not answer", "the driver ended"))


def run_scenarios(session, selected):
    """Runs the registered scenarios; (passed, failed, skipped) name lists."""
    passed, failed, skipped = [], [], []
    for name, function, needs in SCENARIOS:
        if selected and not any(s in name for s in selected):
            continue
        missing = [n for n in needs if not _NEEDS[n](session)]
        if missing:
            print(f"SKIP {name}: not built: {', '.join(missing)}", flush=True)
            skipped.append(name)
            continue
        started = time.monotonic()
        error = _run_scenario(session, name, function)
        if error and session.preload and _wine_stalled(error):
            # Under qemu, Wine's own processes now and then stall or crash (a builtin that
            # never ends, a driver that stops answering) whatever the program under test
            # does: such a run says nothing about the patch, so the session is started
            # afresh and the scenario runs once more. Failures of the patch itself are
            # never run again.
            session.log(f"{name}: Wine stalled ({type(error).__name__}: {error}); "
                        "restarting the session and running it once more")
            session.restart()
            error = _run_scenario(session, name, function)
        elapsed = time.monotonic() - started
        if error:
            print(f"FAIL {name} ({elapsed:.1f} s)", flush=True)
            if isinstance(error, AssertionError):
                tb = traceback.extract_tb(error.__traceback__)
                where = next((f for f in reversed(tb) if f.filename.endswith(".py")
                              and "winetest.py" not in f.filename), tb[-1] if tb else None)
                if where:
                    print(f"     at {pathlib.Path(where.filename).name}:{where.lineno}: {where.line}")
                print(f"     {error}", flush=True)
            else:
                traceback.print_exception(type(error), error, error.__traceback__)
            failed.append(name)
        else:
            print(f"PASS {name} ({elapsed:.1f} s)", flush=True)
            passed.append(name)
    return passed, failed, skipped
