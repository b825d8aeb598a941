// Chooses between the portable compressors and the processor's SHA instructions (SHA-1/256) or
// its AVX2 registers (the SHA-384/512 message schedule), and between the portable RSA arithmetic
// and the one in MULX, ADCX and ADOX.
#include <cpuid.h>

#include "crypto/hash.h"
#include "crypto/hash_internal.h"
#include "crypto/rsa.h"

namespace crypto {
namespace {

// The choice is made once per image and kept here; tests override it.
struct ShaDispatch {
  ShaEngine requested = ShaEngine::Auto;
  Sha512Engine requested512 = Sha512Engine::Auto;
  RsaEngine requestedRsa = RsaEngine::Auto;
  bool probed = false;
  bool hasShaExtensions = false;
  bool hasAvx2 = false;
  bool hasAdx = false;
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

// XCR0, the register state the system has enabled for XSAVE; only read once CPUID reports OSXSAVE
// (XGETBV faults otherwise).
UINT64 ReadXcr0() {
  UINT32 lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (UINT64(hi) << 32) | lo;
}

void Probe(ShaDispatch &d) {
  if (d.probed) return;
  UINT32 eax, ebx, ecx, edx;
  LocalCpuid(0, 0, eax, ebx, ecx, edx);
  const UINT32 maxLeaf = eax;
  if (maxLeaf >= 7) {
    LocalCpuid(1, 0, eax, ebx, ecx, edx);
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    const bool osxsave = (ecx & (1u << 27)) != 0;
    const bool avx = (ecx & (1u << 28)) != 0;
    LocalCpuid(7, 0, eax, ebx, ecx, edx);
    d.hasShaExtensions = ssse3 && sse41 && (ebx & (1u << 29)) != 0;
    // AVX2, BMI1 and BMI2 on the processor are not enough: the YMM state must be enabled in XCR0 (a
    // firmware phase that never set CR4.OSXSAVE cannot use the registers at all).
    const bool avx2 = (ebx & (1u << 5)) != 0;
    const bool bmi1 = (ebx & (1u << 3)) != 0;
    const bool bmi2 = (ebx & (1u << 8)) != 0;
    d.hasAvx2 = osxsave && avx && avx2 && bmi1 && bmi2 && (ReadXcr0() & 0x6) == 0x6;
    // MULX is BMI2's, ADCX and ADOX are ADX's; both work on the integer registers alone.
    d.hasAdx = bmi2 && (ebx & (1u << 19)) != 0;
  }
  d.probed = true;
}

}  // namespace

bool CpuHasShaExtensions() {
  ShaDispatch &d = Dispatch();
  Probe(d);
  return d.hasShaExtensions;
}

bool CpuHasAvx2() {
  ShaDispatch &d = Dispatch();
  Probe(d);
  return d.hasAvx2;
}

void SelectShaEngine(ShaEngine engine) { Dispatch().requested = engine; }

ShaEngine ActiveShaEngine() {
  const ShaEngine requested = Dispatch().requested;
  // A forced SHA-extension path on a processor without them would fault; it falls back instead.
  if (requested == ShaEngine::Portable || !CpuHasShaExtensions()) return ShaEngine::Portable;
  return ShaEngine::ShaExtensions;
}

void SelectSha512Engine(Sha512Engine engine) { Dispatch().requested512 = engine; }

Sha512Engine ActiveSha512Engine() {
  const Sha512Engine requested = Dispatch().requested512;
  if (requested == Sha512Engine::Portable || !CpuHasAvx2()) return Sha512Engine::Portable;
  return Sha512Engine::Avx2;
}

bool CpuHasAdx() {
  ShaDispatch &d = Dispatch();
  Probe(d);
  return d.hasAdx;
}

void SelectRsaEngine(RsaEngine engine) { Dispatch().requestedRsa = engine; }

RsaEngine ActiveRsaEngine() {
  const RsaEngine requested = Dispatch().requestedRsa;
  if (requested == RsaEngine::Portable || !CpuHasAdx()) return RsaEngine::Portable;
  return RsaEngine::Adx;
}

namespace detail {

Sha1Compressor ActiveSha1Compressor() {
  return ActiveShaEngine() == ShaEngine::ShaExtensions ? Sha1CompressShaExtensions : Sha1CompressPortable;
}

Sha256Compressor ActiveSha256Compressor() {
  return ActiveShaEngine() == ShaEngine::ShaExtensions ? Sha256CompressShaExtensions : Sha256CompressPortable;
}

Sha512Compressor ActiveSha512Compressor() {
  return ActiveSha512Engine() == Sha512Engine::Avx2 ? Sha512CompressAvx2 : Sha512CompressPortable;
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
