#!/usr/bin/env python3
"""Seeds of the ROM-layout, trusted-volume and image-origin fuzz targets, with an encoder of their
own (writes corpus/rom_layout, corpus/trusted_volume and corpus/image_origin beside this script).
rom_layout/: byte 0 is 0 for a "ROML" section, 1 for the HOBs of a HOB list holding the block;
trusted_volume/: the HOBs of a HOB list (FV3 and FV2 HOBs naming the volume's parent);
image_origin/: byte 0 the board's answers, then device-path nodes."""
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROM_LAYOUT_HOB = uuid.UUID("00781ca1-5de3-405f-abb8-379c3c076984").bytes_le
OTHER_GUID = uuid.UUID("12345678-9abc-4def-8123-456789abcdef").bytes_le
CHILD_BASE = 0xFF400000
PARENT = uuid.UUID("5a2b6c11-0d3e-4f70-8192-a3b4c5d6e7f8").bytes_le
TRUSTED_VOLUME = uuid.UUID("1c2d3e4f-5061-4273-8495-a6b7c8d9eafb").bytes_le
OTHER_VOLUME = uuid.UUID("2d3e4f50-6172-4384-95a6-b7c8d9eafb0c").bytes_le
LOAD_FILE_VENDOR = uuid.UUID("5023b95c-db26-429b-a648-bd47664c8012").bytes_le


def write(kind, name, data):
    os.makedirs(os.path.join(HERE, "corpus", kind), exist_ok=True)
    with open(os.path.join(HERE, "corpus", kind, name), "wb") as f:
        f.write(data)


def hob(kind, body, length=None):
    return struct.pack("<HHI", kind, 8 + len(body) if length is None else length, 0) + body


def guid_hob(name, data, length=None):
    return hob(4, name + data, length)


def resource_hob():
    return hob(3, OTHER_GUID + struct.pack("<IIQQ", 0, 7, 0x10000000, 0x40000000))


def area(name, base, size, attributes):
    return name + struct.pack("<QIIII", base, 0, size, 0, attributes)


AREAS = [area(TRUSTED_VOLUME, 0xFF000000, 0x800000, 0x200), area(OTHER_VOLUME, 0xFF800000, 0x100000, 1)]


def section(areas, entry_size=40, count=None, version=0x00020003):
    entries = b"".join(a + b"\0" * (entry_size - 40) for a in areas)
    return b"\0" * 16 + b"ROML" + struct.pack("<III", version, entry_size, len(areas) if count is None else count) + entries


def block(areas, record_size=48, entry_size=40):
    records = b""
    for i, a in enumerate(areas):
        records += struct.pack("<II", 40 + 48 * i, 0) + a
    head = struct.pack("<IIQ", 0x00020003, entry_size, record_size)
    return head + records


def rom_layout():
    write("rom_layout", "section_two_areas", b"\0" + section(AREAS))
    write("rom_layout", "section_wide_entries", b"\0" + section(AREAS, entry_size=56))
    write("rom_layout", "section_count_past_end", b"\0" + section(AREAS, count=3))
    write("rom_layout", "section_no_areas", b"\0" + section([]))
    write("rom_layout", "hob_block", b"\1" + resource_hob() + guid_hob(ROM_LAYOUT_HOB, block(AREAS)))
    write("rom_layout", "hob_two_blocks", b"\1" + guid_hob(ROM_LAYOUT_HOB, block(AREAS[:1])) + guid_hob(ROM_LAYOUT_HOB, block(AREAS)))
    write("rom_layout", "hob_record_size_wrong", b"\1" + guid_hob(ROM_LAYOUT_HOB, block(AREAS, record_size=40)))
    write("rom_layout", "hob_short_entries", b"\1" + guid_hob(ROM_LAYOUT_HOB, block(AREAS, entry_size=36)))
    write("rom_layout", "hob_part_record", b"\1" + guid_hob(ROM_LAYOUT_HOB, block(AREAS)[:-8]))
    write("rom_layout", "hob_other_guid", b"\1" + guid_hob(OTHER_GUID, block(AREAS)))
    # A HOB whose length runs past the end of the list, ahead of the block.
    write("rom_layout", "hob_length_past_list", b"\1" + hob(3, b"\0" * 40, length=0x400) + guid_hob(ROM_LAYOUT_HOB, block(AREAS)))


def fv2(base, name):
    return hob(9, struct.pack("<QQ", base, 0x10000) + name + OTHER_GUID)


