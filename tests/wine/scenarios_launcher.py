"""The launcher on its own: single-instance guard, its three error messages, the temporary
library, and the four arguments that reach the setup library's entry. Most scenarios put
a fixture library in the container (fixtures/a1_record.cpp) instead of the setup library,
so that they see exactly what the launcher does."""

import subprocess
import time

from winetest import (IDOK, TIME_SCALE, Failure, check, check_equal, container, poll, scenario,
                      winpath)

LIBRARY = "testr43.dll"
SETUP_TITLE = "Тарвелин 2"


def record_container(run, name="patch.exe", library="a1_record.dll"):
    """The launcher with a fixture library as its payload, and an empty archive region."""
    return run.write(name, container(run.module("launcher.exe").read_bytes(),
                                     run.module(library).read_bytes()))


def read_record(run, path):
    check(poll(path.exists, 5), "the entry a1 was not called (no record written)")
    fields = dict(line.split("=", 1) for line in path.read_text(encoding="cp1251").splitlines())
    for name in ("cmdline", "process_cmdline"):
        fields[name] = bytes.fromhex(fields[name]).decode("cp1251")
    return fields


def start_recorded(run, exe, **kwargs):
    record = run.dir / "a1-record.txt"
    env = dict(kwargs.pop("env", {}), PATCH_A1_RECORD=winpath(record))
    return run.start(exe, env=env, **kwargs), record


def expect_launcher_error(run, exe, text, exit_code, shot):
    """Runs `exe`, which must show the launcher's message box `text` (caption "Error", one
    OK button, no icon, no owner) and nothing else, and then end with `exit_code`, leaving
    the temporary directory empty. For "Error #i0" the library was never written, so the
    directory must be empty while the message is shown, too."""
    proc = run.start(exe)
    box = run.message_box("Error", pid=proc.pid)
    check_equal(box.text, text, "message")
    check_equal(sorted(box.buttons), [IDOK], "buttons")
    check(not box.has_icon, "the message box shows an icon")
    check_equal(box.owner, 0, "owner of the message box")
    check_equal([w.cls for w in run.driver.windows(proc.pid)], ["#32770"], "windows of the launcher")
    if text == "Error #i0":
        check_equal(run.temp_files(), [], "temporary directory while the message is shown")
    run.shot(box.window.hwnd, shot)
    box.answer(IDOK)
    check_equal(proc.wait(), exit_code, "exit code")
    check_equal(run.temp_files(), [], "temporary directory after the run")


@scenario(needs=("launcher",))
def bare_launcher_shows_error_i0(run):
    exe = run.write("bare.exe", run.module("launcher.exe").read_bytes())
    expect_launcher_error(run, exe, "Error #i0", 0, "error-i0")


@scenario(needs=("launcher",))
def wrong_magic_shows_error_i0(run):
    # A correct container but for one byte of the trailer's magic.
    data = bytearray(container(run.module("launcher.exe").read_bytes(), b"MZ" + b"\0" * 200))
    data[-1] ^= 0x01
    expect_launcher_error(run, run.write("bad-magic.exe", bytes(data)), "Error #i0", 0, "error-i0-magic")


