#!/usr/bin/env python3
"""Makes the seed corpora of the NVRAM fuzz targets with an encoder of its own (not the engine's):
NVRAM areas with firmware-volume and FFS headers, NVAR records of every kind, the two areas in
each State, a half-written record, an extended FV header, a defaults file; and bare store images.
Area inputs are: mode byte, options byte, main area, backup area, defaults file (area_fuzz.cpp)."""
import os
import shutil
import struct
import sys
import uuid

AREA = 2048
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

VENDOR = uuid.UUID("11111111-2222-3333-4444-555555555555").bytes_le
GLOBAL = uuid.UUID("8be4df61-93ca-11d2-aa0d-00e098032b8c").bytes_le
DEFAULTS = uuid.UUID("4599d26f-1a11-49b8-b91f-858745cff824").bytes_le
AREA_FILE = uuid.UUID("cef5b9a3-476d-497f-9fdc-e98143e0422c").bytes_le
FFS2 = uuid.UUID("8c8ce578-8a3d-4f1c-9935-896185c32dd3").bytes_le


def record(name, data, flags=0x83, index=0, guid=None, nxt=0xFFFFFF, ext=b"", signature=b"NVAR"):
    if flags & 0x08:
        body = data
    else:
        head = guid if flags & 0x04 else bytes([index])
        enc = name.encode("ascii") + b"\0" if flags & 0x02 else name.encode("utf-16-le") + b"\0\0"
        body = head + enc + data
    size = 10 + len(body) + len(ext)
    return signature + struct.pack("<H", size) + struct.pack("<I", nxt)[:3] + bytes([flags]) + body + ext


def auth_ext(kind, count, full=True):
    e = bytes([kind if full else 0]) + struct.pack("<Q", count) + (bytes(range(32)) if full else b"")
    return e + struct.pack("<H", len(e) + 2)


def store(records, guids, size):
    body = b"".join(records)
    table = b"".join(reversed(guids))
    assert len(body) + len(table) <= size
    return body + b"\xff" * (size - len(body) - len(table)) + table


