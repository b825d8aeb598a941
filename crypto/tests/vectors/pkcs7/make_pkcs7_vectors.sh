#!/bin/sh
# Makes the PKCS#7 and Authenticode test vectors with the real tools and records their verdicts.
#   usage: make_pkcs7_vectors.sh BUILD_DIR      (BUILD_DIR holds host/pe/make_pe_image)
# Writes into the folder of this script:
#   certs/*.der     the certificates (private keys live only in a temporary folder)
#   content.bin     4 KiB of content the CMS and S/MIME signatures sign
#   p7/*.der        SignedData from `openssl cms -sign`, `openssl smime -sign`, and the PKCS#7 of
#                   every signed image (`osslsigncode extract-signature`)
#   pe/*.efi        EFI images from our PE writer, signed by sbsign and osslsigncode; RFC 3161
#                   timestamps come from `openssl ts -reply` behind a small local HTTP TSA
#   digests.txt     name|hex: the content digest each signature's signer used, or the image
#                   digest osslsigncode calculated
#   verdicts.txt    id|tool|verdict: what openssl, osslsigncode and sbverify say of a signature
#                   checked against an anchor (verdict ok, fail or revoked)
#   facts.txt       name|value: moduli, modulus hashes, certificate hashes and timestamp times
# Re-running makes new keys, so every file here changes together.
set -eu
build=$(cd "$1" && pwd)
make_pe="$build/host/pe/make_pe_image"
out=$(cd "$(dirname "$0")" && pwd)
vector_tools=$(cd "$(dirname "$0")/../../../../tools/vectors" && pwd)
. "$vector_tools/vector_lib.sh"
work=$(mktemp -d)
tsa_pid=""
cleanup() { [ -n "$tsa_pid" ] && kill "$tsa_pid" 2>/dev/null; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
rm -rf "$out/certs" "$out/p7" "$out/pe"
mkdir -p "$out/certs" "$out/p7" "$out/pe"
: > "$out/verdicts.txt"
: > "$out/facts.txt"
: > "$out/digests.txt"

# ---- Certificates ----------------------------------------------------------------------------
write_ext_cnf "codeSigning, emailProtection"
root root 4096 "/C=US/O=Qelvarin Test/CN=PKCS7 Test Root"
root other_root 2048 "/C=US/O=Other Test/CN=Unrelated Root"
root tsa_root 2048 "/C=US/O=Qelvarin Test/CN=PKCS7 Test TSA Root"
issue inter 3072 "/C=US/O=Qelvarin Test/OU=Signing/CN=PKCS7 Test Intermediate" root ca
# The leaf keys are smaller than the intermediate's, so a signer's certificate sorts ahead of its
# issuer in the SET OF that `openssl cms` writes in DER order.
issue signer 2048 "/C=US/O=Qelvarin Test/OU=Firmware/CN=Qelvarin Test Signer" inter signer
issue direct 2048 "/C=US/O=Qelvarin Test/CN=Signer Under Root" root signer
# The TSA's name goes into every TSTInfo; ours is long enough for a TSTInfo of 256 bytes or more,
# the short one's is not.
issue tsa 2048 "/C=US/ST=California/L=San Jose/O=Qelvarin Test Timestamping/OU=Firmware Signing Infrastructure/CN=PKCS7 Test Time Stamping Authority" tsa_root tsa
issue tsa_short 2048 "/C=US/O=Qelvarin Test/CN=Short TSA" tsa_root tsa
# Junk: claims the intermediate as its issuer, but a look-alike with another key signed it.
openssl req -new -x509 -newkey rsa:3072 -nodes -keyout fake_inter.key \
  -subj "/C=US/O=Qelvarin Test/OU=Signing/CN=PKCS7 Test Intermediate" -days 7300 -out fake_inter.pem 2>/dev/null
issue junk 2048 "/C=US/O=Qelvarin Test/CN=Junk Certificate" fake_inter signer
# A subject without a common name.
issue nocn 2048 "/C=US/ST=California/O=Qelvarin Test/OU=No Common Name Unit" inter signer
for c in root other_root tsa_root inter fake_inter signer direct tsa tsa_short junk nocn; do
  openssl x509 -in $c.pem -outform DER -out "$out/certs/$c.der"
done
cat signer.pem inter.pem > chain.pem
cat root.pem inter.pem signer.pem > reversed.pem
cat junk.pem signer.pem inter.pem > junk_first.pem
cat signer.pem fake_inter.pem inter.pem > fake_issuer.pem

# Facts a test compares with: moduli, the SHA-256 of the signer's modulus, the hashes of
# to-be-signed parts, subject names.
for c in signer inter root; do
  fact "modulus:$c" "$(openssl x509 -in $c.pem -noout -modulus | cut -d= -f2)"
  openssl asn1parse -in $c.pem -strparse 4 -noout -out $c.tbs >/dev/null
  for md in sha256 sha384 sha512; do fact "tbs_$md:$c" "$(openssl dgst -$md -r $c.tbs | cut -d' ' -f1)"; done
done
fact "modulus_sha256:signer" "$(openssl x509 -in signer.pem -noout -modulus | cut -d= -f2 | xxd -r -p | openssl dgst -sha256 -r | cut -d' ' -f1)"

# Revocation lists: the root revokes the intermediate (crls_inter.pem), or the intermediate
# revokes the signer (crls_signer.pem).
crl() {  # CA [REVOKED]
  mkdir -p ca_$1 && : > ca_$1/index.txt && echo 01 > ca_$1/crlnumber
  cat > ca_$1/ca.cnf <<EOF
[ca]
default_ca = this
[this]
database = ca_$1/index.txt
crlnumber = ca_$1/crlnumber
default_md = sha256
default_crl_days = 7000
EOF
  [ -n "${2:-}" ] && openssl ca -config ca_$1/ca.cnf -keyfile $1.key -cert $1.pem -revoke $2.pem 2>/dev/null
  openssl ca -config ca_$1/ca.cnf -keyfile $1.key -cert $1.pem -gencrl -out $1.crl 2>/dev/null
}
crl root inter
crl inter
cat root.crl inter.crl > crls_inter.pem
rm -rf ca_root ca_inter
crl root
crl inter signer
cat root.crl inter.crl > crls_signer.pem

# ---- CMS and S/MIME SignedData ---------------------------------------------------------------
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 167 + 13) & 0xFF for i in range(4096)))" > "$out/content.bin"
content="$out/content.bin"
digest() { echo "$1|$(openssl dgst -$2 -r "$content" | cut -d' ' -f1)" >> "$out/digests.txt"; }

