#!/bin/bash
# Writes the authenticated-variable vectors the tests replay: certificates and keys from openssl,
# EFI_SIGNATURE_LIST files from efitools (cert-to-efi-sig-list, hash-to-efi-sig-list), time-based
# payloads from sign-efi-sig-list (SHA-384, SHA-512 and SHA-1 signers signed by openssl cms over
# sign-efi-sig-list's own bundle), and count-based payloads signed with openssl pkeyutl.
# Run from anywhere; everything in this folder except this script is replaced.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

rm -rf "$here/certs" "$here/esl" "$here/auth" "$here/count"
mkdir -p "$here/certs" "$here/esl" "$here/auth" "$here/count"

# Owner GUIDs of the signature lists and the vendor GUID of the private variable.
owner=26DC4851-195F-4AE1-9A19-FBF883BBB35E
private_guid=6A4E1A55-0C7B-4D1B-9E4A-2A57F0C9E1D3
recovery_guid=0B2F4E90-5C41-4A1F-8B52-7E0D6C3A9F11

security_db=D719B2CB-3D3A-4596-A3BC-DAD00E67656F

T0="2024-12-01 10:00:00"
T1="2025-01-01 10:00:00"
T2="2025-02-01 10:00:00"
T3="2025-03-01 10:00:00"

selfsigned() {  # name CN [extra -addext]
  openssl req -new -x509 -newkey rsa:2048 -nodes -sha256 -days 7300 -subj "/CN=$2/O=Qelvarin test/" \
    -keyout "$1.key" -out "$1.crt" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,digitalSignature,keyCertSign,cRLSign 2>/dev/null
  openssl x509 -in "$1.crt" -outform DER -out "$here/certs/$1.der"
}

selfsigned pk "Qelvarin test PK"
selfsigned kek "Qelvarin test KEK"
selfsigned db "Qelvarin test db"
selfsigned db2 "Qelvarin test db second"
selfsigned dbr "Qelvarin test dbr"
selfsigned rogue "Qelvarin rogue signer"
selfsigned owner "Qelvarin private owner"
selfsigned other "Qelvarin other signer"

# A leaf that the KEK certificate issued: db updates it signs verify through the KEK entry.
openssl req -new -newkey rsa:2048 -nodes -subj "/CN=Qelvarin KEK-issued signer/O=Qelvarin test/" \
  -keyout kekleaf.key -out kekleaf.csr 2>/dev/null
printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n' > leaf.ext
openssl x509 -req -in kekleaf.csr -CA kek.crt -CAkey kek.key -CAcreateserial -days 7300 -sha256 \
  -extfile leaf.ext -out kekleaf.crt 2>/dev/null
openssl x509 -in kekleaf.crt -outform DER -out "$here/certs/kekleaf.der"

for c in pk kek db db2 dbr; do cert-to-efi-sig-list -g "$owner" "$c.crt" "$here/esl/$c.esl" > /dev/null; done
hash-to-efi-sig-list "$root/crypto/tests/vectors/pkcs7/pe/unsigned64.efi" "$here/esl/dbx_hash.esl" > /dev/null
cat "$here/esl/db2.esl" "$here/esl/dbx_hash.esl" > "$here/esl/db2_and_hash.esl"
cat "$here/esl/pk.esl" "$here/esl/kek.esl" > "$here/esl/two_lists.esl"
: > empty.esl

# PK as an EFI_CERT_RSA2048 list: the bare 256-byte modulus of the PK key.
openssl rsa -in pk.key -noout -modulus 2>/dev/null | sed 's/Modulus=//' > pk.modulus
python3 - "$here/esl/pk_rsa2048.esl" pk.modulus "$owner" <<'EOF'
import struct, sys, uuid
out, modulus_file, owner = sys.argv[1:]
modulus = bytes.fromhex(open(modulus_file).read().strip())
assert len(modulus) == 256
rsa2048 = uuid.UUID("3C5766E8-269C-4E34-AA14-ED776E85B3B6").bytes_le
entry = uuid.UUID(owner).bytes_le + modulus
open(out, "wb").write(rsa2048 + struct.pack("<III", 28 + len(entry), 0, len(entry)) + entry)
EOF

