#!/usr/bin/env python3
"""Writes the seed corpora of the host bridge's fuzz targets.

corpus/aml: DSDTs iasl compiled (the board's, and one holding every integer encoding), and
damaged copies of them. corpus/descriptors: operation sequences over descriptor lists.
corpus/board_table: board tables in QelBoardInfo2's layout, sound and not.
Run from this folder; needs iasl for the AML seeds.
"""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def write(kind, name, data):
    path = os.path.join(HERE, "corpus", kind, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


ENCODINGS_ASL = """DefinitionBlock ("t.aml", "DSDT", 2, "QELVAR", "QLRVAR  ", 1)
{
    Name (PEBS, 0x7FFFFFF0)
    Device (DEV0)
    {
        Name (ZRO_, Zero)
        Name (ONE_, One)
        Name (BYTE, 0x12)
        Name (WORD, 0x1234)
        Name (DWRD, 0x12345678)
        Name (QWRD, 0x123456789ABCDEF0)
        Name (STRG, "x")
        Device (INNR)
        {
            Name (DEEP, 0x01)
        }
    }
}
"""


def iasl(source_text=None, source_path=None):
    with tempfile.TemporaryDirectory() as d:
        src = source_path or os.path.join(d, "t.asl")
        if source_text is not None:
            with open(src, "w") as f:
                f.write(source_text)
        out = os.path.join(d, "out")
        subprocess.run(["iasl", "-p", out, src], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out + ".aml", "rb") as f:
            return f.read()


def aml():
    board = iasl(source_path=os.path.join(ROOT, "host", "acpi", "asl", "dsdt.asl"))
    small = iasl(source_text=ENCODINGS_ASL)
    write("aml", "board_dsdt.aml", board)
    write("aml", "encodings.aml", small)
    write("aml", "board_cut_in_a_device.aml", board[:200])
    cut = bytearray(small)
    struct.pack_into("<I", cut, 4, len(small) + 64)  # a length past the bytes
    write("aml", "length_past_the_bytes.aml", bytes(cut))
    long_pkg = bytearray(small)
    at = long_pkg.find(b"\x5b\x82")
    long_pkg[at + 2] = 0xFF  # a package length past the table
    write("aml", "package_past_the_table.aml", bytes(long_pkg))
    write("aml", "not_a_dsdt.aml", b"SSDT" + small[4:])


def qword(kind, gran, lo, hi, length, flags=0):
    return struct.pack("<BHBBBQQQQQ", 0x8A, 0x2B, kind, 0, flags, gran, lo, hi, 0, length)


END = b"\x79\x00"


def op(code, which, payload):
    assert len(payload) % 2 == 0 and len(payload) <= 510
    return bytes([code, which, len(payload) // 2]) + payload


def descriptors():
    walk = b"".join(op(2, 0, bytes([0] * (2 * p))) for p in range(4))  # phases 0-3 by length
    submit = op(0, 0, qword(0, 32, 0, 0xFFFFF, 0x100000) + qword(1, 16, 0, 0xFFF, 0x1000) + END)
    submit1 = op(0, 1, qword(0, 64, 0, 0xFFFFFFF, 0x10000000, 6) + END)
    write("descriptors", "a_whole_enumeration", walk + submit + submit1 + op(2, 0, bytes(8)) + op(3, 0, b"") + op(3, 1, b""))
    write("descriptors", "bus_numbers", op(1, 0, qword(2, 1, 0, 0x3F, 0x40) + END) + op(1, 1, qword(2, 1, 0x80, 0, 0x81) + END) + op(4, 0, b""))
    write("descriptors", "huge_and_misaligned", op(0, 0, qword(0, 32, 0, 0xFFE, 0x1000) + END) + op(0, 1, qword(0, 32, 0, 0x7FFFFFFF, 0x80000000) + END))
    write("descriptors", "no_end_tag", op(0, 0, qword(0, 32, 0, 0xFFF, 0x1000) * 5))
    write("descriptors", "placement_passes", op(0, 1, qword(1, 16, 0, 0xFF, 0x100) + END) + op(5, 1, b"") + op(5, 1, b""))


def board_table(entries, fixed, size_delta=0, signature=b"$QELBRD2"):
    body = b""
    for (parent, bus, dev, fn, attrs, name, f57, f59, f61, callout) in entries:
        e = bytearray(345)
        struct.pack_into("<IIBBB", e, 0, parent, 0, bus, dev, fn)
        struct.pack_into("<Q", e, 16, attrs)
        e[24:24 + len(name)] = name
        e[57], e[59], e[61] = f57, f59, f61
        struct.pack_into("<I", e, 325, callout)
        body += bytes(e)
    for (base, length, gcd, attrs) in fixed:
        body += struct.pack("<QQIQ", base, length, gcd, attrs) + bytes(8)
    size = 32 + len(body) + size_delta
    return signature + struct.pack("<IIQII", 2, size, 0, len(entries), len(fixed)) + body


def boards():
    default = [
        (0, 0, 0, 0, 3, b"HB0", 1, 0, 0, 0),
        (0, 0x00, 0, 0, 0x1F, b"PCI0", 2, 0, 0, 0),
        (0, 0x40, 0, 0, 0, b"PCI1", 2, 0, 0, 0),
        (0, 0x80, 0, 0, 0, b"PCI2", 2, 0, 0, 0),
        (0, 0xC0, 0, 0, 0, b"PCI3", 2, 0, 0, 0),
        (2, 0x40, 1, 1, 0, b"", 4, 0x10, 0x10, 0),
        (5, 0x41, 0, 0, 0, b"", 0, 0, 0, 0),
        (1, 0x00, 1, 1, 0, b"", 0, 0, 0, 0),
        (7, 0x01, 0, 0, 0, b"", 0, 0, 0, 0),
    ]
    fixed = [(0xE0000000, 0x10000000, 3, 1), (0, 0x1000, 2, (1 << 64) - 1)]
    write("board_table", "default", board_table(default, fixed))
    loop = list(default)
    loop[5] = (6,) + loop[5][1:]
    write("board_table", "parent_loop", board_table(loop, fixed))
    deep = [(0, 0, 0, 0, 3, b"HB0", 1, 0, 0, 0), (0, 0, 0, 0, 0, b"PCI0", 2, 0, 0, 0)]
    for i in range(40):  # a slot below a chain of forty bridges
        deep.append((len(deep) - 1, i + 1, 1, 0, 0, b"", 4 if i == 39 else 0, 0x10 if i == 39 else 0, 0, 0))
    deep.append((len(deep) - 1, 0x50, 0, 0, 0, b"", 0, 0, 0, 0))
    write("board_table", "deep_chain", board_table(deep, fixed))
    write("board_table", "size_short_by_one", board_table(default, fixed, -1))
    write("board_table", "counts_past_the_size", board_table(default, fixed)[:24] + struct.pack("<II", 0x7FFFFFFF, 2) + board_table(default, fixed)[32:])
    write("board_table", "wrong_signature", board_table(default, fixed, 0, b"$QELBRD1"))


if __name__ == "__main__":
    aml()
    descriptors()
    boards()
