#!/bin/sh
# Makes the seed corpus of the load-option fuzz target: options of the shapes boot managers and
# operating systems write, and a few that break one rule each.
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
PY
echo "corpus written to $here/corpus/load_option"
