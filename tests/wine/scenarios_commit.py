"""All or nothing to the last file: a patch with its checksums (every patch the packing
tool builds) replaces all three game files or none of them, and no two of its members
reach one file.

Each row runs the real patch over a game folder of three old files and looks at the
folder afterwards: after a failure it is exactly as before (names, bytes, read-only
flags), after a success all three files are new, none is read-only, and no backup or
temporary file is left. Containers are built by the packing tool where it builds them,
and by the test writer, with the checksums, where the tool refuses the names."""

import os
import stat

from extraction_steps import checked_patch, finish_run, host, put_files, snapshot, start_extraction, wait_for_end
from winetest import check, check_equal, poll, scenario, winpath

OLD_FILES = {"game.exe": b"the old game" * 300, "data\\units.cfg": b"units=old\r\n" * 40,
             "readme.txt": "Старое описание\r\n".encode("cp1251") * 10}
NEW_FILES = {"game.exe": b"the new game" * 400, "data\\units.cfg": b"units=new\r\n" * 30,
             "readme.txt": "Новое описание\r\n".encode("cp1251") * 12}


def tool_patch(run, files=NEW_FILES):
    return run.build_patch(list(files.items()))


def install(run, exe):
    """Runs `exe` to its end; "finish" or "error"."""
    proc = start_extraction(run, exe)
    outcome = wait_for_end(run, proc, timeout=120)
    finish_run(run, proc, outcome)
    return outcome


def expect_unchanged(run, exe, label):
    """The run ends with the error message and leaves the game folder exactly as it was."""
    before = snapshot(run.game)
    check_equal(install(run, exe), "error", f"{label}: end of the run")
    check_equal(snapshot(run.game), before, f"{label}: game folder")


def expect_all_new(run, exe, label, files=NEW_FILES):
    """The run ends with the finish dialog, all files are new, writable, and alone."""
    check_equal(install(run, exe), "finish", f"{label}: end of the run")
    found = {str(p.relative_to(run.game)).replace("/", "\\"): p for p in run.game.rglob("*") if p.is_file()}
    check_equal(sorted(found), sorted(files), f"{label}: files (no backup or temporary file left)")
    for name, data in files.items():
        check_equal(found[name].read_bytes(), data, f"{label}: {name}")
        check(found[name].stat().st_mode & stat.S_IWUSR, f"{label}: {name} is read-only")


def fresh_game(run):
    """An empty game folder for the next row."""
    for path in sorted(run.game.rglob("*"), reverse=True):
        path.chmod(0o755 if path.is_dir() else 0o644)
        path.rmdir() if path.is_dir() else path.unlink()


# ---- scenarios ---------------------------------------------------------------------------


@scenario(needs=("launcher", "setup", "mkpatch"))
def a_read_only_game_file_is_replaced_with_the_others(run):
    # Files copied from a CD are read-only; the patch replaces them as any other, and the
    # new file is not read-only.
    exe = tool_patch(run)
    for target in ("readme.txt", "data\\units.cfg", "game.exe"):
        fresh_game(run)
        put_files(run, OLD_FILES)
        host(run, target).chmod(0o444)
        expect_all_new(run, exe, f"{target} read-only")


@scenario(needs=("launcher", "setup", "mkpatch"))
def a_target_that_cannot_be_replaced_changes_no_game_file(run):
    # A read-only file stands among the targets in each row: one that was moved aside
    # and put back keeps its flag.
    exe = tool_patch(run)

    def in_use(target):
        # The game is running: another program holds the file open without sharing.
        ready = run.dir / "held"
        if ready.exists():
            ready.unlink()
        holder = run.start(run.module("hold_file.exe"),
                           args=f' "{winpath(host(run, target))}" "{winpath(ready)}"')
        check(poll(ready.exists, 30), "hold_file did not take the file")
        return holder

    def folder(target):
        host(run, target).unlink()
        host(run, target).mkdir()
        (host(run, target) / "inside.txt").write_bytes(b"a file in the folder")

    def backups_taken(target):
        # Every name the old file could step aside to is taken: the members before it have
        # been moved by then, and are put back.
        for suffix in [".before-patch"] + [f".before-patch-{n}" for n in range(2, 10)]:
            host(run, target + suffix).write_bytes(b"a file of that name " + suffix.encode())

    rows = [("third target held open by another program", "readme.txt", in_use, "game.exe"),
            ("first target held open by another program", "game.exe", in_use, "readme.txt"),
            ("third target is a folder", "readme.txt", folder, "game.exe"),
            ("second target is a folder", "data\\units.cfg", folder, "game.exe"),
            ("third target cannot be moved aside", "readme.txt", backups_taken, "game.exe"),
            ("second target cannot be moved aside", "data\\units.cfg", backups_taken, "game.exe")]
    for label, target, prepare, read_only in rows:
        fresh_game(run)
        put_files(run, OLD_FILES)
        host(run, read_only).chmod(0o444)
        holder = prepare(target)
        try:
            expect_unchanged(run, exe, label)
        finally:
            if holder is not None:
                run.driver.request("kill", holder.pid)
                holder.wait(10)


@scenario(needs=("launcher", "setup"))
def two_names_of_one_file_change_no_game_file(run):
    # Patches the packing tool refuses to build, written with their checksums: two members
    # of one file under two names, or a file and a folder on another's path.
    rows = [
        ("a file and a folder", [("x", b"member x"), ("x\\a", b"member x\\a"), ("z", b"member z")],
         {"x\\old.txt": b"old file in folder x"}),
        ("a long name and the short name Wine gives it",
         [("longfilename.txt", b"member 1"), ("LONG~LMQ.TXT", b"member 2"), ("z.txt", b"member 3")],
         {"longfilename.txt": b"the old long file"}),
        ("case", [("a.txt", b"member 1"), ("A.TXT", b"member 2"), ("z.txt", b"member 3")],
         {"a.txt": b"old a"}),
        ("Cyrillic case", [("ж.txt", b"member 1"), ("Ж.TXT", b"member 2"), ("z.txt", b"member 3")],
         {"ж.txt": b"old zh"}),
        ("separators", [("d/x", b"member 1"), ("d\\x", b"member 2"), ("z.txt", b"member 3")],
         {"d\\x": b"old d\\x"}),
    ]
    for label, members, old in rows:
        fresh_game(run)
        put_files(run, old)
        expect_unchanged(run, checked_patch(run, members, name=f"patch-{len(label)}.exe"), label)


@scenario(needs=("launcher", "setup", "mkpatch"))
def two_members_that_reach_one_file_change_no_game_file(run):
    # Names the packing tool accepts, two of which reach one file in this game folder,
    # hard links of one another: the patch sees that once it has opened every target.
    exe = tool_patch(run)
    fresh_game(run)
    put_files(run, OLD_FILES)
    host(run, "readme.txt").unlink()
    os.link(host(run, "game.exe"), host(run, "readme.txt"))
    expect_unchanged(run, exe, "first and third targets one file")
