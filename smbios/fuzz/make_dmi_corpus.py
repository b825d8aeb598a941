#!/usr/bin/env python3
# Makes the seed corpora of the DMI-edit fuzz targets from an encoder of its own:
#   corpus_pnp    (smbios_pnp_fuzz)  u16 table length, table, u16 DmiArray length, DmiArray, then
#                 requests {u8 function, u8 flags, u16 handle, u8 command, u8 offset, u32 mask,
#                 u32 value, u16 DataLength, data}
#   corpus_apply  (dmi_apply_fuzz)   u8 flags, u16 template length, template, DmiArray (1280),
#                 values {u8 entry, u8 case, u16 length, bytes}
#   corpus_backup (dmi_backup_fuzz)  u8 flags, the 4 KB block
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def record(rtype, formatted, strings=(), handle=0):
    body = bytes([rtype, 4 + len(formatted)]) + struct.pack("<H", handle) + bytes(formatted)
    body += (b"".join(s.encode() + b"\0" for s in strings) + b"\0") if strings else b"\0\0"
    return body


def fields(rec, values):
    rec = bytearray(rec)
    for offset, value in values.items():
        rec[offset] = value
    return bytes(rec)


BIOS = fields(record(0, bytes(0x1A - 4), ["Qelvarin", "1.0", "03/14/2024"], 0), {4: 1, 5: 2, 8: 3})
SYSTEM = fields(record(1, bytes(0x1B - 4), ["Havrox", "HX-1100", "1.0", "SN1", "SKU", "Server"], 1), {4: 1, 5: 2, 6: 3, 7: 4, 0x19: 5, 0x1A: 6})
BOARD = fields(record(2, bytes(0x0F - 4), ["Havrox", "MB", "1.0", "MBSN", "Tag", "Here"], 2), {4: 1, 5: 2, 6: 3, 7: 4, 8: 5, 0x0A: 6})
CHASSIS = fields(record(3, bytes(0x16 - 4), ["Havrox", "1.0", "CHSN", "Tag", "SKU"], 3), {4: 1, 5: 0x17, 6: 2, 7: 3, 8: 4, 0x15: 5})
OEM = fields(record(11, bytes(1), ["One", "Two"], 4), {4: 2})
SUPPLY = fields(record(39, bytes(0x16 - 4), ["P", "L", "M", "S", "A", "N", "R"], 5), {5: 1, 6: 2, 7: 3, 8: 4, 9: 5, 0x0A: 6, 0x0B: 7})
PADDING = fields(record(199, bytes(1), [" " * 48], 6), {4: 1})
END = record(127, b"", (), 7)
TABLE = BIOS + SYSTEM + BOARD + CHASSIS + OEM + SUPPLY + PADDING + END

P, Q, R, X, Y, Z = range(6)


def request(function, flags=0, handle=0, command=0, offset=0, mask=0, value=0, data=b""):
    return struct.pack("<BBHBBIIH", function, flags, handle, command, offset, mask, value, len(data)) + data


def header(rec):
    return rec[:4]


def string_change(rec, offset, text, control=1, function=R):
    return request(function, control, struct.unpack("<H", rec[2:4])[0], 5, offset, 0, 0, header(rec) + text.encode() + b"\0")


def dmi_array(entries):
    body = bytes([len(entries)]) + bytes(4)
    for t, h, o, f in entries:
        body += struct.pack("<BHBB", t, h, o, f)
    return body + bytes(1280 - len(body))


def write(directory, name, data):
    path = os.path.join(HERE, directory)
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, name), "wb") as f:
        f.write(data)


def pnp(name, table, array, *requests):
    write("corpus_pnp", name, struct.pack("<H", len(table)) + table + struct.pack("<H", len(array)) + array + b"".join(requests))


def apply(name, flags, template, array, *values):
    write("corpus_apply", name, bytes([flags]) + struct.pack("<H", len(template)) + template + array + b"".join(values))


def value(entry, data, lower=0):
    return struct.pack("<BBH", entry, lower, len(data)) + data


def block(records, restore=0xFF, count=None, total=None, length=None):
    body = b"".join(struct.pack("<BHBB", *e) + struct.pack("<Q", len(v)) + v for e, v in records)
    used = 16 + len(body)
    header = b"$HVX" + bytes([0xFF, len(records) if count is None else count]) + struct.pack("<HH", used if length is None else length,
                                                                                            sum(body) & 0xFFFF if total is None else total)
    header += bytes([restore]) + b"\xff" * 5
    return (header + body).ljust(4096, b"\xff")


