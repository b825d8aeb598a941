#!/usr/bin/env python3
# Seeds of the connect-policy, memory-type and capsule-HOB fuzz targets: the shapes the board
# makes, and a few that break one rule each.
import os, struct, sys, shutil

here = os.path.dirname(os.path.abspath(__file__))

def reset(name):
    d = os.path.join(here, "corpus", name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d

def write(d, name, data):
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)

def node(t, s, body=b""): return bytes([t, s]) + struct.pack("<H", 4 + len(body)) + body
end = node(0x7F, 0xFF)
root = node(2, 1, struct.pack("<II", 0x0A0341D0, 0))
def pci(dev, fn): return node(1, 1, bytes([fn, dev]))

# connect_policy: flags byte (bit 0 network class, bit 1 add-on ROM class, bit 2 recursive), path.
d = reset("connect_policy")
card = root + pci(0x0D, 2) + pci(0, 0)
addin = root + pci(0x0D, 3) + pci(0, 0)
board = root + pci(0x0D, 4) + pci(0, 0)
rom = node(4, 8, struct.pack("<IQQ", 0, 0, 0xFFFF))
memmap = node(1, 3, struct.pack("<IQQ", 0, 0xFEC00000, 0xFEC0FFFF))
mac = node(3, 11, bytes(32) + b"\x01")
write(d, "network_card", b"\x01" + card + end)
write(d, "network_child", b"\x01" + card + mac + end)
write(d, "addin_rom", b"\x02" + addin + rom + end)
write(d, "board_rom", b"\x02" + board + memmap + end)
write(d, "rom_and_more", b"\x03" + addin + rom + mac + end)
write(d, "root_only", b"\x04" + root + end)
write(d, "no_such_device", b"\x07" + root + pci(0x1F, 7) + end)
write(d, "two_instances", b"\x00" + card + node(0x7F, 0x01) + addin + end)
write(d, "short_node", b"\x03" + root[:3])
write(d, "node_past_end", b"\x03" + bytes([1, 1, 0xFF, 0x00]) + end)
write(d, "end_only", b"\x00" + end)

# memory_types: cap (8), start pages (4), pages now (8), flags (1), HOB length (1), HOB, table.
d = reset("memory_types")
def bins(pairs): return b"".join(struct.pack("<II", t, n) for t, n in pairs)
board_bins = bins([(9, 32), (10, 64), (0, 64), (6, 2048), (5, 64), (4, 0x800), (16, 0)])
in_use = bins([(9, 5), (10, 0), (0, 20), (6, 637), (5, 0), (4, 0x900), (16, 0)])
def mt(cap, start, now, read, hob, table):
    return struct.pack("<QIQ", cap, start, now) + bytes([read, len(hob)]) + hob + table
write(d, "board", mt(0x80000, 0x100, 0x1200, 1, board_bins, in_use))
write(d, "runtime_grows", mt(0x80000, 0, 0, 1, bins([(6, 0x10), (16, 0)]), bins([(6, 0x400), (16, 0)])))
write(d, "over_cap", mt(0x100, 0, 0x50000, 1, bins([(6, 0x10), (4, 0x10), (16, 0)]), bins([(6, 0x400), (16, 0)])))
write(d, "map_unread", mt(0x80000, 0, 0, 0, bins([(4, 0x100), (16, 0)]), b""))
write(d, "huge_cap", mt(0xFFFFFFFFFFFFFFFF, 0, 0xFFFFFFFFFFF, 1, bins([(6, 1), (4, 1), (16, 0)]), bins([(6, 0xFFFFFFFF), (16, 0)])))
write(d, "no_marker", mt(0x80000, 0, 0, 1, bins([(6, 0x10)]), b""))
write(d, "half_entry", mt(0x80000, 0, 0, 1, bins([(6, 0x10), (16, 0)]) + b"\x01\x02\x03", b""))
write(d, "seventeen", mt(0x80000, 0, 0, 1, bins([(6, 1)] * 16 + [(16, 0)]), b""))

# capsule_hob: HOB part length (2), HOBs, then the capsules' memory.
d = reset("capsule_hob")
def hob(t, body): return struct.pack("<HHI", t, 8 + len(body), 0) + body
def capsule_hob(offset, length): return hob(11, struct.pack("<QQ", offset, length))
def capsule(guid, flags, header, image, payload=b""):
    return guid + struct.pack("<III", header, flags, image) + payload
g1 = bytes(range(16))
g2 = bytes(range(16, 32))
mem = capsule(g1, 0x20000, 28, 40, bytes(12)) + capsule(g2, 0, 28, 28) + capsule(g1, 0x30000, 28, 28)
hobs = capsule_hob(0, 40) + capsule_hob(40, 28) + capsule_hob(68, 28) + hob(4, bytes(16))
write(d, "three_capsules", struct.pack("<H", len(hobs)) + hobs + mem)
bad = capsule(g1, 0x20000, 100, 40) + capsule(g1, 0x20000, 28, 200)
hobs = capsule_hob(0, 28) + capsule_hob(28, 28)
write(d, "inconsistent_sizes", struct.pack("<H", len(hobs)) + hobs + bad)
hobs = capsule_hob(0, 40)[:-3]
write(d, "cut_short", struct.pack("<H", len(hobs)) + hobs + mem)
hobs = hob(11, struct.pack("<Q", 0))
write(d, "short_capsule_hob", struct.pack("<H", len(hobs)) + hobs + mem)
