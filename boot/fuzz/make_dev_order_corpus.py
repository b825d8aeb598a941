#!/usr/bin/env python3
"""Seeds of the device-order fuzz target (writes corpus/dev_order beside this script): the copy's
and the option's numbers, UefiDevOrder as the fixed boot order writes it ({u32 group, u16 length,
u32 entries}: entries naming the copy, enabled and disabled, and others; records cut short, of
length 0 or 1, running past the end, at odd offsets), and extra Boot#### bodies."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "dev_order")
MINE, THEIRS = 2, 1


def record(group, entries, length=None):
    body = b"".join(struct.pack("<I", e) for e in entries)
    return struct.pack("<IH", group, 2 + len(body) if length is None else length) + body


def seed(order, flags=0, extra=b"", mine=MINE, theirs=THEIRS):
    return bytes([flags]) + struct.pack("<HHH", mine, theirs, len(order)) + order + extra


def option(number, body):
    return struct.pack("<HH", number, len(body)) + body


def node(kind, subtype, body=b""):
    return bytes([kind, subtype]) + struct.pack("<H", 4 + len(body)) + body


def load_option(text, path, optional=b""):
    return struct.pack("<IH", 1, len(path)) + (text + "\0").encode("utf-16-le") + path + optional


def main():
    os.makedirs(OUT, exist_ok=True)
    group = record(0x16, [MINE, MINE | 0xFF000000, 3])
    other_path = node(1, 1, bytes([0, 2])) + node(0x7F, 0xFF)
    seeds = {
        "one_group": seed(group),
        "copy_first": seed(group, flags=1),
        "with_arguments": seed(group, flags=2),
        "two_groups": seed(record(0x16, [MINE]) + record(0x17, [4, MINE, MINE | 0x00010000])),
        "no_copy_named": seed(record(0x16, [3, 4])),
        "length_short": seed(record(0x16, [MINE], length=1) + record(0x16, [MINE])),
        "length_past_end": seed(record(0x16, [MINE], length=0x40)),
        "odd_offset": seed(record(0x16, [], length=3) + b"\0" + record(0x16, [MINE])),
        "cut_entry": seed(record(0x16, [MINE])[:-2]),
        "header_only": seed(struct.pack("<IH", 0x16, 2)),
        "empty": seed(b""),
        "high_numbers": seed(record(0x16, [0xFFFE, 0xFFFE]), mine=0xFFFE, theirs=0x0000),
        "extra_options": seed(group, extra=option(3, load_option("other", other_path)) + option(5, b"\x01\x00\x00\x00\xff\xff")),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
