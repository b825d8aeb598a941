// Message digests of the crypto library: SHA-1, SHA-256, SHA-384, SHA-512 and MD5. They keep their
// state on the caller's stack and never touch the crypto heap.
#pragma once

#include <span>

#include "uefi/base.h"

namespace crypto {

inline constexpr UINTN kMd5DigestSize = 16;
inline constexpr UINTN kSha1DigestSize = 20;
inline constexpr UINTN kSha256DigestSize = 32;
inline constexpr UINTN kSha384DigestSize = 48;
inline constexpr UINTN kSha512DigestSize = 64;
inline constexpr UINTN kMaxDigestSize = kSha512DigestSize;

// A single chunk must stay below 4 GiB: the digest services carry chunk lengths in 32 bits, and a
// longer chunk is refused rather than silently hashed short.
inline constexpr UINT64 kMaxHashChunk = 0xFFFFFFFFull;

struct Sha1Context {
  UINT32 state[5];
  UINT64 bitCount;
  UINT8 buffer[64];
  UINT32 fill;
};

struct Sha256Context {
  UINT32 state[8];
  UINT64 bitCount;
  UINT8 buffer[64];
  UINT32 fill;
};

// SHA-384 and SHA-512 share this context and one compression function.
struct Sha512Context {
  UINT64 state[8];
  UINT64 bitCount;  // the high half of the 128-bit length field is always zero
  UINT8 buffer[128];
  UINT32 fill;
  UINT32 digestSize;
};

struct Md5Context {
  UINT32 state[4];
  UINT64 bitCount;
  UINT8 buffer[64];
  UINT32 fill;
};

void Sha1Init(Sha1Context &ctx);
void Sha1Update(Sha1Context &ctx, const UINT8 *data, UINTN size);
void Sha1Final(Sha1Context &ctx, UINT8 *digest);  // wipes the context

void Sha256Init(Sha256Context &ctx);
void Sha256Update(Sha256Context &ctx, const UINT8 *data, UINTN size);
void Sha256Final(Sha256Context &ctx, UINT8 *digest);

void Sha384Init(Sha512Context &ctx);
void Sha512Init(Sha512Context &ctx);
void Sha512Update(Sha512Context &ctx, const UINT8 *data, UINTN size);  // SHA-384 too
void Sha512Final(Sha512Context &ctx, UINT8 *digest);                  // digestSize bytes

void Md5Init(Md5Context &ctx);
void Md5Update(Md5Context &ctx, const UINT8 *data, UINTN size);
void Md5Final(Md5Context &ctx, UINT8 *digest);

// The vector forms: the digest of count chunks concatenated in order. A null digest, a null chunk
// table with chunks to hash, a null chunk with a non-zero length or a chunk of 4 GiB or more gives
// EFI_INVALID_PARAMETER before anything is hashed and leaves the digest untouched.
EFI_STATUS Sha1HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest);
EFI_STATUS Sha256HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest);
EFI_STATUS Sha384HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest);
EFI_STATUS Sha512HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest);
EFI_STATUS Md5HashVector(UINTN count, const UINT8 *const *addresses, const UINTN *lengths, UINT8 *digest);

// The SHA family member whose digest has the given length (20, 32, 48 or 64 bytes); PSS, MGF1 and
// the certificate-hash trust checks pick their hash this way. Other lengths give EFI_UNSUPPORTED.
EFI_STATUS ShaHashVectorByLength(UINTN digestSize, UINTN count, const UINT8 *const *addresses, const UINTN *lengths,
                                 UINT8 *digest);

// One-chunk convenience over the vector forms.
EFI_STATUS ShaHashByLength(UINTN digestSize, std::span<const UINT8> data, UINT8 *digest);

// Which SHA-256 compression runs. Auto asks the processor once; tests force either path.
enum class ShaEngine : UINT8 { Auto, Portable, ShaExtensions };
void SelectShaEngine(ShaEngine engine);
ShaEngine ActiveShaEngine();  // Portable or ShaExtensions, after Auto is resolved
bool CpuHasShaExtensions();

// Which SHA-384/512 compression runs: Auto takes the AVX2 message schedule where the processor has
// AVX2, BMI1 and BMI2 and the system enabled the YMM registers; tests force either path. A forced AVX2
// path on a processor without it falls back to the portable one.
enum class Sha512Engine : UINT8 { Auto, Portable, Avx2 };
void SelectSha512Engine(Sha512Engine engine);
Sha512Engine ActiveSha512Engine();  // Portable or Avx2, after Auto is resolved
bool CpuHasAvx2();

// Wipes memory in a way the compiler may not drop as a dead store.
void SecureZero(void *p, UINTN size);

}  // namespace crypto
