#!/usr/bin/env python3
# Writes the seed corpus of smm_psp_erase_fuzz. Layout: control (1: bit 0 a buffer check, 1 the SMM
# PSP flash service, 2 the PSP's own region found, 3 the fTPM's region found, 4 the check refuses,
# 5 the erase fails, 6 the size handed over is the block's, 7 the size handed over is 0), the mask
# (1), the data byte (1), then the rest of the block the byte sits in.
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "psp_erase")
os.makedirs(here, exist_ok=True)
ALL = 1 | 2 | 4 | 8
seeds = {
    "erase_both": bytes([ALL, 3, 1, 0]),
    "keep": bytes([ALL, 3, 0, 0]),
    "mask_zero": bytes([ALL, 0, 1, 0]),
    "own_region_only": bytes([ALL, 1, 1, 0]),
    "own_entry_missing": bytes([1 | 2 | 8, 3, 1, 0]),
    "refused_buffer": bytes([ALL | 16, 3, 1, 0]),
    "no_buffer_check": bytes([2 | 4 | 8, 3, 1, 0]),
    "first_erase_fails": bytes([ALL | 32, 3, 1, 0]),
    "size_zero": bytes([ALL | 128, 3, 1, 0]),
    "no_byte": bytes([ALL | 64, 3, 1]),
    "other_byte": bytes([ALL | 64, 3, 2, 0, 0, 0]),
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
