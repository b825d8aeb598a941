#!/usr/bin/env python3
"""Seeds for smbios_fixups_fuzz: power-supply FRU images with type-39 records, and memory data
entries at a few positions and store versions."""
import os
import struct

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus_fixups")
os.makedirs(out, exist_ok=True)


def fru_image(fields, capacity=800, hot_swap=True, length_override=None):
    image = bytearray(128)
    area = bytearray([1, 0, 0])
    for f in fields:
        area.append(0xC0 | len(f))
        area += f.encode()
    area += bytes([0xC0, 0xC1])
    while (len(area) + 1) % 8:
        area.append(0)
    area.append(0)
    area[1] = len(area) // 8
    area[-1] = (-sum(area[:-1])) & 0xFF
    image[24:24 + len(area)] = area
    p = 24 + len(area)
    image[0], image[4], image[5] = 1, 3, p // 8
    image[7] = (-sum(image[:7])) & 0xFF
    data = bytearray(24)
    data[0:2] = struct.pack("<H", capacity)
    data[17] = 0x0A if hot_swap else 0x02
    image[p:p + 5] = bytes([0, 0x82, 24, (-sum(data)) & 0xFF, 0])
    image[p + 4] = (-sum(image[p:p + 4])) & 0xFF
    image[p + 5:p + 29] = data
    if length_override is not None:
        image[25] = length_override
    return bytes(image)


def type39(strings, length=0x16):
    r = bytearray(length)
    r[0], r[1] = 39, length
    r[4] = 1
    for i, off in enumerate(range(5, 12)):
        if off < length:
            r[off] = i + 1 if i < len(strings) else 0
    r[0x0E:0x10] = struct.pack("<H", 0x11A2)
    s = b"".join(x.encode() + b"\0" for x in strings) or b"\0"
    return bytes(r) + s + b"\0"


fields = ["Delta Electronics", "DPS-800AB-1 A", "HX-PSU-800W", "S0", "DLT2403A00111", "PSU1"]
placeholders = ["PSU1"] + ["To Be Filled By O.E.M."] * 6
seeds = {
    "psu_board": b"\0" + fru_image(fields) + type39(placeholders),
    "psu_length_10": b"\0" + fru_image(fields, length_override=10) + type39(placeholders),
    "psu_empty_field": b"\0" + fru_image(["Delta", "", "P", "", "S", ""]) + type39(["PSU2"]),
    "psu_no_strings": b"\0" + fru_image(fields) + type39([]),
    "psu_long_location": b"\0" + bytes([ord("A")] * 128) + type39(["L" * 200]),
}


def entry(present=0x1A, speed=1600, serial=b"1A2B3C4D", part=b"36ASF4G72PZ-3G2R1", firmware=b"0102"):
    e = bytearray(192)
    struct.pack_into("<HHH", e, 0x12, 72, 64, 0x7FFF)
    e[0x18] = 9
    struct.pack_into("<I", e, 0x34, present)
    struct.pack_into("<HH", e, 0x38, 0x2080, speed)
    e[0x40], e[0x41] = 0x80, 0x2C
    e[0x48:0x48 + len(serial)] = serial
    e[0x51:0x51 + len(part)] = part
    struct.pack_into("<IH", e, 0x74, 32768, speed)
    e[0x84:0x84 + len(firmware)] = firmware
    e[0x8E], e[0x8F] = 0x80, 0x2C
    return bytes(e)


dated = entry() + bytes([0x05, 0x21, 0x47])
seeds.update({
    "mem_a2_36": b"\1" + bytes([0, 0, 0, 3, 6]) + dated,
    "mem_a2_30": b"\1" + bytes([0, 0, 0, 3, 0]) + dated,
    "mem_no_dimm": b"\1" + bytes([0, 0, 0, 3, 2]) + entry(speed=0),
    "mem_full_texts": b"\1" + bytes([0, 0, 0, 3, 6]) + entry(serial=b"S" * 9, part=b"P" * 31, firmware=b"F" * 10),
    "mem_last_position": b"\1" + bytes([5, 15, 1, 3, 6]) + b"\x1a" * 2000,
    "mem_past_the_data": b"\1" + bytes([6, 0, 0, 3, 6]) + dated,
})
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
