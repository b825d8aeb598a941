#!/bin/sh
# Makes the seed corpus of the PE fuzz target from the images lld-link made (tests/fixtures) and
# copies of them with one header field broken each.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
fixtures="$here/../tests/fixtures"
rm -rf "$here/corpus/pe_image"
mkdir -p "$here/corpus/pe_image"
cp "$fixtures/lld_app.efi" "$fixtures/lld_driver.efi" "$here/corpus/pe_image/"
python3 - "$fixtures/lld_app.efi" "$here/corpus/pe_image" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
out = sys.argv[2]
pe = struct.unpack_from("<I", data, 0x3C)[0]
opt = pe + 24
sections = opt + struct.unpack_from("<H", data, pe + 20)[0]
def variant(name, offset, fmt, value):
    d = bytearray(data)
    struct.pack_into(fmt, d, offset, value)
    open(out + "/" + name, "wb").write(d)
variant("sections_many", pe + 6, "<H", 0xFFFF)
variant("optional_short", pe + 20, "<H", 16)
variant("section_raw_far", sections + 20, "<I", 0xFFFFFF00)
variant("entry_outside", opt + 16, "<I", 0x7FFFFFFF)
variant("pe32", opt, "<H", 0x10B)
open(out + "/truncated", "wb").write(data[: pe + 30])
PY
echo "corpus written to $here/corpus/pe_image"
