"""The extraction: the progress dialog, its worker and what ends up in the game folder.

Every scenario runs the real patch (launcher, setup library and an archive region) from
the intro dialog's Next button to the finish dialog or the error message, and then looks
at the disk. Containers are laid out by the test writer, which also writes the damaged
archives and hostile names that the packing tool refuses."""

import contextlib
import os
import subprocess
import time

import winetest

from extraction_steps import (PBM_GETPOS, TITLE, check_bar_positions, content, expect_directory_rejected, finish_run,
                              game_files, member, patch, progress_dialog, region, start_extraction, three_members)
from winetest import IDC_NEXT, IDC_PROGRESS, IDOK, WM_SYSCOMMAND, SC_CLOSE, check, check_equal, poll, scenario, winpath

LABEL = "Текущее состояние:"

PBM_GETRANGE = 0x0407
PROGRESS_STYLE = 0x50800001
LABEL_STYLE = 0x50020000
DIALOG_STYLE = 0x80C808C0
WS_BORDER = 0x00800000


# ---- scenarios ---------------------------------------------------------------------------


@scenario(needs=("launcher", "setup"))
def full_run_writes_every_member(run):
    members, expected = three_members(run)
    (run.game / "readme.txt").write_bytes(b"the old readme, longer than nothing at all" * 100)
    proc = start_extraction(run, patch(run, region(members)))
    finish_run(run, proc, "finish")
    check_equal(game_files(run), expected, "game folder (no temporary files left either)")


