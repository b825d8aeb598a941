// The reversible encoding of a password in the key files TPMAuth.bin and USBAuth.bin: byte 0 is
// the 8-bit total s of the password's bytes; s mod 3 chooses how many carrier bytes k each plain
// byte is spread over, lowest bits first, each carrier holding its group in its low bits:
//   s mod 3 = 0: k = 2, groups of 4 and 4 bits
//   s mod 3 = 1: k = 3, groups of 3, 3 and 2 bits
//   s mod 3 = 2: k = 4, groups of 2, 2, 2 and 2 bits
// Key files outlive builds, so this mapping never changes (golden files in tests/ hold it).
#include "boot/storagekeys/kestrune.h"
#include "lib/memory_lib.h"

namespace storagekeys {

namespace {

struct Groups {
  UINTN count;
  UINT8 widths[4];
};
constexpr Groups kGroups[3] = {{2, {4, 4, 0, 0}}, {3, {3, 3, 2, 0}}, {4, {2, 2, 2, 2}}};

const Groups &GroupsFor(UINT8 total) { return kGroups[total % 3]; }

}  // namespace

UINTN SystemHashCarriers(UINT8 total) { return GroupsFor(total).count; }

EFI_STATUS SystemHashEncode(const UINT8 *bytes, UINTN size, UINT8 **out, UINTN *outSize) {
  if (out == nullptr || outSize == nullptr || (bytes == nullptr && size != 0)) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  *outSize = 0;
  UINT8 total = 0;
  for (UINTN i = 0; i < size; ++i) total = static_cast<UINT8>(total + bytes[i]);
  const Groups &g = GroupsFor(total);
  if (size > (kMaxUintn - 1) / g.count) return EFI_BAD_BUFFER_SIZE;
  const UINTN length = 1 + size * g.count;
  auto *encoded = static_cast<UINT8 *>(AllocateZeroPool(length));
  if (encoded == nullptr) return EFI_OUT_OF_RESOURCES;
  encoded[0] = total;
  UINTN at = 1;
  for (UINTN i = 0; i < size; ++i) {
    UINT8 shift = 0;
    for (UINTN j = 0; j < g.count; ++j) {
      encoded[at++] = static_cast<UINT8>((bytes[i] >> shift) & ((1u << g.widths[j]) - 1));
      shift = static_cast<UINT8>(shift + g.widths[j]);
    }
  }
  *out = encoded;
  *outSize = length;
  return EFI_SUCCESS;
}

EFI_STATUS SystemHashDecode(const UINT8 *bytes, UINTN size, UINT8 **out, UINTN *outSize) {
  if (out == nullptr || outSize == nullptr || bytes == nullptr) return EFI_INVALID_PARAMETER;
  *out = nullptr;
  *outSize = 0;
  // Byte 0 and at least one whole plain byte: an empty or one-byte file decodes to nothing and is
  // no key file.
  if (size < 1) return EFI_VOLUME_CORRUPTED;
  const Groups &g = GroupsFor(bytes[0]);
  if (size < 1 + g.count) return EFI_VOLUME_CORRUPTED;
  const UINTN count = (size - 1) / g.count;
  auto *decoded = static_cast<UINT8 *>(AllocateZeroPool(count));
  if (decoded == nullptr) return EFI_OUT_OF_RESOURCES;
  UINTN at = 1;
  for (UINTN i = 0; i < count; ++i) {
    UINT8 value = 0, shift = 0;
    for (UINTN j = 0; j < g.count; ++j) {
      value = static_cast<UINT8>(value | ((bytes[at++] & ((1u << g.widths[j]) - 1)) << shift));
      shift = static_cast<UINT8>(shift + g.widths[j]);
    }
    decoded[i] = value;
  }
  *out = decoded;
  *outSize = count;
  return EFI_SUCCESS;
}

}  // namespace storagekeys
