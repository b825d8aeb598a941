#!/bin/sh
# Makes the seed corpus of the load-option fuzz target: options of the shapes boot managers and
# operating systems write (with the boot manager's "BO" tag, "GO" groups and their "NO" member
# blocks among them), and a few that break one rule each.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/corpus/load_option"
mkdir -p "$here/corpus/load_option"
python3 - "$here/corpus/load_option" <<'PY'
import struct, sys
out = sys.argv[1]
def node(t, s, body=b""): return bytes([t, s]) + struct.pack("<H", 4 + len(body)) + body
acpi = node(2, 1, struct.pack("<II", 0x0A0341D0, 0))
pci = node(1, 1, bytes([2, 8]))
sata = node(3, 0x12, struct.pack("<HHH", 0, 0xFFFF, 0))
hd = node(4, 1, struct.pack("<IQQ", 1, 0x800, 0x37DF) + bytes(range(16)) + bytes([2, 2]))
fp = node(4, 4, "\\EFI\\BOOT\\BOOTX64.EFI\0".encode("utf-16-le"))
bbs = node(5, 1, struct.pack("<HH", 3, 0) + b"CD\0")
end = node(0x7F, 0xFF)
def desc(text): return (text + "\0").encode("utf-16-le")
def option(attr, text, path, optional=b"", length=None):
    return struct.pack("<IH", attr, len(path) if length is None else length) + desc(text) + path + optional
def w(name, data): open(out + "/" + name, "wb").write(data)
w("full_path", option(1, "UEFI OS", acpi + pci + sata + hd + fp + end))
w("short_form", option(1, "ubuntu", hd + fp + end, b"\x01\x02\x03"))
w("bbs_inactive", option(0, "CD-ROM", bbs + end))
w("two_paths", option(1, "two", hd + node(0x7F, 0x01) + acpi + end, b"tail"))
w("unterminated_description", struct.pack("<IH", 1, 4) + "AB".encode("utf-16-le"))
w("list_past_end", option(1, "x", hd + end, length=0x400))
w("end_outside_list", option(1, "x", hd + end, length=len(hd)))
w("zero_length_node", option(1, "x", bytes([4, 4, 0, 0]) + end))
w("head_only", struct.pack("<IH", 1, 4))
BO, GO, NO = struct.pack("<I", 0x4F420000), struct.pack("<I", 0x4F470000), struct.pack("<I", 0x4F4E0000)
name = node(1, 4, bytes.fromhex("EF47642DC93BA041AC194D51D01B4CE6") + desc("4C530001230405117143"))
legacy = node(1, 4, bytes.fromhex("AE84B11DF581724E85442BAB0C2CAC5C") + bytes([5, 0, 0, 1, 6, 0]))
def member(body, length=None):
    return NO + struct.pack("<I", 8 + len(body) if length is None else length) + body
m1 = option(1, "Micron", bbs + end + legacy + end, BO)
m2 = option(0, "Samsung", bbs + end + legacy + end, BO + b"m2")
w("tagged_device", option(1, "UEFI: SanDisk Ultra, Partition 1", acpi + pci + hd + end + name + end, BO))
w("group", option(1, "Hard Drive", bbs + end, GO + member(m1) + member(m2) + b"hdr"))
w("group_member_too_long", option(1, "Hard Drive", bbs + end, GO + member(m1) + member(m2, 8 + len(m2) + 1)))
w("group_member_too_short", option(1, "Hard Drive", bbs + end, GO + member(m1, 19) + m1))
w("group_nested", option(1, "Hard Drive", bbs + end, GO + member(option(1, "g", bbs + end, GO + member(m1)))))
w("group_member_broken", option(1, "Hard Drive", bbs + end, GO + member(struct.pack("<IH", 1, 4) + b"A\0\0\0\x7f\xff")))
w("masked", option(9, "masked", node(1, 4, bytes.fromhex("E775E299A075374BA2E6C5385E6C00CB")) + end + bbs + end, BO))
PY
echo "corpus written to $here/corpus/load_option"
