#!/usr/bin/env python3
"""Writes the FRU fuzz target's seeds: well-formed images like the board's, and images whose
fields, areas and records run past what holds them."""
import os
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus_fru")
os.makedirs(out, exist_ok=True)


def zero_sum(b):
    return (0x100 - sum(b) % 256) % 256


def field(text):
    t = text.encode()[:63]
    return bytes([0xC0 | len(t)]) + t


def area(fixed, fields):
    a = bytearray([1, 0]) + bytes(fixed)
    for f in fields:
        a += f
    a.append(0xC1)
    while (len(a) + 1) % 8:
        a.append(0)
    a[1] = (len(a) + 1) // 8
    a.append(zero_sum(a))
    return bytes(a)


def image(chassis=None, board=None, product=None, uuid=None):
    img = bytearray(8)
    img[0] = 1
    for slot, a in ((2, chassis), (3, board), (4, product)):
        if a is not None:
            img[slot] = len(img) // 8
            img += a
    if uuid is not None:
        data = bytes([7]) + uuid
        hdr = bytearray([3, 0x82, len(data), zero_sum(data), 0])
        hdr[4] = zero_sum(hdr)
        img[5] = len(img) // 8
        img += hdr + data
    img[7] = 0
    img[7] = zero_sum(img[:8])
    return bytes(img)


board = area([0, 0xC4, 0xB0, 0xE5], [field("Havrox Systems"), field("HX1100-MB"), field("MB2403A1157"), field("HX1100-MB-R1")])
product = area([0], [field(s) for s in ("Havrox Systems", "HX-1100 Server", "HX-1100", "1.0", "HX11A0042", "TAG")])
chassis = area([0x17], [field("HX1100-CH-1U"), field("CH2403A0913")])
seeds = {
    "board_device": image(board=board),
    "system_device": image(chassis=chassis, board=board, product=product, uuid=bytes(range(16))),
    # A 6-bit packed field and a BCD-plus one.
    "packed_fields": image(board=area([0, 0, 0, 0], [bytes([0x83, 0x29, 0xDC, 0xA6]), bytes([0x42, 0x12, 0x34])])),
    # A field whose length runs past its area, an area longer than the image.
    "field_past_area": image(board=board[:6] + bytes([0xFF]) + board[7:]),
    "area_past_image": image(product=product)[:-8],
    # A multi-record list that never ends.
    "endless_records": image(uuid=bytes(16))[:8] + bytes([1, 0x02, 0, 0, 0xFD]) * 80,
    # BMC answers: code 0 with count 0, a lying count, busy, then data.
    "answers": bytes([2, 0, 0]) + bytes([3, 0, 16, 1]) + bytes([1, 0x81]) * 4 + bytes([18, 0, 16]) + bytes(range(16)),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
