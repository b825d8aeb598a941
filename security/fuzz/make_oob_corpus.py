#!/usr/bin/env python3
"""Seeds of the VEQ_FILES fuzz target, made from the test vectors.
   usage: make_oob_corpus.py      (writes corpus/oob_files/ beside this script)
Uploads of every key form (efitools' lists, a raw DER certificate, raw keys of each typed length
and of untyped ones, an authenticated payload) alone and together, with unknown ids, and cut."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
vectors = os.path.join(here, '..', 'tests', 'vectors')
out = os.path.join(here, 'corpus', 'oob_files')


def read(*parts):
    with open(os.path.join(vectors, *parts), 'rb') as f:
        return f.read()


def record(file_id, contents):
    return struct.pack('<BH', file_id, len(contents)) + contents


def authenticated(lists):
    time = struct.pack('<HBBBBBBIhBB', 2031, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0)
    pkcs7 = bytes.fromhex('9dd2af4adf68ee498aa9347d375665a7')
    certificate = b'\x30' * 32
    return time + struct.pack('<IHH', 24 + len(certificate), 0x0200, 0x0EF1) + pkcs7 + certificate + lists


def main():
    os.makedirs(out, exist_ok=True)
    chain = read('esl', 'db_root.esl')
    der = read('certs', 'signer.der')
    seeds = {
        'chain_db': record(6, chain),
        'der_db': record(6, der),
        'dbx_tbs_then_db': record(7, b'\x11' * 48) + record(6, der),
        'raw_lengths': b''.join(record(4 + i % 6, bytes([i]) * n) for i, n in enumerate((32, 48, 64, 80, 256, 300, 33, 10))),
        'authenticated_kek': record(5, authenticated(read('esl', 'hash_loader.esl'))),
        'two_list_pk': record(4, chain + read('esl', 'db_signer.esl')),
        'unknown_ids': record(3, der) + record(0, b'x') + record(0xEE, b'') + record(9, read('esl', 'dbt_tsa_root.esl')),
        'truncated': record(6, der)[:-5],
        'header_only': b'\x06\x01',
        'empty': b'',
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)


if __name__ == '__main__':
    main()