sign() {  # out var esl time signer [extra sign-efi-sig-list options]
  local out=$1 var=$2 esl=$3 time=$4 signer=$5
  shift 5
  sign-efi-sig-list "$@" -t "$time" -k "$signer.key" -c "$signer.crt" "$var" "$esl" "$here/auth/$out.auth" > /dev/null
}

# Detached signatures by openssl cms over sign-efi-sig-list's bundle, with another digest. The
# tool embeds what -i names byte for byte, so it gets DER (a ContentInfo around the SignedData).
cms_sign() {  # out var esl time signer digest [extra sign-efi-sig-list options]
  local out=$1 var=$2 esl=$3 time=$4 signer=$5 md=$6
  shift 6
  sign-efi-sig-list "$@" -o -t "$time" "$var" "$esl" "$out.bundle" > /dev/null
  openssl cms -sign -binary -noattr -nosmimecap -md "$md" -in "$out.bundle" -signer "$signer.crt" \
    -inkey "$signer.key" -outform DER -out "$out.p7"
  sign-efi-sig-list "$@" -i "$out.p7" -t "$time" "$var" "$esl" "$here/auth/$out.auth" > /dev/null
}

# Enrollment, as an administrator does it in Setup mode: db, KEK, then PK.
sign PK PK "$here/esl/pk.esl" "$T1" pk
sign KEK KEK "$here/esl/kek.esl" "$T1" pk
sign db db "$here/esl/db.esl" "$T1" kek
# The tool knows no vendor GUID for dbr: it is named.
sign dbr dbr "$here/esl/dbr.esl" "$T1" kek -g "$security_db"
sign dbx dbx "$here/esl/dbx_hash.esl" "$T1" kek
sign PK_rsa2048 PK "$here/esl/pk_rsa2048.esl" "$T1" pk

# Updates of db.
sign db_append db "$here/esl/db2_and_hash.esl" "$T2" kek -a
sign db_append_dup_t1 db "$here/esl/db.esl" "$T1" kek -a
sign db_append_dup_t2 db "$here/esl/db.esl" "$T2" kek -a
sign db_append_old db "$here/esl/db2.esl" "$T0" kek -a
sign db_append_t1 db "$here/esl/db2_and_hash.esl" "$T1" kek -a
sign db_replace db "$here/esl/db2.esl" "$T2" kek
sign db_replace_t3 db "$here/esl/db.esl" "$T3" kek
sign db_same_time db "$here/esl/db2.esl" "$T1" kek
sign db_old db "$here/esl/db2.esl" "$T0" kek
sign db_rogue db "$here/esl/db2.esl" "$T2" rogue
sign db_by_pk db "$here/esl/db2.esl" "$T2" pk
sign db_by_kekleaf db "$here/esl/db2.esl" "$T2" kekleaf
sign db_delete db empty.esl "$T2" kek
cms_sign db_sha384 db "$here/esl/db2.esl" "$T2" kek sha384
cms_sign db_sha512 db "$here/esl/db2.esl" "$T2" kek sha512
cms_sign db_sha1 db "$here/esl/db2.esl" "$T2" kek sha1

# KEK and PK updates.
sign KEK_update KEK "$here/esl/db.esl" "$T2" pk
sign KEK_by_kek KEK "$here/esl/db.esl" "$T2" kek
sign KEK_append KEK "$here/esl/db2.esl" "$T2" pk -a
sign PK_delete PK empty.esl "$T2" pk
sign PK_delete_by_kek PK empty.esl "$T2" kek
sign PK_two_lists PK "$here/esl/two_lists.esl" "$T2" pk
sign PK_append PK "$here/esl/pk.esl" "$T2" pk -a
sign PK_replace PK "$here/esl/kek.esl" "$T2" pk

# OS recovery variables: signed by a dbr certificate.
payload_file() { printf '%s' "$2" > "$1"; }
payload_file recovery.bin "recovery option payload"
sign OsRecovery0001 OsRecovery0001 recovery.bin "$T1" dbr -g "$recovery_guid"
sign OsRecovery0001_by_rogue OsRecovery0001 recovery.bin "$T2" rogue -g "$recovery_guid"

