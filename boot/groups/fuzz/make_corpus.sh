#!/bin/sh
# Makes the seed corpora of the fixed boot order's fuzz targets: the variables as the boot manager
# and the setup page write them and a few that break one rule each (fbo_variables), and BMC
# conversations of one-time, persistent and refused requests with the override's own variables
# (ipmi_boot_flags).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/corpus/fbo_variables" "$here/corpus/ipmi_boot_flags"
mkdir -p "$here/corpus/fbo_variables" "$here/corpus/ipmi_boot_flags"
python3 - "$here/corpus" <<'PY'
import struct, sys
out = sys.argv[1]
# Variable indexes of the harness.
PRIO, UDEV, OUDEV, LDEV, OLDEV, FIXED, USCE, LSCE, GROUP, ORDER, OLD, WTGU, WTGD, SKIP = range(14)
def rec(i, b): return struct.pack("<BH", i, len(b)) + b
def lst(entries, cap): return b"".join(struct.pack("<H", e) for e in (entries + [0xFF] * cap)[:cap])
def prio(mode, legacy, uefi, dual): return bytes([mode]) + lst(legacy, 16) + lst(uefi, 16) + lst(dual, 32)
rows = lambda n: list(range(n))
def udev(recs): return b"".join(struct.pack("<IH", t, 2 + 4 * len(e)) + b"".join(struct.pack("<I", x) for x in e) for t, e in recs)
def ldev(recs): return b"".join(struct.pack("<IH", t, 2 + 2 * len(e)) + b"".join(struct.pack("<H", x) for x in e) for t, e in recs)
def sce(recs): return b"".join(struct.pack("<IH", t, 6 + 2 * len(e)) + b"".join(struct.pack("<H", x) for x in e) for t, e in recs)
def u16s(v): return b"".join(struct.pack("<H", x) for x in v)
def page(rows_uefi):
    p = bytearray([18] * 648)
    for r, places in rows_uefi.items():
        for i, b in enumerate(places): p[324 + r * 18 + i] = b
    return bytes(p)
def w(d, name, data): open(out + "/" + d + "/" + name, "wb").write(data)
good = prio(1, rows(8), rows(9), rows(17))
order = udev([(0x16, [1]), (0x1E, [4]), (0x23, [2, 3])])
w("fbo_variables", "empty", b"")
w("fbo_variables", "defaults", rec(PRIO, good))
w("fbo_variables", "network_first", rec(PRIO, prio(1, rows(8), [7] + rows(7) + [8], rows(17))))
w("fbo_variables", "legacy_list_of_seven", rec(PRIO, prio(0, rows(7), rows(9), rows(17))))
w("fbo_variables", "short_priorities", rec(PRIO, good[:50]))
w("fbo_variables", "dual_mode", rec(PRIO, prio(2, rows(8), rows(9), [15] + rows(15) + [16])))
w("fbo_variables", "unknown_mode", rec(PRIO, prio(9, rows(8), rows(9), rows(17))))
w("fbo_variables", "os_changed_boot_order", rec(PRIO, good) + rec(UDEV, order) + rec(OUDEV, order) + rec(ORDER, u16s([3, 1, 2, 4])) + rec(OLD, u16s([1, 4, 2, 3])))
w("fbo_variables", "dev_order_past_its_end", rec(UDEV, order[:-2]) + rec(OUDEV, order))
w("fbo_variables", "setup_page_change", rec(PRIO, good) + rec(OUDEV, order) + rec(UDEV, order) + rec(USCE, sce([(0x16, [0]), (0x1E, [0]), (0x23, [0, 1])]))
  + rec(FIXED, page({0: [0], 4: [0], 7: [1, 0]})))
w("fbo_variables", "setup_page_short", rec(FIXED, page({7: [18, 0]})[:647]) + rec(USCE, sce([(0x23, [0, 1])])))
w("fbo_variables", "legacy_orders", rec(LDEV, ldev([(2, [1, 0xFF00])])) + rec(OLDEV, ldev([(2, [0, 1])]))
  + rec(LSCE, sce([(2, [0, 1])])) + rec(FIXED, page({})))
