#!/usr/bin/env python3
"""Seeds of the image-verification fuzz targets, made from the test vectors.
   usage: make_corpus.py          (writes corpus/ beside this script)
pe/: small images (PE32+ and PE32, unsigned, signed once and twice, a timestamp), cut and bent
copies; certificates/: the certificate tables of signed images and crafted ones; lists/: the
databases efitools made, joined and broken."""
import os
import shutil
import struct

here = os.path.dirname(os.path.abspath(__file__))
vectors = os.path.join(here, '..', 'tests', 'vectors')
out = os.path.join(here, 'corpus')


def read(*parts):
    with open(os.path.join(vectors, *parts), 'rb') as f:
        return f.read()


def write(kind, name, data):
    os.makedirs(os.path.join(out, kind), exist_ok=True)
    with open(os.path.join(out, kind, name), 'wb') as f:
        f.write(data)


def certificate_table(image):
    pe = struct.unpack_from('<I', image, 0x3C)[0]
    magic = struct.unpack_from('<H', image, pe + 24)[0]
    directories = pe + 24 + (112 if magic == 0x20B else 96)
    return struct.unpack_from('<II', image, directories + 32)


for kind in ['pe', 'certificates', 'lists']:
    shutil.rmtree(os.path.join(out, kind), ignore_errors=True)
for name in ['unsigned64', 'unsigned32', 'oss_sha256', 'oss32_sha256', 'oss_ts', 'unsigned_trailing']:
    image = read('pe', name + '.efi')
    write('pe', name, image)
    offset, size = certificate_table(image)
    if size:
        write('certificates', name, image[offset:offset + size])
# Headers that lie: a PE32+ magic on a short optional header, seventeen directories, a section
# table past the end, a certificate directory wrapping 32 bits.
image = bytearray(read('pe', 'oss_sha256.efi'))
pe = struct.unpack_from('<I', image, 0x3C)[0]
short = bytearray(image)
struct.pack_into('<H', short, pe + 20, 100)
write('pe', 'short_optional_header', bytes(short))
many = bytearray(image)
struct.pack_into('<I', many, pe + 24 + 108, 17)
write('pe', 'seventeen_directories', bytes(many))
sections = bytearray(image)
struct.pack_into('<H', sections, pe + 6, 0xFFFF)
write('pe', 'sections_past_end', bytes(sections))
wrap = bytearray(image)
struct.pack_into('<II', wrap, pe + 24 + 112 + 32, 0xFFFFFFF8, 0x10)
write('pe', 'certificates_wrap', bytes(wrap))
write('pe', 'cut_headers', bytes(image[:pe + 100]))

p7 = read('p7', 'oss_sha256.der')
def signed_data(blob, length=None):
    length = 8 + len(blob) if length is None else length
    entry = struct.pack('<IHH', length, 0x0200, 0x0002) + blob
    return entry + b'\0' * (-len(entry) % 8)
pkcs7_guid = bytes.fromhex('9dd2af4adf68ee498aa9347d375665a7')
write('certificates', 'two', signed_data(p7) + signed_data(p7))
write('certificates', 'guid', struct.pack('<IHH', 24 + len(p7), 0x0200, 0x0EF1) + pkcs7_guid + p7)
write('certificates', 'spare_bytes', signed_data(p7) + b'\0' * 16)
write('certificates', 'length_past_end', signed_data(p7, 0x10000))
write('certificates', 'zero_length', struct.pack('<IHH', 0, 0x0200, 0x0002) + b'\0' * 8)

for name in ['db_root', 'dbx_inter', 'dbt_tsa_root', 'hash_unsigned64', 'dbx_signer_tbs_later', 'dbx_signer_tbs384_later']:
    write('lists', name, read('esl', name + '.esl'))
db = read('esl', 'db_root.esl') + read('esl', 'hash_unsigned64.esl')
write('lists', 'two_lists', db)
broken = bytearray(db)
struct.pack_into('<I', broken, 24, 0)
write('lists', 'entry_size_zero', bytes(broken))
header = bytearray(db)
struct.pack_into('<I', header, 20, 4)
write('lists', 'with_header', bytes(header))
write('lists', 'trailing_bytes', db + b'\xA5' * 12)
