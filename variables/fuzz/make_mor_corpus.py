#!/usr/bin/env python3
# Makes the seed corpus of mor_lock_fuzz: steps {u8 what (bit 0 the lock, bit 1 another vendor),
# u8 attributes, u8 size, bytes}.
import os

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = [1, 2, 3, 4, 5, 6, 7, 8]


def step(what, attributes, data):
    return bytes([what, attributes, len(data)]) + bytes(data)


SEEDS = {
    "values": step(0, 7, [0x10]) + step(0, 7, [0x11]) + step(0, 7, [0x01]) + step(0, 6, [1]) + step(0, 7, [0, 0]),
    "lock_without_key": step(1, 7, [1]) + step(0, 7, [1]) + step(1, 7, KEY) + step(1, 7, [0]),
    "key_unlocks": step(1, 7, KEY) + step(0, 7, [1]) + step(1, 7, KEY) + step(0, 7, [0x11]),
    "wrong_key": step(1, 7, KEY) + step(1, 7, [1, 2, 3, 4, 5, 6, 7, 9]) + step(1, 7, KEY) + step(0, 7, [0]),
    "zero_key": step(1, 7, [0] * 8) + step(1, 7, [0] * 8) + step(0, 7, [1]),
    "deletes_and_shapes": step(1, 0, []) + step(1, 7, []) + step(1, 7, [1, 2]) + step(1, 7, [2]) + step(0, 0, []),
    "other_vendors": step(2, 7, [0x10]) + step(3, 7, [9]) + step(1, 7, [1]) + step(2, 7, [1]),
}

if __name__ == "__main__":
    out = os.path.join(HERE, "corpus", "mor")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