w("fbo_variables", "group_move", rec(PRIO, prio(1, rows(8), [7, 1, 2, 3, 4, 5, 6, 0, 8], rows(17))) + rec(GROUP, bytes([0, 2, 7, 0])))
w("fbo_variables", "group_move_past_rows", rec(PRIO, good) + rec(GROUP, bytes([1, 0, 40, 0])))
w("fbo_variables", "ipmi_target", bytes([0x80 + PRIO]) + struct.pack("<H", len(good)) + good)
w("fbo_variables", "windows_to_go_saved", rec(PRIO, good) + rec(WTGU, u16s([4, 0, 1, 2, 3, 5, 6, 7, 8])) + rec(WTGD, u16s(rows(16))))
w("fbo_variables", "skipped", rec(SKIP, b"\x01") + rec(PRIO, good[:20]))
# BMC conversations: every message waits for set-in-progress (parameter 0) first.
def r(b): return bytes([len(b)]) + bytes(b)
wait = r([0, 1, 0, 0])
ack = lambda d: r([0, 1, 4, 0, d])
flags = lambda d1, d2, d5=0: r([0, 1, 5, d1, d2, 0, 0, d5])
done = r([0])
one_time = wait + ack(1) + wait + flags(0xA0, 0x04) + wait + done + wait + done
w("ipmi_boot_flags", "silent", b"\x00")
w("ipmi_boot_flags", "one_time_pxe", b"\x00" + one_time)
w("ipmi_boot_flags", "persistent_disk_instance", b"\x00" + wait + ack(0) + wait + flags(0xE0, 0x08, 0x12) + wait + done + wait + done)
w("ipmi_boot_flags", "legacy_disk", b"\x00" + wait + ack(1) + wait + flags(0x80, 0x08) + wait + done + wait + done)
w("ipmi_boot_flags", "bios_told_to_leave", b"\x01" + r([0, 1, 5, 0xE0, 0x08, 0, 0, 0]) + wait + ack(0x1E))
w("ipmi_boot_flags", "kept_flags", b"\x01" + r([0, 1, 5, 0xE0, 0x04, 0, 0, 0]) + wait + ack(1) + wait + flags(0x00, 0))
w("ipmi_boot_flags", "kept_flags_short", b"\x01" + r([0, 1, 5, 0xE0, 0x04]) + wait + ack(1) + wait + flags(0x00, 0))
w("ipmi_boot_flags", "ack_without_data", b"\x00" + wait + r([0, 1, 4, 0]))
w("ipmi_boot_flags", "flags_of_another_parameter", b"\x00" + wait + ack(1) + wait + r([0, 1, 4, 0xA0, 0x04, 0, 0, 0]))
w("ipmi_boot_flags", "set_in_progress_forever", b"\x00" + r([0, 1, 0, 1]) * 12)
w("ipmi_boot_flags", "set_fails", b"\x00" + wait + ack(1) + wait + flags(0xA0, 0x04) + wait + r([0xC9]))
match = struct.pack("<H", 2) + struct.pack("<IH", 1, 4) + "x\0".encode("utf-16-le") + bytes([0x7F, 0xFF, 4, 0])
w("ipmi_boot_flags", "undo", bytes([0b100110]) + r(list(match)) + r(list(u16s([1, 2, 9]))) + r(list(u16s([2, 1, 3, 4]))))
w("ipmi_boot_flags", "undo_odd_backup", bytes([0b100100]) + r([1, 0, 2]) + r(list(u16s([2, 1]))))
w("ipmi_boot_flags", "undo_legacy_copy", bytes([0b111000]) + r([2, 0, 0, 0, 4, 0, 0, 0, 1, 0]) + r([2, 0, 0, 0, 4, 0, 1, 0, 0, 0]) + r(list(u16s([1]))))
PY
