#!/usr/bin/env python3
# Writes the seed corpus of boot_xhci_walk_fuzz: BAR images of an xHCI controller, the input being
# the BAR's bytes. The capability registers at 0 (CAPLENGTH, HCIVERSION, HCSPARAMS1-3, HCCPARAMS1
# with the chain pointer, DBOFF, RTSOFF, HCCPARAMS2), PAGESIZE at CAPLENGTH + 8, the chain from it.
import os, struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "xhci_walk")
os.makedirs(here, exist_ok=True)

def bar(size, caplength=0x80, hcs1=0x08000420, hcs2=0, hcc1=0x1, chain=0x800, pagesize=1, caps=b"", at=None):
    image = bytearray(size)
    struct.pack_into("<BBHIIIIIII", image, 0, caplength, 0, 0x0110, hcs1, hcs2, 0, (hcc1 & 0xFFFF) | (chain // 4) << 16, 0x3000, 0x2000, 0)
    if caplength + 12 <= size:
        struct.pack_into("<I", image, caplength + 8, pagesize)
    start = chain if at is None else at
    image[start:start + len(caps)] = caps
    return bytes(image[:size])

def cap(id_, next_, minor=0, major=0, body=()):
    return struct.pack("<I", id_ | next_ << 8 | minor << 16 | major << 24) + b"".join(struct.pack("<I", d) for d in body)

legacy = cap(1, 2, body=(0x2001,))
usb2 = cap(2, 4, 0, 2, (0x20425355, 0x0401, 0))
usb30 = cap(2, 4, 0, 3, (0x20425355, 0x0205, 0))
usb31 = cap(2, 4, 0x10, 3, (0x20425355, 0x0207, 0))
debug = cap(10, 0, body=(0,) * 12)
seeds = {
    "board_controller": bar(0x1000, caps=legacy + usb2 + usb30 + usb31 + debug),
    "one_scratchpad": bar(0x1000, hcs2=0x08000000, caps=legacy + debug),
    "chain_past_the_bar": bar(0x900, chain=0x3FFFC),
    "next_past_the_bar": bar(0x900, caps=cap(1, 0xFF, body=(0,))),
    "endless_chain": bar(0x2000, caps=cap(1, 1) * 0x600),
    "many_usb3x": bar(0x1000, caps=b"".join(cap(2, 4, m, 3, (0x20425355, 0x0101, 0)) for m in [0x01, 0x10, 0x20] * 9) + debug),
    "caplength_too_small": bar(0x100, caplength=0x10),
    "pagesize_of_two_sizes": bar(0x1000, pagesize=3, caps=debug),
    "tiny_bar": bar(0x20),
    "cut_in_a_capability": bar(0x808, caps=usb2),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
