#!/usr/bin/env python3
"""Writes the seeds of auth_write_fuzz from the efitools and openssl vectors of variables/tests/vectors.

Each seed: flags, name index, attributes, existing count (u64), existing digest (32 bytes), then
five chunks led by a u16 length: PK, KEK, dbr, the existing value, the request's data.
Flags: 0x01 the target exists, 0x02 it is count-based, 0x04 boot has begun, 0x08 the Audit start
delete is pending, 0x10 SystemAccess is 0, 0x20 no signature service, 0xC0 the mode.
"""
import os
import struct
import calendar

here = os.path.dirname(os.path.abspath(__file__))
vectors = os.path.join(here, "..", "..", "tests", "vectors")
out = os.path.join(here, "corpus")
NAMES = ["PK", "KEK", "db", "dbx", "dbr", "OsRecovery0001", "OsRecoveryOrder", "QelFuzzPrivate"]
T1 = calendar.timegm((2025, 1, 1, 10, 0, 0))


def v(path):
    with open(os.path.join(vectors, path), "rb") as f:
        return f.read()


def chunk(b):
    return struct.pack("<H", len(b)) + b


def seed(name, flags, target, attributes, request, pk=b"", kek=b"", dbr=b"", existing=b"", count=0, digest=b"\0" * 32):
    data = bytes([flags, NAMES.index(target), attributes]) + struct.pack("<Q", count) + digest
    data += chunk(pk) + chunk(kek) + chunk(dbr) + chunk(existing) + chunk(request)
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def unsigned(year, payload=b""):
    stamp = struct.pack("<HBBBBBBIhBB", year, 1, 1, 10, 0, 0, 0, 0, 0, 0, 0)
    pkcs7 = bytes.fromhex("9dd2af4adf68ee498aa9347d375665a7")
    return stamp + struct.pack("<IHH", 24, 0x0200, 0x0EF1) + pkcs7 + payload


os.makedirs(out, exist_ok=True)
for f in os.listdir(out):
    os.remove(os.path.join(out, f))
user = 0x00
pk, kek, db = v("esl/pk.esl"), v("esl/kek.esl"), v("esl/db.esl")
seed("setup_db", 0x40, "db", 0x27, v("auth/db.auth"))
seed("user_db_replace", user | 0x01, "db", 0x27, v("auth/db_replace.auth"), pk, kek, existing=db, count=T1)
seed("user_db_append", user | 0x01, "db", 0x67, v("auth/db_append.auth"), pk, kek, existing=db, count=T1)
seed("user_db_append_dup", user | 0x01, "db", 0x67, v("auth/db_append_dup_t1.auth"), pk, kek, existing=db, count=T1)
seed("user_db_sha384", user | 0x01, "db", 0x27, v("auth/db_sha384.auth"), pk, kek, existing=db, count=T1)
seed("user_db_rogue", user | 0x01, "db", 0x27, v("auth/db_rogue.auth"), pk, kek, existing=db, count=T1)
seed("user_kek_update", user | 0x01, "KEK", 0x27, v("auth/KEK_update.auth"), pk, kek, existing=kek, count=T1)
seed("rsa_pk_kek", user, "KEK", 0x27, v("auth/KEK.auth"), v("esl/pk_rsa2048.esl"))
seed("user_pk_delete", user | 0x01, "PK", 0x27, v("auth/PK_delete.auth"), pk, kek, existing=pk, count=T1)
seed("user_pk_two_lists", user | 0x01, "PK", 0x27, v("auth/PK_two_lists.auth"), pk, kek, existing=pk, count=T1)
seed("os_recovery", user, "OsRecovery0001", 0x27, v("auth/OsRecovery0001.auth"), pk, kek, v("esl/dbr.esl"))
seed("private_new", 0x40, "QelFuzzPrivate", 0x27, v("auth/private_new.auth"))
seed("private_other", 0x41, "QelFuzzPrivate", 0x27, v("auth/private_other.auth"), existing=b"x", count=T1)
seed("count_update", 0x03, "QelFuzzPrivate", 0x17, v("count/cb_count5.bin"), existing=b"old", count=4)
seed("count_new", 0x00, "QelFuzzPrivate", 0x17, v("count/cb_count5.bin"))
seed("present_delete", 0x11, "QelFuzzPrivate", 0x27, unsigned(2025), existing=b"x", count=T1)
seed("present_pk", 0x11, "PK", 0x27, unsigned(2026, kek), pk, kek, existing=pk, count=T1)
seed("audit_start_delete", 0x89, "PK", 0x27, unsigned(2024), pk, existing=pk, count=T1)
seed("after_boot", 0x15, "PK", 0x27, unsigned(2026, kek), pk, kek, existing=pk, count=T1)
seed("no_service", 0x21, "db", 0x27, v("auth/db_replace.auth"), pk, kek, existing=db, count=T1)
seed("truncated", 0x01, "db", 0x27, v("auth/db_replace.auth")[:39], pk, kek, existing=db, count=T1)
seed("bad_stored_pk", 0x01, "KEK", 0x27, v("auth/KEK_update.auth"), pk[:30], kek, existing=kek, count=T1)
seed("bad_stored_kek", 0x01, "db", 0x27, v("auth/db_replace.auth"), pk, kek[:40] + b"\xff" * 8, existing=db, count=T1)
print("seeds written to", out)
