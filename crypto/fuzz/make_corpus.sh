#!/bin/sh
# Makes the seed corpora of the crypto fuzz targets: certificates and keys from the OpenSSL test
# vectors (crypto/tests/vectors/make_vectors.sh), and small hand-made DER and encoded messages.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
vectors="$here/../tests/vectors"
rm -rf "$here/corpus/x509" "$here/corpus/der" "$here/corpus/rsa"
mkdir -p "$here/corpus/x509" "$here/corpus/der" "$here/corpus/rsa"
for c in leaf root_v1 inter_under_pl0 leaf_far leaf_md5; do cp "$vectors/certs/$c.der" "$here/corpus/x509/$c.der"; done
printf '491231235959Z' > "$here/corpus/x509/utctime"
printf '99991231235959Z' > "$here/corpus/x509/generalizedtime"
cp "$vectors/keys/rsa2048.der" "$here/corpus/der/rsa2048_key.der"
python3 - "$here/corpus" "$vectors/certs/leaf.der" <<'PY'
import hashlib, sys
out, leaf = sys.argv[1], open(sys.argv[2], "rb").read()
def w(path, data):
    open(out + "/" + path, "wb").write(data)
# The leaf without its outer header (TBSCertificate, algorithm, signature as a run of elements),
# a DigestInfo, a run of OIDs and a high-tag element.
w("der/leaf_body.der", leaf[4:])
w("der/digestinfo.der", bytes.fromhex("3031300d060960864801650304020105000420") + hashlib.sha256(b"x").digest())
w("der/oids.der", bytes.fromhex("3016" "0603883703" "06092a864886f70d01010b" "06022a03"))
w("der/high_tag.der", bytes.fromhex("bf8110043002a000"))
d = hashlib.sha256(b"seed").digest()
info = bytes.fromhex("3031300d060960864801650304020105000420") + d
em = b"\x00\x01" + b"\xff" * (256 - 3 - len(info)) + b"\x00" + info
w("rsa/pkcs1_sha256", bytes([1, 8]) + em)
w("rsa/pkcs1_short_pad", bytes([1, 8]) + b"\x00\x01" + b"\xff" * 7 + b"\x00" + info)
w("rsa/pss_shape", bytes([1, 8]) + bytes(range(255)) + b"\xbc")
w("rsa/sha1", bytes([0, 20]) + b"\x00\x01" + b"\xff" * (128 - 3 - 35) + b"\x00" + bytes.fromhex("3021300906052b0e03021a05000414") + hashlib.sha1(b"s").digest())
def tlv(tag, content):
    n = len(content)
    if n < 0x80: head = bytes([tag, n])
    elif n < 0x100: head = bytes([tag, 0x81, n])
    else: head = bytes([tag, 0x82, n >> 8, n & 0xFF])
    return head + content
# A key {leaf modulus, e = 1} (refused) and a certificate cut after a to-be-signed part whose last
# element is a constructed BOOLEAN of no content: its value octet would lie past the input.
modulus = leaf[leaf.index(bytes.fromhex("0282010100")) + 5:][:256]
w("rsa/exponent_one_key", bytes([1, 8]) + tlv(0x30, tlv(0x02, b"\x00" + modulus) + tlv(0x02, b"\x01")))
# Keys that are taken, so the public operation runs on both engines: the leaf's modulus with 65537,
# and an all-ones modulus of 33 words with e = 3.
w("rsa/leaf_key", bytes([1, 8]) + tlv(0x30, tlv(0x02, b"\x00" + modulus) + tlv(0x02, b"\x01\x00\x01")))
w("rsa/all_ones_key", bytes([1, 8]) + tlv(0x30, tlv(0x02, b"\x00" + b"\xff" * 264) + tlv(0x02, b"\x03")))
name = tlv(0x30, tlv(0x31, tlv(0x30, tlv(0x06, bytes.fromhex("550403")) + tlv(0x0C, b"cut"))))
spki = tlv(0x30, tlv(0x30, tlv(0x06, bytes.fromhex("2a864886f70d010101")) + tlv(0x05, b"")) + tlv(0x03, b"\x00" + tlv(0x30, tlv(0x02, b"\x00" + modulus) + tlv(0x02, b"\x01\x00\x01"))))
alg = tlv(0x30, tlv(0x06, bytes.fromhex("2a864886f70d01010b")) + tlv(0x05, b""))
validity = tlv(0x30, tlv(0x17, b"240101000000Z") + tlv(0x17, b"340101000000Z"))
ext = tlv(0xA3, tlv(0x30, tlv(0x30, tlv(0x06, bytes.fromhex("551d13")) + tlv(0x04, tlv(0x30, b"\x21\x00")))))
tbs = tlv(0x30, tlv(0xA0, tlv(0x02, b"\x02")) + tlv(0x02, b"\x01") + alg + name + validity + name + spki + ext)
w("x509/cut_constructed_boolean", tlv(0x30, tbs))
PY
printf '20240101000000.123Z' > "$here/corpus/x509/generalizedtime_fraction"
echo "corpora written to $here/corpus"
