#!/bin/sh
# Makes the crypto library's test vectors with OpenSSL and records OpenSSL's own verdict on each.
# Writes into the folder of this script:
#   hashes.txt      digests of known inputs (openssl dgst)
#   certs/*.der     certificates; certs.txt their fields as `openssl x509` prints them
#   chains.txt      chains and what `openssl verify` says of them
#   keys/*.der      RSA public keys (RSAPublicKey DER)
#   sigs/*.bin      signatures; sigs.txt what `openssl pkeyutl -verify` says of them
# Private keys exist only in a temporary folder and are never kept. Re-running makes new keys, so
# every file here changes together.
set -eu
out=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

rm -rf "$out/certs" "$out/keys" "$out/sigs"
mkdir -p "$out/certs" "$out/keys" "$out/sigs"

# ---- Digests ---------------------------------------------------------------------------------
# Input forms understood by the test: hex:<bytes>, repeat:<byte>:<count>, pattern:<count>
# (byte i of a pattern is (i * 167 + 13) mod 256).
python3 - <<'EOF'
import os
inputs = ["hex:", "hex:616263",
         "hex:" + b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq".hex(),
         "hex:" + b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu".hex(),
         "repeat:61:1000000"]
for n in [1, 3, 55, 56, 57, 63, 64, 65, 111, 112, 113, 119, 120, 127, 128, 129, 200, 1000,
          1048576 + 13, 16777216 + 7]:
    inputs.append("pattern:%d" % n)
with open("hash_inputs", "w") as f:
    for i, s in enumerate(inputs):
        kind, _, rest = s.partition(":")
        if kind == "hex":
            data = bytes.fromhex(rest)
        elif kind == "repeat":
            b, c = rest.split(":")
            data = bytes([int(b, 16)]) * int(c)
        else:
            n = int(rest)
            data = bytes((j * 167 + 13) & 0xFF for j in range(n))
        with open("in%d" % i, "wb") as g:
            g.write(data)
        f.write("%d %s\n" % (i, s))
EOF
: > "$out/hashes.txt"
while read -r i form; do
  for alg in md5 sha1 sha256 sha384 sha512; do
    d=$(openssl dgst -"$alg" -r "in$i" | cut -d' ' -f1)
    echo "$alg $form $d" >> "$out/hashes.txt"
  done
done < hash_inputs

# ---- Keys ------------------------------------------------------------------------------------
for bits in 2048 3072 4096; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:$bits -out k$bits.pem 2>/dev/null
  openssl rsa -in k$bits.pem -RSAPublicKey_out -outform DER -out "$out/keys/rsa$bits.der" 2>/dev/null
  openssl rsa -in k$bits.pem -pubout -out pub$bits.pem 2>/dev/null
done
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out kother.pem 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out kv1.pem 2>/dev/null

