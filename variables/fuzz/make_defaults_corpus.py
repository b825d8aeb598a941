#!/usr/bin/env python3
"""Seeds of the defaults-volume fuzz target (writes corpus/defaults_volume beside this script):
small board-defaults firmware volumes holding NvramDefaultsFile, whose raw section is a store of
StdDefaults (and MfgDefaults), each a nested store, built with the NVRAM seeds' own encoder; and
volumes that use an extended header, a large file, an extended section size, or break a length."""
import os
import struct
import sys
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_corpus as nvar  # noqa: E402

OUT = os.path.join(HERE, "corpus", "defaults_volume")
DEFAULTS_FILE = uuid.UUID("9221315b-30bb-46b5-813e-1b1bf4712bd3").bytes_le
OTHER_FILE = uuid.UUID("12345678-9abc-4def-8123-456789abcdef").bytes_le
SETUP = uuid.UUID("ec87d643-eba4-4bb5-a1e5-3f3e36b20da9").bytes_le
SIZE = 0x1000


def nested(records, guids, size):
    return nvar.store(records, guids, size)


def defaults_section(mfg=False):
    std = nested([nvar.record("Setup", bytes(64), 0x83, 0), nvar.record("Timeout", b"\x05\x00", 0x83, 1)], [SETUP, nvar.GLOBAL], 256)
    holders = [nvar.record("StdDefaults", std, 0x83, 0)]
    if mfg:
        holders.append(nvar.record("MfgDefaults", nested([nvar.record("Setup", bytes(64), 0x83, 0)], [SETUP], 160), 0x83, 0))
    return nested(holders, [nvar.DEFAULTS], 768)


def section(kind, data, extended=False):
    if extended:
        return struct.pack("<I", 0xFFFFFF | kind << 24) + struct.pack("<I", 8 + len(data)) + data
    return struct.pack("<I", (4 + len(data)) | kind << 24) + data


def ffs(name, sections, large=False, kind=0x02):
    body = b""
    for s in sections:
        body += s + b"\0" * (-len(s) % 4)
    if large:
        head = bytearray(name + b"\0\0" + bytes([kind, 0x01]) + b"\0\0\0" + b"\xf8" + struct.pack("<Q", 32 + len(body)))
    else:
        head = bytearray(name + b"\0\0" + bytes([kind, 0]) + struct.pack("<I", 24 + len(body))[:3] + b"\xf8")
    return bytes(head) + body


def volume(files, ext=False, length=SIZE, header_length=72):
    fv = bytearray(72)
    fv[16:32] = nvar.FFS2
    struct.pack_into("<QIIHHHBB", fv, 32, length, 0x4856465F, 0x00030E36, header_length, 0, 0x48 if ext else 0, 0, 2)
    struct.pack_into("<II", fv, 56, SIZE // 0x1000, 0x1000)
    body = b""
    if ext:
        body = OTHER_FILE + struct.pack("<I", 24) + b"\xff" * 4
    for f in files:
        body += b"\xff" * (-(72 + len(body)) % 8) + f
    out = bytes(fv) + body
    return out + b"\xff" * (SIZE - len(out))


def main():
    os.makedirs(OUT, exist_ok=True)
    raw = defaults_section()
    seeds = {
        "defaults": volume([ffs(DEFAULTS_FILE, [section(0x19, raw)])]),
        "defaults_with_mfg": volume([ffs(DEFAULTS_FILE, [section(0x19, defaults_section(True))])]),
        "other_file_first": volume([ffs(OTHER_FILE, [section(0x10, b"pe32")]), ffs(DEFAULTS_FILE, [section(0x15, b"u\0i\0\0\0"), section(0x19, raw)])]),
        "extended_header": volume([ffs(DEFAULTS_FILE, [section(0x19, raw)])], ext=True),
        "large_file": volume([ffs(DEFAULTS_FILE, [section(0x19, raw)], large=True)]),
        "extended_section_size": volume([ffs(DEFAULTS_FILE, [section(0x19, raw, extended=True)])]),
        "empty_raw_section": volume([ffs(DEFAULTS_FILE, [section(0x19, b"")])]),
        "section_past_file": volume([ffs(DEFAULTS_FILE, [struct.pack("<I", 0x800 | 0x19 << 24) + raw[:64]])]),
        "file_past_volume": volume([ffs(DEFAULTS_FILE, [section(0x19, raw)])], length=0x200),
        "length_past_input": volume([ffs(DEFAULTS_FILE, [section(0x19, raw)])], length=0x10000),
        "no_defaults_file": volume([ffs(OTHER_FILE, [section(0x19, raw)])]),
        "bad_defaults_image": volume([ffs(DEFAULTS_FILE, [section(0x19, b"NVAR" + b"\xff" * 60)])]),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
