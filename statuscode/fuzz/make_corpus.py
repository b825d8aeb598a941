#!/usr/bin/env python3
"""Writes the seed corpus of report_data_fuzz: Type and Value, then a data block in each layout
the routers read. Run from this folder; the files are committed."""
import os
import struct
import uuid


def guid(text):
    return uuid.UUID(text).bytes_le


STRING = guid("92D11080-496F-4D95-BE7E-037488382B0A")
DEBUG = guid("9A4E9246-D553-11D5-87E2-00062945C3B9")
SPECIFIC = guid("335984BD-E805-409A-B8F8-D27ECE5FF7A6")
ASSERTION = guid("DA571595-4D99-487C-827C-2622677D3307")
OTHER = guid("00000001-0002-0003-0405-060708090A0B")


def block(kind, body, header_size=20):
    payload = body[header_size - 20:] if header_size > 20 else body
    pad = b"\0" * (header_size - 20) if header_size > 20 else b""
    return struct.pack("<HH16s", header_size, len(body), kind) + pad + payload


def report(type_, value, data=b""):
    return struct.pack("<II", type_, value) + data


def at(size, fields):
    out = bytearray(size)
    for offset, data in fields:
        out[offset:offset + len(data)] = data
    return bytes(out)


seeds = {
    "error_no_data": report(2, 0x03041000),
    "cpu_exception": report(2, 0x03130006),
    "progress_no_data": report(1, 0x03111004),
    "string_ascii": report(1, 0, block(STRING, at(12, [(0, struct.pack("<I", 0))]))),
    "string_ucs2": report(1, 0, block(STRING, at(12, [(0, struct.pack("<I", 1))]))),
    "debug_print": report(3, 0x03050000, block(DEBUG, at(100 + 24, [(0, struct.pack("<I", 0x40)), (100, b"%a %d %*x %s %g\n\0")]))),
    "debug_unterminated": report(3, 0x03050000, block(DEBUG, at(100 + 6, [(100, b"abcdef")]))),
    "specific_assert": report(0x90000002, 0x00010007,
                              block(SPECIFIC, at(60, [(20, struct.pack("<I", 311)), (40, b"Boot.c\0Status == 0\0")]))),
    "assertion_data": report(1, 5, block(ASSERTION, at(80, [(40, struct.pack("<I", 42)), (60, b"Var.c\0x\0")]))),
    "long_header": report(2, 0x02010009, block(ASSERTION, at(100, [(40, struct.pack("<I", 7)), (60, b"A.c\0d\0")]), 28)),
    "other_type": report(2, 0x03051002, block(OTHER, b"\x01" * 16)),
}

os.makedirs("corpus", exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join("corpus", name), "wb") as f:
        f.write(data)
