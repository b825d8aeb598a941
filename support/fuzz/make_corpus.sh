#!/bin/sh
# Makes the seed corpus of the device-path fuzz target: well-formed paths of every node type the
# validator accepts, two instances, and a few that break one rule each.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/corpus/device_path"
mkdir -p "$here/corpus/device_path"
python3 - "$here/corpus/device_path" <<'PY'
import struct, sys
out = sys.argv[1]
def node(t, s, body=b""): return bytes([t, s]) + struct.pack("<H", 4 + len(body)) + body
acpi = node(2, 1, struct.pack("<II", 0x0A0341D0, 0))
pci = node(1, 1, bytes([0, 0x1F]))
sata = node(3, 0x12, struct.pack("<HHH", 2, 0xFFFF, 0))
hd = node(4, 1, struct.pack("<IQQ", 1, 0x800, 0x100000) + bytes(range(16)) + bytes([2, 2]))
fp = node(4, 4, "\\EFI\\BOOT\\BOOTX64.EFI\0".encode("utf-16-le"))
bbs = node(5, 1, struct.pack("<HH", 2, 0) + b"disk\0")
end, inst = node(0x7F, 0xFF), node(0x7F, 0x01)
def w(name, data): open(out + "/" + name, "wb").write(data)
w("end_only", end)
w("disk_file", acpi + pci + sata + hd + fp + end)
w("two_instances", acpi + pci + inst + acpi + pci + sata + end)
w("bbs", bbs + end)
w("type6", acpi + node(6, 1, b"xxxx") + end)
w("zero_length", acpi + bytes([1, 1, 0, 0]) + end)
w("cut_end", acpi + pci + end[:2])
w("node_past_end", acpi + bytes([1, 1, 0xFF, 0]) + end)
w("long_end", acpi + node(0x7F, 0xFF, b"tail"))
PY
echo "corpus written to $here/corpus/device_path"
