#!/bin/sh
# Makes the seed corpora of the IPMI fuzzers.
# corpus/kcs_reply (the KCS reply fuzzer): capacity, fault, fault count, then the reply bytes (NetFn/LUN,
# command, completion code, data); fault bit 2 offers the reply as a late answer ahead of the
# BMC's own.
# corpus/startup (the start-up fuzzer): one chunk per request in the order the start-up makes them
# (capabilities, self test, Device ID, boot options), each a length byte and the answer from its
# completion code on; length 0xFF is no answer.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/corpus/kcs_reply" "$here/corpus/startup"
mkdir -p "$here/corpus/kcs_reply" "$here/corpus/startup"
seed() { printf "$2" > "$here/corpus/kcs_reply/$1"; }
seed device_id '\020\000\000\034\001\000\040\001\002\025\002\277\052\174\000\001\014\000\000\000\000'
seed longer_than_capacity '\004\000\000\034\001\000\001\002\003\004\005'
seed capacity_zero '\000\000\000\034\001\000'
seed short_reply '\020\000\000\034\001'
seed empty_reply '\020\000\000'
seed error_code '\020\000\000\034\001\301'
seed counted_error_code '\020\000\000\034\001\300\001\002'
seed error_mid_reply '\020\001\002\034\001\000\001\002\003'
seed stops_mid_reply '\020\002\003\034\001\000\001\002\003'
seed abort_refused '\020\003\000\034\001\000'
seed late_answer_of_another_command '\020\004\000\034\127\000\000\000\377'
seed late_answer_longer_than_capacity '\003\004\000\034\001\000\040\001\002\025\002\277\052\174\000\001\014'

start() { printf "$2" > "$here/corpus/startup/$1"; }
caps='\004\000\000\000\377'
selftest='\003\000\125\000'
devid='\014\000\040\001\002\025\002\277\052\174\000\001\014'
idle='\004\000\001\000\000'
flags='\010\000\001\005\000\000\000\000\000'
start healthy "$caps$selftest$devid$idle$flags"
start cmos_clear "$caps$selftest$devid$idle"'\010\000\001\005\200\200\000\000\000'"$idle"'\001\000'
start cmos_clear_refused "$caps$selftest$devid$idle"'\010\000\001\005\200\200\000\000\000'"$idle"'\001\325'
start clear_without_valid "$caps$selftest$devid$idle"'\010\000\001\005\000\200\000\000\000'
start flags_cut_short "$caps$selftest$devid$idle"'\005\000\001\005\200\200'
start soft_fail "$caps"'\003\000\127\201'"$devid$idle$flags"
start silent '\377\377\377\377\377\377'
start short_self_test "$caps"'\002\000\125\002\000\125\002\000\125\002\000\125\002\000\125'
start invalid_command "$caps"'\001\301'"$devid$idle$flags"
start update_in_progress "$caps$selftest"'\014\000\040\001\202\025\002\277\052\174\000\001\014'"$idle$flags"
start short_device_id "$caps$selftest"'\004\000\040\001\002'"$idle$flags"