@scenario(needs=("launcher", "fixtures"))
def payload_that_is_no_library_shows_error_i1(run):
    launcher = run.module("launcher.exe").read_bytes()
    library = run.module("a1_record.dll").read_bytes()
    cases = [
        ("text", container(launcher, "это не библиотека\r\n".encode("cp1251") * 50)),
        ("truncated library", container(launcher, library[:len(library) // 2])),
    ]
    for label, data in cases:
        exe = run.write(f"i1-{label.replace(' ', '-')}.exe", data)
        try:
            expect_launcher_error(run, exe, "Error #i1", 0, "error-i1")
        except Failure as failure:
            raise Failure(f"{label}: {failure}") from None


@scenario(needs=("launcher", "fixtures"))
def entry_under_plain_name_shows_error_i2(run):
    exe = record_container(run, "plain.exe", "a1_plain.dll")
    expect_launcher_error(run, exe, "Error #i2", 1, "error-i2")


@scenario(needs=("launcher", "fixtures"))
def entry_receives_the_launchers_arguments(run):
    exe = record_container(run)
    # (what follows the program name, show command or None for STARTF_USESHOWWINDOW unset,
    #  program name quoted, expected command line, expected show command)
    cases = [
        (None, None, True, "", 10),
        (" alpha \"b c\"  d", None, True, "alpha \"b c\"  d", 10),
        ("   \t x", 7, True, "x", 7),
        (" один два", 2, True, "один два", 2),
        (" -x", 0, False, "-x", 0),
        (" ", 3, True, "", 3),
    ]
    failures = []
    for args, show, quoted, expected_line, expected_show in cases:
        proc, record = start_recorded(run, exe, args=args, show=show, quote=quoted)
        code = proc.wait()
        fields = read_record(run, record)
        record.unlink()
        try:
            check_equal(fields["cmdline"], expected_line, "command line")
            check_equal(int(fields["show"]), expected_show, "show command")
            check_equal(fields["instance"], fields["module"], "first argument against the launcher's module")
            check_equal(fields["previous"], "0", "second argument")
            check_equal(fields["self"].lower(), (winpath(run.temp) + "\\" + LIBRARY).lower(),
                        "where the library was loaded from")
            # The entry returns 77; the launcher must not pass that on.
            check_equal(code, 0, "exit code")
            check_equal(run.temp_files(), [], "temporary directory after the run")
        except Failure as failure:
            failures.append(f"args={args!r} show={show} quoted={quoted}, process command line "
                            f"{fields['process_cmdline']!r}: {failure}")
    check(not failures, "\n     ".join(failures))


@scenario(needs=("launcher", "fixtures"))
def leftover_temporary_library_is_replaced(run):
    exe = record_container(run)
    leftover = run.temp / LIBRARY
    # Longer than the library, so that a file that is not truncated would stay longer.
    leftover.write_bytes(b"\xCC" * (1 << 20))
    proc, record = start_recorded(run, exe)
    check_equal(proc.wait(), 0, "exit code")
    fields = read_record(run, record)
    check_equal(int(fields["self_size"]), len(run.module("a1_record.dll").read_bytes()),
                "length of the temporary library while it was loaded")
    check_equal(run.temp_files(), [], "temporary directory after the run")


@scenario(needs=("launcher", "fixtures"))
def second_start_while_one_runs_ends_at_once(run):
    exe = record_container(run)
    first, record = start_recorded(run, exe, env={"PATCH_A1_HOLD": "1"})
    hold = run.message_box("a1_record", pid=first.pid)
    check_equal(run.temp_files(), [LIBRARY], "temporary directory while the first copy runs")
    windows_before = sorted(w.hwnd for w in run.driver.windows())

    started = time.monotonic()
    second, second_record = start_recorded(run, exe)
    check_equal(second.wait(timeout=15), 0, "exit code of the second start")
    elapsed = time.monotonic() - started
    check_equal(second.seen, [], "windows shown by the second start")
    check(elapsed < 10, f"the second start took {elapsed:.1f} s to end")
    check_equal(sorted(w.hwnd for w in run.driver.windows()), windows_before, "visible windows")
    check(first.running(), "the first copy ended")
    check(hold.window.exists(), "the first copy's window went away")
    check_equal(run.temp_files(), [LIBRARY], "temporary directory after the second start")

    hold.answer(IDOK)
    check_equal(first.wait(), 0, "exit code of the first copy")
    check_equal(run.temp_files(), [], "temporary directory after the first copy")

    # The event went with the first copy: a new start runs normally.
    third, third_record = start_recorded(run, exe)
    check_equal(third.wait(), 0, "exit code of a start after the first copy ended")
    read_record(run, third_record)


@scenario(needs=("launcher", "fixtures"))
def temporary_library_exists_only_while_the_entry_runs(run):
    exe = record_container(run)
    proc, record = start_recorded(run, exe, env={"PATCH_A1_HOLD": "1"})
    hold = run.message_box("a1_record", pid=proc.pid)
    library = run.temp / LIBRARY
    check_equal(library.read_bytes(), run.module("a1_record.dll").read_bytes(),
                "the temporary library's contents")
    hold.answer(IDOK)
    check_equal(proc.wait(), 0, "exit code")
    check(not library.exists(), "the temporary library is still there")


def place_at_path_length(run, exe, length):
    """A copy of `exe` whose Windows path (Z:\\...) is exactly `length` characters long,
    under folders of at most 100 characters."""
    base = run.dir / "long"
    name = "patch.exe"
    # What the folders take, a separator in front of each.
    left = length - len(winpath(base)) - 1 - len(name)
    if left == 1:
        name, left = "patch1.exe", 0
    check(left >= 0, f"the work folder is too deep for a path of {length}")
    folders = []
    while left > 0:
        size = min(100, left - 1)
        if left - (size + 1) == 1:  # no room would be left for one more folder
            size -= 1
        folders.append("p" * size)
        left -= size + 1
    target = base.joinpath(*folders) / name
    target.parent.mkdir(parents=True, exist_ok=True)
    target.write_bytes(exe.read_bytes())
    check_equal(len(winpath(target)), length, "length of the patch's path")
    return target


def install_through_the_dialogs(run, exe):
    """Runs a patch of the real setup library to its finish dialog and ends it there.

    A path the driver cannot pass (its requests are in code page 1251) is started by Wine
    from its Unix form instead, as a file manager would start it."""
    try:
        str(winpath(exe)).encode("cp1251")
        foreign = False
    except UnicodeEncodeError:
        foreign = True
    if foreign:
        env = dict(run.session.env, TEMP=winpath(run.temp), TMP=winpath(run.temp))
        proc = subprocess.Popen([run.session.wine, str(exe)], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        pid = 0
    else:
        proc = run.start(exe)
        pid = proc.pid
    try:
        intro = run.find("#32770", SETUP_TITLE, pid=pid, timeout=30)
        run.driver.key("enter", intro.hwnd)
        finish = run.find_next(intro, "#32770", SETUP_TITLE, pid=pid, timeout=60)
        run.driver.key("enter", finish.hwnd)
        code = proc.wait(timeout=30 * TIME_SCALE) if foreign else proc.wait()
        check_equal(code, 0, "exit code")
    finally:
        if foreign and proc.poll() is None:
            proc.kill()
            proc.wait()


@scenario(needs=("launcher", "setup"))
def patch_at_long_and_foreign_paths_installs(run):
    # The launcher and the setup library read the patch's own file by its path: at any
    # length a path can have, and in a folder the ANSI code page (1251 here) cannot spell.
    members = run.default_members()
    built = run.build_patch(members)
    cases = [(f"path of {n} characters", n, None) for n in (199, 230, 259)]
    cases.append(("folder outside the code page", None, "ダウンロード"))
    failures = []
    for label, length, folder in cases:
        for name, _ in members:
            (run.game / name).unlink(missing_ok=True)
        if length is None:
            exe = run.dir / folder / "patch.exe"
            exe.parent.mkdir(parents=True, exist_ok=True)
            exe.write_bytes(built.read_bytes())
        else:
            exe = place_at_path_length(run, built, length)
        run.set_install_path(run.game)
        try:
            install_through_the_dialogs(run, exe)
            for name, data in members:
                check_equal((run.game / name).read_bytes(), data, f"{name} in the game's folder")
            check_equal(run.temp_files(), [], "temporary directory after the run")
        except Failure as failure:
            failures.append(f"{label}: {failure}")
    check(not failures, "\n     ".join(failures))
