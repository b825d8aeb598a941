#!/bin/sh
# Makes the default board's built-in TLS CA certificate as a board maker would: a self-signed CA
# whose private key stays with the maker (it is thrown away here). The board's firmware volume
# carries tls_ca.der as the raw section of file 14A19805-3DAD-15CF-AE1D-3524A79A12E4; HTTPS boot
# trusts it from the first start. Run from this folder; it rewrites tls_ca.der.
set -eu
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -days 36500 -sha256 \
  -subj "/O=Havrox/CN=Havrox HTTPS Boot Root CA" -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign -outform DER -out tls_ca.der 2>/dev/null