cms() {  # NAME MD SIGNER EXTRA...
  name=$1 md=$2 who=$3
  shift 3
  openssl cms -sign -binary -md "$md" -signer $who.pem -inkey $who.key -in "$content" -outform DER \
    -out "$out/p7/$name.der" "$@"
  digest "$name" "$md"
}
smime() {  # NAME MD SIGNER EXTRA...
  name=$1 md=$2 who=$3
  shift 3
  openssl smime -sign -binary -md "$md" -signer $who.pem -inkey $who.key -in "$content" -outform DER \
    -out "$out/p7/$name.der" "$@"
  digest "$name" "$md"
}
cms cms_sha256 sha256 signer -certfile inter.pem
cms cms_sha384 sha384 signer -certfile inter.pem
cms cms_sha512 sha512 signer -certfile inter.pem
cms cms_sha256_embedded sha256 signer -certfile inter.pem -nodetach
cms cms_sha256_noattr sha256 signer -certfile inter.pem -noattr
cms cms_direct sha256 direct
cms cms_nocerts sha256 signer -nocerts
cms cms_pss sha256 signer -certfile inter.pem -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32
cms cms_pss_salt20 sha256 signer -certfile inter.pem -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:20
smime smime_sha256 sha256 signer -certfile inter.pem
smime smime_sha1_noattr sha1 signer -certfile inter.pem -noattr
smime smime_reversed sha256 signer -nocerts -certfile reversed.pem
smime smime_junk_first sha256 signer -nocerts -certfile junk_first.pem
smime smime_fake_issuer sha256 signer -nocerts -certfile fake_issuer.pem
cat inter.pem other_root.pem > inter_other.pem
smime smime_three sha256 signer -certfile inter_other.pem

