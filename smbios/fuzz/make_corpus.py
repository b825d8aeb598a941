#!/usr/bin/env python3
# Makes the seed corpus of the store's fuzz target: u16 template length, the template's table,
# then steps {u8 operation, u16 a, u16 b, u16 length, bytes}. Operations: 0 Add (EfiSmbios),
# 1 AddRecordWithHandle, 2 InsertRecordAt, 3 ReplaceRecord, 4 UpdateString, 5 Remove, 6 the end of
# DXE, 7 new processor strings.
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def record(rtype, formatted, strings=(), handle=0):
    body = bytes([rtype, 4 + len(formatted)]) + struct.pack("<H", handle) + bytes(formatted)
    if strings:
        body += b"".join(s.encode() + b"\0" for s in strings) + b"\0"
    else:
        body += b"\0\0"
    return body


def with_field(rec, offset, value):
    rec = bytearray(rec)
    rec[offset] = value
    return bytes(rec)


END = record(127, b"")
SYSTEM = with_field(with_field(record(1, bytes(0x1B - 4), ["Havrox", "HX-1100"], 0x30), 4, 1), 5, 2)
CHASSIS = with_field(record(3, bytes(0x16 - 4), ["Havrox", "SKU-1"], 0x31), 4, 1)
CHASSIS = with_field(CHASSIS, 0x15, 2)
SLOT = with_field(record(9, bytes(0x11 - 4), ["PCIE1"]), 4, 1)
PROCESSOR = with_field(record(4, bytes(0x30 - 4), ["P0"]), 4, 1)
SHORT_PROCESSOR = bytes([4, 0x2A, 0, 0, 1]) + bytes(0x30 - 5) + b"CPU0\0\0"
TEMPLATE = SYSTEM + CHASSIS + SLOT + END + b"\xff" * 64


def step(op, a=0, b=0, data=b""):
    return bytes([op]) + struct.pack("<HHH", a, b, len(data)) + data


def seed(name, template, *steps):
    with open(os.path.join(HERE, "corpus", name), "wb") as f:
        f.write(struct.pack("<H", len(template)) + template + b"".join(steps))


os.makedirs(os.path.join(HERE, "corpus"), exist_ok=True)
for old in os.listdir(os.path.join(HERE, "corpus")):
    os.remove(os.path.join(HERE, "corpus", old))

seed("adds", TEMPLATE, step(0, 0xFFFE, 0, SLOT), step(1, 0xFFFE, 0, PROCESSOR), step(1, 2, 0, SLOT), step(2, 0xFFFE, 1, SLOT))
seed("growth_then_end_of_dxe", TEMPLATE, step(1, 0xFFFE, 0, with_field(record(9, bytes(0x11 - 4), ["X" * 100]), 4, 1)), step(6),
     step(1, 0xFFFE, 0, with_field(record(9, bytes(0x11 - 4), ["Y" * 60]), 4, 1)))
seed("no_template", b"", step(1, 0xFFFE, 0, SYSTEM), step(5, 0), step(5, 1))
seed("last_handles", TEMPLATE, step(1, 0xFFFC, 0, SLOT), step(1, 0xFFFE, 0, SLOT), step(1, 0xFFFD, 0, SLOT))
seed("processor_cut", TEMPLATE, step(1, 0xFFFE, 0, SHORT_PROCESSOR))
seed("processor_strings", TEMPLATE, step(7, 0, 0x29, b"Sock\0\0\0Serial\0\0PartNo\0"), step(1, 0xFFFE, 0, PROCESSOR))
seed("update_strings", TEMPLATE, step(4, 0, 2, b"A longer product name\0"), step(4, 0, 1, b"\0"), step(4, 1, 1, b"Chassis maker\0"))
seed("replace_after_end_of_dxe", TEMPLATE, step(6), step(3, 2, 0, with_field(record(9, bytes(0x11 - 4), ["Z" * 40]), 4, 1)),
     step(3, 2, 0, SLOT), step(3, 3, 0, END))
seed("malformed_records", TEMPLATE, step(1, 0xFFFE, 0, bytes([9, 3, 0, 0, 0, 0])), step(1, 0xFFFE, 0, SLOT + b"junk\0\0"),
     step(1, 0xFFFE, 0, with_field(SLOT, 4, 5)), step(1, 0xFFFE, 0, SLOT[:-1]), step(1, 0xFFFE, 0, b"\x09\x11"), step(0, 0xFFFE, 0, bytes([9, 0xF0, 0, 0])))
seed("broken_template", SYSTEM + CHASSIS[:10], step(1, 0xFFFE, 0, SLOT))
seed("template_length_below_4", with_field(TEMPLATE, 1, 2), step(1, 0xFFFE, 0, SLOT))