# A private time-based variable, owned by whoever signed it first.
payload_file private1.bin "first value of the private variable"
payload_file private2.bin "second value of the private variable"
sign private_new QelTestPrivate private1.bin "$T1" owner -g "$private_guid"
sign private_update QelTestPrivate private2.bin "$T2" owner -g "$private_guid"
sign private_other QelTestPrivate private2.bin "$T2" other -g "$private_guid"
sign private_delete QelTestPrivate empty.esl "$T3" owner -g "$private_guid"
sign private_append QelTestPrivate private2.bin "$T2" owner -g "$private_guid" -a

# Count-based payloads: EFI_VARIABLE_AUTHENTICATION (count, WIN_CERTIFICATE_UEFI_GUID of type
# EFI_CERT_TYPE_RSA2048_SHA256) before the data; the signature covers SHA-256(data || count).
openssl genrsa -out cb.key 2048 2>/dev/null
openssl genrsa -out cb_other.key 2048 2>/dev/null
count_based() {  # out key count data [tamper]
  local out=$1 key=$2 count=$3 data=$4 tamper=${5:-}
  printf '%s' "$data" > "$out.data"
  python3 -c 'import struct,sys; sys.stdout.buffer.write(struct.pack("<Q", int(sys.argv[1])))' "$count" > "$out.count"
  cat "$out.data" "$out.count" | openssl dgst -sha256 -binary > "$out.digest"
  openssl pkeyutl -sign -inkey "$key" -pkeyopt digest:sha256 -in "$out.digest" -out "$out.sig"
  openssl rsa -in "$key" -noout -modulus 2>/dev/null | sed 's/Modulus=//' > "$out.modulus"
  python3 - "$here/count/$out.bin" "$count" "$out.modulus" "$out.sig" "$out.data" "$tamper" <<'EOF'
import struct, sys, uuid
out, count, modulus_file, sig_file, data_file, tamper = sys.argv[1:]
modulus = bytes.fromhex(open(modulus_file).read().strip())
signature = open(sig_file, "rb").read()
data = open(data_file, "rb").read()
assert len(modulus) == 256 and len(signature) == 256
if tamper:
    data = data[:-1] + bytes([data[-1] ^ 1])
rsa2048_sha256_type = uuid.UUID("A7717414-C616-4977-9420-844712A735BF").bytes_le
sha256_hash = uuid.UUID("C1C41626-504C-4092-ACA9-41F936934328").bytes_le
cert = struct.pack("<IHH", 24 + 16 + 256 + 256, 0x0200, 0x0EF1) + rsa2048_sha256_type
blob = struct.pack("<Q", int(count)) + cert + sha256_hash + modulus + signature
assert len(blob) == 560
open(out, "wb").write(blob + data)
EOF
}
count_based cb_count5 cb.key 5 "count-based value five"
count_based cb_count6 cb.key 6 "count-based value six"
count_based cb_count4 cb.key 4 "count-based value four"
count_based cb_other_key cb_other.key 7 "count-based value seven"
count_based cb_tampered cb.key 7 "count-based value seven" tamper

cat > "$here/README.md" <<EOF
# Authenticated-variable vectors

Made by \`make_auth_vectors.sh\` (efitools $(dpkg-query -W -f='${Version}' efitools 2>/dev/null || echo unknown), $(openssl version | cut -d' ' -f1-2)).
Regenerate with the script; the tests read these files.

- \`certs/\`: DER certificates: pk, kek, db, db2, dbr, rogue, owner, other (self-signed CAs) and
  kekleaf (issued by kek).
- \`esl/\`: EFI_SIGNATURE_LIST files by cert-to-efi-sig-list (owner $owner), dbx_hash.esl by
  hash-to-efi-sig-list over crypto's unsigned64.efi, pk_rsa2048.esl (PK's modulus as an
  EFI_CERT_RSA2048 list), and concatenations.
- \`auth/\`: sign-efi-sig-list output (EFI_VARIABLE_AUTHENTICATION_2 + signature + payload), times
  T0 $T0, T1 $T1, T2 $T2, T3 $T3; db_sha384/512/sha1 signed by openssl cms over the tool's bundle.
  Private variable QelTestPrivate under $private_guid; OsRecovery0001 under $recovery_guid.
- \`count/\`: count-based payloads (560-byte EFI_VARIABLE_AUTHENTICATION descriptor + data) signed
  with openssl pkeyutl; cb_count4/5/6 and cb_tampered share one key, cb_other_key has another.
EOF
echo "vectors written to $here"