# What OpenSSL says of each signature against each anchor (-partial_chain lets an intermediate or
# the signer itself be the anchor, as an allow-list entry is).
openssl_verdict() {  # ID P7 ANCHOR EXTRA...
  id=$1 p7=$2 anchor=$3
  shift 3
  if openssl cms -verify -binary -inform DER -in "$out/p7/$p7.der" -content "$content" -CAfile $anchor.pem \
       -partial_chain -purpose any -out /dev/null "$@" 2>/dev/null; then
    verdict "$id" openssl ok
  else
    verdict "$id" openssl fail
  fi
}
for p7 in cms_sha256 cms_sha384 cms_sha512 cms_sha256_embedded cms_sha256_noattr cms_pss cms_pss_salt20 \
          smime_sha256 smime_reversed smime_junk_first smime_fake_issuer smime_three; do
  for anchor in root inter signer other_root; do openssl_verdict "$p7:$anchor" $p7 $anchor; done
done
openssl_verdict smime_sha1_noattr:root smime_sha1_noattr root -auth_level 0
openssl_verdict cms_direct:root cms_direct root
openssl_verdict cms_direct:inter cms_direct inter
cat root.pem inter.pem > root_inter.pem
openssl_verdict cms_nocerts:root cms_nocerts root_inter -certfile signer.pem
# Tampered content: the digest of other bytes.
head -c 4095 "$content" > short.bin
echo "tampered|$(openssl dgst -sha256 -r short.bin | cut -d' ' -f1)" >> "$out/digests.txt"
if openssl cms -verify -binary -inform DER -in "$out/p7/cms_sha256.der" -content short.bin -CAfile root.pem \
     -purpose any -out /dev/null 2>/dev/null; then verdict tampered:root openssl ok; else verdict tampered:root openssl fail; fi
# Revocation: the whole chain against the lists.
for p7 in smime_sha256 smime_junk_first cms_sha256; do
  for who in inter signer; do
    if openssl cms -verify -binary -inform DER -in "$out/p7/$p7.der" -content "$content" -CAfile root.pem \
         -crl_check_all -CRLfile crls_$who.pem -purpose any -out /dev/null 2>/dev/null; then
      verdict "$p7:revoked_$who" openssl clean
    else
      verdict "$p7:revoked_$who" openssl revoked
    fi
  done
