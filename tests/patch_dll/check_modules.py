#!/usr/bin/env python3
"""Checks the built Windows modules as files: the resources the resource compiler made of
the .rc scripts, the setup library's one export, the run-time texts' code page, and that
nothing but system DLLs is imported; and that the launcher, and the packing tool built
beside the modules, are large-address-aware.

    check_modules.py BIN_DIR     BIN_DIR holds launcher.exe and patch_dll.dll of one
                                 architecture; exit 0 when everything holds, 1 with a list
                                 of what does not.
"""

import os
import struct
import sys

RT_BITMAP, RT_ICON, RT_DIALOG, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 2, 3, 5, 14, 16, 24
LANG_RU, LANG_EN_US = 0x0419, 0x0409
ENTRY_NAME = "?a1@@YGHPAUHINSTANCE__@@0PADH@Z"
SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "comctl32.dll",
               "msvcrt.dll"}

BUTTON, STATIC = "#128", "#130"
WS_POPUP, WS_CHILD, WS_VISIBLE, WS_DISABLED = 0x80000000, 0x40000000, 0x10000000, 0x08000000
WS_CAPTION, WS_SYSMENU, WS_GROUP, WS_TABSTOP = 0x00C00000, 0x00080000, 0x00020000, 0x00010000
DS_ABSALIGN, DS_SETFONT, DS_MODALFRAME, DS_CENTER = 0x01, 0x40, 0x80, 0x800
SS_LEFT, SS_BITMAP, SS_ETCHEDHORZ, BS_PUSHBUTTON = 0x0, 0xE, 0x10, 0x0
DIALOG_STYLE = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT
PUSH = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON

TITLE = "Тарвелин 2"
IMAGE_FILE_LARGE_ADDRESS_AWARE = 0x20

# (id, class, style, text, x, y, cx, cy), in template order.
INTRO = {
    "style": DIALOG_STYLE | DS_ABSALIGN, "size": (0, 0, 351, 231), "caption": "",
    "controls": [
        (1001, BUTTON, PUSH, "Далее>", 221, 210, 50, 14),
        (1000, BUTTON, PUSH, "Отмена", 288, 210, 50, 14),
        (-1, STATIC, WS_CHILD | WS_VISIBLE | SS_BITMAP, "#108", 7, 7, 81, 161),
        (1011, STATIC, WS_CHILD | WS_GROUP | SS_LEFT, "", 95, 7, 236, 145),
        (1022, STATIC, WS_CHILD | WS_VISIBLE | SS_ETCHEDHORZ, "", 15, 202, 320, 1),
    ],
}
FINISH = {
    "style": DIALOG_STYLE, "size": (0, 0, 352, 231), "caption": TITLE,
    "controls": [
        (1024, BUTTON, PUSH, "Готово", 214, 210, 50, 14),
        (1025, BUTTON, PUSH | WS_DISABLED, "Отмена", 281, 210, 50, 14),
        (-1, STATIC, WS_CHILD | WS_VISIBLE | SS_BITMAP, "#108", 7, 7, 81, 161),
        (1022, STATIC, WS_CHILD | WS_VISIBLE | SS_ETCHEDHORZ, "", 15, 202, 320, 1),
        (1027, BUTTON, PUSH | WS_DISABLED, "<Назад", 163, 210, 50, 14),
        (1028, STATIC, WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT,
         "Установка патча для игры \"Тарвелин 2\" успешно завершена.\n\n"
         "Нажмите кнопку \"Готово\" для окончания установки.", 102, 17, 229, 136),
    ],
}

# Texts the setup library passes to the ANSI functions: they must stand in its image as
# code page 1251 bytes.
RUNTIME_TEXTS = [
    TITLE,
    "Предупреждение",
    "В реестре отсутсвует информация об игре. Вы уверены, что игра \"Тарвелин 2\" "
    "установлена на ваш компьютер?",
    "Ошибка",
    "Произошла ошибка. Попробуйте переустановить игру и патч.",
    "C:\\Program Files\\Тарвелин 2",
    "Эта программа установит патч для игры \"Тарвелин 2\".\n\nНажмите кнопку \"Далее\" для "
    "начала установки или кнопку \"Отмена\", для выхода из программы.",
    "Вы действительно хотите выйти?",
    "Подтверждение",
]


