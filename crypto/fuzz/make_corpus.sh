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
PY
echo "corpora written to $here/corpus"
