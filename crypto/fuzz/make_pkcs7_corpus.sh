#!/bin/sh
# Makes the seed corpora of the PKCS#7 fuzz targets from the PKCS#7 vectors
# (crypto/tests/vectors/pkcs7/make_pkcs7_vectors.sh): signatures as they are for the parser, and
# for ProcessPkcs7 the input its target reads (operation, anchor length, content length, anchor,
# content, PKCS#7) for the operations that take each path.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
vectors="$here/../tests/vectors/pkcs7"
rm -rf "$here/corpus/pkcs7" "$here/corpus/process_pkcs7"
mkdir -p "$here/corpus/pkcs7" "$here/corpus/process_pkcs7"
for p in cms_sha256 cms_pss cms_sha256_noattr smime_junk_first smime_fake_issuer oss_ts oss_ts_nonce sbsign32; do
  cp "$vectors/p7/$p.der" "$here/corpus/pkcs7/$p.der"
done
python3 - "$vectors" "$here/corpus/process_pkcs7" <<'PY'
import sys
vectors, out = sys.argv[1], sys.argv[2]
def read(path):
    return open(vectors + "/" + path, "rb").read()
digests = dict(line.strip().split("|") for line in open(vectors + "/digests.txt"))
facts = dict(line.strip().split("|") for line in open(vectors + "/facts.txt"))
def seed(name, operation, p7, anchor=b"", content=b""):
    data = bytes([operation]) + len(anchor).to_bytes(2, "little") + len(content).to_bytes(2, "little") + anchor + content + p7
    open(out + "/" + name, "wb").write(data)
cert = lambda n: read("certs/%s.der" % n)
p7 = lambda n: read("p7/%s.der" % n)
digest = lambda n: bytes.fromhex(digests[n])
seed("verify_cms", 1, p7("cms_sha256"), cert("root"), digest("cms_sha256"))
seed("verify_authenticode", 1, p7("oss_sha256"), cert("inter"), digest("oss_sha256"))
seed("dbx_hash", 12, p7("oss_ts"), bytes.fromhex(facts["tbs_sha384:tsa"]) + bytes(16), digest("oss_ts"))
seed("dbx_junk", 12, p7("smime_junk_first"), cert("inter"), digest("smime_junk_first"))
seed("timestamp", 16, p7("oss_ts"), cert("tsa_root"), digest("oss_ts"))
seed("modulus_hash", 9, p7("cms_sha512"), b"", digest("cms_sha512"))
seed("digest_index", 6, p7("cms_sha384"), b"", b"\x00")
seed("chain_list", 17, p7("smime_junk_first"))
seed("others_list", 18, p7("smime_junk_first"))
seed("validate", 5, cert("signer"), cert("inter"))
seed("common_name", 19, cert("nocn"), b"", bytes(40))
PY
echo "corpora written to $here/corpus"
