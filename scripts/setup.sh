#!/bin/sh
# Installs what the build, the tests and the real-tool checks need. Idempotent: only packages that
# are missing are installed.
set -eu
# The storage keys' real peers: swtpm with tpm2-tools and its TCTI, the PyKMIP server.
keyPackages="swtpm swtpm-tools tpm2-tools libtss2-tcti-swtpm0 python3-pykmip"
packages="build-essential cmake ninja-build clang lld libclang-rt-dev googletest libgtest-dev \
  libbenchmark-dev libtommath-dev openssl libssl-dev efibootmgr efivar efitools sbsigntool \
  osslsigncode pciutils python3 zlib1g-dev uefitool-cli acpica-tools openipmi libopenipmi-dev ipmitool fdisk binutils \
  fuse3 libfuse3-dev pkg-config dmidecode hdparm swtpm swtpm-tools tpm2-tools libtss2-tcti-swtpm0 libefiboot-dev"
missing=""
for p in $packages $keyPackages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "setup: installing$missing"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends $missing
