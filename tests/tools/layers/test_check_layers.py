"""The folder-line check, on small trees made for each case, and on the project itself."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[3]
CHECK = ROOT / "tools" / "layers" / "check_layers.py"


def run_check(tree):
    """Writes {relative path: text} into a fresh folder and runs the check over it."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, text in tree.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text, encoding="utf-8")
        done = subprocess.run([sys.executable, str(CHECK), str(root)],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout


class FolderLine(unittest.TestCase):
    CASES = [
        # (name, tree, expected exit code, text the report must hold)
        ("downward includes pass",
         {"packed/unpack.h": "", "format/archive.h": '#include "unpack.h"\n',
          "launcher/main.cpp": '#include "archive.h"\n#include <windows.h>\n',
          "tools/mkpatch/cli.cpp": '#include "archive.h"\n#include "unpack.h"\n'},
         0, "one line"),
        ("codec including the format",
         {"packed/unpack.cpp": '#include "container.h"\n', "format/container.h": ""},
         1, "packed/unpack.cpp: includes container.h from format/"),
        ("launcher and setup library meet",
         {"launcher/main.cpp": '#include "worker.h"\n', "patch_dll/extract/worker.h": ""},
         1, "from patch_dll/, which is not below launcher/"),
        ("relative include climbing into a module",
         {"format/archive.cpp": '#include "../patch_dll/state.h"\n', "patch_dll/state.h": ""},
         1, "format/archive.cpp: includes ../patch_dll/state.h"),
        ("subfolder of the same module",
         {"patch_dll/state.h": "", "patch_dll/extract/worker.cpp": '#include "../state.h"\n'},
         0, "one line"),
        ("tests are outside the line",
         {"tests/format/t.cpp": "", "format/archive.cpp": '#include "../tests/format/t.cpp"\n'},
         1, "from tests/"),
    ]

    def test_cases(self):
        for name, tree, code, text in self.CASES:
            with self.subTest(name):
                got_code, out = run_check(tree)
                self.assertEqual(got_code, code, out)
                self.assertIn(text, out)

    def test_project_tree_is_one_line(self):
        done = subprocess.run([sys.executable, str(CHECK), str(ROOT)],
                              capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stdout)


if __name__ == "__main__":
    unittest.main()
