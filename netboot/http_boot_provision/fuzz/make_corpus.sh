#!/bin/sh
# Makes the seed corpora of HttpBootProvisionDxe's fuzz targets: Setup images as the BMC sends them
# (HTTP and other schemes, the blank URI with and without HTTP options, short images) with
# NetworkStackVar of several sizes (oob_setup), and Boot#### bodies with and without URI nodes,
# with nodes cut short and descriptions without their end (uri_walk).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/corpus/oob_setup" "$here/corpus/uri_walk"
mkdir -p "$here/corpus/oob_setup" "$here/corpus/uri_walk"
python3 - "$here/corpus" <<'PY'
import struct, sys
out = sys.argv[1]
def w(d, name, data): open(out + "/" + d + "/" + name, "wb").write(data)
def u16(s): return s.encode("utf-16-le")
def node(t, s, body): return struct.pack("<BBH", t, s, 4 + len(body)) + body
END = node(0x7F, 0xFF, b"")
def path(uri=None):
    p = node(2, 1, struct.pack("<II", 0x0A0341D0, 0)) + node(1, 1, bytes([1, 3])) + node(1, 1, bytes([1, 0]))
    p += node(3, 0x0B, bytes(32) + b"\x01") + node(3, 0x0C, bytes(23))
    if uri is not None: p += node(3, 0x18, uri)
    return p + END
def body(desc, p): return struct.pack("<IH", 1, len(p)) + u16(desc) + b"\0\0" + p
def setup(slots, mode303=0, backup=0xFF):
    s = bytearray(3892)
    s[303] = mode303; s[580] = backup
    for i, (nic, ip, desc, uri) in enumerate(slots):
        o = 626 + 408 * i
        s[o] = nic; s[o + 1] = ip
        d = u16(desc)[:150]; s[o + 2:o + 2 + len(d)] = d
        u = u16(uri)[:256]; s[o + 152:o + 152 + len(u)] = u
    return bytes(s)
def oob(stack, mode, option, image):
    return bytes([len(stack)]) + stack + bytes([mode]) + struct.pack("<H", len(option)) + option + image
stack8 = bytes([0, 0, 1, 0, 0, 0, 0, 1])
w("oob_setup", "http_enable", oob(stack8, 1, b"", setup([(1, 0, "A", "HTTPS://server/a"), (2, 1, "B", "ftp://x")])))
w("oob_setup", "legacy_only", oob(stack8, 0, b"", setup([(1, 0, "A", "http://server/a")])))
w("oob_setup", "blank_restore", oob(stack8, 1, body("Lab#1", path(b"http://s/a")), setup([(0, 0, "", " ")], 4, 0x0B)))
w("oob_setup", "blank_one_of_two", oob(stack8, 1, body("Lab#2", path(b"http://s/b")), setup([(0, 0, "Lab#1", " ")], 4, 0x01)))
w("oob_setup", "short_stack", oob(bytes([0, 0, 1]), 1, b"", setup([(1, 1, "A", "http://server/a")])))
w("oob_setup", "large_stack", oob(bytes(11), 1, b"", setup([(1, 0, "A", "http://server/a")])))
w("oob_setup", "short_image", oob(stack8, 1, b"", setup([(1, 0, "A", "http://x")])[:700]))
w("oob_setup", "unterminated", oob(stack8, 2, b"", setup([(1, 0, "D" * 75, "http://" + "u" * 121)])))
w("uri_walk", "http", body("Lab#1", path(b"http://server/boot.efi")))
w("uri_walk", "no_uri", body("Disk", path()))
w("uri_walk", "empty_uri", body("Net", path(b"")))
w("uri_walk", "trailing_nul", body("Net", path(b"HTTP://S/x\0")))
w("uri_walk", "two_paths", struct.pack("<IH", 1, 2 * len(path(b"http://a"))) + u16("Two") + b"\0\0" + path(b"http://a") + path(b"http://b"))
w("uri_walk", "node_past_list", body("Cut", path(b"http://s/x"))[:-6])
w("uri_walk", "no_terminator", struct.pack("<IH", 1, 4) + u16("abc") + END)
w("uri_walk", "short_node", struct.pack("<IH", 1, 6) + b"\0\0" + bytes([3, 0x18, 2, 0]) + END[:2])
PY
