#!/bin/sh
# Makes the seed corpus of the GPT fuzz target with sfdisk: small disks (96 blocks) with one and
# with two partitions, and copies with the header or the entry array damaged.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/gpt"
rm -rf "$out"
mkdir -p "$out"
make_disk() {
  truncate -s $((96 * 512)) "$out/$1"
  printf "$2" | sfdisk -q --no-reread --no-tell-kernel "$out/$1"
}
make_disk one_partition 'label: gpt\nfirst-lba: 34\nstart=34, size=16, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n'
make_disk two_partitions 'label: gpt\nfirst-lba: 34\nstart=34, size=16\nstart=50, size=8, name=root\n'
cp "$out/one_partition" "$out/header_damaged"
printf '\377' | dd of="$out/header_damaged" bs=1 seek=$((512 + 40)) conv=notrunc status=none
cp "$out/one_partition" "$out/entries_damaged"
printf '\377' | dd of="$out/entries_damaged" bs=1 seek=$((1024 + 40)) conv=notrunc status=none
echo "corpus written to $out"
