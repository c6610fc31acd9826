#!/usr/bin/env python3
"""Checks what the built setup library carries for the extraction: the progress dialog's
template as the resource compiler made it, the worker's own message texts, and the
common-controls import that registers the bar's class.

    check_progress_module.py BIN_DIR     BIN_DIR holds patch_dll.dll of one architecture;
                                         exit 0 when everything holds, 1 with a list of
                                         what does not.
"""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

from check_modules import (DIALOG_STYLE, STATIC, WS_CHILD, WS_GROUP, WS_VISIBLE, SS_LEFT,  # noqa: E402
                           Image, check_dialog)

WS_BORDER, PBS_SMOOTH = 0x00800000, 0x01

PROGRESS = {
    "style": DIALOG_STYLE, "size": (0, 0, 228, 54), "caption": "Тарвелин 2 ",
    "controls": [
        (1022, "MSCTLS_PROGRESS32", WS_CHILD | WS_VISIBLE | WS_BORDER | PBS_SMOOTH, "Progress1",
         7, 21, 214, 14),
        (-1, STATIC, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, "Текущее состояние:", 7, 7, 69, 8),
    ],
}


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    image = Image(os.path.join(sys.argv[1], "patch_dll.dll"))
    problems = []
    if DIALOG_STYLE != 0x80C808C0:
        problems.append("the dialog style is %#x, want 0x80C808C0" % DIALOG_STYLE)
    check_dialog(problems, image.resources(), 106, PROGRESS)
    for text in (b"er1\0", b"err\0"):
        if text not in image.data:
            problems.append("setup library: no text %r for the worker's message box" % text)
    if "comctl32.dll" not in image.imports():
        problems.append("setup library: does not import comctl32.dll, which registers the bar's class")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
