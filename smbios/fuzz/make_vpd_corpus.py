#!/usr/bin/env python3
"""Seeds for smbios_vpd_fuzz: control byte (identity in bits 0-1, functions - 1 in bits 2-4, MAC
capability bit 5, BAR placed bit 6, memory decoding bit 7), polls byte (0xFF: never), VPD image."""
import os

def vpd(identifier, keywords, write=None):
    out = bytes([0x82]) + len(identifier).to_bytes(2, 'little') + identifier
    body = b''.join(k + bytes([len(v)]) + v for k, v in keywords) + b'RV\x01'
    ro = bytes([0x90]) + (len(body) + 1).to_bytes(2, 'little') + body
    image = out + ro
    image += bytes([(-sum(image)) & 0xFF])
    if write is not None:
        image += bytes([0x91]) + len(write).to_bytes(2, 'little') + write
    return image + b'\x78'

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus_vpd')
os.makedirs(here, exist_ok=True)
seeds = {
    'mellanox_two_ports': bytes([0x00 | 1 << 2 | 0x20, 2]) + vpd(b'CX516A - ConnectX-5', [(b'PN', b'MCX516A-CCAT'), (b'SN', b'MT2143X12345')]),
    'e810_with_bar': bytes([0x01 | 1 << 2 | 0x40 | 0x80, 1]) + vpd(b'Intel(R) Ethernet E810', [(b'PN', b'E810XXVDA2'), (b'SN', b'B49691A1B2CF')]),
    'e810_decoding_off': bytes([0x01 | 0x40, 1]) + vpd(b'Intel(R) Ethernet E810', [(b'PN', b'E810XXVDA2')]),
    'kept_vendor': bytes([0x02, 0]) + vpd(b'Other Adapter', [(b'PN', b'P1')], b'\x00' * 8),
    'board_maker_long': bytes([0x03, 3]) + vpd(b'Havrox HX-1100 adapter', [(b'PN', b'HX-NIC-1'), (b'V9', b'x' * 100)], b' ' * 101),
    'past_512': bytes([0x03, 1]) + vpd(b'Havrox', [(b'V9', b'y' * 250), (b'VA', b'z' * 250)]),
    'stuck': bytes([0x03, 0xFF]) + vpd(b'Havrox', []),
    'no_resources': bytes([0x00 | 0x20, 1]) + b'\xff' * 16,
}
for name, data in seeds.items():
    with open(os.path.join(here, name), 'wb') as f:
        f.write(data)
