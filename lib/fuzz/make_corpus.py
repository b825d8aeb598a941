#!/usr/bin/env python3
"""Writes the seed corpora of the AML library's fuzz targets.

corpus/aml: the body of the board's DSDT as iasl compiles it from host/acpi/asl/dsdt.asl, the
BMC's Device alone, and copies cut inside its Names. corpus/fadt: FADTs of each generation, short
and long, naming the DSDTs or not. Run from this folder; needs iasl for the AML seeds.
"""
import os
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))


def write(kind, name, data):
    path = os.path.join(HERE, "corpus", kind, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def board_dsdt():
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, "dsdt")
        subprocess.run(["iasl", "-p", out, os.path.join(ROOT, "host", "acpi", "asl", "dsdt.asl")], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out + ".aml", "rb") as f:
            return f.read()


def aml():
    body = board_dsdt()[36:]
    write("aml", "board_dsdt_body", body)
    srvv = body.index(b"\x08SRVV")
    device = body.rindex(b"\x5b\x82", 0, srvv)
    write("aml", "bmc_device", body[device:])
    # Cut inside the Word of SRVV, right after its NameSeg, and before its NameOp.
    write("aml", "cut_in_word", body[:srvv + 7])
    write("aml", "cut_after_nameseg", body[:srvv + 5])
    write("aml", "nameseg_first", body[srvv + 1:srvv + 40])
    write("aml", "prefixed", b"\x08\\SRVV\x0b\x00\x01\x08^KCSD\x00")


def fadt():
    for version, choice, length, name in [(2, 1, 116, "acpi10"), (0x3c, 3, 276, "acpi20"), (0x3c, 1, 244, "x_dsdt_zero"),
                                          (0x3c, 3, 140, "too_short_for_x"), (0x3c, 3, 148, "x_at_the_end"),
                                          (0x3c, 0, 276, "nothing_named"), (0x04 | (0x02 << 3), 7, 276, "two_fadts")]:
        write("fadt", name, bytes([version, choice]) + bytes(length))


if __name__ == "__main__":
    aml()
    fadt()
