#!/usr/bin/env python3
"""Writes the seed corpora of the storage pages' fuzz targets (and of the host's IFR reader):
configuration strings well formed and broken, IDENTIFY answers of each size rule and a packet
device, stored erase variables that match their disk or do not, and forms packages the way the
drive-security and SATA pages build theirs, one cut short and one nested too deep."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
root = os.path.dirname(os.path.dirname(here))


def write(folder, name, data):
    path = os.path.join(folder, name)
    os.makedirs(folder, exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def u16(text):
    return text.encode("utf-16-le")


guid = "6b511f52c980b34a862c0f0be1d6ba82"
name = "".join("%04x" % ord(c) for c in "HvxSecurityEraseSetupVar")
config = os.path.join(here, "corpus", "config_string")
write(config, "whole", u16("GUID=%s&NAME=%s&PATH=7fff0400&OFFSET=10e0&WIDTH=1&VALUE=01" % (guid, name)))
write(config, "no_name", u16("GUID=%s&OFFSET=0&WIDTH=1" % guid))
write(config, "long_name", u16("GUID=%s&NAME=%s&PATH=&OFFSET=0&WIDTH=1&VALUE=00" % (guid, "0041" * 81)))
write(config, "past_block", u16("GUID=00&OFFSET=1f&WIDTH=4&VALUE=01020304"))
write(config, "bad_digit", u16("GUID=00&OFFSET=0&WIDTH=2&VALUE=0g"))


def identify(words):
    data = bytearray(512)
    for index, value in words.items():
        struct.pack_into("<H", data, index * 2, value)
    model = b"Micron 5300 MTFDDAK480TDS".ljust(40)
    for w in range(20):
        struct.pack_into(">H", data, (27 + w) * 2, (model[2 * w] << 8) | model[2 * w + 1])
    return bytes(data)


sectors = 1953525168
drive = os.path.join(here, "corpus", "drive_text")
write(drive, "lba48", identify({83: 0x4400, 100: sectors & 0xFFFF, 101: sectors >> 16}))
write(drive, "lba28", identify({60: 0x0000, 61: 0x0020}))
write(drive, "atapi", identify({0: 0x85C0}))
write(drive, "sector4096", identify({83: 0x4400, 100: 0x1234, 106: 0x5000, 117: 2048}))
write(drive, "all_ones", b"\xff" * 512)

stored = os.path.join(here, "corpus", "stored_variable")
serial = b"MSA2251023E5".ljust(20, b"\0")
var = bytearray(7000)
var[0:24] = u16("MSA2251023E5")
var[4320] = 1
var[1680:1692] = u16("secret")
write(stored, "match", b"\x00" + serial + bytes(var))
unterminated = bytearray(var)
unterminated[1680:1680 + 66] = u16("x" * 33)
write(stored, "unterminated", b"\x00" + serial + bytes(unterminated))
write(stored, "short", b"\x01" + serial + bytes(var[:6999]) + b"\x01")


def op(code, body, scope=False):
    return bytes([code, (len(body) + 2) | (0x80 if scope else 0)]) + body


def formset(guid_bytes, title, inner):
    setup_class = bytes.fromhex("71990393458504 4bb45e32eb8326040e".replace(" ", ""))
    return op(0x0E, guid_bytes + struct.pack("<HHB", title, 3, 1) + setup_class, True) + inner + op(0x29, b"")


def label(number):
    return op(0x5F, bytes.fromhex("35170b0fa0879341b266538c38af48ce") + struct.pack("<BH", 0, number))


varstore = op(0x24, bytes.fromhex(guid) + struct.pack("<HH", 0xDDEE, 7000) + b"HvxSecurityEraseSetupVar\0")
setup = op(0x24, bytes.fromhex("43d687eca4ebb54ba1e53f3e36b20da9") + struct.pack("<HH", 0xFFF1, 3892) + b"Setup\0")
question = struct.pack("<HHHHHB", 28, 7, 0x100, 0xDDEE, 4320, 0x14)
one_of = op(0x05, question + bytes([0, 0, 255, 0]), True) + op(0x09, struct.pack("<HBBB", 16, 0x30, 0, 0)) + op(0x09, struct.pack("<HBBB", 17, 0, 0, 1)) + op(0x29, b"")
string = op(0x1C, struct.pack("<HHHHHB", 78, 6, 0x250, 0xDDEE, 1680, 0x14) + bytes([0, 32, 0]), True) + op(0x5B, struct.pack("<HBH", 0, 7, 3)) + op(0x29, b"")
suppress = op(0x0A, b"", True) + op(0x12, struct.pack("<HH", 1, 0)) + op(0x03, struct.pack("<HHH", 25, 26, 27)) + op(0x29, b"")
numeric = op(0x1E, b"", True) + op(0x46, b"") + op(0x07, struct.pack("<HHHHHB", 13, 13, 1, 0xFFF1, 579, 0) + bytes([0x10, 0, 255, 0]), True) + op(0x29, b"") + op(0x29, b"")
form = op(0x01, struct.pack("<HH", 0x5500, 4), True) + suppress + label(0x1000) + op(0x03, struct.pack("<HHH", 9, 13, 200)) + one_of + string + label(0x1500) + numeric + op(0x29, b"")
erase_forms = formset(bytes.fromhex(guid), 2, varstore + setup + form)


def forms_package(opcodes):
    return struct.pack("<I", (len(opcodes) + 4) | (0x02 << 24)) + opcodes


ifr = os.path.join(root, "host", "hii", "fuzz", "corpus", "ifr")
write(ifr, "erase_page", erase_forms)
write(ifr, "cut_short", erase_forms[:-7])
write(ifr, "too_deep", op(0x0E, bytes(16) + struct.pack("<HHB", 2, 3, 0), True) + op(0x0A, b"", True) * 70)
listing = forms_package(erase_forms)
write(ifr, "package_list", bytes(16) + struct.pack("<I", 20 + len(listing) + 4) + listing + struct.pack("<I", 4 | (0xDF << 24)))
