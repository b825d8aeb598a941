#!/usr/bin/env python3
"""Seeds of the hand-off fuzz target (writes corpus/handoff beside this script): the HOBs of a HOB
list with NvramHobData (areas in the harness's flash part, and areas that overlap, leave it or
are cut), PEI variable HOBs (alone, repeated, malformed, past 64 KiB together) and EDK II variable
HOBs, with an encoder of their own."""
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "handoff")
NVRAM_HOB = uuid.UUID("c0ec00fd-c2f8-4e47-90ef-9c8155285bec").bytes_le
PEI_VARIABLE = uuid.UUID("9f7d5e81-252a-40e3-9106-d345255008bc").bytes_le
AUTH_STORE = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792").bytes_le
PLAIN_STORE = uuid.UUID("ddcf3616-3275-4164-98b6-fe85707ffe7d").bytes_le
VENDOR = uuid.UUID("11111111-2222-3333-4444-555555555555").bytes_le
OTHER = uuid.UUID("12345678-9abc-4def-8123-456789abcdef").bytes_le
BASE, AREA = 0xFF800000, 0x4000


def hob(kind, body, length=None):
    body = body + b"\0" * (-len(body) % 8)
    return struct.pack("<HHI", kind, 8 + len(body) if length is None else length, 0) + body


def guid_hob(name, data, length=None):
    return hob(4, name + data, length)


def nvram(main, backup, size, flags=0):
    return guid_hob(NVRAM_HOB, struct.pack("<QQII", main, backup, size, flags))


def pei(name, data, vendor=VENDOR, length=None):
    n = name.encode("utf-16-le") + b"\0\0"
    return guid_hob(PEI_VARIABLE, struct.pack("<H", len(n) + len(data) if length is None else length) + vendor + n + data)


def pad4(b):
    return b + b"\xff" * (-len(b) % 4)


def variable(name, data, state=0x3F, attributes=7):
    n = name.encode("utf-16-le") + b"\0\0"
    head = struct.pack("<HBBIQ16sIII16s", 0x55AA, state, 0, attributes, 0, b"\0" * 16, 0, len(n), len(data), VENDOR)
    return pad4(head + pad4(n) + data)


def variable_store(variables, guid=AUTH_STORE):
    body = b"".join(variables)
    return guid_hob(guid, guid + struct.pack("<IBBHI", 28 + len(body), 0x5A, 0xFE, 0, 0) + body)


def main():
    os.makedirs(OUT, exist_ok=True)
    big = b"\xA5" * 0x7F00
    seeds = {
        "areas": nvram(BASE, BASE + AREA, AREA),
        "areas_no_backup": nvram(BASE, 0, AREA),
        "areas_overlapping": nvram(BASE, BASE + AREA // 2, AREA),
        "areas_same": nvram(BASE, BASE, AREA),
        "areas_past_flash": nvram(BASE + 3 * AREA, BASE + 4 * AREA, AREA),
        "areas_unaligned": nvram(BASE + 0x800, BASE + AREA + 0x800, AREA),
        "areas_huge": nvram(BASE, BASE + AREA, 0xFFFFF000),
        "areas_memory_only": nvram(BASE, BASE + AREA, AREA, 0x08),
        "areas_manufacturing": nvram(BASE + 2 * AREA, BASE, AREA, 0x05),
        "nvram_hob_short": guid_hob(NVRAM_HOB, struct.pack("<QQ", BASE, BASE + AREA)),
        "pei_variables": nvram(BASE, BASE + AREA, AREA) + pei("PeiOne", b"1") + pei("PeiTwo", b"22", OTHER) + pei("PeiOne", b"again"),
        "pei_malformed_between": pei("PeiOne", b"1") + pei("Bad", b"", length=200) + pei("PeiTwo", b"2"),
        "pei_past_maximum": pei("Big1", big) + pei("Big2", big) + pei("Small", b"s"),
        "pei_only_malformed": pei("Bad", b"", length=3),
        "variable_hob": variable_store([variable("HobVar", b"value"), variable("Deleted", b"x", state=0x3C), variable("HobVar", b"newer")]),
        "variable_hob_plain": guid_hob(PLAIN_STORE, PLAIN_STORE + struct.pack("<IBBHI", 28, 0x5A, 0xFE, 0, 0)),
        "everything": nvram(BASE, BASE + AREA, AREA) + pei("PeiOne", b"1") + variable_store([variable("HobVar", b"v", attributes=3)]),
        "length_past_list": hob(3, b"\0" * 40, length=0x400) + nvram(BASE, BASE + AREA, AREA) + pei("PeiOne", b"1"),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