class Image:
    """The parts of a PE file that the checks read."""

    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        pe = struct.unpack_from("<I", d, 0x3C)[0]
        sections = struct.unpack_from("<H", d, pe + 6)[0]
        self.characteristics = struct.unpack_from("<H", d, pe + 22)[0]
        optional_size = struct.unpack_from("<H", d, pe + 20)[0]
        optional = pe + 24
        pe32plus = struct.unpack_from("<H", d, optional)[0] == 0x20B
        self.directories = optional + (112 if pe32plus else 96)
        self.sections = []
        for i in range(sections):
            s = optional + optional_size + 40 * i
            virtual_size, rva, raw_size, raw = struct.unpack_from("<IIII", d, s + 8)
            self.sections.append((rva, max(virtual_size, raw_size), raw))

    def offset(self, rva):
        for start, size, raw in self.sections:
            if start <= rva < start + size:
                return rva - start + raw
        raise ValueError("RVA %#x outside every section" % rva)

    def directory(self, index):
        return struct.unpack_from("<II", self.data, self.directories + 8 * index)

    def cstring(self, rva):
        o = self.offset(rva)
        return self.data[o:self.data.index(b"\0", o)].decode("latin-1")

    def exports(self):
        rva, size = self.directory(0)
        if not size:
            return []
        o = self.offset(rva)
        count, names = struct.unpack_from("<II", self.data, o + 24)[0], \
            struct.unpack_from("<I", self.data, o + 32)[0]
        return [self.cstring(struct.unpack_from("<I", self.data, self.offset(names) + 4 * i)[0])
                for i in range(count)]

    def imports(self):
        rva, size = self.directory(1)
        result = []
        o = self.offset(rva)
        while True:
            name = struct.unpack_from("<I", self.data, o + 12)[0]
            if not name:
                return result
            result.append(self.cstring(name).lower())
            o += 20

    def resources(self):
        """{(type, name, language): bytes}"""
        rva, _ = self.directory(2)
        base = self.offset(rva)
        d = self.data
        found = {}

        def walk(o, path):
            named, numbered = struct.unpack_from("<HH", d, o + 12)
            for i in range(named + numbered):
                name, entry = struct.unpack_from("<II", d, o + 16 + 8 * i)
                if name & 0x80000000:
                    n = base + (name & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", d, n)[0]
                    key = d[n + 2:n + 2 + 2 * length].decode("utf-16-le")
                else:
                    key = name
                if entry & 0x80000000:
                    walk(base + (entry & 0x7FFFFFFF), path + [key])
                else:
                    data_rva, size = struct.unpack_from("<II", d, base + entry)
                    o2 = self.offset(data_rva)
                    found[tuple(path + [key])] = d[o2:o2 + size]

        walk(base, [])
        return found


def sz_or_ordinal(b, o):
    if struct.unpack_from("<H", b, o)[0] == 0xFFFF:
        return "#%d" % struct.unpack_from("<H", b, o + 2)[0], o + 4
    end = o
    while struct.unpack_from("<H", b, end)[0]:
        end += 2
    return b[o:end].decode("utf-16-le"), end + 2


def parse_dialog(b):
    """A classic DIALOG template; an extended one (DIALOGEX) is reported as None."""
    if struct.unpack_from("<HH", b, 0) == (1, 0xFFFF):
        return None
    style, exstyle, count, x, y, cx, cy = struct.unpack_from("<IIHhhhh", b, 0)
    o = 18
    menu, o = sz_or_ordinal(b, o)
    cls, o = sz_or_ordinal(b, o)
    caption, o = sz_or_ordinal(b, o)
    font = None
    if style & DS_SETFONT:
        points = struct.unpack_from("<H", b, o)[0]
        face, o = sz_or_ordinal(b, o + 2)
        font = (points, face)
    controls = []
    for _ in range(count):
        o = (o + 3) & ~3
        cstyle, cexstyle, x_, y_, cx_, cy_, cid = struct.unpack_from("<IIhhhhH", b, o)
        o += 18
        ccls, o = sz_or_ordinal(b, o)
        text, o = sz_or_ordinal(b, o)
        extra = struct.unpack_from("<H", b, o)[0]
        o += 2 + extra
        controls.append(((cid if cid != 0xFFFF else -1), ccls.upper() if not ccls.startswith("#")
                         else ccls, cstyle, text, x_, y_, cx_, cy_, cexstyle))
    return {"style": style, "exstyle": exstyle, "size": (x, y, cx, cy), "menu": menu,
            "class": cls, "caption": caption, "font": font, "controls": controls}


def check_icon_group(problems, resources, group_id, language, what):
    key = (RT_GROUP_ICON, group_id, language)
    if key not in resources:
        problems.append("%s: no icon group %d in language %#06x (have %s)" % (
            what, group_id, language,
            sorted(k for k in resources if k[0] == RT_GROUP_ICON)))
        return
    group = resources[key]
    reserved, kind, count = struct.unpack_from("<HHH", group, 0)
    if (kind, count) != (1, 1):
        problems.append("%s: icon group %d holds %d images" % (what, group_id, count))
        return
    w, h, colours, _, planes, bits, size, image_id = struct.unpack_from("<BBBBHHIH", group, 6)
    if (w, h, colours, bits) != (32, 32, 16, 4):
        problems.append("%s: icon %d is %dx%d, %d colours, %d bits" % (what, group_id, w, h,
                                                                      colours, bits))
    images = [v for k, v in resources.items() if k[0] == RT_ICON and k[1] == image_id]
    if len(images) != 1:
        problems.append("%s: icon image %d missing" % (what, image_id))
    else:
        header = struct.unpack_from("<IiiHH", images[0], 0)
        if header != (40, 32, 64, 1, 4):
            problems.append("%s: icon image header %r" % (what, header))


def check_manifest(problems, resources, manifest_id, what):
    manifests = {k: v for k, v in resources.items() if k[0] == RT_MANIFEST}
    if [k[1] for k in manifests] != [manifest_id]:
        problems.append("%s: manifests %r, want one with id %d" % (what, list(manifests),
                                                                  manifest_id))
        return
    text = next(iter(manifests.values())).decode("utf-8")
    if 'level="requireAdministrator"' not in text:
        problems.append("%s: the manifest does not ask for elevation" % what)


def check_version(problems, resources, what):
    if not any(k[0] == RT_VERSION for k in resources):
        problems.append("%s: no version resource" % what)


def check_dialog(problems, resources, dialog_id, want):
    key = (RT_DIALOG, dialog_id, LANG_RU)
    if key not in resources:
        problems.append("dialog %d: missing in language %#06x" % (dialog_id, LANG_RU))
        return
    got = parse_dialog(resources[key])
    if got is None:
        problems.append("dialog %d: an extended template, not a classic one" % dialog_id)
        return
    expected = {"style": want["style"], "exstyle": 0, "size": want["size"], "menu": "",
                "class": "", "caption": want["caption"], "font": (8, "MS Sans Serif")}
    for field, value in expected.items():
        if got[field] != value:
            problems.append("dialog %d: %s is %r, want %r" % (dialog_id, field, got[field], value))
    controls = [c[:8] for c in got["controls"]]
    if controls != want["controls"]:
        problems.append("dialog %d: controls differ:\n  got  %r\n  want %r" % (
            dialog_id, controls, want["controls"]))
    if any(c[8] for c in got["controls"]):
        problems.append("dialog %d: a control has an extended style" % dialog_id)


def check_launcher(problems, path):
    image = Image(path)
    resources = image.resources()
    check_icon_group(problems, resources, 101, LANG_RU, "launcher")
    check_manifest(problems, resources, 1, "launcher")
    check_version(problems, resources, "launcher")
    check_imports(problems, image, "launcher")
    # The patch's process may use more than 2 GiB of address space, as mapped views of a
    # big archive need on 32-bit Windows.
    if not image.characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE:
        problems.append("launcher: not marked large-address-aware")


def check_tool(problems, path):
    # The packing tool built beside the modules holds a member's whole input: on 64-bit
    # Windows a 32-bit one needs the 4 GiB of address space of a large-address-aware
    # process for a member of a GiB.
    if os.path.exists(path) and not Image(path).characteristics & IMAGE_FILE_LARGE_ADDRESS_AWARE:
        problems.append("mkpatch.exe: not marked large-address-aware")


def check_imports(problems, image, what):
    foreign = [name for name in image.imports() if name not in SYSTEM_DLLS]
    if foreign:
        problems.append("%s: imports %s besides the system's DLLs" % (what, foreign))


def check_setup_library(problems, path):
    image = Image(path)
    resources = image.resources()
    check_icon_group(problems, resources, 105, LANG_RU, "setup library")
    check_dialog(problems, resources, 102, INTRO)
    check_dialog(problems, resources, 107, FINISH)
    check_manifest(problems, resources, 2, "setup library")
    check_version(problems, resources, "setup library")
    check_imports(problems, image, "setup library")

    bitmaps = {k: v for k, v in resources.items() if k[0] == RT_BITMAP}
    if list(bitmaps) != [(RT_BITMAP, 108, LANG_EN_US)]:
        problems.append("bitmaps %r, want only 108 in language 0x0409" % list(bitmaps))
    else:
        header = struct.unpack_from("<IiiHHI", next(iter(bitmaps.values())), 0)
        if header != (40, 122, 262, 1, 24, 0):
            problems.append("bitmap 108: header %r, want 122 x 262 bottom-up 24-bit BI_RGB" %
                            (header,))

    exports = image.exports()
    if exports != [ENTRY_NAME]:
        problems.append("setup library exports %r, want only %r" % (exports, ENTRY_NAME))

    for text in RUNTIME_TEXTS:
        if text.encode("cp1251") + b"\0" not in image.data:
            problems.append("setup library: no code page 1251 copy of %r" % text)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    folder = sys.argv[1]
    problems = []
    check_launcher(problems, os.path.join(folder, "launcher.exe"))
    check_setup_library(problems, os.path.join(folder, "patch_dll.dll"))
    check_tool(problems, os.path.join(folder, "mkpatch.exe"))
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
