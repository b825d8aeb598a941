#!/bin/sh
# Makes the seed corpus of the reply-payload fuzzer: runs of replies, each a length byte and the
# bytes (completion code first): capabilities, device ID, then boot-option and OEM answers.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$here/corpus/reply_payload"
mkdir -p "$here/corpus/reply_payload"
seed() { printf "$2" > "$here/corpus/reply_payload/$1"; }
# capabilities 0x00 0x00 0x00 0xFF (large buffer), device ID with bit 7 of the revision byte.
seed large_buffer_update '\004\000\000\000\377\006\000\040\001\202\025\002\004\000\001\000\000\002\000\253'
seed small_buffer '\004\000\000\000\100\006\000\040\001\002\025\002'
seed capabilities_short '\003\000\000\000\006\000\040\001\002\025\002'
seed capabilities_long '\006\000\000\000\377\001\002\006\000\040\001\002\025\002'
seed capabilities_error '\001\301\006\000\040\001\002\025\002'
seed device_id_short '\004\000\000\000\377\003\000\040\001'
seed device_id_long '\004\000\000\000\377\021\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020'
seed set_in_progress_twice '\004\000\000\000\377\006\000\040\001\002\025\002\004\000\001\000\001\004\000\001\000\002\004\000\001\000\000\002\000\001'
seed set_in_progress_forever '\004\000\000\000\377\006\000\040\001\002\025\002\004\000\001\000\001\004\000\001\000\001\004\000\001\000\001\004\000\001\000\001\004\000\001\000\001\004\000\001\000\001\004\000\001\000\001\004\000\001\000\001\004\000\001\000\001\004\000\001\000\001\004\000\001\000\001'
seed boot_options_not_supported '\004\000\000\000\377\006\000\040\001\002\025\002\001\200\002\000\001'
seed boot_options_no_data '\004\000\000\000\377\006\000\040\001\002\025\002\002\000\001\002\000\001'
seed oem_retried '\004\000\000\000\377\006\000\040\001\002\025\002\004\000\001\000\000\001\300\001\377\000\002\000\007'
seed oem_never '\004\000\000\000\377\006\000\040\001\002\025\002\004\000\001\000\000\001\300\001\300\001\300\001\300\001\300\001\300'
seed empty ''
