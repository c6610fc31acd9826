"""After a cut, and with links: a run of a patch that was ended from outside while it moved
the files into place is finished by the next run of the same patch, delta patches
included; and no link in the game folder is followed, moved, replaced or deleted.

The cut rows slow the moves down (PATCH_TEST_PAUSE_AFTER_MOVE), end the patch process
from outside once the folder shows the state after its first or its third move, look at
that half-patched folder, and run the patch again: it ends with the finish dialog and the
folder holds exactly the three new files. The link rows put Unix symbolic links where the
patch moves files (a backup name, a target, a target swapped for a link while the moves
are under way) and compare the game folder and the folder outside it before and after."""

import json
import os
import random
import signal

import winetest
from extraction_steps import finish_run, host, put_files, snapshot, start_extraction, wait_for_end
from winetest import check, check_equal, linux_process, poll, scenario


def noise(seed, length):
    return random.Random(seed).randbytes(length)


def next_release(old, seed):
    """`old` with a stretch inserted, every 61st byte moved and its end cut off."""
    third = len(old) // 3
    new = bytearray(old[:third] + noise(seed, 77) + old[third:len(old) - len(old) // 10])
    for i in range(0, len(new), 61):
        new[i] = (new[i] + 4) & 0xFF
    return bytes(new)


# Both files that are moved first are of no pattern: against their old files they are
# small, packed alone as big as they are, so that the delta patch codes both as deltas.
OLD_CFG = noise(13, 80_000)
OLD_FILES = {"game.exe": noise(11, 200_000), "data\\units.cfg": OLD_CFG,
             "readme.txt": "Старое описание\r\n".encode("cp1251") * 10}
NEW_FILES = {"game.exe": next_release(OLD_FILES["game.exe"], 12), "data\\units.cfg": next_release(OLD_CFG, 14),
             "readme.txt": "Новое описание\r\n".encode("cp1251") * 12}
PAUSE_ENV = "PATCH_TEST_PAUSE_AFTER_MOVE"
LEFTOVERS = {"~pch1a-2-0.tmp": NEW_FILES["game.exe"], "data\\~pch1a-3-1.tmp": NEW_FILES["data\\units.cfg"]}


def build(run, name, base=False):
    """The packing tool's patch of NEW_FILES; with base, coded against OLD_FILES."""
    out = run.dir / name
    args = ["build", "-o", out, "--arch", run.session.arch, "--launcher", run.module("launcher.exe"),
            "--setup", run.module("patch_dll.dll")]
    if base:
        folder = run.dir / "base"
        for member, data in OLD_FILES.items():
            path = folder / member.replace("\\", "/")
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(data)
        args += ["--base", folder]
    for index, (member, data) in enumerate(NEW_FILES.items()):
        args += ["--member", f"{member}={run.write(f'members/{index}', data)}"]
    result = run.session.run_tool(*args)
    check(result.returncode == 0, f"mkpatch build failed: {result.stderr.decode(errors='replace')}")
    return out


def codings(run, exe):
    listing = run.session.run_tool("list", exe, "--json")
    check(listing.returncode == 0, f"mkpatch list failed: {listing.stderr.decode(errors='replace')}")
    return [m["coding"] for m in json.loads(listing.stdout.decode("utf-8"))["members"]]


def fresh_game(run):
    for path in sorted(run.game.rglob("*"), reverse=True):
        if path.is_dir() and not path.is_symlink():
            path.rmdir()
        else:
            path.unlink()


def install(run, exe, env=None):
    """Runs `exe` to its end; "finish" or "error"."""
    proc = start_extraction(run, exe, env=env)
    outcome = wait_for_end(run, proc, timeout=120)
    finish_run(run, proc, outcome)
    return outcome


def names(run):
    """{name: "file" | "link" | "folder"} of everything under the game folder."""
    return {k: v[0] for k, v in snapshot(run.game).items()}


def expect_only_new(run, label, links=None):
    """The game folder holds the three new files and nothing else but `links` (name: what
    the link reads), which stand as they were."""
    links = links or {}
    found = snapshot(run.game)
    expected = {name.replace("\\", "/"): "file" for name in NEW_FILES}
    expected.update({"data": "folder"}, **{name: "link" for name in links})
    check_equal({k: v[0] for k, v in found.items()}, expected, f"{label}: names (no backup or temporary file)")
    for name, data in NEW_FILES.items():
        check(found[name.replace("\\", "/")][3] == data, f"{label}: {name} is not the new file")
    for name, target in links.items():
        check_equal(found[name][3], target, f"{label}: the link {name}")


def pause_ms():
    return int(2000 * winetest.TIME_SCALE)


# The folder once the first and once the third move has been made: game.exe moved aside;
# data\units.cfg moved aside, game.exe new.
CUTS = {
    1: lambda run: not host(run, "game.exe").exists() and host(run, "game.exe.before-patch").exists(),
    3: lambda run: (not host(run, "data\\units.cfg").exists() and host(run, "data\\units.cfg.before-patch").exists()
                    and host(run, "game.exe").exists()),
}


def cut_after(run, exe, move):
    """Runs `exe` with its moves slowed down and ends its process from outside once the
    folder shows the state after move number `move`: SIGKILL to the Linux process that
    runs it (found by the patch's own file name, which no other process has), which it
    cannot see coming."""
    proc = start_extraction(run, exe, env={PAUSE_ENV: str(pause_ms())})
    check(poll(lambda: CUTS[move](run), 120, interval=0.05), f"the state after move {move} never showed")
    # Looked up only now, while the patch waits after its move: a process that merely
    # started it (under qemu the loader's first process) is gone by then.
    pid = linux_process(exe.name)
    check(pid is not None, f"no Linux process runs {exe.name}")
    os.kill(pid, signal.SIGKILL)
    proc.wait(30)
    check(CUTS[move](run), f"after move {move}: the process was ended in another state: {names(run)}")


# ---- scenarios ---------------------------------------------------------------------------


@scenario(needs=("launcher", "setup", "mkpatch"))
def a_second_run_finishes_an_install_cut_after_its_first_or_third_move(run):
    patches = {"plain": build(run, "cut-plain.exe"), "delta": build(run, "cut-delta.exe", base=True)}
    kinds = codings(run, patches["delta"])
    check(kinds[0].startswith("delta") and kinds[1].startswith("delta"), f"no delta members: {kinds}")
    for kind, exe in patches.items():
        for move in CUTS:
            label = f"{kind} patch cut after move {move}"
            fresh_game(run)
            put_files(run, OLD_FILES)
            cut_after(run, exe, move)
            left = names(run)
            # The new files not yet moved went with the process.
            check(not any("~pch" in name for name in left), f"{label}: temporary files left: {left}")
            # What a computer that stopped there would leave too: the new files beside
            # their targets, which the second run removes, and a file of that name form
            # whose bytes are no member's, which it leaves.
            put_files(run, LEFTOVERS)
            put_files(run, {"~pch1a-4-0.tmp": b"not a member's file"})
            check_equal(install(run, exe), "finish", f"{label}: second run")
            host(run, "~pch1a-4-0.tmp").unlink()
            expect_only_new(run, label)


@scenario(needs=("launcher", "setup", "mkpatch"))
def a_link_at_a_backup_name_or_a_target_is_never_moved_or_lost(run):
    exe = build(run, "patch.exe")
    outside = run.dir / "outside"
    outside.mkdir()
    (outside / "elsewhere.txt").write_bytes(b"a file outside the game folder")
    before_outside = snapshot(outside)

    # Backup names taken by links that lead nowhere, absolute and relative: a run that
    # fails after two members have been moved (every backup name of the third is taken)
    # leaves them, and so does one that finishes.
    links = {"game.exe.before-patch": str(outside / "gone.exe"), "data/units.cfg.before-patch": "gone.cfg"}
    fresh_game(run)
    put_files(run, OLD_FILES)
    for name, target in links.items():
        os.symlink(target, run.game / name)
    blockers = ["readme.txt.before-patch"] + [f"readme.txt.before-patch-{n}" for n in range(2, 10)]
    for name in blockers:
        host(run, name).write_bytes(b"a file of that name")
    before = snapshot(run.game)
    check_equal(install(run, exe), "error", "backup names are links, third cannot be moved aside: end of the run")
    check_equal(snapshot(run.game), before, "backup names are links, failed run: game folder")
    for name in blockers:
        host(run, name).unlink()
    check_equal(install(run, exe), "finish", "backup names are links: end of the run")
    expect_only_new(run, "backup names are links, finished run", links)

    # A target that is a link leading nowhere is a taken name: the run fails and it stays.
    for label, target in (("absolute", str(outside / "gone.exe")), ("relative", "gone.exe")):
        fresh_game(run)
        put_files(run, OLD_FILES)
        host(run, "game.exe").unlink()
        os.symlink(target, host(run, "game.exe"))
        before = snapshot(run.game)
        check_equal(install(run, exe), "error", f"target a link leading nowhere ({label}): end of the run")
        check_equal(snapshot(run.game), before, f"target a link leading nowhere ({label}): game folder")
    check_equal(snapshot(outside), before_outside, "the folder outside")


@scenario(needs=("launcher", "setup", "mkpatch"))
def a_target_swapped_for_a_link_during_the_moves_touches_nothing_outside(run):
    exe = build(run, "patch.exe")
    outside = run.dir / "outside"
    outside.mkdir()
    (outside / "elsewhere.txt").write_bytes(b"a file outside the game folder")
    before_outside = snapshot(outside)
    fresh_game(run)
    put_files(run, OLD_FILES)
    proc = start_extraction(run, exe, env={PAUSE_ENV: str(pause_ms())})
    check(poll(lambda: CUTS[1](run), 120, interval=0.05), "the first move never showed")
    # readme.txt, held by the patch, is replaced from outside by a link to a file elsewhere.
    swap = host(run, "readme.swap")
    os.symlink(outside / "elsewhere.txt", swap)
    os.replace(swap, host(run, "readme.txt"))
    outcome = wait_for_end(run, proc, timeout=120)
    finish_run(run, proc, outcome)
    check_equal(outcome, "error", "end of the run")
    after = snapshot(run.game)
    check_equal(after.get("readme.txt", (None,))[0], "link", "readme.txt is the link still")
    expected = {name.replace("\\", "/"): data for name, data in OLD_FILES.items() if name != "readme.txt"}
    check_equal({k: v[3] for k, v in after.items() if v[0] == "file"}, expected, "the other game files as they were")
    check_equal(sorted(after), ["data", "data/units.cfg", "game.exe", "readme.txt"], "names in the game folder")
    check_equal(snapshot(outside), before_outside, "the folder outside")
