#!/bin/sh
# Makes the images and signature databases of the image-verification tests with the real tools.
#   usage: make_vectors.sh BUILD_DIR      (BUILD_DIR holds host/pe/make_pe_image and
#                                           security/tests/make_loader_image)
# Writes into the folder of this script:
#   certs/*.der   the certificates (the keys live only in a temporary folder)
#   pe/loader*.efi the board's operating-system loader, unsigned and signed by sbsign
#   pe/*.efi      EFI images from our PE writer, signed by sbsign and osslsigncode (SHA-1, SHA-256,
#                 SHA-384, SHA-512, PE32 and PE32+, an RFC 3161 timestamp from `openssl ts` behind a
#                 small local TSA, whole seconds and milliseconds, a nested second signature),
#                 tampered after signing, with data after the last section (unsigned, of a length
#                 that is no multiple of 8), with data after the signature
#   p7/*.der      the PKCS#7 of signed images (`osslsigncode extract-signature`)
#   esl/*.esl     db, dbx and dbt contents from efitools (cert-to-efi-sig-list,
#                 cert-to-efi-hash-list with revocation times, hash-to-efi-sig-list)
#   digests.txt   image|algorithm|hex: the image digest `osslsigncode verify` calculates
#   verdicts.txt  image|tool|verdict: osslsigncode against the db root, sbverify on the content
#   facts.txt     name|value: timestamp times (and a genTime's text), revocation times
# Re-running makes new keys, so every file here changes together.
set -eu
build=$(cd "$1" && pwd)
make_pe="$build/host/pe/make_pe_image"
make_loader="$build/security/tests/make_loader_image"
out=$(cd "$(dirname "$0")" && pwd)
vector_tools=$(cd "$(dirname "$0")/../../../tools/vectors" && pwd)
. "$vector_tools/vector_lib.sh"
work=$(mktemp -d)
tsa_pid=""
cleanup() { [ -n "$tsa_pid" ] && kill "$tsa_pid" 2>/dev/null; [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
rm -rf "$out/certs" "$out/pe" "$out/p7" "$out/esl"
mkdir -p "$out/certs" "$out/pe" "$out/p7" "$out/esl"
: > "$out/digests.txt"
: > "$out/verdicts.txt"
: > "$out/facts.txt"
owner=5C1E0A7B-3D42-4E89-9F61-2B8D7C04A3E5

# ---- Certificates ----------------------------------------------------------------------------
write_ext_cnf "codeSigning"
# Keys grow towards the root, so the signer's certificate is shorter than its issuer's and sorts
# ahead of it in the DER SET the signing tools write: the order in which a chain is walked.
root root 4096 "/C=US/O=Qelvarin Test/CN=Image Test DB Root"
issue inter 3072 "/C=US/O=Qelvarin Test/OU=Images/CN=Image Test Intermediate" root ca
issue signer 2048 "/C=US/O=Qelvarin Test/OU=Images/CN=Image Test Signer" inter signer
root other_root 2048 "/C=US/O=Elsewhere Test/CN=Unrelated Image Root"
issue other_signer 2048 "/C=US/O=Elsewhere Test/CN=Unrelated Image Signer" other_root signer
root tsa_root 2048 "/C=US/O=Qelvarin Test/CN=Image Test TSA Root"
# The platform key the runner's board enrolls to turn Secure Boot on.
root pk 2048 "/C=US/O=Qelvarin Test/CN=Image Test Platform Key"
# The TSA's name goes into every TSTInfo, which must span 256 bytes or more.
issue tsa 2048 "/C=US/ST=California/L=San Jose/O=Qelvarin Test Timestamping/OU=Firmware Signing Infrastructure/CN=Image Test Time Stamping Authority" tsa_root tsa
for c in root inter signer other_root other_signer tsa_root tsa pk; do
  openssl x509 -in $c.pem -outform DER -out "$out/certs/$c.der"
done
cat signer.pem inter.pem > chain.pem

# ---- A local RFC 3161 TSA for osslsigncode -----------------------------------------------------
start_local_tsa "secs:1"

# ---- Images ----------------------------------------------------------------------------------
"$make_pe" --padding 3000 unsigned64.efi
"$make_pe" --pe32 --padding 3000 unsigned32.efi
cp unsigned64.efi unsigned32.efi "$out/pe/"
# Bytes after the last section that no section claims; a signature covers them.
cp unsigned64.efi trailing.efi
python3 -c "import sys; sys.stdout.buffer.write(bytes((i * 29 + 7) & 0xFF for i in range(100)))" >> trailing.efi
cp trailing.efi "$out/pe/unsigned_trailing.efi"

record() {  # NAME: what osslsigncode and sbverify say, and the digest osslsigncode calculates
  name=$1
  osslsigncode extract-signature -in "$out/pe/$name.efi" -out "$out/p7/$name.der" >/dev/null 2>&1 || true
  if osslsigncode verify -CAfile root.pem -TSA-CAfile tsa_root.pem -ignore-cdp -in "$out/pe/$name.efi" > $name.verify 2>&1; then
    verdict "$name" osslsigncode ok
  else
    verdict "$name" osslsigncode fail
  fi
  md=$(sed -n 's/^Message digest algorithm  *: *\([A-Z0-9]*\).*/\1/p' $name.verify | head -1 | tr A-Z a-z)
  digest=$(sed -n 's/^Calculated message digest *: *\([0-9A-F]*\).*/\1/p' $name.verify | head -1 | tr A-F a-f)
  [ -n "$digest" ] && echo "$name|$md|$digest" >> "$out/digests.txt"
  sbverify "$out/pe/$name.efi" >/dev/null 2>&1 && verdict "$name" sbverify ok || verdict "$name" sbverify fail
}
sbsign --key signer.key --cert signer.pem --addcert inter.pem --output "$out/pe/sbsign64.efi" unsigned64.efi 2>/dev/null
sbsign --key signer.key --cert signer.pem --addcert inter.pem --output "$out/pe/sbsign32.efi" unsigned32.efi 2>/dev/null
record sbsign64
record sbsign32
for md in sha1 sha256 sha384 sha512; do
  osslsigncode sign -certs chain.pem -key signer.key -h $md -in unsigned64.efi -out "$out/pe/oss_$md.efi" >/dev/null
  record oss_$md
done
# An MD5 signature, whose digest the firmware does not use.
osslsigncode sign -certs chain.pem -key signer.key -h md5 -in unsigned64.efi -out "$out/pe/oss_md5.efi" >/dev/null
record oss_md5
osslsigncode sign -certs chain.pem -key signer.key -h sha256 -in unsigned32.efi -out "$out/pe/oss32_sha256.efi" >/dev/null
record oss32_sha256
osslsigncode sign -certs other_signer.pem -key other_signer.key -h sha256 -in unsigned64.efi -out "$out/pe/oss_other.efi" >/dev/null
record oss_other
# A second signature nested inside the first: only the first signer counts for the firmware.
osslsigncode sign -certs chain.pem -key signer.key -h sha256 -nest -in "$out/pe/oss_other.efi" -out "$out/pe/oss_nested.efi" >/dev/null
record oss_nested
# One byte of .data changed after signing.
cp "$out/pe/oss_sha256.efi" "$out/pe/oss_tampered.efi"
printf 'X' | dd of="$out/pe/oss_tampered.efi" bs=1 seek=1040 conv=notrunc 2>/dev/null
record oss_tampered
osslsigncode sign -certs chain.pem -key signer.key -h sha256 -in trailing.efi -out "$out/pe/oss_trailing.efi" >/dev/null
record oss_trailing
# Bytes appended after the signature: the certificate table no longer ends the file.
cp "$out/pe/oss_sha256.efi" "$out/pe/oss_appended.efi"
python3 -c "import sys; sys.stdout.buffer.write(b'\xA5' * 64)" >> "$out/pe/oss_appended.efi"
record oss_appended
osslsigncode sign -certs chain.pem -key signer.key -h sha256 -ts "$tsa_url" -in unsigned64.efi -out "$out/pe/oss_ts.efi" >/dev/null
record oss_ts
stamped=$(openssl ts -reply -in reply.tsr -text 2>/dev/null | sed -n 's/^Time stamp: //p' | xargs -I{} date -u -d {} +%s)
fact "gentime:oss_ts" "$stamped"
# The same from a TSA that writes milliseconds into genTime, as RFC 3161 allows ("...SS.fffZ"),
# signed again until the token's time has a fraction (a whole second is written without one).
tsa_clock_precision 3
for attempt in 1 2 3 4 5 6 7 8; do
  rm -f "$out/pe/oss_ts_fraction.efi"
  osslsigncode sign -certs chain.pem -key signer.key -h sha256 -ts "$tsa_url" -in unsigned64.efi -out "$out/pe/oss_ts_fraction.efi" >/dev/null
  # genTime is the one GeneralizedTime of the token: its TSTInfo is an OCTET STRING to asn1parse.
  openssl ts -reply -in reply.tsr -token_out -out token.der 2>/dev/null
  gentime=$(grep -aoE '[0-9]{14}(\.[0-9]+)?Z' token.der | head -1)
  case "$gentime" in *.*) break ;; esac
done
case "$gentime" in *.*) ;; *) echo "no genTime with a fraction: $gentime" >&2; exit 1 ;; esac
tsa_clock_precision 0
record oss_ts_fraction
fact "gentime_text:oss_ts_fraction" "$gentime"
fact "gentime:oss_ts_fraction" "$(date -u -d "$(echo "$gentime" | sed 's/^\(....\)\(..\)\(..\)\(..\)\(..\)\(..\).*/\1-\2-\3 \4:\5:\6/')" +%s)"

