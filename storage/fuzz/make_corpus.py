#!/usr/bin/env python3
"""Writes the seed corpora of the storage fuzz targets.

identify/: IDENTIFY answers as drives give them: a SATA SSD in each security state, a 4 KiB
logical-sector drive, absurd sector sizes, strings without blanks, a short buffer, all ones.
completion/: completions the HBA may post: a clean PIO Setup, a register FIS only, no FIS at all
(the stale-FIS case), PRDBC beyond the request, fatal PxIS bits, PxCI left set, ERR in PxTFD.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def words_to_bytes(w):
    return b''.join(struct.pack('<H', x & 0xFFFF) for x in w)


def ata_string(text, words):
    text = text.ljust(words * 2)[:words * 2]
    return [ord(text[i]) << 8 | ord(text[i + 1]) for i in range(0, words * 2, 2)]


def identify(security=0x0021, w106=0x4000, w117=0, w118=0, serial='QEL0000000001', model='Qelvarin SATA SSD', w48=0x4000):
    w = [0] * 256
    w[0] = 0x0040
    w[10:20] = ata_string(serial, 10)
    w[27:47] = ata_string(model, 20)
    w[48] = w48
    w[49] = 0x2F00
    w[60], w[61] = 0x4000, 0
    w[76], w[78], w[79] = 0x010E, 0x0040, 0x0040
    w[82], w[83], w[85] = 0x746B, 0x7400, 0x7469 | (security & 2)
    w[89], w[90], w[92] = 0x0001, 0x0001, 0xFFFE
    w[100] = 0x4000
    w[106], w[117], w[118] = w106, w117, w118
    w[128] = security
    data = bytearray(words_to_bytes(w))
    data[510] = 0xA5
    data[511] = (-sum(data[:511])) & 0xFF
    return bytes(data)


def completion(flags, pio=b'', d2h=b'', tfd=0x50, port_is=0, prdbc=0, data=0, delay=20, protocol=0, length=512):
    return (bytes([flags]) + pio.ljust(20, b'\0') + d2h.ljust(20, b'\0') +
            struct.pack('<IIIIHBH', tfd, port_is, prdbc, data, delay, protocol, length))


def write(folder, name, data):
    path = os.path.join(HERE, 'corpus', folder)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), 'wb') as f:
        f.write(data)


for name, security in [('sec1', 0x0021), ('sec2', 0x0029), ('sec4', 0x0027), ('sec5', 0x0023), ('sec6', 0x002B),
                       ('expired', 0x0037), ('maximum', 0x0123)]:
    write('identify', name, identify(security))
write('identify', 'sector_4096', identify(w106=0x5000, w117=0x0800))
write('identify', 'sector_absurd', identify(w106=0x5000, w117=0xFFFF, w118=0xFFFF))
write('identify', 'sector_zero', identify(w106=0x5000))
write('identify', 'no_blanks', identify(serial='ABCDEFGHIJKLMNOPQRST', model='X' * 40, w48=0x4001))
write('identify', 'short', identify()[:300])
write('identify', 'all_ones', b'\xff' * 512)

PIO = bytes([0x5F, 0x20, 0x58]) + b'\0' * 12 + bytes([0x50])
D2H = bytes([0x34, 0x40, 0x50])
write('completion', 'pio_in', completion(5, pio=PIO, prdbc=512, data=512))
write('completion', 'non_data', completion(6, d2h=D2H, protocol=2, length=0))
write('completion', 'dma_in', completion(6, d2h=D2H, prdbc=4096, data=4096, protocol=3, length=4096))
write('completion', 'pio_out', completion(7, pio=PIO, d2h=D2H, prdbc=1024, protocol=1, length=1024))
write('completion', 'no_fis', completion(4, prdbc=512))
write('completion', 'prdbc_beyond', completion(5, pio=PIO, prdbc=0xFFFFFFFF, data=8192))
write('completion', 'fatal', completion(1, pio=PIO, port_is=0x01000000))
write('completion', 'ci_left_set', completion(2, d2h=D2H, protocol=2, length=0))
write('completion', 'error', completion(6, d2h=bytes([0x34, 0x40, 0x51, 0x04]), tfd=0x0451))
print('corpus written')
