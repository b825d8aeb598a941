#!/usr/bin/env python3
"""Writes the storage keys' fuzz seeds: key lists, key files, TPM responses, discovery answers."""
import pathlib
import struct

here = pathlib.Path(__file__).parent / "corpus"


def put(kind, name, data):
    folder = here / kind
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(data)


def record(vendor, serial, ident):
    return struct.pack("<HH", vendor, 0) + serial.ljust(20)[:20].encode() + bytes([len(ident)]) + ident.encode()


put("kmip_list", "empty", b"")
put("kmip_list", "one", record(0x144D, "S5GXNF0R612345", "1"))
put("kmip_list", "two", record(0x144D, "A", "12") + record(0x8086, "B", "abcdef"))
put("kmip_list", "cut", (record(0x144D, "A", "12") + record(0x8086, "B", "abcdef"))[:-3])

put("system_hash", "k2", bytes([66, 2, 4]))
put("system_hash", "k3", bytes([67, 3, 0, 1]))
put("system_hash", "k4", bytes([65, 1, 0, 0, 1]))
put("system_hash", "short", bytes([65, 1, 0]))


def response(code, params=b"", sessions=True):
    body = struct.pack(">I", len(params)) + params + b"\x00\x00\x01\x00\x00" if sessions and code == 0 else b""
    return struct.pack(">HII", 0x8002 if sessions else 0x8001, 10 + len(body), code) + body


put("tpm_response", "read", response(0, struct.pack(">H", 16) + b"5I4F3J4T8S4R5G7B"))
put("tpm_response", "locked", response(0x148))
put("tpm_response", "short", b"\x80\x02\x00\x00\x00\x09")
put("tpm_response", "overlong", response(0, struct.pack(">H", 300) + b"x" * 16))


def level0(features):
    body = b"".join(struct.pack(">HBB", code, 0x10, len(data)) + data for code, data in features)
    return (struct.pack(">I", 44 + len(body)) + b"\x00" * 44 + body).ljust(512, b"\x00")


opal = level0([(0x0001, b"\x11" + b"\x00" * 11), (0x0002, b"\x0B" + b"\x00" * 11), (0x0203, struct.pack(">H", 0x07FE) + b"\x00" * 14)])
put("discovery", "opal_level0_only", opal)
put("discovery", "enterprise", level0([(0x0002, b"\x03" + b"\x00" * 11), (0x0100, struct.pack(">H", 0x07FE) + b"\x00" * 14)]) + b"\x00" * 1024)
put("discovery", "no_locking", level0([(0x0203, struct.pack(">H", 0x07FE) + b"\x00" * 14)]))
put("discovery", "length_past_512", struct.pack(">I", 4000) + opal[4:])