@scenario(needs=("launcher", "setup"))
def progress_dialog_layout_and_bar(run):
    # Big members with packed sizes in the ratio 100 : 200 : 50, so the bar's stops are
    # 280 and 850 of 1000; the first lasts long enough to be seen and photographed. Each
    # stream fits in one of the worker's windows (16 MiB), so the bar moves only after a
    # whole member, and stays at 280 while the second is decoded and written.
    unit = 64 * 1024
    members = [member("one.bin", content(1, 100 * unit), packed_size=113 * unit),
               member("two.bin", content(2, 200 * unit), packed_size=226 * unit),
               member("three.bin", content(3, 50 * unit), packed_size=56 * unit + unit // 2)]
    packed = [len(s) for _, s, _ in members]
    total = sum(packed)
    stops = [packed[0] * 100 // total * 10, (packed[0] + packed[1]) * 100 // total * 10]
    # The worker waits a while at each move of the bar, so that its stops last long enough
    # to be seen however busy the machine is.
    proc = start_extraction(run, patch(run, region(members)),
                            env={"PATCH_TEST_PAUSE_AT_BAR": str(int(1500 * winetest.TIME_SCALE))})
    dialog = progress_dialog(run, proc)
    details = run.driver.info(dialog.hwnd)
    # The system adds WS_VISIBLE, WS_CLIPSIBLINGS and DS_3DLOOK to what the template says.
    check_equal(details.window.style & DIALOG_STYLE, DIALOG_STYLE, "dialog style")
    bar = details.child(IDC_PROGRESS)
    check_equal(bar.cls.lower(), "msctls_progress32", "class of the bar")
    # The bar trades the template's WS_BORDER for an extended-style edge when it is created.
    check_equal(bar.style & ~WS_BORDER, PROGRESS_STYLE & ~WS_BORDER, "style of the bar")
    labels = [c for c in details.children if c.cls.lower() == "static"]
    check_equal([(c.text, c.style & 0xFFFFFFFF) for c in labels], [(LABEL, LABEL_STYLE)], "label")
    check_equal(run.driver.request("send", bar.hwnd, PBM_GETRANGE, 0, 0)["result"], 1000, "range")

    seen = []
    shot_taken = False
    while run.driver.request("info", dialog.hwnd, allow_error=True).get("ok"):
        reply = run.driver.request("send", bar.hwnd, PBM_GETPOS, 0, 0, allow_error=True)
        if not reply.get("ok"):
            break
        if not seen or seen[-1] != reply["result"]:
            seen.append(reply["result"])
        if not shot_taken and reply["result"] == stops[0]:
            run.shot(dialog.hwnd, "progress-dialog")
            shot_taken = True
    check_equal(stops, [280, 850], "stops of the bar for these packed sizes")
    check(all(p in [0] + stops + [1000] for p in seen), f"bar positions {seen}")
    check(seen == sorted(seen), f"the bar went back: {seen}")
    # The long stop must be seen; the exact sequence, the last position included, is
    # bar_takes_every_position_before_the_dialog_closes's to check.
    check(stops[0] in seen, f"the bar did not stop at {stops[0]}: {seen}")
    finish_run(run, proc, "finish")
    check_equal(game_files(run)["two.bin"], content(2, 200 * unit), "two.bin")


@scenario(needs=("launcher", "setup"))
def bar_takes_every_position_before_the_dialog_closes(run):
    # Packed sizes 100, 200 and 50: the bar goes to 280, 850 and 1000. The last position
    # lasts only until the worker's notification, so a hook inside the patch's UI thread
    # (fixtures/bar_watch.cpp) records what the bar and the dialog receive, in order.
    members = [member("one.bin", content(1, 60), packed_size=100),
               member("two.bin", content(2, 150), packed_size=200),
               member("three.bin", content(3, 30), packed_size=50)]
    check_bar_positions(run, patch(run, region(members)))


@scenario(needs=("launcher", "setup"))
def progress_dialog_cannot_be_closed(run):
    # A rejected directory keeps the dialog open behind the worker's box for as long as
    # the box is not answered.
    members, _ = three_members(run)
    proc = start_extraction(run, patch(run, region(members[:2])))
    box = run.message_box("err", pid=proc.pid, timeout=30)
    dialog = progress_dialog(run, proc)
    for keys in ("enter", "esc", "alt+f4", "space"):
        reply = run.driver.key(keys, dialog.hwnd)
        check_equal(reply["foreground"], dialog.hwnd, f"window that got {keys}")
        time.sleep(0.3)
        check(dialog.exists() and dialog.refresh().visible, f"{keys} closed the progress dialog")
    run.driver.close_box(dialog.hwnd)
    run.driver.post(dialog.hwnd, WM_SYSCOMMAND, SC_CLOSE, 0)
    time.sleep(0.3)
    check(dialog.exists() and dialog.refresh().visible, "the close box closed the progress dialog")
    check(box.window.exists(), "the worker's box went away")
    box.answer(IDOK)
    finish_run(run, proc, "error")


@scenario(needs=("launcher", "setup"))
def wrong_member_count_is_rejected(run):
    members, _ = three_members(run)
    extra = member("extra.txt", b"a fourth member")
    for label, stored in (("two", members[:2]), ("four", members + [extra])):
        with contextlib.suppress(FileNotFoundError):
            for path in run.game.rglob("*"):
                if path.is_file():
                    path.unlink()
        try:
            expect_directory_rejected(run, patch(run, region(stored), name=f"patch-{label}.exe"),
                                      shot="progress-er1" if label == "two" else None)
        except AssertionError as failure:
            raise type(failure)(f"{label} members: {failure}") from None


@scenario(needs=("launcher", "setup"))
def damaged_directory_is_rejected(run):
    members, _ = three_members(run)
    (run.game / "readme.txt").write_bytes(b"old readme")
    good = region(members)
    packed = [len(s) for _, s, _ in members]
    cases = [
        ("directorySize beyond the region", region(members, directory_size_delta=len(good))),
        ("entries past the directory", region(members, directory_size_delta=-5)),
        ("nameLength 0", region(members, name_length=0)),
        ("packed sizes past the member data", region(members, packed_sizes=[packed[0], packed[1] + 7, packed[2]])),
        # Their sum is right modulo 2^32 only.
        ("packed sizes wrapping around", region(members, packed_sizes=[0xFFFFFFF0, packed[1],
                                                                        packed[0] + packed[2] + 0x10])),
    ]
    for label, stored in cases:
        try:
            expect_directory_rejected(run, patch(run, stored, name="patch-damaged.exe"))
        except AssertionError as failure:
            raise type(failure)(f"{label}: {failure}") from None
    # An archiveLength that reaches in front of the file.
    expect_directory_rejected(run, patch(run, good, name="patch-length.exe", archive_length=0x7FFFFF00))


@scenario(needs=("launcher", "setup"))
def damaged_stream_leaves_the_existing_file(run):
    members, expected = three_members(run)
    old = b"the game's own maps" * 50
    (run.game / "data" / "maps.pak").write_bytes(old)
    name, stream, unpacked = members[1]
    cases = [
        ("stream cut short", (name, stream[:len(stream) // 2], unpacked)),
        ("declared one byte longer", (name, stream, unpacked + 1)),
        ("declared one byte shorter", (name, stream, unpacked - 1)),
    ]
    for label, damaged in cases:
        try:
            proc = start_extraction(run, patch(run, region([members[0], damaged, members[2]])))
            finish_run(run, proc, "error")
            files = game_files(run)
            check_equal(files["data\\maps.pak"], old, "the damaged member's existing file")
            check_equal(files["readme.txt"], expected["readme.txt"], "readme.txt")
            check_equal(sorted(files), ["data\\maps.pak", "readme.txt", "Тарвелин.ini"], "files")
        except AssertionError as failure:
            raise type(failure)(f"{label}: {failure}") from None


@scenario(needs=("launcher", "setup"))
def read_only_target_is_left_alone(run):
    members, _ = three_members(run)
    target = run.game / "readme.txt"
    target.write_bytes(b"read-only readme")
    target.chmod(0o444)
    try:
        proc = start_extraction(run, patch(run, region(members)))
        finish_run(run, proc, "error")
        files = game_files(run)
        check_equal(files["readme.txt"], b"read-only readme", "the read-only file")
        check_equal(files["data\\maps.pak"], content(1, 70000), "the member after it")
        check_equal(sorted(files), ["data\\maps.pak", "readme.txt", "Тарвелин.ini"], "files")
    finally:
        target.chmod(0o644)


@scenario(needs=("launcher", "setup"))
def target_in_use_is_left_alone(run):
    members, _ = three_members(run)
    target = run.game / "data" / "maps.pak"
    target.write_bytes(b"maps in use")
    ready = run.dir / "held"
    holder = run.start(run.module("hold_file.exe"), args=f' "{winpath(target)}" "{winpath(ready)}"')
    check(poll(ready.exists, 20), "hold_file did not take the file")
    proc = start_extraction(run, patch(run, region(members)))
    finish_run(run, proc, "error")
    run.driver.request("kill", holder.pid)
    holder.wait(10)
    files = game_files(run)
    check_equal(sorted(files), ["data\\maps.pak", "readme.txt", "Тарвелин.ini"], "files")
    check_equal(files["data\\maps.pak"], b"maps in use", "the file in use")
    check_equal(files["readme.txt"], "Патч для игры\r\n".encode("cp1251") * 40, "the member before it")
    check_equal(files["Тарвелин.ini"], b"[game]\r\nversion=2\r\n", "the member after it")


@scenario(needs=("launcher", "setup"))
def member_in_missing_subfolder_fails_alone(run):
    members, _ = three_members(run)
    members[1] = member("nosuch\\maps.pak", content(1, 70000))
    proc = start_extraction(run, patch(run, region(members)))
    finish_run(run, proc, "error", shot="extraction-error")
    check_equal(sorted(game_files(run)), ["readme.txt", "Тарвелин.ini"], "files")
    check(not (run.game / "nosuch").exists(), "the missing subfolder was created")


@scenario(needs=("launcher", "setup"))
def name_leaving_the_game_folder_is_not_written(run):
    members, _ = three_members(run)
    outside = run.dir / "escaped.txt"
    for name in ("..\\escaped.txt", "data\\..\\..\\escaped.txt", winpath(outside)):
        members[1] = member(name, b"written outside the game folder")
        try:
            proc = start_extraction(run, patch(run, region(members)))
            finish_run(run, proc, "error")
            check(not outside.exists(), "a file was written outside the game folder")
            check_equal(sorted(game_files(run)), ["readme.txt", "Тарвелин.ini"], "files")
        except AssertionError as failure:
            raise type(failure)(f"{name}: {failure}") from None


@scenario(needs=("launcher", "setup"))
def full_disk_leaves_the_existing_file(run):
    # A small file system of its own: the big member cannot fit, the small ones can.
    mount = run.dir / "small-disk"
    mount.mkdir()
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(mount)],
                            capture_output=True)
    if result.returncode != 0:
        reason = f"no tmpfs ({result.stderr.decode(errors='replace').strip()})"
        check(os.environ.get("PATCH_REQUIRE_WINE") != "1", f"{reason}, and PATCH_REQUIRE_WINE=1")
        run.session.log(f"{reason}: forced short write skipped")
        return
    try:
        game = mount / "game"
        game.mkdir()
        old = b"old big file" * 1000
        (game / "big.bin").write_bytes(old)
        members = [member("small.txt", b"small"), member("big.bin", content(5, 3 * 1024 * 1024)),
                   member("last.txt", b"last")]
        exe = patch(run, region(members))
        run.set_install_path(game)
        proc = run.start(exe)
        intro = run.find("#32770", TITLE, proc.pid, timeout=30)
        run.driver.click(intro.hwnd, IDC_NEXT)
        finish_run(run, proc, "error")
        check_equal(game_files(run, game), {"small.txt": b"small", "big.bin": old, "last.txt": b"last"},
                    "files on the full disk (no temporary file left)")
    finally:
        # Lazily: the wineserver may still hold the folder that was the patch's current one.
        subprocess.run(["umount", "-l", str(mount)], capture_output=True)


@scenario(needs=("launcher", "setup"))
def missing_install_dir_writes_nowhere(run):
    # The game folder named in the registry does not exist: the members must not land in
    # whatever folder is current instead (the patch is started in the scenario's folder).
    members, _ = three_members(run)
    exe = patch(run, region(members))
    before = sorted(p.name for p in run.dir.iterdir())
    run.set_install_path(run.dir / "no-such-game")
    proc = run.start(exe)
    intro = run.find("#32770", TITLE, proc.pid, timeout=30)
    run.driver.click(intro.hwnd, IDC_NEXT)
    finish_run(run, proc, "error")
    check_equal(sorted(p.name for p in run.dir.iterdir()), before, "the patch's current folder")
    check_equal(game_files(run), {}, "game folder")
    check(not (run.dir / "no-such-game").exists(), "the game folder was created")
