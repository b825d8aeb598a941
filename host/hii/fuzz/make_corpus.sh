#!/bin/sh
# Makes the seed corpus of the package-list fuzz target: lists with every string block kind, more
# than one language, other package types, and a few that break one rule each.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/corpus/package_list"
mkdir -p "$here/corpus/package_list"
python3 - "$here/corpus/package_list" <<'PY'
import struct, sys
out = sys.argv[1]
guid = bytes(range(16))
def package(kind, body): return struct.pack("<I", (4 + len(body)) | (kind << 24)) + body
def ucs2(text): return text.encode("utf-16-le") + b"\0\0"
def strings(language, blocks, name=0):
    lang = language.encode() + b"\0"
    hdr = 46 + len(lang)
    body = struct.pack("<II", hdr, hdr) + bytes(32) + struct.pack("<H", name) + lang + blocks
    return package(0x04, body)
def plist(*packages):
    body = b"".join(packages) + package(0xDF, b"")
    return guid + struct.pack("<I", 20 + len(body)) + body
every = (b"\x14" + ucs2("one") + b"\x15\x03" + ucs2("two") + b"\x16" + struct.pack("<H", 2) + ucs2("three") + ucs2("four")
         + b"\x22\x02" + b"\x10seven\0" + b"\x12" + struct.pack("<H", 2) + b"eight\0nine\0"
         + b"\x31\x40" + struct.pack("<H", 8) + b"\x01\x02\x03\x04" + b"\x20" + struct.pack("<H", 3)
         + b"\x21" + struct.pack("<H", 0x100) + b"\x14" + ucs2("") + b"\x00")
def w(name, data): open(out + "/" + name, "wb").write(data)
w("every_block", plist(strings("en-US;en-GB", every, 1)))
w("two_languages", plist(strings("en-US", b"\x14" + ucs2("Hello") + b"\x00"), strings("fr-FR", b"\x14" + ucs2("Bonjour") + b"\x00")))
w("forms_and_guid", plist(package(0x02, b"\x0e\xa7" + bytes(16)), package(0x01, guid + b"xy"), strings("de", b"\x14" + ucs2("Hallo") + b"\x00")))
w("last_id", plist(strings("en-US", b"\x21" + struct.pack("<H", 0xFFFE) + b"\x14" + ucs2("last") + b"\x00")))
w("no_end_block", plist(strings("en-US", b"\x14" + ucs2("x"))))
w("duplicate_missing", plist(strings("en-US", b"\x20" + struct.pack("<H", 5) + b"\x00")))
w("scsu_tag", plist(strings("en-US", b"\x10\x01a\0\x00")))
w("empty", plist())
PY
echo "corpus written to $here/corpus/package_list"
