#!/usr/bin/env python3
"""Seeds of the SMM-instance fuzz targets, with the NVRAM seeds' own encoder (writes
corpus/smm_entry and corpus/nvram_update beside this script).
smm_entry/: an honest front end (flash-backed and memory-only, with and without a flush of its
image, with volatile variables to adopt) and front ends that lie: a short mailbox, addresses in
SMRAM, across the region's end or null, sizes that do not match, a failing callback.
nvram_update/: a flash-backed start, then Migrate and Replace calls with area images that hold
and ones that break a rule each."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_corpus as nvar  # noqa: E402

AREA = 0x4000
FLASH_BASE = 0xFF000000
SMRAM = 0x60000000
REGION = 768 + 0x40000 + 0x10000 + 8
VOLATILE_AT = 768 + 0x40000


def write(kind, name, data):
    os.makedirs(os.path.join(HERE, "corpus", kind), exist_ok=True)
    with open(os.path.join(HERE, "corpus", kind, name), "wb") as f:
        f.write(data)


def area_image(records, state=0xF0):
    nvar.AREA = AREA
    return nvar.area(records, [nvar.GLOBAL, nvar.VENDOR], state)


def address(mode, value=0):
    return bytes([mode]) + struct.pack("<Q", value)


def entry(flags=1, box=0, state=address(0), sync=address(0), callback=0, main=address(0), main_size=(0, 0), header=(0, 0),
          vol=address(0), vol_size=(0, 0), main_bytes=b"", vol_bytes=b""):
    return (bytes([flags, box]) + state + sync + bytes([callback]) + main + bytes([main_size[0]]) + struct.pack("<Q", main_size[1]) +
            bytes([header[0]]) + struct.pack("<I", header[1]) + vol + bytes([vol_size[0]]) + struct.pack("<Q", vol_size[1]) +
            struct.pack("<H", len(main_bytes)) + main_bytes + vol_bytes)


def smm_entry():
    volatile = nvar.store([nvar.record("Early", b"vol", 0x83, 0)], [nvar.VENDOR], 256)
    memory_store = nvar.store([nvar.record("Timeout", b"\x05\x00", 0x83, 0)], [nvar.GLOBAL], 512)
    seeds = {
        "flash": entry(),
        "flash_volatile": entry(vol_bytes=volatile),
        "flash_flush": entry(flags=1 | 2, main_bytes=area_image(nvar.common())),
        "flash_flush_erase_spare": entry(flags=1 | 2 | 4, main_bytes=area_image(nvar.common()[:2])),
        "flash_flush_garbage": entry(flags=1 | 2, main_bytes=b"\x5a" * 200),
        "memory_only": entry(flags=0, main_bytes=memory_store, vol_bytes=volatile),
        "mailbox_short": entry(box=0x80 | 31),
        "mailbox_empty": entry(box=0x80),
        "mailbox_unreadable": entry(flags=1 | 16),
        "callback_none": entry(callback=1),
        "callback_fails": entry(flags=1 | 8),
        "state_in_smram": entry(state=address(2, SMRAM)),
        "state_null": entry(state=address(2, 0)),
        "state_across_region_end": entry(state=address(1, REGION - 100)),
        "sync_in_smram": entry(sync=address(2, SMRAM + 0x1000)),
        "sync_across_region_end": entry(sync=address(1, REGION - 4)),
        "sync_misaligned": entry(sync=address(1, VOLATILE_AT + 0x10000 + 2)),
        "main_in_smram": entry(main=address(2, SMRAM)),
        "main_size_past_region": entry(main_size=(1, 0x80000)),
        "main_size_wraps": entry(main=address(1, 0x1000), main_size=(1, 0xFFFFFFFFFFFFF000)),
        "main_size_other": entry(flags=1 | 2, main_size=(1, 0x2000)),
        "header_past_image": entry(header=(1, AREA)),
        "volatile_in_smram": entry(vol=address(2, SMRAM + 0x100000)),
        "volatile_size_other": entry(vol_size=(1, 0x8000)),
        "volatile_across_region_end": entry(vol=address(1, VOLATILE_AT + 0x100), vol_size=(0, 0)),
    }
    for name, data in seeds.items():
        write("smm_entry", name, data)


def migrate(image, size=None, commit=True):
    size = len(image) if size is None else size
    return bytes([0 | (2 if commit else 0)]) + struct.pack("<IH", size, len(image)) + image


def replace(main_offset, backup_offset, size, image):
    return bytes([1]) + struct.pack("<IIIH", main_offset, backup_offset, size, len(image)) + image


def nvram_update():
    good = area_image(nvar.common())
    seeds = {
        "migrate": migrate(good),
        "migrate_no_commit": migrate(good, commit=False),
        "migrate_wrong_size": migrate(good[:AREA // 2], size=AREA // 2),
        "migrate_bad_header": migrate(b"\0" * 96 + good[96:]),
        "migrate_superseded_state": migrate(area_image(nvar.common(), state=0xE0)),
        "migrate_then_replace": migrate(good) + replace(4 * AREA, 5 * AREA, AREA, good),
        "replace": replace(2 * AREA, 3 * AREA, AREA, good),
        "replace_grow": replace(2 * AREA, 4 * AREA, 2 * AREA, area_image_sized(2 * AREA)),
        "replace_backup_not_erased": replace(2 * AREA, 0, AREA, good),
        "replace_overlapping": replace(2 * AREA, 2 * AREA + AREA // 2, AREA, good),
        "replace_outside_part": replace(8 * AREA, 9 * AREA, AREA, b""),
        "replace_outside_flash": replace(0x2000000, 0x2004000, AREA, b""),
        "replace_no_area": replace(2 * AREA, 3 * AREA, AREA, b"\xff" * 64),
        "replace_wrapping": replace(0xFFFFF000, 3 * AREA, AREA, b""),
    }
    for name, data in seeds.items():
        write("nvram_update", name, data)


def area_image_sized(size):
    nvar.AREA = size
    return nvar.area(nvar.common(), [nvar.GLOBAL, nvar.VENDOR])


def main():
    smm_entry()
    nvram_update()


if __name__ == "__main__":
    main()