# The board's loader, for the runner: signed, and the same loader as it comes unsigned; and a copy
# three bytes longer, of a length that is no multiple of 8, which the signing tools hash padded.
"$make_loader" "$out/pe/loader_unsigned.efi"
cp "$out/pe/loader_unsigned.efi" "$out/pe/loader_odd.efi"
printf 'odd' >> "$out/pe/loader_odd.efi"
sbsign --key signer.key --cert signer.pem --addcert inter.pem --output "$out/pe/loader_signed.efi" "$out/pe/loader_unsigned.efi" 2>/dev/null
record loader_signed

# ---- Signature databases ---------------------------------------------------------------------
cert-to-efi-sig-list -g $owner pk.pem "$out/esl/pk.esl"
cert-to-efi-sig-list -g $owner root.pem "$out/esl/db_root.esl"
cert-to-efi-sig-list -g $owner inter.pem "$out/esl/db_inter.esl"
cert-to-efi-sig-list -g $owner signer.pem "$out/esl/db_signer.esl"
cert-to-efi-sig-list -g $owner other_root.pem "$out/esl/db_other_root.esl"
cert-to-efi-sig-list -g $owner tsa_root.pem "$out/esl/dbt_tsa_root.esl"
cert-to-efi-sig-list -g $owner inter.pem "$out/esl/dbx_inter.esl"
# The image's SHA-256 Authenticode hash as efitools computes it.
hash-to-efi-sig-list unsigned64.efi "$out/esl/hash_unsigned64.esl" >/dev/null
hash-to-efi-sig-list trailing.efi "$out/esl/hash_trailing.esl" >/dev/null
hash-to-efi-sig-list "$out/pe/loader_unsigned.efi" "$out/esl/hash_loader.esl" >/dev/null
hash-to-efi-sig-list "$out/pe/loader_odd.efi" "$out/esl/hash_loader_odd.esl" >/dev/null
# The signer's to-be-signed hash, revoked for all time, after the timestamp, before it.
cert-to-efi-hash-list -g $owner -s 256 signer.pem "$out/esl/dbx_signer_tbs.esl" >/dev/null
later=$(date -u -d "@$((stamped + 86400))" "+%Y-%m-%d %H:%M:%S")
earlier=$(date -u -d "@$((stamped - 86400))" "+%Y-%m-%d %H:%M:%S")
cert-to-efi-hash-list -g $owner -s 256 -t "$later" signer.pem "$out/esl/dbx_signer_tbs_later.esl" >/dev/null
cert-to-efi-hash-list -g $owner -s 384 -t "$later" signer.pem "$out/esl/dbx_signer_tbs384_later.esl" >/dev/null
cert-to-efi-hash-list -g $owner -s 256 -t "$earlier" signer.pem "$out/esl/dbx_signer_tbs_earlier.esl" >/dev/null
fact "revoked_later" "$((stamped + 86400))"
fact "revoked_earlier" "$((stamped - 86400))"
chmod 644 "$out"/esl/*.esl
echo "vectors written to $out"
