#!/bin/sh
# Makes the default board's firmware signing key as a board maker would: an RSA-2048 key pair whose
# private half stays with the maker (it is thrown away here), and a self-signed certificate of its
# public half. The board's platform key HOB carries the SHA-256 of the key's modulus, printed last
# as the bytes host/board/board.cpp holds. Run from this folder; it rewrites platform_key.der.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -days 36500 -sha256 \
  -subj "/O=Havrox/CN=Havrox Board Firmware Key" -outform DER -out platform_key.der 2>/dev/null
openssl x509 -inform DER -in platform_key.der -noout -modulus | sed 's/^Modulus=//' | xxd -r -p | openssl dgst -sha256 -binary |
  od -An -v -tx1 | tr -s ' \n' ' ' | sed 's/^ //; s/ $//; s/\([0-9a-f][0-9a-f]\)/0x\1,/g; s/,$//'
echo
