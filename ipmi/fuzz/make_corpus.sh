#!/bin/sh
# Makes the seed corpus of the KCS reply fuzzer: capacity, fault, fault count, then the reply
# bytes (NetFn/LUN, command, completion code, data).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/corpus/kcs_reply"
mkdir -p "$here/corpus/kcs_reply"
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
