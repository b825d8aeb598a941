// Object identifiers and small readers shared by the PKCS#7 sources.
#pragma once

#include "crypto/pkcs7.h"

namespace crypto::pkcs7 {

// Holds the object identifiers, as arrays of arcs, that the parser and the verifier compare
// decoded OIDs with, a size floor for timestamps and a test for the accepted SHA digests.
// kOidDigestFamily and kOidPkcs1 are prefixes that the verifier hands to OidUnder; the others are
// matched whole with OidEquals.
inline constexpr UINT32 kOidSignedData[] = {1, 2, 840, 113549, 1, 7, 2};
inline constexpr UINT32 kOidData[] = {1, 2, 840, 113549, 1, 7, 1};
inline constexpr UINT32 kOidSpcIndirectData[] = {1, 3, 6, 1, 4, 1, 311, 2, 1, 4};
inline constexpr UINT32 kOidTstInfo[] = {1, 2, 840, 113549, 1, 9, 16, 1, 4};
inline constexpr UINT32 kOidRfc3161CounterSignature[] = {1, 3, 6, 1, 4, 1, 311, 3, 3, 1};
inline constexpr UINT32 kOidTstPolicy[] = {1, 3, 6, 1, 4, 1, 601, 10, 3, 1};
inline constexpr UINT32 kOidContentType[] = {1, 2, 840, 113549, 1, 9, 3};
inline constexpr UINT32 kOidMessageDigest[] = {1, 2, 840, 113549, 1, 9, 4};
inline constexpr UINT32 kOidSigningTime[] = {1, 2, 840, 113549, 1, 9, 5};
inline constexpr UINT32 kOidSigningCertificate[] = {1, 2, 840, 113549, 1, 9, 16, 2, 12};
inline constexpr UINT32 kOidSha1[] = {1, 3, 14, 3, 2, 26};
inline constexpr UINT32 kOidSha256[] = {2, 16, 840, 1, 101, 3, 4, 2, 1};
inline constexpr UINT32 kOidSha384[] = {2, 16, 840, 1, 101, 3, 4, 2, 2};
inline constexpr UINT32 kOidSha512[] = {2, 16, 840, 1, 101, 3, 4, 2, 3};
inline constexpr UINT32 kOidDigestFamily[] = {1, 2, 840, 113549, 2};
inline constexpr UINT32 kOidPkcs1[] = {1, 2, 840, 113549, 1, 1};

// The arc that follows kOidPkcs1 in a signature algorithm: {1, 2, 840, 113549, 1, 1, 11} selects
// kPkcs1Sha256WithRsa.
inline constexpr UINT32 kPkcs1RsaEncryption = 1;
inline constexpr UINT32 kPkcs1RsaPss = 10;
inline constexpr UINT32 kPkcs1Sha256WithRsa = 11;
inline constexpr UINT32 kPkcs1Sha384WithRsa = 12;
inline constexpr UINT32 kPkcs1Sha512WithRsa = 13;

// Content of at least this size is required of a countersignature and of a token's TSTInfo.
inline constexpr UINT32 kMinimumTimestampBytes = 256;

// ReadShaAlgorithm relies on this test, which is narrower than GetDigestIndex: OIDs of
// kOidDigestFamily fail here.
inline bool IsShaDigest(const Oid &oid) {
  return OidEquals(oid, kOidSha1) || OidEquals(oid, kOidSha256) || OidEquals(oid, kOidSha384) ||
         OidEquals(oid, kOidSha512);
}

}  // namespace crypto::pkcs7
