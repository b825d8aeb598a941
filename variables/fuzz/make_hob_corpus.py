#!/usr/bin/env python3
"""Makes the seed corpus of hob_fuzz with an encoder of its own: EDK II variable stores in both
header forms (healthy, unhealthy, cut short, with a variable whose sizes run past the store) and
PEI variable records (well formed, without a terminator, longer than their HOB)."""
import os
import shutil
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "hob")
AUTH = uuid.UUID("aaf32c78-947b-439a-a180-2e144ec37792").bytes_le
PLAIN = uuid.UUID("ddcf3616-3275-4164-98b6-fe85707ffe7d").bytes_le
VENDOR = uuid.UUID("11111111-2222-3333-4444-555555555555").bytes_le


def pad4(b):
    return b + b"\xff" * (-len(b) % 4)


def variable(name, data, auth, state=0x3F, attributes=7, name_size=None, data_size=None):
    n = name.encode("utf-16-le") + b"\0\0"
    ns = len(n) if name_size is None else name_size
    ds = len(data) if data_size is None else data_size
    if auth:
        head = struct.pack("<HBBIQ16sIII16s", 0x55AA, state, 0, attributes, 0, b"\0" * 16, 0, ns, ds, VENDOR)
    else:
        head = struct.pack("<HBBIII16s", 0x55AA, state, 0, attributes, ns, ds, VENDOR)
    return head + pad4(n) + data


def store(variables, auth=True, state=0xFE, fmt=0x5A, size=None):
    body = b""
    for v in variables:
        body = pad4(body) if body else body
        body += v
    total = 28 + len(body)
    header = (AUTH if auth else PLAIN) + struct.pack("<IBBHI", total if size is None else size, fmt, state, 0, 0)
    return header + body


def pei(name, data, length=None):
    n = name.encode("utf-16-le") + b"\0\0"
    l = len(n) + len(data) if length is None else length
    return struct.pack("<H", l) + VENDOR + n + data


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    seeds = {
        "auth_store": store([variable("Timeout", b"\x05\x00", True), variable("Other", b"abc", True, state=0x3C)]),
        "plain_store": store([variable("Timeout", b"\x05\x00", False)], auth=False),
        "unhealthy": store([variable("Timeout", b"\x05\x00", True)], state=0x00),
        "size_past_hob": store([variable("Timeout", b"\x05\x00", True)], size=4096),
        "name_past_store": store([variable("Timeout", b"x", True, name_size=0xFFFFFFF0)]),
        "data_past_store": store([variable("Timeout", b"x", True, data_size=0x10000)]),
        "cut_short": store([variable("Timeout", b"\x05\x00", True)])[:40],
        "pei_record": pei("PeiVar", b"data"),
        "pei_no_terminator": pei("PeiVar", b"", length=6),
        "pei_longer_than_hob": pei("PeiVar", b"data", length=200),
        "pei_name_only": pei("E", b""),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
