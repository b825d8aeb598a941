#!/usr/bin/env python3
# Seeds of the deferral fuzz target: op bytes (0/1 a load whose path the next byte picks, 2 a path
# that does not hold together, 3 the end of DXE, 4 a read at the index the next byte gives, 5 reads
# with missing outputs).
import os, shutil
d = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "deferral")
shutil.rmtree(d, ignore_errors=True)
os.makedirs(d)
seeds = {
    "one_rom_twice": bytes([0, 0x01, 0, 0x01, 4, 0]),
    "two_then_one_loads": bytes([0, 0x01, 0, 0x82, 3, 0, 0x01, 4, 0, 4, 1, 4, 0]),
    "late_load_of_unknown": bytes([3, 0, 0x05, 4, 0]),
    "malformed": bytes([2, 0, 0x03, 2, 3, 2, 4, 0]),
    "missing_outputs": bytes([0, 0x01, 5, 4, 7]),
    "many": bytes([0, i] [j % 2] for i in range(8) for j in range(2)) + bytes([3, 0, 3, 4, 0, 4, 1, 4, 2]),
}
for name, data in seeds.items():
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)
