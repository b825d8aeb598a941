#!/usr/bin/env python3
# Writes the seed corpus of smm_variable_handler_fuzz: one well-formed message per function, and a
# few of the malformed shapes the handler must refuse, and runs of messages on one store. First
# byte: skew (bits 0-2), ready-to-lock (bit 3), a run (bit 4: each message then has a u16 length
# in front), a 64-byte scratch for the handler's copies (bit 5); then the message from the function
# code on.
import os, struct, uuid

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "variable_handler")
os.makedirs(here, exist_ok=True)
vendor = uuid.UUID("11111111-2222-3333-4444-555555555555").bytes_le
code = lambda n: struct.pack("<Q", 0xC000000000000000 + n)
name = lambda s: (s + "\0").encode("utf-16-le")

def var(n, nm, data=b"", data_size=None, attrs=7):
    ds = len(data) if data_size is None else data_size
    return code(n) + vendor + struct.pack("<QQQ", attrs, len(nm), ds) + nm + data

def named(n, nm):
    return code(n) + struct.pack("<Q", len(nm)) + vendor + nm

def prop(n, nm):
    return code(n) + vendor + struct.pack("<Q", len(nm)) + struct.pack("<HHIQQ", 1, 1, 7, 1, 64) + nm

seeds = {
    "get": b"\x00" + var(0, name("Seed"), b"\0" * 8),
    "get_size_only": b"\x00" + var(0, name("Seed")),
    "next_first": b"\x00" + named(1, b"\0" * 64),
    "set": b"\x00" + var(2, name("Probe"), b"\x01\x02\x03"),
    "set_after_lock": b"\x08" + var(2, name("Probe"), b"\x09"),
    "delete": b"\x00" + var(2, name("Probe"), attrs=0),
    "query": b"\x00" + code(3) + struct.pack("<QQQQ", 7, 0, 0, 0),
    "lock": b"\x00" + named(4, name("Seed")),
    "exit": b"\x00" + code(5),
    "progress": b"\x00" + code(6),
    "prop_set": b"\x00" + prop(7, name("Seed")),
    "prop_get": b"\x00" + prop(8, name("Seed")),
    "skewed": b"\x03" + b"\xAA" * 5 + code(6),
    "odd_name": b"\x00" + var(2, name("Probe")[:-1], b"\x01"),
    "huge_sizes": b"\x00" + code(0) + vendor + struct.pack("<QQQ", 7, 0xFFFFFFFFFFFFFFF0, 0x20) + name("x"),
}
def run(flags, *messages):
    return bytes([0x10 | flags]) + b"".join(struct.pack("<H", len(m)) + m for m in messages)

seeds.update({
    "run_set_get": run(0, var(2, name("Probe"), b"\x01\x02\x03"), var(0, name("Probe"), b"\0" * 8)),
    "run_set_next": run(0, var(2, name("Probe"), b"\x01"), named(1, b"\0" * 64), named(1, name("Probe") + b"\0" * 50)),
    "run_set_delete_get": run(0, var(2, name("Probe"), b"\x01"), var(2, name("Probe"), attrs=0), var(0, name("Probe"), b"\0" * 8)),
    "run_append": run(0, var(2, name("Seed"), b"\x05", attrs=0x47), var(0, name("Seed"), b"\0" * 16)),
    "run_lock_set": run(0, named(4, name("Seed")), code(5), var(2, name("Seed"), b"\x09")),
    "run_query_after_set": run(0, var(2, name("Big"), b"\xAB" * 1000), code(3) + struct.pack("<QQQQ", 7, 0, 0, 0)),
    "scratch_set": b"\x20" + var(2, name("Probe"), b"\x01\x02\x03"),
    "scratch_set_too_big": b"\x20" + var(2, name("Probe"), b"\xCD" * 60),
    "scratch_odd_name": b"\x20" + var(2, name("Probe")[:-1], b"\x01"),
    "run_scratch_set_delete_get": run(0x20, var(2, name("Probe"), b"\x01"), var(2, name("Probe"), attrs=0), var(0, name("Probe"), b"\0" * 8)),
})
for file, data in seeds.items():
    with open(os.path.join(here, file), "wb") as f:
        f.write(data)
