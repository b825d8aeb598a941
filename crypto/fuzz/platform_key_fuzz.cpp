// The platform key as the signature service takes it from the hand-off blocks at its start, then
// hands it out and compares a caller's key with it. The input: byte 0 picks the caller's key type
// (RSA-2048 modulus, X.509, SHA-256 or another), bytes 1-2 the caller's key length, then that key,
// then the HOBs of a HOB list. The key kept must be the first platform-key HOB's, exactly as a
// bounded reading of the list finds it, or none; GetPlatformKey hands out just that; a plain match
// is a byte comparison, and an RSA key against a stored SHA-256 digest matches as OpenSSL's digest
// of the modulus says.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/digital_signature.h"
#include "crypto/fuzz/fuzz_heap.h"
#include "fuzz/hob_list.h"
#include "uefi/variable.h"

using namespace crypto;

namespace {

constexpr EFI_GUID kOtherType = {0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

EFI_STATUS EFIAPI FuzzPool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size != 0 ? size : 1);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

struct Expected {
  bool present = false;  // a key with bytes was kept
  EFI_GUID type{};
  std::vector<UINT8> key;
};

Expected Read(const fuzzing::HobList &list) {
  Expected out;
  std::span<const UINT8> data;
  if (!list.FirstGuidData(kPlatformKeyHobGuid, data)) return out;
  // Offsets are from the start of the HOB, whose GUID header is 24 bytes.
  const size_t header = sizeof(EFI_HOB_GUID_TYPE);
  if (data.size() + header < kPlatformKeyHobKeyOffset) return out;
  UINT32 size = 0;
  std::memcpy(&out.type, data.data() + kPlatformKeyHobTypeOffset - header, sizeof out.type);
  std::memcpy(&size, data.data() + kPlatformKeyHobSizeOffset - header, sizeof size);
  if (size == 0 || size > data.size() + header - kPlatformKeyHobKeyOffset) return out;
  const UINT8 *key = data.data() + kPlatformKeyHobKeyOffset - header;
  out.key.assign(key, key + size);
  out.present = true;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3 || size > 0x10000) return 0;
  fuzz::AttachFuzzHeap();
  DigitalSignatureService &service = SignatureService();
  service.allocatePool = FuzzPool;
  static const EFI_GUID *const kCallerTypes[] = {&kEfiCertRsa2048Guid, &kEfiCertX509Guid, &kEfiCertSha256Guid, &kOtherType};
  const EFI_GUID &callerType = *kCallerTypes[data[0] & 3];
  const size_t callerLength = data[1] | size_t(data[2]) << 8;
  if (callerLength > size - 3) return 0;
  std::vector<UINT8> caller(data + 3, data + 3 + callerLength);
  const fuzzing::HobList list(std::span<const uint8_t>(data + 3 + callerLength, size - 3 - callerLength));

  LoadPlatformKeyFromHobList(list.Start());
  const Expected expected = Read(list);
  const PlatformKey &kept = service.platformKey;
  Check((kept.bytes != nullptr) == expected.present);

  KeyBlobHandle handle{};
  const EFI_STATUS got = GetPlatformKey(&service.protocol, &handle, &kPlatformKeyHobGuid, 0);
  if (!expected.present) {
    Check(got == EFI_NOT_FOUND);
  } else {
    Check(got == EFI_SUCCESS && handle.AlgGuid == expected.type && handle.BlobSize == expected.key.size());
    Check(std::memcmp(handle.Blob, expected.key.data(), expected.key.size()) == 0);
    // Into a caller's buffer: one byte short is refused, the exact size is filled.
    std::vector<UINT8> buffer(expected.key.size());
    KeyBlobHandle into{};
    into.Blob = buffer.data();
    Check(GetPlatformKey(&service.protocol, &into, &kPlatformKeyHobGuid, buffer.size() - 1) == EFI_BUFFER_TOO_SMALL);
    Check(GetPlatformKey(&service.protocol, &into, &kPlatformKeyHobGuid, buffer.size()) == EFI_SUCCESS && buffer == expected.key);
  }

  KeyBlobHandle candidate{};
  candidate.AlgGuid = callerType;
  candidate.Blob = caller.empty() ? nullptr : caller.data();
  candidate.BlobSize = caller.size();
  const EFI_STATUS match = MatchPlatformKey(&service.protocol, &kPlatformKeyHobGuid, &candidate);
  if (caller.empty()) {
    Check(match == EFI_INVALID_PARAMETER);
  } else if (!expected.present) {
    Check(match == EFI_NOT_FOUND);
  } else if (callerType == kEfiCertRsa2048Guid && expected.type == kEfiCertSha256Guid) {
    UINT8 digest[SHA256_DIGEST_LENGTH];
    SHA256(caller.data(), caller.size(), digest);
    const bool same = expected.key.size() == sizeof digest && std::memcmp(digest, expected.key.data(), sizeof digest) == 0;
    Check(match == (same ? EFI_SUCCESS : EFI_SECURITY_VIOLATION));
  } else if (!(callerType == kEfiCertRsa2048Guid && expected.type == kEfiCertX509Guid)) {
    Check(match == (caller == expected.key ? EFI_SUCCESS : EFI_SECURITY_VIOLATION));
  } else {
    Check(match == EFI_SUCCESS || match == EFI_SECURITY_VIOLATION);
  }
  std::free(service.platformKey.bytes);
  service.platformKey = {};
  return 0;
}
