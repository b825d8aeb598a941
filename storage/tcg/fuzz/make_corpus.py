#!/usr/bin/env python3
"""Writes the seed corpora of the TCG fuzz targets: replies as a TPer sends them (SyncSession, a Get
of the MSID, an EndSession, a refused StartSession, a late answer), Level 0 answers of an Opal 2
and an Enterprise drive with one cut short, and protocol lists short, full and lying."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def compacket(com_id, tsn, hsn, tokens, outstanding=0):
    pad = (-len(tokens)) % 4
    sub = bytes(6) + struct.pack(">HI", 0, len(tokens)) + tokens + bytes(pad)
    packet = struct.pack(">IIIHHII", tsn, hsn, 0, 0, 0, 0, len(sub)) + sub
    return struct.pack(">IHHIII", 0, com_id, 0, outstanding, 0, len(packet)) + packet


def uid(*b):
    return bytes([0xA8, *b])


SM = uid(0, 0, 0, 0, 0, 0, 0, 0xFF)
SYNC = uid(0, 0, 0, 0, 0, 0, 0xFF, 0x03)
STATUS_OK = bytes([0xF9, 0xF0, 0, 0, 0, 0xF1])
replies = {
    "sync_session": compacket(0x7FE, 0, 0, b"\xF8" + SM + SYNC + bytes([0xF0, 0x01, 0x82, 0x10, 0x01, 0xF1]) + STATUS_OK),
    "refused": compacket(0x7FE, 0, 0, b"\xF8" + SM + SYNC + bytes([0xF0, 0xF1, 0xF9, 0xF0, 0x01, 0, 0, 0xF1])),
    "get_msid": compacket(0x7FE, 0x1001, 1, bytes([0xF0, 0xF0, 0xF2, 0x03, 0xA4]) + b"MSID" + bytes([0xF3, 0xF1, 0xF1]) + STATUS_OK),
    "get_enterprise": compacket(0x7FE, 0x1001, 1, bytes([0xF0, 0xF0, 0xF2, 0xA3]) + b"PIN" + bytes([0xD0, 0x10]) + b"0123456789ABCDEF" + bytes([0xF3, 0xF1, 0xF1]) + STATUS_OK),
    "end_session": compacket(0x7FE, 0x1001, 1, b"\xFA"),
    "late": compacket(0x7FE, 0, 0, b"", outstanding=1)[:20],
    "long_atom": compacket(0x7FE, 0x1001, 1, bytes([0xF0, 0xE2, 0, 0, 4]) + b"abcd" + bytes([0xF1]) + STATUS_OK),
}


def descriptor(code, data, version=1):
    return struct.pack(">HBB", code, version << 4, len(data)) + data


def level0(descriptors):
    body = bytes(44) + b"".join(descriptors)
    return struct.pack(">I", len(body)) + body


opal = level0([descriptor(1, bytes([0x11]) + bytes(11)), descriptor(2, bytes([0x0B]) + bytes(11)),
               descriptor(0x203, struct.pack(">HH", 0x7FE, 1) + bytes(12), 2),
               descriptor(0x402, bytes([0x02, 0x01]) + bytes(10)),
               descriptor(0x404, bytes([0, 0, 2, 2]) + struct.pack(">H", 0) + struct.pack(">H", 30) + bytes(24))])
enterprise = level0([descriptor(2, bytes([0x0B]) + bytes(11)), descriptor(0x100, struct.pack(">HH", 0x7FE, 1) + bytes(12))])
level0s = {"opal2": opal, "enterprise": enterprise, "cut": opal[:len(opal) - 10], "empty": bytes(48)}

lists = {
    "tcg_and_ata": struct.pack(">6xH", 3) + bytes([0x00, 0x01, 0xEF]),
    "count_lies": struct.pack(">6xH", 0xFFFF) + bytes([0x00, 0x01]),
    "full": struct.pack(">6xH", 504) + bytes(range(0, 252)) + bytes(range(0, 252)),
}

for folder, seeds in (("reply", replies), ("level0", level0s), ("protocol_list", lists)):
    out = os.path.join(here, "corpus", folder)
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
print("corpora written")
