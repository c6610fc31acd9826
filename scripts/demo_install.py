"""The demo's installation, run through the Wine test harness: the x64 patch that demo.sh
built installs its three files into a sample game folder while the harness presses Enter
on the intro dialog and Done on the finish dialog, taking a screenshot of each.

Read by tests/wine/run.py; the patch and the members come from the environment
(DEMO_PATCH, DEMO_MEMBERS: the folder holding the member files under their names).
"""

import os
import pathlib

from winetest import IDC_PAGE_TEXT, check, check_equal, poll, scenario

TITLE = "Тарвелин 2"


@scenario(needs=("launcher", "setup"))
def demo_install(run):
    patch = pathlib.Path(os.environ["DEMO_PATCH"])
    members = pathlib.Path(os.environ["DEMO_MEMBERS"])
    expected = {p.relative_to(members): p.read_bytes() for p in members.rglob("*") if p.is_file()}

    # The player's game folder: the subfolders that the members name already exist.
    for name in expected:
        (run.game / name).parent.mkdir(parents=True, exist_ok=True)
    run.set_install_path(run.game)

    proc = run.start(patch)
    intro = run.find("#32770", TITLE, pid=proc.pid)
    # The page text is set while the dialog initialises; let it take the keyboard and paint.
    check(poll(lambda: run.driver.foreground() == intro.hwnd
               and run.driver.info(intro.hwnd).child(IDC_PAGE_TEXT).text, 10),
          "the intro dialog did not come up with its page text")
    run.shot(0, "1-intro")
    print("intro dialog shown; pressing Enter (Next)", flush=True)
    run.driver.key("enter", intro.hwnd)

    finish = run.find_next(intro, "#32770", TITLE, pid=proc.pid, timeout=60)
    check(poll(lambda: run.driver.foreground() == finish.hwnd, 10), "the finish dialog has no keyboard")
    run.shot(0, "2-finish")
    print("finish dialog shown; pressing Enter (Done)", flush=True)
    run.driver.key("enter", finish.hwnd)
    check_equal(proc.wait(), 0, "the patch's exit code")

    for name, data in sorted(expected.items()):
        written = run.game / name
        check(written.is_file(), f"{name} was not installed")
        check_equal(written.read_bytes(), data, f"the installed {name}")
        print(f"installed {name} ({len(data)} bytes) into {written}", flush=True)
