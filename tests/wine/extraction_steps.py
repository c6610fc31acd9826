"""The steps of running a real patch through its extraction, shared by the scenario files:
archive regions laid out by hand (damaged ones too), the patch built around them, the run
from the intro's Next button to the finish dialog or the error message, and the game
folder looked at afterwards. This file holds no scenarios."""

import os
import stat
import struct

from winetest import (CONTAINER_MAGIC, IDC_DONE, IDC_NEXT, IDC_PROGRESS, IDOK, check, check_equal, container,
                      integrity_block, linux_process, poll, private_memory, winpath)

TITLE = "Тарвелин 2"
PROGRESS_TITLE = "Тарвелин 2 "  # the progress dialog's caption ends in a blank
ERROR_CAPTION = "Ошибка"
ERROR_TEXT = "Произошла ошибка. Попробуйте переустановить игру и патч."

PBM_GETPOS = 0x0408


# ---- archives ----------------------------------------------------------------------------


def pack_literals(data):
    """A literal-only packed stream of `data`, built eight bytes at a time so that members
    of many megabytes take no time: eight literals fill one tag byte with zero bits."""
    data = bytes(data)
    rest = data[1:]
    full = len(rest) // 8
    # Whole groups: a zero tag byte and eight data bytes, laid out by strided copies.
    groups = bytearray(9 * full)
    for k in range(8):
        groups[k + 1::9] = rest[k:8 * full:8]
    out = bytearray(data[:1]) + groups
    if len(rest) % 8:
        out += b"\x00" + rest[8 * full:]
    used = len(rest) % 8
    if rest and used:
        # The last tag byte has 8 - used bits left for the end marker 1 1 0.
        tag_at = len(out) - 1 - used
        bits = [1, 1, 0]
        free = 8 - used
        for bit in bits[:free]:
            free -= 1
            out[tag_at] |= bit << free
        if len(bits) > 8 - used:
            spill = bits[8 - used:]
            out.append(sum(b << (7 - i) for i, b in enumerate(spill)))
    else:
        out.append(0xC0)  # a fresh tag byte: 1 1 0
    out.append(0)
    return bytes(out)


def member(name, data, packed_size=None, unpacked_size=None):
    """(name bytes, packed stream, unpackedSize). packed_size pads the stream with bytes
    after its end marker, which no decoder reads, to choose the packed sizes exactly."""
    stream = pack_literals(data)
    if packed_size is not None:
        check(packed_size >= len(stream), f"{name}: stream longer than {packed_size}")
        stream += b"\xEE" * (packed_size - len(stream))
    name = name if isinstance(name, bytes) else name.encode("cp1251")
    return name, stream, len(data) if unpacked_size is None else unpacked_size


def region(members, member_count=None, directory_size_delta=0, name_length=None, packed_sizes=None):
    """The archive region; the keyword arguments store damaged values."""
    data = b"".join(stream for _, stream, _ in members)
    entries = b""
    for index, (name, stream, unpacked) in enumerate(members):
        packed = len(stream) if packed_sizes is None else packed_sizes[index]
        entries += bytes([len(name) if name_length is None else name_length]) + name
        entries += struct.pack("<II", packed & 0xFFFFFFFF, unpacked)
    count = len(members) if member_count is None else member_count
    directory = struct.pack("<II", CONTAINER_MAGIC, count) + entries
    return data + directory + struct.pack("<I", (8 + len(entries) + directory_size_delta) & 0xFFFFFFFF)


def patch(run, archive, name="patch.exe", **overrides):
    return run.write(name, container(run.module("launcher.exe").read_bytes(),
                                     run.module("patch_dll.dll").read_bytes(), archive=archive, **overrides))


def checked_container(run, stored, data, name="patch.exe"):
    """The container of `stored` (name, packed stream, unpackedSize) members with the
    integrity block in front of the region, as the packing tool ships it; `data` are the
    members' unpacked bytes, or the CRC-32 of those too big to hold twice."""
    archive = region(stored)
    library = run.module("patch_dll.dll").read_bytes()
    payload = pack_literals(library)
    launcher = run.module("launcher.exe").read_bytes() + integrity_block(library, data, archive, payload)
    return run.write(name, container(launcher, payload=payload, unpacked_size=len(library), archive=archive))


def checked_patch(run, members, name="patch.exe"):
    """checked_container of (name, bytes) members stored in literals: a patch with its
    checksums whatever names it holds, those the packing tool refuses too."""
    return checked_container(run, [member(n, data) for n, data in members], [data for _, data in members], name)