if __name__ == "__main__":
    pnp("information_and_structures", TABLE, b"", request(P), request(X), request(Q, 0, 0), request(Y, 0, 5), request(Q, 0, 7), request(Q, 0, 0x99))
    pnp("string_changes", TABLE, b"", string_change(SYSTEM, 5, "A longer product name"), string_change(BOARD, 0x0A, "Rear"),
        string_change(CHASSIS, 0x15, "CH-SKU"), string_change(SUPPLY, 0x0B, "R2", 1, Z), string_change(BIOS, 8, "01/02/2030"),
        string_change(SYSTEM, 4, "x" * 60))
    pnp("numbers_and_uuid", TABLE, b"", request(R, 1, 3, 0, 5, 0x80, 1, header(CHASSIS)), request(R, 1, 3, 2, 0x0D, 0, 0xCAFE, header(CHASSIS)),
        request(R, 1, 1, 2, 0x14, 0, 7, header(SYSTEM)), request(R, 1, 1, 6, 0x10, 0, 0, header(SYSTEM) + b"\x5c" * 8),
        request(R, 1, 1, 2, 0x15, 0, 1, header(SYSTEM)), request(R, 1, 5, 1, 0x0C, 0, 900, header(SUPPLY)))
    pnp("oem_strings", TABLE, b"", string_change(OEM, 4, "early"), request(R, 1, 4, 0, 4, 0, 2, header(OEM)), string_change(OEM, 4, "Second"),
        request(R, 1, 4, 0, 4, 0, 9, header(OEM)), string_change(OEM, 4, "late"))
    NEW = fields(record(9, bytes(0x11 - 4), ["Slot"], 0x20), {4: 1})
    pnp("add_and_delete", TABLE, b"", request(R, 1, 0x20, 3, 0, 0, 0, NEW), request(R, 1, 0x20, 4), request(R, 1, 2, 4), request(R, 1, 7, 4),
        request(R, 1, 0x21, 3, 0, 0, 0, NEW[:-1]), request(R, 0, 0x22, 3, 0, 0, 0, NEW))
    pnp("refused_pointers", TABLE, b"", request(R, 3, 1, 5, 5, 0, 0, header(SYSTEM) + b"x\0"), request(P, 4), request(Q, 6, 1), request(Z, 5),
        request(R, 1, 1, 9, 5, 0, 0, header(SYSTEM)))
    pnp("recorded_over_an_array", TABLE, dmi_array([(1, 1, 5, 0)] * 3 + [(11, 4, 1, 0)]), string_change(SYSTEM, 5, "p"), string_change(SYSTEM, 6, "v"))
    pnp("broken_table", TABLE[:-3], b"", request(P), string_change(SYSTEM, 5, "x"))

    TEMPLATE = BIOS + SYSTEM + BOARD + CHASSIS + OEM + SUPPLY + END
    apply("field_edits", 0, TEMPLATE, dmi_array([(1, 1, 5, 0), (1, 1, 8, 0), (3, 3, 5, 0), (3, 3, 0x15, 0), (11, 4, 0, 0), (39, 5, 0x0C, 0)]),
          value(1, b"Product\0"), value(2, bytes(range(16))), value(3, b"\x11"), value(4, b"SKU-2\0"), value(5, b"Oem\0", 1), value(6, b"\x84\x03"))
    apply("adds_and_deletes", 0, TEMPLATE, dmi_array([(9, 0x30, 0, 0x84), (2, 2, 0xFF, 0x82), (9, 0x31, 0, 0x84)]), value(1, NEW), value(2, b"\1"),
          value(3, NEW[:-2]))
    apply("too_long_no_growth", 1, TEMPLATE, dmi_array([(1, 1, o, 0) for o in (4, 5, 6, 7, 0x19, 0x1A)]), *[value(i, b"L" * 1022 + b"\0") for i in range(1, 7)])
    apply("wrong_sizes", 2, TEMPLATE, dmi_array([(1, 1, 8, 0), (3, 3, 0x0D, 0), (0, 0, 4, 0)]), value(1, bytes(15)), value(2, b"\1\2"), value(3, b"\0"))
    apply("hostile_array", 0, TEMPLATE, bytes([255]) + bytes(range(256)) * 5)

    write("corpus_backup", "restore_requested", bytes([0]) + block([((1, 1, 5, 0), b"Product\0"), ((1, 1, 6, 0), b"V" * 300)], restore=1))
    write("corpus_backup", "variables_lost", bytes([0]) + block([((1, 1, 5, 0), b"Product\0")]))
    write("corpus_backup", "with_variables", bytes([1]) + block([((1, 1, 5, 0), b"Other\0")]))
    write("corpus_backup", "count_zero_requested", bytes([1]) + block([], restore=1))
    write("corpus_backup", "wrong_count", bytes([0]) + block([((1, 1, 5, 0), b"x\0")], restore=1, count=2))
    write("corpus_backup", "wrong_total", bytes([0]) + block([((1, 1, 5, 0), b"x\0")], restore=1, total=7))
    write("corpus_backup", "length_cuts_a_record", bytes([0]) + block([((1, 1, 5, 0), b"xyz\0")], restore=1, length=20))
    write("corpus_backup", "erased", bytes([0]) + b"\xff" * 4096)
