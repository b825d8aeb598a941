#!/usr/bin/env python3
# Writes the seed corpus of smm_mailbox_fuzz. Layout: open flag (1), handler sequence (4), the
# 80-byte mailbox, the 24-byte message header, then operations of 9 bytes (op, a, b); op % 6: 0 SMI
# 0xD9 with command a, 1 GetCallerBlock(a), 2 SetCallerBlock(a), 3 buffer rule at C + a for b
# bytes, 4 request check, 5 the caller rewrites a word of the mailbox.
import os, struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "mailbox")
os.makedirs(here, exist_ok=True)
OPEN, CLOSE, RUN, REQ = 0xC0000001, 0xC0000002, 0xC0000003, 0xC0000004

def mailbox(state=0, buf=0, cmd=0, seq=0, w0=0, w1=0):
    return struct.pack("<QQII", state, buf, cmd, seq) + struct.pack("<II", w0, w1) + b"\0" * 48

def header(guid_data1=0, guid_data2=0, length=0):
    return struct.pack("<IHH8sQ", guid_data1, guid_data2, 0, b"\0" * 8, length)

op = lambda o, a=0, b=0: struct.pack("<BII", o, a & 0xFFFFFFFF, b & 0xFFFFFFFF)

seeds = {
    "open_run_close": b"\x00" + struct.pack("<I", 0) + mailbox(w0=0x40000) + header(2, 16, 64) + op(0, OPEN) + op(0, RUN) + op(0, CLOSE),
    "open_too_big": b"\x00" + struct.pack("<I", 5) + mailbox(w0=0x40001) + header() + op(0, OPEN),
    "run_oversized": b"\x01" + struct.pack("<I", 0x101) + mailbox() + header(2, 0, 0x40000 - 23) + op(0, RUN),
    "run_largest": b"\x01" + struct.pack("<I", 0x101) + mailbox() + header(2, 0xFFFF, 0x40000 - 24) + op(0, RUN),
    "request": b"\x01" + struct.pack("<I", 0x101) + mailbox(cmd=REQ, w0=0x50) + header() + op(4) + op(1, 0x50) + op(2, 0x50),
    "request_other": b"\x01" + struct.pack("<I", 0x101) + mailbox(cmd=REQ, w0=0x51) + header() + op(1, 0x50) + op(0x81, 0x50),
    "buffer_rule": b"\x01" + struct.pack("<I", 0x101) + mailbox() + header() + op(3, 0x100, 0x10) + op(3, 0x40000 - 8, 16) + op(3, -8, 16) + op(3, 0, 0),
    "rewrites": b"\x01" + struct.pack("<I", 0x101) + mailbox() + header() + op(5, 20, 7) + op(0, CLOSE) + op(0x80, OPEN),
}
for file, data in seeds.items():
    with open(os.path.join(here, file), "wb") as f:
        f.write(data)
