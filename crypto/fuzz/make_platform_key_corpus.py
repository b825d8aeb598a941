#!/usr/bin/env python3
"""Seeds of the platform-key fuzz target (writes corpus/platform_key beside this script): the
caller's key type and key, then the HOBs of a HOB list holding the platform-key HOB (an RSA-2048
modulus, its SHA-256 digest, an X.509 certificate from the test vectors) and ones that break it."""
import hashlib
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "platform_key")
PK_HOB = uuid.UUID("4e0f9bd4-e338-4b26-843e-bd3ad9b2837b").bytes_le
RSA2048 = uuid.UUID("3c5766e8-269c-4e34-aa14-ed776e85b3b6").bytes_le
X509 = uuid.UUID("a5c059a1-94e4-4aa7-87b5-ab155c2bf072").bytes_le
SHA256 = uuid.UUID("c1c41626-504c-4092-aca9-41f936934328").bytes_le
OTHER = uuid.UUID("12345678-9abc-4def-8123-456789abcdef").bytes_le
CALLER = {"rsa": 0, "x509": 1, "sha256": 2, "other": 3}


def hob(kind, body, length=None):
    return struct.pack("<HHI", kind, 8 + len(body) if length is None else length, 0) + body


def pk_hob(key_type, key, size=None, length=None):
    # After the GUID: the key type, eight bytes carried, the key size, the key.
    body = PK_HOB + key_type + b"\0" * 8 + struct.pack("<I", len(key) if size is None else size) + key
    return hob(4, body, length)


def seed(caller_type, caller_key, hobs):
    return bytes([CALLER[caller_type]]) + struct.pack("<H", len(caller_key)) + caller_key + hobs


def main():
    os.makedirs(OUT, exist_ok=True)
    modulus = bytes([0xC3]) + bytes(range(255))
    cert = open(os.path.join(HERE, "..", "tests", "vectors", "certs", "leaf.der"), "rb").read()
    resource = hob(3, OTHER + struct.pack("<IIQQ", 0, 7, 0x10000000, 0x40000000))
    seeds = {
        "modulus": seed("rsa", modulus, resource + pk_hob(RSA2048, modulus)),
        "modulus_other": seed("rsa", modulus[:-1] + b"\0", pk_hob(RSA2048, modulus)),
        "digest_of_modulus": seed("rsa", modulus, pk_hob(SHA256, hashlib.sha256(modulus).digest())),
        "certificate": seed("rsa", modulus, pk_hob(X509, cert)),
        "other_type": seed("other", b"key", pk_hob(OTHER, b"key")),
        "size_past_hob": seed("rsa", modulus, pk_hob(RSA2048, modulus, size=257)),
        "size_zero": seed("rsa", modulus, pk_hob(RSA2048, b"")),
        "hob_too_short": seed("rsa", modulus, hob(4, PK_HOB + RSA2048)),
        "two_keys": seed("x509", b"k1", pk_hob(OTHER, b"k1") + pk_hob(OTHER, b"k2")),
        "length_past_list": seed("rsa", modulus, hob(3, b"\0" * 40, length=0x400) + pk_hob(RSA2048, modulus)),
        "no_hobs": seed("sha256", b"x", b""),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
