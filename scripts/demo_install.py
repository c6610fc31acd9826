"""The demo's installation, run through the Wine test harness: the x64 patch that demo.sh
built installs its three files into a sample game folder while the harness presses Enter
on the intro dialog and Done on the finish dialog, taking a screenshot of each once the
dialog has painted its texts and buttons.

Read by tests/wine/run.py; the patch and the members come from the environment
(DEMO_PATCH, DEMO_MEMBERS: the folder holding the member files under their names).
"""

import os
import pathlib
import struct

from winetest import (IDC_DONE, IDC_FINISH_BACK, IDC_FINISH_TEXT, IDC_NEXT, IDC_PAGE_TEXT, check,
                      check_equal, poll, scenario, winpath)

TITLE = "Тарвелин 2"


def painted(run, hwnd):
    """Whether the control shows something on the screen: its rectangle, as the screen
    holds it, is not of one colour (a control not yet painted is the dialog's background).
    The driver's 24-bit BMP of it, read in place."""
    probe = run.dir / "paint-probe.bmp"
    run.driver.request("shot", hwnd, winpath(probe))
    data = probe.read_bytes()
    probe.unlink()
    offset, = struct.unpack_from("<I", data, 10)
    width, height = struct.unpack_from("<ii", data, 18)
    row = (width * 3 + 3) & ~3
    pixels = {data[offset + y * row + x * 3: offset + y * row + x * 3 + 3]
              for y in range(abs(height)) for x in range(width)}
    return len(pixels) > 1


def wait_until_painted(run, dialog, controls, what):
    """Waits until the dialog has the keyboard and each control has its text set and
    painted: the dialog's children exist as soon as it does, but a screenshot taken before
    its first paint shows an empty frame."""
    def ready():
        if run.driver.foreground() != dialog.hwnd:
            return False
        details = run.driver.info(dialog.hwnd)
        children = [details.child(control) for control in controls]
        return all(c.visible and c.text for c in children) and all(painted(run, c.hwnd) for c in children)
    check(poll(ready, 15, interval=0.2), f"the {what} dialog did not come up with its texts painted")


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
    wait_until_painted(run, intro, (IDC_PAGE_TEXT, IDC_NEXT), "intro")
    run.shot(0, "1-intro")
    print("intro dialog shown; pressing Enter (Next)", flush=True)
    run.driver.key("enter", intro.hwnd)

    finish = run.find_next(intro, "#32770", TITLE, pid=proc.pid, timeout=60)
    wait_until_painted(run, finish, (IDC_FINISH_TEXT, IDC_FINISH_BACK, IDC_DONE), "finish")
    run.shot(0, "2-finish")
    print("finish dialog shown; pressing Enter (Done)", flush=True)
    run.driver.key("enter", finish.hwnd)
    check_equal(proc.wait(), 0, "the patch's exit code")

    for name, data in sorted(expected.items()):
        written = run.game / name
        check(written.is_file(), f"{name} was not installed")
        check_equal(written.read_bytes(), data, f"the installed {name}")
        print(f"installed {name} ({len(data)} bytes) into {written}", flush=True)
