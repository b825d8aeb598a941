#!/usr/bin/env python3
# Writes the seed corpus of smm_timing_query_fuzz. Layout: records (1, mod 46), query (1: bit 0 the
# all-records query, bit 1 the message size is all that follows), place (1, x64 bytes into the
# shared block), aim (1: 0 inside or past the block, 1 SMRAM, 2 over the message, 3 running into
# the block, 4 as given), then the message (24 or 40 bytes) and, without bit 1, an 8-byte size.
import os, struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "timing_query")
os.makedirs(here, exist_ok=True)

def head(records, query, place=0, aim=0): return bytes([records, query, place, aim])
def all_(status=0, count=0, dest=0): return struct.pack("<QQQ", status, count, dest)
def paged(function=2, status=0, number=0, start=0, dest=0): return struct.pack("<QQQQQ", function, status, number, start, dest)
size = lambda n: struct.pack("<Q", n)

seeds = {
    "all_fits": head(3, 3) + all_(count=3, dest=0x100),
    "all_too_small": head(5, 3) + all_(count=4, dest=0x100),
    "all_into_smram": head(2, 3, aim=1) + all_(count=9, dest=0x10),
    "all_over_itself": head(21, 3, aim=2) + all_(count=40),
    "all_short": head(1, 1) + all_(count=1, dest=0x100) + size(23),
    "paged_count": head(7, 2) + paged(function=1),
    "paged_copy": head(25, 2, place=8) + paged(number=5, start=18, dest=0x800),
    "paged_last_and_one_more": head(4, 2) + paged(number=2, start=3, dest=0x400),
    "paged_wrapping_pair": head(4, 2) + paged(number=2, start=(1 << 64) - 1, dest=0x400),
    "paged_wrapping_bytes": head(4, 2) + paged(number=0x0400000000000001, start=0, dest=0x400),
    "paged_over_itself": head(10, 2, aim=2) + paged(number=4, start=1),
    "paged_message_short_for_records": head(10, 0) + paged(number=3, start=0, dest=0x200) + size(3 * 68 + 31),
    "paged_unknown_function": head(1, 2) + paged(function=7),
    "paged_past_the_block": head(30, 2, place=250, aim=0) + paged(number=30, dest=0x3F00),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
