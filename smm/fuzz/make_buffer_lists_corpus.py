#!/usr/bin/env python3
"""Seeds of the buffer-list fuzz target (writes corpus/buffer_lists beside this script): memory
maps of the shapes DXE reports (run-time code and data, ACPI NVS, reserved memory over system
memory and over MMIO, ranges at the top of the address space and wrapping it), attributes tables
with read-only run-time ranges, GCD maps with MMIO, a legacy BIOS with and without a shadow end,
and probes at and across every edge."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "buffer_lists")
RESERVED, RT_CODE, RT_DATA, CONVENTIONAL, ACPI_NVS = 0, 5, 6, 7, 10
GCD_SYSTEM, GCD_MMIO, GCD_RESERVED = 2, 3, 1
RO = 0x20000


def desc(kind, start, pages, attribute=0):
    return struct.pack("<I4xQQQQ", kind, start, 0, pages, attribute)


def gcd(base, length, kind):
    return struct.pack("<QQI", base, length, kind)


def probe(buffer, length):
    return struct.pack("<QQ", buffer, length)


def seed(flags, shadow, stride, memory, attributes, gcds, probes):
    head = struct.pack("<BIBBBB", flags, shadow, stride - 40, len(memory), len(attributes), len(gcds))
    return head + b"".join(memory) + b"".join(attributes) + b"".join(gcds) + b"".join(probes)


def main():
    os.makedirs(OUT, exist_ok=True)
    memory = [desc(RT_DATA, 0x7F000000, 16), desc(RT_CODE, 0x7F010000, 8, RO), desc(ACPI_NVS, 0x7E000000, 4),
              desc(CONVENTIONAL, 0x100000, 256), desc(RESERVED, 0x80000000, 4), desc(RESERVED, 0xFED00000, 1)]
    gcds = [gcd(0x0, 0xE0000000, GCD_SYSTEM), gcd(0xFE000000, 0x1000000, GCD_MMIO), gcd(0xE0000000, 0x10000000, GCD_MMIO)]
    probes = [probe(0x7F000000, 0x10000), probe(0x7F00FFFF, 2), probe(0x7F010000, 1), probe(0x7E000000, 0), probe(0x80000000, 0x4000),
              probe(0xFED00000, 0x10), probe(0xFE000000, 0x1000000), probe(0x60FFFFFF, 1), probe(0x5FFFFFFF, 2), probe(0, 0),
              probe(0xFFFFFFFFFFFFF000, 0x1000), probe(0xFFFFFFFFFFFFF000, 0x1001)]
    seeds = {
        "board": seed(4, 0, 48, memory, [desc(RT_CODE, 0x7F000000, 2, RO), desc(RT_DATA, 0x7F002000, 1)], gcds, probes),
        "descriptor_stride_40": seed(0, 0, 40, memory, [], gcds, probes),
        "legacy_default_shadow": seed(1, 0, 48, memory[:2], [], gcds, [probe(0x400, 0x9FC00), probe(0x3FF, 2), probe(0xE0000, 0x20000), probe(0xDFFFF, 2)]),
        "legacy_shadow_end": seed(3, 0xE7FFF, 48, memory[:2], [], gcds, [probe(0xE8000, 0x18000), probe(0xE7FFF, 1), probe(0xFFFFF, 1)]),
        "legacy_shadow_end_out_of_range": seed(3, 0x100000, 48, [], [], [], [probe(0xE0000, 0x20000)]),
        "top_of_memory": seed(4, 0, 56, [desc(RT_DATA, 0xFFFFFFFFFFFFF000, 1), desc(RT_DATA, 0xFFFFFFFFFFFFF000, 2), desc(RT_DATA, 0x1000, 0xFFFFFFFFFFFFF)],
                              [desc(RT_CODE, 0xFFFFFFFFFFFFE000, 3, RO)], [gcd(0xFFFFFFFFFFFFF000, 0x1000, GCD_MMIO), gcd(0xFFFFFFFFFFFFF000, 0x2000, GCD_MMIO)],
                              [probe(0xFFFFFFFFFFFFF000, 0x1000), probe(0xFFFFFFFFFFFFFFFF, 1), probe(0xFFFFFFFFFFFFFFFF, 0)]),
        "smram_edges": seed(0, 0, 48, [desc(RT_DATA, 0x5FFFF000, 0x1002)], [], [], [probe(0x5FFFF000, 0x1000), probe(0x5FFFF000, 0x1001), probe(0x61000000, 0x1000)]),
        "empty_lists": seed(0, 0, 40, [], [], [], [probe(0x1000, 0x1000)]),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
