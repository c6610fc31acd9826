#!/usr/bin/env python3
"""The worked examples of docs/format.md, decoded by the real decoder.

    test_format_examples.py --mkpatch TOOL --doc docs/format.md

Every stream the section "Worked example" gives ("`61 30 62 63 00` decodes to `61 62 63`")
is decoded with `mkpatch unpack --size N` and must give the bytes stated; the table's byte
column must be the stream's bytes in order. Exit 0 when all hold, 1 with the reasons.
"""

import argparse
import re
import subprocess
import sys

HEX = r"`((?:[0-9A-F]{2} )*[0-9A-F]{2})`"


def section(text, title):
    start = text.index(f"\n## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def decode(tool, stream, size):
    r = subprocess.run([tool, "unpack", "-q", "--size", str(size), "-", "-"], input=stream,
                       capture_output=True)
    return r.returncode, r.stdout, r.stderr.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mkpatch", required=True)
    parser.add_argument("--doc", required=True)
    args = parser.parse_args()
    with open(args.doc, encoding="utf-8") as f:
        text = section(f.read(), "Worked example")
    flat = " ".join(text.split())

    failures = []
    pairs = re.findall(HEX + r"[^`]*? decodes to (?:the \d+ bytes )?" + HEX, flat)
    if len(pairs) < 3:
        failures.append(f"found {len(pairs)} examples in the section, not 3: {pairs}")
    for stream_hex, output_hex in pairs:
        stream, output = bytes.fromhex(stream_hex), bytes.fromhex(output_hex)
        code, got, error = decode(args.mkpatch, stream, len(output))
        if code != 0 or got != output:
            failures.append(f"{stream_hex}: exit {code}, decoded {got.hex(' ').upper()!r}, "
                            f"the document says {output_hex!r} {error}")

    # The table walks the first stream byte by byte.
    rows = re.findall(r"^\| (\d+) \| ([0-9A-F]{2}) \|", text, re.M)
    first = bytes.fromhex(pairs[0][0]) if pairs else b""
    if [int(p) for p, _ in rows] != list(range(len(first))):
        failures.append(f"the table's positions {[p for p, _ in rows]} are not 0 to {len(first) - 1}")
    for position, byte in rows:
        if int(position) < len(first) and first[int(position)] != int(byte, 16):
            failures.append(f"the table gives byte {byte} at {position}, the stream {first[int(position)]:02X}")

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"format.md: {len(pairs)} worked examples decode as stated")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
