// Chooses between the portable compressors and the processor's SHA instructions.
#include <cpuid.h>

#include "crypto/hash.h"
#include "crypto/hash_internal.h"

namespace crypto {
namespace {

// The choice is made once per image and kept here; tests override it.
struct ShaDispatch {
  ShaEngine requested = ShaEngine::Auto;
  bool probed = false;
  bool hasShaExtensions = false;
};

ShaDispatch &Dispatch() {
  static ShaDispatch dispatch;
  return dispatch;
}

// Reads the processor's feature leaves directly. The platform's CPUID accessor takes this over once
// the host library is part of every image; the answer is the same, since both execute CPUID.
void LocalCpuid(UINT32 leaf, UINT32 subleaf, UINT32 &eax, UINT32 &ebx, UINT32 &ecx, UINT32 &edx) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(leaf, subleaf, a, b, c, d);
  eax = a;
  ebx = b;
  ecx = c;
  edx = d;
}

}  // namespace

bool CpuHasShaExtensions() {
  ShaDispatch &d = Dispatch();
  if (!d.probed) {
    UINT32 eax, ebx, ecx, edx;
    LocalCpuid(0, 0, eax, ebx, ecx, edx);
    bool has = false;
    if (eax >= 7) {
      UINT32 maxLeaf = eax;
      LocalCpuid(1, 0, eax, ebx, ecx, edx);
      const bool ssse3 = (ecx & (1u << 9)) != 0;
      const bool sse41 = (ecx & (1u << 19)) != 0;
      if (maxLeaf >= 7) {
        LocalCpuid(7, 0, eax, ebx, ecx, edx);
        has = ssse3 && sse41 && (ebx & (1u << 29)) != 0;
      }
    }
    d.hasShaExtensions = has;
    d.probed = true;
  }
  return d.hasShaExtensions;
}

void SelectShaEngine(ShaEngine engine) { Dispatch().requested = engine; }

ShaEngine ActiveShaEngine() {
  const ShaEngine requested = Dispatch().requested;
  // A forced SHA-extension path on a processor without them would fault; it falls back instead.
  if (requested == ShaEngine::Portable || !CpuHasShaExtensions()) return ShaEngine::Portable;
  return ShaEngine::ShaExtensions;
}

namespace detail {

Sha1Compressor ActiveSha1Compressor() {
  return ActiveShaEngine() == ShaEngine::ShaExtensions ? Sha1CompressShaExtensions : Sha1CompressPortable;
}

Sha256Compressor ActiveSha256Compressor() {
  return ActiveShaEngine() == ShaEngine::ShaExtensions ? Sha256CompressShaExtensions : Sha256CompressPortable;
}

EFI_STATUS CheckHashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, const UINT8 *digest) {
  if (digest == nullptr) return EFI_INVALID_PARAMETER;
  if (count == 0) return EFI_SUCCESS;
  if (addresses == nullptr || lengths == nullptr) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i < count; ++i) {
    if (lengths[i] > kMaxHashChunk) return EFI_INVALID_PARAMETER;
    if (lengths[i] != 0 && addresses[i] == nullptr) return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace detail

void SecureZero(void *p, UINTN size) {
  volatile UINT8 *v = static_cast<volatile UINT8 *>(p);
  while (size--) *v++ = 0;
}

EFI_STATUS ShaHashVectorByLength(UINTN digestSize, UINTN count, const UINT8 *const *addresses, const UINTN *lengths,
                                 UINT8 *digest) {
  switch (digestSize) {
    case kSha1DigestSize: return Sha1HashVector(count, addresses, lengths, digest);
    case kSha256DigestSize: return Sha256HashVector(count, addresses, lengths, digest);
    case kSha384DigestSize: return Sha384HashVector(count, addresses, lengths, digest);
    case kSha512DigestSize: return Sha512HashVector(count, addresses, lengths, digest);
    default: return EFI_UNSUPPORTED;
  }
}

EFI_STATUS ShaHashByLength(UINTN digestSize, std::span<const UINT8> data, UINT8 *digest) {
  const UINT8 *address = data.data();
  const UINTN length = data.size();
  return ShaHashVectorByLength(digestSize, 1, &address, &length, digest);
}

}  // namespace crypto
