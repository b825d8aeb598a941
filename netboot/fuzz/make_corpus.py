#!/usr/bin/env python3
# Writes the seed corpus of certificate_walk_fuzz from the test fixtures and the board's built-in
# CA: stored variables (first byte 1) whole and broken, uploads (first byte 0) in DER and PEM.
import os
import struct
import uuid

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.join(here, '..', '..')
fixtures = os.path.join(root, 'netboot', 'tests', 'fixtures')
out = os.path.join(here, 'corpus', 'certificates')
x509 = uuid.UUID('a5c059a1-94e4-4aa7-87b5-ab155c2bf072').bytes_le
builtin = uuid.UUID('14a19805-3dad-15cf-ae1d-3524a79a12e4').bytes_le


def read(path):
    with open(path, 'rb') as f:
        return f.read()


def sig_list(owner, certs):
    size = 16 + len(certs[0])
    body = b''.join(owner + c for c in certs)
    return x509 + struct.pack('<III', 28 + len(body), 0, size) + body


ca = read(os.path.join(root, 'host', 'board', 'keys', 'tls_ca.der'))
a = read(os.path.join(fixtures, 'ca_a.der'))
pem_a = read(os.path.join(fixtures, 'ca_a.pem'))
pem_b = read(os.path.join(fixtures, 'ca_b.pem'))
whole = sig_list(builtin, [ca]) + sig_list(bytes(16), [a]) + sig_list(bytes(16), [a, a])
broken = bytearray(whole)
broken[len(sig_list(builtin, [ca])) + 24:len(sig_list(builtin, [ca])) + 28] = bytes(4)
seeds = {
    'stored_whole': b'\x01' + whole,
    'stored_zero_signature_size': b'\x01' + bytes(broken),
    'stored_past_end': b'\x01' + whole[:-5],
    'upload_der': b'\x00' + a,
    'upload_pem_two': b'\x00' + pem_a + pem_b,
    'upload_pem_padding': b'\x00-----BEGIN CERTIFICATE-----\nMAo=\n-----END CERTIFICATE-----\n',
}
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), 'wb') as f:
        f.write(data)