# ---- Certificates ----------------------------------------------------------------------------
cat > ext.cnf <<'EOF'
[root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[inter]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
[inter_nobc]
keyUsage = keyCertSign, cRLSign
[inter_kunosign]
basicConstraints = CA:TRUE
keyUsage = digitalSignature
[inter_bconly]
basicConstraints = CA:TRUE
[root_pathlen0]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = keyCertSign, cRLSign
[leaf]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
[leaf_plain]
subjectAltName = DNS:leaf.example
[leaf_critical]
basicConstraints = CA:FALSE
1.2.3.4 = critical, ASN1:UTF8String:unknown
EOF

# self NAME KEY SUBJECT DIGEST [SECTION]
self() {
  if [ -n "${5:-}" ]; then
    openssl req -new -x509 -key "$2" -subj "$3" -"$4" -days 7300 -set_serial 0x$(openssl rand -hex 8) \
      -config /dev/null -extensions "$5" -extfile ext.cnf -out "$1.pem" 2>/dev/null \
      || openssl req -new -x509 -key "$2" -subj "$3" -"$4" -days 7300 -extfile ext.cnf -extensions "$5" -out "$1.pem"
  else
    openssl req -new -key "$2" -subj "$3" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -key "$2" -"$4" -days 7300 -set_serial 0x$(openssl rand -hex 8) -out "$1.pem" 2>/dev/null
  fi
}
# issue NAME KEY SUBJECT DIGEST ISSUER ISSUERKEY DAYS [SECTION]
issue() {
  openssl req -new -key "$2" -subj "$3" -out "$1.csr"
  if [ -n "${8:-}" ]; then
    openssl x509 -req -in "$1.csr" -CA "$5.pem" -CAkey "$6" -"$4" -days "$7" -set_serial 0x$(openssl rand -hex 9) \
      -extfile ext.cnf -extensions "$8" -out "$1.pem" 2>/dev/null
  else
    openssl x509 -req -in "$1.csr" -CA "$5.pem" -CAkey "$6" -"$4" -days "$7" -set_serial 0x$(openssl rand -hex 9) \
      -out "$1.pem" 2>/dev/null
  fi
}

openssl req -new -x509 -key k4096.pem -subj "/C=US/O=Qelvarin Test/CN=Test Root 4096" -sha512 -days 7300 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out root.pem
openssl req -new -x509 -key kother.pem -subj "/C=US/O=Other Test/CN=Unrelated Root" -sha256 -days 7300 \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out other_root.pem
openssl req -new -x509 -key k4096.pem -subj "/C=US/O=Qelvarin Test/CN=Test Root PathLen0" -sha256 -days 7300 \
  -addext "basicConstraints=critical,CA:TRUE,pathlen:0" -addext "keyUsage=keyCertSign,cRLSign" -out root_pathlen0.pem
self root_v1 kv1.pem "/C=DE/L=Berlin/O=V1 Test/OU=Roots/CN=V1 Root" sha256

issue inter k3072.pem "/C=US/O=Qelvarin Test/OU=Signing/CN=Test Intermediate 3072" sha384 root k4096.pem 7000 inter
issue inter_nobc k3072.pem "/C=US/O=Qelvarin Test/CN=Intermediate Without BC" sha256 root k4096.pem 7000 inter_nobc
issue inter_kunosign k3072.pem "/C=US/O=Qelvarin Test/CN=Intermediate Without CertSign" sha256 root k4096.pem 7000 inter_kunosign
issue inter_bconly k3072.pem "/C=US/O=Qelvarin Test/CN=Intermediate BC Only" sha256 root k4096.pem 7000 inter_bconly
issue inter_under_pl0 k3072.pem "/C=US/O=Qelvarin Test/CN=Intermediate Under PathLen0" sha256 root_pathlen0 k4096.pem 7000 inter
issue inter_v1 k3072.pem "/C=DE/O=V1 Test/CN=V1 Intermediate" sha256 root_v1 kv1.pem 7000

L="/C=US/ST=California/L=San Jose/O=Qelvarin Test/OU=Firmware/CN=leaf.example/emailAddress=fw@leaf.example"
issue leaf k2048.pem "$L" sha256 inter k3072.pem 3650 leaf
issue leaf_sha1 k2048.pem "$L" sha1 inter k3072.pem 3650 leaf
issue leaf_sha512 k2048.pem "$L" sha512 inter k3072.pem 3650 leaf
issue leaf_md5 k2048.pem "$L" md5 inter k3072.pem 3650 leaf
issue leaf_plain k2048.pem "/CN=Plain Leaf" sha256 inter k3072.pem 3650 leaf_plain
issue leaf_v1 k2048.pem "/CN=V1 Leaf" sha256 inter k3072.pem 3650
issue leaf_expiring k2048.pem "/CN=Short Lived" sha256 inter k3072.pem 1 leaf
issue leaf_critical k2048.pem "/CN=Critical Unknown" sha256 inter k3072.pem 3650 leaf_critical
issue leaf_far k2048.pem "/CN=Far Future" sha256 inter k3072.pem 47000 leaf
issue leaf_of_nobc k2048.pem "/CN=Below NoBC" sha256 inter_nobc k3072.pem 3650 leaf
issue leaf_of_kunosign k2048.pem "/CN=Below NoCertSign" sha256 inter_kunosign k3072.pem 3650 leaf
issue leaf_of_bconly k2048.pem "/CN=Below BC Only" sha256 inter_bconly k3072.pem 3650 leaf
issue leaf_of_pl0 k2048.pem "/CN=Below PathLen0" sha256 inter_under_pl0 k3072.pem 3650 leaf
issue leaf_of_v1 k2048.pem "/CN=Below V1" sha256 inter_v1 k3072.pem 3650 leaf
issue leaf_of_v1root k2048.pem "/CN=Below V1 Root" sha256 root_v1 kv1.pem 3650 leaf
issue leaf_3072 k3072.pem "/CN=Leaf 3072" sha384 root k4096.pem 3650 leaf
issue leaf_4096 k4096.pem "/CN=Leaf 4096" sha512 root k4096.pem 3650 leaf

for p in *.pem; do
  case "$p" in k*.pem|pub*.pem) continue ;; esac
  openssl x509 -in "$p" -outform DER -out "$out/certs/${p%.pem}.der"