def content(seed, length):
    """`length` bytes that differ from member to member and do not repeat quickly."""
    block = bytes((seed * 7 + i * 13 + (i >> 8)) & 0xFF for i in range(4096))
    return (block * (length // len(block) + 1))[:length]


# ---- running the patch -------------------------------------------------------------------


def start_extraction(run, exe, env=None, before_next=None):
    """Starts the patch and accepts the intro (calling before_next(intro) first); the
    process."""
    run.set_install_path(run.game)
    proc = run.start(exe, env=env)
    intro = run.find("#32770", TITLE, proc.pid, timeout=30)
    if before_next:
        before_next(intro)
    run.driver.click(intro.hwnd, IDC_NEXT)
    return proc


def end_shown(run, proc):
    """"finish" or "error" once the run has reached its end, "er1" while the worker's box
    for a damaged archive stands, else None."""
    for window in run.driver.windows(proc.pid):
        if window.cls != "#32770":
            continue
        if window.text == ERROR_CAPTION:
            return "error"
        if window.text == "err":
            return "er1"
        if window.text == TITLE:
            # The intro dialog has the same title and may be going away right now.
            reply = run.driver.request("info", window.hwnd, allow_error=True)
            if reply["ok"] and any(c["id"] == IDC_DONE for c in reply["children"]):
                return "finish"
    return None


def wait_for_end(run, proc, timeout=60, interval=0.1, ends=("finish", "error"), meanwhile=None):
    """Waits until end_shown gives one of `ends` (the finish dialog or the error message,
    unless told otherwise), calling meanwhile() before each look; which one it gave."""
    def shown():
        if meanwhile:
            meanwhile()
        outcome = end_shown(run, proc)
        return outcome if outcome in ends else None
    outcome = poll(shown, timeout, interval=interval)
    check(outcome, f"none of {', '.join(ends)} within {timeout} s; windows: {run.driver.windows(proc.pid)}")
    return outcome


def finish_run(run, proc, expected, shot=None):
    """Checks which end the run reached and closes it; the process must end with 0."""
    outcome = wait_for_end(run, proc)
    check_equal(outcome, expected, "end of the run")
    if outcome == "error":
        box = run.message_box(ERROR_CAPTION, pid=proc.pid)
        check_equal(box.text, ERROR_TEXT, "error message")
        check_equal(sorted(box.buttons), [IDOK], "buttons of the error message")
        check(box.has_icon, "the error message shows no icon")
        if shot:
            run.shot(box.window.hwnd, shot)
        box.answer(IDOK)
    else:
        finish = run.find("#32770", TITLE, proc.pid)
        run.driver.click(finish.hwnd, IDC_DONE)
    check_equal(proc.wait(), 0, "exit code")
    check_equal([w for w in run.driver.windows(proc.pid)], [], "windows left")


def game_files(run, root=None):
    """Every file under the game folder: {relative path: bytes}."""
    root = root or run.game
    return {str(p.relative_to(root)).replace("/", "\\"): p.read_bytes()
            for p in sorted(root.rglob("*")) if p.is_file()}


def progress_dialog(run, proc, timeout=30):
    return run.find("#32770", PROGRESS_TITLE, proc.pid, timeout=timeout)


def bar_position(run, dialog):
    bar = run.driver.info(dialog.hwnd).child(IDC_PROGRESS)
    return run.driver.request("send", bar.hwnd, PBM_GETPOS, 0, 0)["result"]


def expect_directory_rejected(run, exe, shot=None):
    """The worker's "er1" box while the progress dialog stays open with its bar at 0; then
    the error message; and nothing in the game folder."""
    before = game_files(run)
    proc = start_extraction(run, exe)
    box = run.message_box("err", pid=proc.pid, timeout=30)
    check_equal(box.text, "er1", "text of the worker's box")
    check_equal(sorted(box.buttons), [IDOK], "buttons of the worker's box")
    check(not box.has_icon, "the worker's box shows an icon")
    check_equal(box.owner, 0, "owner of the worker's box")
    dialog = progress_dialog(run, proc)
    check(dialog.visible, "the progress dialog closed before the box was answered")
    check_equal(bar_position(run, dialog), 0, "bar while the directory is rejected")
    if shot:
        run.shot(0, shot)
    box.answer(IDOK)
    check(run.driver.gone(dialog.hwnd, 10), "the progress dialog stayed open after the box")
    finish_run(run, proc, "error")
    check_equal(game_files(run), before, "game folder after a rejected archive")


def three_members(run):
    """Three members, one in the existing subfolder "data", and their bytes on disk."""
    (run.game / "data").mkdir(exist_ok=True)
    members = [member("readme.txt", "Патч для игры\r\n".encode("cp1251") * 40),
               member("data\\maps.pak", content(1, 70000)),
               member("Тарвелин.ini", b"[game]\r\nversion=2\r\n")]
    expected = {"readme.txt": "Патч для игры\r\n".encode("cp1251") * 40,
                "data\\maps.pak": content(1, 70000),
                "Тарвелин.ini": b"[game]\r\nversion=2\r\n"}
    return members, expected


def check_bar_positions(run, exe):
    """Runs `exe` to its finish dialog with a hook inside the patch's UI thread
    (fixtures/bar_watch.cpp) and checks what the bar and the dialog receive, in order, for
    members of packed sizes 100, 200 and 50: 0, 280, 850, 1000, then the worker's
    notification."""
    log = run.dir / "bar.log"
    ready = run.dir / "hooked"
    watchers = []

    def hook(intro):
        watchers.append(run.start(run.module("watch_bar.exe"), args=f' {intro.tid} "{winpath(ready)}"'))
        check(poll(ready.exists, 20), "watch_bar did not hook the setup's thread")

    proc = start_extraction(run, exe, env={"PATCH_BAR_LOG": winpath(log)}, before_next=hook)
    finish_run(run, proc, "finish")
    run.driver.request("kill", watchers[0].pid)
    watchers[0].wait(10)
    lines = [tuple(int(v) for v in line.split()) for line in log.read_text().splitlines()]
    WM_COMMAND, PBM_SETRANGE, PBM_SETPOS = 0x0111, 0x0401, 0x0402
    check_equal(lines, [(PBM_SETRANGE, 0, 1000 << 16), (PBM_SETPOS, 0, 0), (PBM_SETPOS, 280, 0),
                        (PBM_SETPOS, 850, 0), (PBM_SETPOS, 1000, 0), (WM_COMMAND, 2122, 0)],
                "messages to the bar and the dialog")


# ---- the worker's memory -----------------------------------------------------------------


def install_watching_memory(run, exe, timeout=600, ends=("finish", "error")):
    """Runs the patch from the intro's Next button to its end, sampling the patch
    process's private memory meanwhile; (process, outcome, growth of the private memory
    over what it was at the intro in bytes, or None where the process cannot be found)."""
    state = {"pid": None, "before": None, "peak": None}

    def at_intro(intro):
        state["pid"] = linux_process(winpath(exe))
        state["before"] = state["peak"] = private_memory(state["pid"]) if state["pid"] else None

    def sample():
        now = private_memory(state["pid"]) if state["before"] is not None else None
        if now is not None:
            state["peak"] = max(state["peak"], now)

    proc = start_extraction(run, exe, before_next=at_intro)
    outcome = wait_for_end(run, proc, timeout, interval=0.02, ends=ends, meanwhile=sample)
    growth = state["peak"] - state["before"] if state["before"] is not None else None
    run.session.log(f"private memory: {state['before']} bytes at the intro, growth {growth}")
    return proc, outcome, growth


def check_memory_growth(run, growth, bound, what):
    """That the private memory grew by less than `bound` bytes while `what` installed (a
    process that was not found is logged, not failed)."""
    if growth is None:
        run.session.log("the patch's process was not found: its private memory is not measured")
    else:
        check(growth < bound, f"private memory grew by {growth / (1 << 20):.1f} MiB while {what} installed")


# ---- the game folder as the host sees it -------------------------------------------------


def host(run, name):
    return run.game / name.replace("\\", "/")


def put_files(run, files):
    for name, data in files.items():
        path = host(run, name)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)


def snapshot(root):
    """Every name under `root` as Windows sees it: its kind, its read-only flag (no write
    permission for anyone, as Wine keeps it; Wine sets the execute bits of a file by its
    name's extension, which says nothing to Windows), the extended attributes Wine keeps
    the other flags in, and a file's bytes."""
    found = {}
    for path in sorted(root.rglob("*")):
        info = path.lstat()
        try:
            extra = {key: os.getxattr(path, key, follow_symlinks=False)
                     for key in os.listxattr(path, follow_symlinks=False)}
        except OSError:
            extra = {}
        kind = "link" if path.is_symlink() else "folder" if path.is_dir() else "file"
        content = os.readlink(path) if kind == "link" else path.read_bytes() if kind == "file" else None
        read_only = not info.st_mode & (stat.S_IWUSR | stat.S_IWGRP | stat.S_IWOTH)
        found[str(path.relative_to(root))] = (kind, read_only, extra, content)
    return found