done
# Chain validation of one certificate against another.
for pair in signer:inter signer:root inter:root direct:root signer:other_root; do
  c=${pair%%:*} a=${pair##*:}
  if openssl verify -partial_chain -CAfile $a.pem $c.pem >/dev/null 2>&1; then verdict "cert_$pair" openssl ok
  else verdict "cert_$pair" openssl fail; fi
done

# ---- Authenticode images ---------------------------------------------------------------------
start_local_tsa "secs:1, millisecs:500, microsecs:100"
echo no-nonce > tsa_mode

"$make_pe" --padding 3000 unsigned64.efi
"$make_pe" --pe32 --padding 3000 unsigned32.efi
cp unsigned64.efi "$out/pe/unsigned64.efi"

image_digest() {  # NAME: the digest osslsigncode calculates, and its verdicts
  name=$1
  osslsigncode extract-signature -in "$out/pe/$name.efi" -out "$out/p7/$name.der" >/dev/null
  osslsigncode verify -CAfile root.pem -TSA-CAfile tsa_root.pem -ignore-cdp -in "$out/pe/$name.efi" > $name.verify 2>&1 \
    && verdict "$name:root" osslsigncode ok || verdict "$name:root" osslsigncode fail
  echo "$name|$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\).*/\1/p' $name.verify | head -1 | tr A-F a-f)" >> "$out/digests.txt"
  osslsigncode verify -CAfile other_root.pem -TSA-CAfile tsa_root.pem -ignore-cdp -in "$out/pe/$name.efi" >/dev/null 2>&1 \
    && verdict "$name:other_root" osslsigncode ok || verdict "$name:other_root" osslsigncode fail
  # osslsigncode reads the signer's own revocation list only.
  osslsigncode verify -CAfile root.pem -CRLfile crls_signer.pem -TSA-CAfile tsa_root.pem -ignore-cdp -in "$out/pe/$name.efi" \
    >/dev/null 2>&1 && verdict "$name:revoked_signer" osslsigncode clean || verdict "$name:revoked_signer" osslsigncode revoked
  # sbverify accepts any anchor, or none, once the image digest and the signature agree: it
  # speaks for the content check only.
  sbverify "$out/pe/$name.efi" >/dev/null 2>&1 && verdict "$name:content" sbverify ok || verdict "$name:content" sbverify fail
}
sbsign --key signer.key --cert signer.pem --addcert inter.pem --output "$out/pe/sbsign64.efi" unsigned64.efi 2>/dev/null
sbsign --key signer.key --cert signer.pem --addcert inter.pem --output "$out/pe/sbsign32.efi" unsigned32.efi 2>/dev/null
image_digest sbsign64
image_digest sbsign32
for md in sha256 sha384 sha512; do
  osslsigncode sign -certs chain.pem -key signer.key -h $md -in unsigned64.efi -out "$out/pe/oss_$md.efi" >/dev/null
  image_digest oss_$md
done
osslsigncode sign -certs chain.pem -key signer.key -h sha256 -in unsigned32.efi -out "$out/pe/oss32_sha256.efi" >/dev/null
image_digest oss32_sha256
# One byte of .data changed after signing.
cp "$out/pe/oss_sha256.efi" "$out/pe/oss_tampered.efi"
printf 'X' | dd of="$out/pe/oss_tampered.efi" bs=1 seek=1040 conv=notrunc 2>/dev/null
image_digest oss_tampered
osslsigncode sign -certs chain.pem -key signer.key -h sha256 -ts "$tsa_url" -in unsigned64.efi -out "$out/pe/oss_ts.efi" >/dev/null
image_digest oss_ts
fact "gentime:oss_ts" "$(openssl ts -reply -in reply.tsr -text 2>/dev/null | sed -n 's/^Time stamp: //p' | xargs -I{} date -u -d {} +%s)"
osslsigncode sign -certs chain.pem -key signer.key -h sha384 -ts "$tsa_url" -in unsigned64.efi -out "$out/pe/oss_ts384.efi" >/dev/null
image_digest oss_ts384
fact "gentime:oss_ts384" "$(openssl ts -reply -in reply.tsr -text 2>/dev/null | sed -n 's/^Time stamp: //p' | xargs -I{} date -u -d {} +%s)"
sed -e 's/tsa.pem/tsa_short.pem/' -e 's/tsa.key/tsa_short.key/' tsa.cnf > tsa_short.cnf
cp tsa.cnf tsa_long.cnf && cp tsa_short.cnf tsa.cnf
osslsigncode sign -certs chain.pem -key signer.key -h sha256 -ts "$tsa_url" -in unsigned64.efi -out "$out/pe/oss_ts_short.efi" >/dev/null
image_digest oss_ts_short
cp tsa_long.cnf tsa.cnf
echo nonce > tsa_mode
osslsigncode sign -certs chain.pem -key signer.key -h sha256 -ts "$tsa_url" -in unsigned64.efi -out "$out/pe/oss_ts_nonce.efi" >/dev/null
image_digest oss_ts_nonce
# The timestamps as osslsigncode checks them on their own.
for name in oss_ts oss_ts384 oss_ts_short oss_ts_nonce; do
  osslsigncode verify -CAfile root.pem -TSA-CAfile tsa_root.pem -ignore-cdp -in "$out/pe/$name.efi" 2>&1 |
    grep -q 'Timestamp Server Signature verification: ok' && verdict "$name:tsa_root" osslsigncode ok || verdict "$name:tsa_root" osslsigncode fail
  osslsigncode verify -CAfile root.pem -TSA-CAfile other_root.pem -ignore-cdp -in "$out/pe/$name.efi" 2>&1 |
    grep -q 'Timestamp Server Signature verification: ok' && verdict "$name:other_root_tsa" osslsigncode ok || verdict "$name:other_root_tsa" osslsigncode fail
done
fact "tbs_sha384:tsa" "$(openssl asn1parse -in tsa.pem -strparse 4 -noout -out tsa.tbs >/dev/null && openssl dgst -sha384 -r tsa.tbs | cut -d' ' -f1)"
echo "vectors written to $out"