def area(records, guids, state=0xF0, ext_header=False):
    fv = bytearray(72)
    fv[16:32] = FFS2
    struct.pack_into("<QIIHHHBB", fv, 32, AREA, 0x4856465F, 0xE36, 72, 0, 0x78 if ext_header else 0, 0, 2)
    struct.pack_into("<II", fv, 56, AREA // 512, 512)
    extra = b""
    if ext_header:
        extra = uuid.uuid4().bytes_le + struct.pack("<I", 20)
        extra += b"\xff" * ((-(0x78 + len(extra))) % 8)
        fv += b"\xff" * (0x78 - 72)
    total = sum(struct.unpack_from("<H", fv, i)[0] for i in range(0, 72, 2))
    struct.pack_into("<H", fv, 50, (-total) & 0xFFFF)
    ffs = bytearray(AREA_FILE + b"\0\0" + bytes([1, 0]) + struct.pack("<I", AREA - len(fv) - len(extra))[:3] + b"\0")
    ffs[16] = (-sum(ffs)) & 0xFF
    ffs[17] = 0xAA
    ffs[23] = state
    head = bytes(fv) + extra + bytes(ffs)
    return head + store(records, guids, AREA - len(head))


def blank():
    return b"\xff" * AREA


def linked(name, data, flags, index, ext=b""):
    """A full record whose Next leads to the record right after it."""
    return record(name, data, flags, index, ext=ext, nxt=len(record(name, data, flags, index, ext=ext)))


def common():
    return [
        record("Timeout", b"\x05\x00", 0x83, 0),
        linked("BootOrder", b"\x01\x00\x02\x00", 0x83, 0),
        record("", b"\x02\x00\x01\x00", 0x88),
        record("Wide\u0150", b"wide", 0x81, 1),
        record("Inline", b"in", 0x87, guid=VENDOR),
        record("Deleted", b"gone", 0x03, 1),
        record("HwErrRec0001", b"err", 0xA3, 1),
    ]


def nth_record(image, n):
    at = -1
    for _ in range(n + 1):
        at = image.index(b"NVAR", at + 1)
    return at


def damaged(image, offset, value):
    return image[:offset] + bytes([value]) + image[offset + 1:]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def main():
    for folder in ("area", "record"):
        shutil.rmtree(os.path.join(OUT, folder), ignore_errors=True)
    guids = [GLOBAL, VENDOR]
    main_area = area(common(), guids)
    chain = [linked("db", b"one", 0xD3, 1, ext=auth_ext(0x20, 5)),
             record("", b"two", 0xD8, ext=auth_ext(0, 6, False))]
    half = common() + [record("Half", b"cut", 0x83, 1, signature=b"\xff\xff\xff\xff")]
    std_image = store([record("Timeout", b"\x03\x00", 0x83, 0)], [GLOBAL], 128)
    a = lambda mode, opts, m, b, tail=b"": bytes([mode, opts]) + m + b + tail
    seeds = {
        "blank": a(0, 0, blank(), blank()),
        "records": a(0, 0, main_area, blank()),
        "records_no_backup": a(0, 2, main_area, blank()),
        "pair_current_superseded": a(0, 0, main_area, area(common()[:2], guids, 0xE0)),
        "pair_rebuilding": a(0, 0, area(common()[:3], guids, 0xFC), main_area),
        "unmarked": a(0, 0, area(common(), guids, 0xF8), blank()),
        "auth_chain": a(0, 0, area(chain, [GLOBAL, uuid.UUID("d719b2cb-3d3a-4596-a3bc-dad00e67656f").bytes_le]), blank()),
        "half_written": a(0, 0, area(half, guids), blank()),
        "ext_header": a(0, 4, area(common(), guids, ext_header=True), blank()),
        "defaults_file": a(0x05, 1, area(common()[:2], guids), blank(),
                           store([record("StdDefaults", std_image, 0x82, 0)], [DEFAULTS], 256)),
        "nested_defaults": a(0x04, 0, area(common() + [record("StdDefaults", std_image, 0x82, 2)], guids + [DEFAULTS]), blank()),
        "memory_only": a(0x08, 0, main_area, blank()),
        # Neither area usable and the State of the one with records not reachable by clearing bits:
        # the load keeps the records and formats the other area.
        "state_unwritable": a(0, 0, area(common(), guids, 0x02), blank()),
        "state_unwritable_backup": a(0, 0, blank(), area(common(), guids, 0x02)),
        "state_unwritable_memory_only": a(0x08, 0, area(common(), guids, 0x02), blank()),
        "fv_signature_damaged": a(0, 0, damaged(main_area, 40, 0x3F), blank()),
        # One record's Size flipped: the walk steps over it and finds the records after it.
        "record_size_damaged": a(0, 0, damaged(main_area, nth_record(main_area, 2) + 5, 0x7F), blank()),
        "record_signature_damaged": a(0, 0, damaged(main_area, nth_record(main_area, 1) + 1, ord("X")), blank()),
        # A full authenticated record naming neither kind: a variable of another producer.
        "auth_no_kind": a(0, 0, area(common() + [record("Plain", b"x", 0xD3, 1, ext=auth_ext(0, 3))], guids), blank()),
    }
    for name, data in seeds.items():
        write(os.path.join(OUT, "area", name), data)
    stores = {
        "plain": store(common(), guids, 512),
        "chain": store(chain, [GLOBAL, VENDOR], 256),
        "half": store(half, guids, 512),
        "empty": b"\xff" * 64,
    }
    for name, data in stores.items():
        write(os.path.join(OUT, "record", name), b"\0" + data)
    write(os.path.join(OUT, "record", "with_header"), bytes([96]) + main_area)


if __name__ == "__main__":
    sys.exit(main())