def fv3(base, name, extracted=1, length=None):
    return hob(12, struct.pack("<QQIB3x", base, 0x10000, 0, extracted) + name + OTHER_GUID, length)


def trusted_volume():
    write("trusted_volume", "fv3_extracted", resource_hob() + fv3(CHILD_BASE, PARENT))
    write("trusted_volume", "fv3_not_extracted_fv2_names_parent", fv3(CHILD_BASE, OTHER_GUID, extracted=0) + fv2(CHILD_BASE, PARENT))
    write("trusted_volume", "fv3_before_fv2", fv2(CHILD_BASE, OTHER_GUID) + fv3(CHILD_BASE, PARENT))
    write("trusted_volume", "fv2_other_base", fv2(0xFF000000, PARENT))
    write("trusted_volume", "fv2_other_parent", fv2(CHILD_BASE, OTHER_GUID))
    write("trusted_volume", "fv3_short", fv3(CHILD_BASE, PARENT, length=40))
    write("trusted_volume", "no_hobs", b"")
    write("trusted_volume", "hob_length_past_list", hob(3, b"\0" * 40, length=0x400) + fv3(CHILD_BASE, PARENT))
    write("trusted_volume", "hob_shorter_than_header", hob(3, b"", length=4) + fv3(CHILD_BASE, PARENT))


def node(kind, subtype, body=b""):
    return bytes([kind, subtype]) + struct.pack("<H", 4 + len(body)) + body


def text(s):
    return (s + "\0").encode("utf-16-le")


FV = lambda name: node(4, 7, name)
FV_FILE = node(4, 6, OTHER_GUID)
PCI_ROOT = node(2, 1, struct.pack("<II", 0x0A0341D0, 0))
PCI = lambda dev, fn: node(1, 1, bytes([fn, dev]))
OFFSET = node(4, 8, struct.pack("<IQQ", 0, 0, 0xFFFF))
MEMMAP = node(1, 3, struct.pack("<IQQ", 0xB, 0xFF000000, 0xFF7FFFFF))
SATA = node(3, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0))
HD = node(4, 1, struct.pack("<IQQ", 1, 0x800, 0x10000) + OTHER_VOLUME + bytes([2, 2]))
USB = node(3, 5, bytes([1, 0]))
FILE = node(4, 4, text("\\EFI\\BOOT\\BOOTX64.EFI"))
MAC = node(3, 11, bytes(range(6)) + b"\0" * 26 + b"\1")


def image_origin():
    write("image_origin", "trusted_volume_file", b"\0" + FV(TRUSTED_VOLUME) + FV_FILE)
    write("image_origin", "nested_volumes_file", b"\0" + FV(TRUSTED_VOLUME) + FV(OTHER_VOLUME) + FV_FILE)
    write("image_origin", "untrusted_volume_file", b"\0" + FV(OTHER_VOLUME) + FV_FILE)
    write("image_origin", "option_rom", b"\0" + PCI_ROOT + PCI(3, 0) + OFFSET)
    write("image_origin", "embedded_rom", b"\1" + PCI_ROOT + PCI(3, 0) + OFFSET)
    write("image_origin", "memory_mapped", b"\0" + MEMMAP + FV_FILE)
    write("image_origin", "fixed_disk_file", b"\0" + PCI_ROOT + PCI(8, 0) + SATA + HD + FILE)
    write("image_origin", "removable_disk_file", b"\2" + PCI_ROOT + PCI(8, 0) + SATA + HD + FILE)
    write("image_origin", "usb_file", b"\0" + PCI_ROOT + PCI(9, 0) + USB + FILE)
    write("image_origin", "network", b"\0" + PCI_ROOT + PCI(3, 1) + MAC + node(3, 12, b"\0" * 23))
    write("image_origin", "load_file_vendor", b"\0" + node(4, 3, LOAD_FILE_VENDOR) + FV_FILE)
    write("image_origin", "text_nodes", b"\0" + node(3, 24, b"http://x/y") + node(3, 13, b"\0" * 56) +
          node(3, 23, struct.pack("<I", 1) + b"\0" * 8) + node(1, 4, OTHER_GUID) + node(0x33, 0x44, b"\xAB\xCD"))
    write("image_origin", "short_nodes", b"\0" + node(4, 7, b"\0" * 4) + node(1, 3, b"\0" * 6) + node(4, 1, b"\0" * 10))


def main():
    rom_layout()
    trusted_volume()
    image_origin()


if __name__ == "__main__":
    main()