done

# A leaf whose signature has one bit flipped.
python3 - "$out/certs/leaf.der" "$out/certs/leaf_tampered.der" <<'EOF'
import sys
d = bytearray(open(sys.argv[1], "rb").read())
d[-20] ^= 0x01
open(sys.argv[2], "wb").write(d)
EOF

# Fields as OpenSSL reads them.
: > "$out/certs.txt"
for f in "$out"/certs/*.der; do
  n=$(basename "$f" .der)
  openssl x509 -inform DER -in "$f" -noout -text -nameopt sep_comma_plus_space,sname > t.txt 2>/dev/null || continue
  openssl x509 -inform DER -in "$f" -noout -serial -startdate -enddate -modulus -dateopt iso_8601 \
    -subject -issuer -nameopt sep_comma_plus_space,sname,utf8 > f.txt
  python3 - "$n" t.txt f.txt >> "$out/certs.txt" <<'EOF'
import sys, re, datetime
name, text, fields = sys.argv[1], open(sys.argv[2]).read(), open(sys.argv[3]).read().splitlines()
kv = {}
for line in fields:
    k, _, v = line.partition("=")
    kv.setdefault(k, v)
def epoch(s):
    t = datetime.datetime.strptime(s, "%Y-%m-%d %H:%M:%SZ").replace(tzinfo=datetime.timezone.utc)
    return min(int(t.timestamp()), 0xFFFFFFFF)
version = int(re.search(r"Version: (\d)", text).group(1)) - 1
ca, pathlen, ku = "-", "-", "-"
m = re.search(r"X509v3 Basic Constraints:.*\n\s*(.*)", text)
if m:
    ca = "1" if "CA:TRUE" in m.group(1) else "0"
    p = re.search(r"pathlen:(\d+)", m.group(1))
    pathlen = p.group(1) if p else "-"
m = re.search(r"X509v3 Key Usage:.*\n\s*(.*)", text)
if m:
    names = ["Digital Signature", "Non Repudiation", "Key Encipherment", "Data Encipherment",
             "Key Agreement", "Certificate Sign", "CRL Sign", "Encipher Only", "Decipher Only"]
    ku = "%x" % sum(1 << i for i, n in enumerate(names) if n in m.group(1))
subject = "=".join(fields[[l.split("=")[0] for l in fields].index("subject")].split("=")[1:])
issuer = "=".join(fields[[l.split("=")[0] for l in fields].index("issuer")].split("=")[1:])
print("|".join([name, str(version), kv["serial"], str(epoch(kv["notBefore"])), str(epoch(kv["notAfter"])),
                ca, pathlen, ku, kv["Modulus"], subject, issuer]))
EOF
done

# Chains: name|trusted|chain, leaf first|what openssl verify says. Verified at a time when every
# certificate is valid, except the chain made to test expiry.
now=$(date +%s)
later=$((now + 3 * 365 * 86400))
: > "$out/chains.txt"
chain() {  # chain NAME TRUSTED "CHAIN..." [VERIFY OPTIONS]
  name=$1 trusted=$2 list=$3
  shift 3
  leaf=${list%% *}
  untrusted=""
  for c in ${list#"$leaf"}; do untrusted="$untrusted $c.pem"; done
  cat $untrusted /dev/null > untrusted.pem
  if [ -s untrusted.pem ]; then u="-untrusted untrusted.pem"; else u=""; fi
  if openssl verify "$@" -CAfile "$trusted.pem" $u "$leaf.pem" > /dev/null 2>&1; then v=ok; else v=fail; fi
  echo "$name|$trusted|$(echo $list | tr ' ' ',')|$v" >> "$out/chains.txt"
}
chain good root "leaf inter"
chain good_sha512 root "leaf_sha512 inter"
chain good_sha1 root "leaf_sha1 inter"
chain md5 root "leaf_md5 inter"
chain plain_leaf root "leaf_plain inter"
chain v1_leaf root "leaf_v1 inter"
chain leaf_3072 root "leaf_3072"
chain leaf_4096 root "leaf_4096"
chain tampered root "leaf_tampered inter"
chain untrusted_root other_root "leaf inter"
chain issuer_mismatch root "leaf root"
chain inter_nobc root "leaf_of_nobc inter_nobc"
chain inter_kunosign root "leaf_of_kunosign inter_kunosign"
chain inter_bconly root "leaf_of_bconly inter_bconly"
chain pathlen0 root_pathlen0 "leaf_of_pl0 inter_under_pl0"
chain pathlen0_in_chain root_pathlen0 "leaf_of_pl0 inter_under_pl0 root_pathlen0"
chain v1_root root_v1 "leaf_of_v1root"
chain v1_intermediate root_v1 "leaf_of_v1 inter_v1"
chain expired root "leaf_expiring inter" -attime $later
chain critical_unknown root "leaf_critical inter"
chain far_future root "leaf_far inter"

# ---- Signatures ------------------------------------------------------------------------------
# scheme|key|hash|salt|digest hex|signature file|what openssl pkeyutl -verify says
printf 'The firmware signs this message.' > msg
: > "$out/sigs.txt"
sig() {  # sig SCHEME BITS HASH SALT NAME [KEYFILE]
  scheme=$1 bits=$2 hash=$3 salt=$4 name=$5
  d=$(openssl dgst -"$hash" -binary msg | od -An -tx1 | tr -d ' \n')
  openssl dgst -"$hash" -binary msg > digest.bin
  case $scheme in
    pkcs1) opts="-pkeyopt digest:$hash" ;;
    pss) opts="-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:$salt -pkeyopt digest:$hash" ;;
  esac
  openssl pkeyutl -sign -inkey k$bits.pem -in digest.bin $opts -out "$out/sigs/$name.bin"
  echo "$scheme|rsa$bits|$hash|$salt|$d|$name.bin|ok" >> "$out/sigs.txt"
}
for bits in 2048 3072 4096; do
  for hash in sha1 sha256 sha384 sha512; do
    sig pkcs1 $bits $hash 0 pkcs1_${bits}_$hash
  done
  sig pss $bits sha256 8 pss_${bits}_sha256_s8
  sig pss $bits sha256 32 pss_${bits}_sha256_s32
  sig pss $bits sha1 20 pss_${bits}_sha1_s20
  sig pss $bits sha384 0 pss_${bits}_sha384_s0
  sig pss $bits sha512 64 pss_${bits}_sha512_s64
done

# Checks that OpenSSL itself must reject: a signature checked under other settings than it was
# made with. verify_other SCHEME BITS HASH SALT SIGNATURE NAME
verify_other() {
  scheme=$1 bits=$2 hash=$3 salt=$4 file=$5 name=$6
  openssl dgst -"$hash" -binary msg > digest.bin
  d=$(od -An -tx1 digest.bin | tr -d ' \n')
  case $scheme in
    pkcs1) opts="-pkeyopt digest:$hash" ;;
    pss) opts="-pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:$salt -pkeyopt digest:$hash" ;;
  esac
  if openssl pkeyutl -verify -pubin -inkey pub$bits.pem -in digest.bin -sigfile "$out/sigs/$file" $opts > /dev/null 2>&1
  then v=ok; else v=fail; fi
  echo "$scheme|rsa$bits|$hash|$salt|$d|$file|$v" >> "$out/sigs.txt"
}
verify_other pss 2048 sha256 8 pss_2048_sha256_s32.bin salt_mismatch
verify_other pss 2048 sha256 0 pss_2048_sha256_s8.bin salt_mismatch0
verify_other pkcs1 2048 sha256 0 pkcs1_2048_sha1.bin wrong_hash
verify_other pkcs1 3072 sha256 0 pkcs1_2048_sha256.bin wrong_key
verify_other pss 2048 sha256 8 pkcs1_2048_sha256.bin pkcs1_as_pss
verify_other pkcs1 2048 sha256 0 pss_2048_sha256_s8.bin pss_as_pkcs1

# Encoded messages made by hand, signed raw and judged by OpenSSL as PKCS#1 v1.5 signatures.
python3 - <<'EOF'
import hashlib, os
msg = open("msg", "rb").read()
k = 256
sha256 = bytes.fromhex("3031300d060960864801650304020105000420")
sha256_nonull = bytes.fromhex("302f300b0609608648016503040201" "0420")
sha1_oid_for_32 = bytes.fromhex("302d300906052b0e03021a05000420")
sha512 = bytes.fromhex("3051300d060960864801650304020305000440")
nonminimal = bytes.fromhex("308131300d060960864801650304020105000420")
null_content = bytes.fromhex("3032300e06096086480165030402010501000420")
d256 = hashlib.sha256(msg).digest()
d512 = hashlib.sha512(msg).digest()
def t1(t, ff_override=None):
    return b"\x00\x01" + b"\xff" * (k - 3 - len(t)) + b"\x00" + t
cases = {
    "raw_good": ("sha256", t1(sha256 + d256)),
    "raw_sha512": ("sha512", t1(sha512 + d512)),
    "raw_no_null": ("sha256", t1(sha256_nonull + d256)),
    "raw_sha1_oid": ("sha256", t1(sha1_oid_for_32 + d256)),
    "raw_type2": ("sha256", b"\x00\x02" + bytes((i * 7 + 1) % 255 + 1 for i in range(k - 3 - 51)) + b"\x00" + sha256 + d256),
    "raw_type0": ("sha256", b"\x00\x00" + b"\x00" * (k - 3 - 51) + b"\x00" + sha256 + d256),
    "raw_trailing": ("sha256", b"\x00\x01" + b"\xff" * (k - 3 - 55) + b"\x00" + sha256 + d256 + b"\x00\x11\x22\x33"),
    "raw_broken_pad": ("sha256", b"\x00\x01" + b"\xff" * 100 + b"\xfe" + b"\xff" * (k - 4 - 51 - 100) + b"\x00" + sha256 + d256),
    "raw_nonminimal_len": ("sha256", t1(nonminimal + d256)),
    "raw_null_content": ("sha256", t1(null_content + d256)),
    "raw_bad_digest": ("sha256", t1(sha256 + bytes([d256[0] ^ 1]) + d256[1:])),
}
with open("raw_cases", "w") as f:
    for name, (h, em) in cases.items():
        assert len(em) == k, name
        open(name + ".em", "wb").write(em)
        f.write("%s %s\n" % (name, h))
EOF
while read -r name hash; do
  # A raw private-key operation: the signature of exactly this encoded message.
  openssl pkeyutl -decrypt -inkey k2048.pem -pkeyopt rsa_padding_mode:none -in "$name.em" -out "$out/sigs/$name.bin"
  verify_other pkcs1 2048 "$hash" 0 "$name.bin" "$name"
  sed -i "\$s/^pkcs1|/raw|/" "$out/sigs.txt"
done < raw_cases

echo "vectors written to $out"
