// ProcessPkcs7: the numbered operations, built from the verification sequence (parse, trust check,
// content check, the operation's own step) over the PKCS#7 layer.
#include <cstring>

#include "crypto/digital_signature.h"
#include "crypto/hash.h"
#include "crypto/x509.h"

namespace crypto {
namespace {

// Answers one numbered request about a PKCS#7 blob or a bare certificate with success or failure
// and, for many operations, a result handed back through the caller's data and size. ProcessPkcs7
// opens a crypto heap session, packs its arguments into a Call and lets RunOperation choose the
// sequence of steps. The steps share that Call: Parse fills sd, and the trust check, content check
// and certificate lookups dereference it, so Parse must have succeeded first. The steps are
// chained so that the first failure ends the operation.
enum class TrustMode : UINT8 { Chain, AnyCertificate, Timestamp };

// data and dataSize work in both directions: they bring in the content to check, and some
// operations then overwrite them with the result. p7 is a bare certificate rather than a PKCS#7
// blob for ValidateCertificate and CommonName, which leave sd null.
struct Call {
  const QelDigitalSignature *self;
  UINT8 *p7;
  UINTN p7Size;
  UINT8 *trust;
  UINTN trustSize;
  void **data;
  UINTN *dataSize;
  SignedData *sd;
};

bool HaveOutput(const Call &call) { return call.data != nullptr && call.dataSize != nullptr; }

// Stores the pointer itself, not a copy of the bytes. The constant true lets it stand last in a
// chain of && steps.
bool Output(Call &call, const void *pointer, UINTN size) {
  *call.data = const_cast<void *>(pointer);
  *call.dataSize = size;
  return true;
}

bool Parse(Call &call) {
  call.sd = ParsePkcs7SignedData(call.p7, call.p7Size);
  // Published even when parsing failed, as null; ProcessPkcs7 clears it again once the operation
  // is over.
  SignatureService().current = call.sd;
  return call.sd != nullptr;
}

// The trust check against the caller's anchor certificate or certificate hash. `ran` tells
// whether an anchor was given, and so checked.
bool CheckTrust(Call &call, TrustMode mode, bool &ran) {
  // A missing anchor is no failure: the result is true with ran false, and Verify goes on to the
  // content check.
  ran = false;
  if (call.trust == nullptr || call.trustSize == 0) return true;
  ran = true;
  const X509Certificate *anchor = ParseX509Certificate(call.trust, call.trustSize);
  TrustHash hash{call.trust, 0};
  if (anchor == nullptr) {
    // The body of an EFI_CERT_X509_SHA256/384/512 entry: the hash, then a revocation time.
    switch (call.trustSize) {
      // Each size is the digest plus 16 bytes of time: 32 + 16 = 48, 48 + 16 = 64, 64 + 16 = 80.
      // Only the digest length is passed on, so the time is not compared here.
      case 48: hash.length = kSha256DigestSize; break;
      case 64: hash.length = kSha384DigestSize; break;
      case 80: hash.length = kSha512DigestSize; break;
      default: return false;
    }
  }
  // The mode goes in as the starting value of reason; what the walk leaves there is not read.
  // Exactly one of anchor and hash is passed as non-null.
  INTN reason = mode == TrustMode::AnyCertificate ? kWalkAnyCertificate : kWalkOk;
  return WalkCertificateChain(*call.sd, mode == TrustMode::Timestamp, anchor, anchor != nullptr ? nullptr : &hash,
                              reason) == kCryptoOk;
}

// The content check, which always needs the caller's content: verifying a signature without
// saying what it must sign proves nothing about the caller's data.
bool CheckContent(Call &call) {
  if (!HaveOutput(call) || *call.data == nullptr || *call.dataSize == 0) return false;
  return VerifySignerInfo(*call.sd, static_cast<const UINT8 *>(*call.data), *call.dataSize) == kCryptoOk;
}

// Parse, trust check, content check; with stopAfterTrust a trust check that ran ends it.
bool Verify(Call &call, TrustMode mode, bool stopAfterTrust = false) {
  bool ran = false;
  if (!Parse(call) || !CheckTrust(call, mode, ran)) return false;
  // Without an anchor ran is false, so the content check decides even when stopAfterTrust is set.
  if (stopAfterTrust && ran) return true;
  return CheckContent(call);
}

// Parse and walk the chain, without anchor or content.
bool ParseAndWalk(Call &call, X509Certificate *&signer, X509Certificate *&top) {
  INTN reason = kWalkOk;
  // The output pointers are tested first, so nothing is parsed when the result has nowhere to go.
  return HaveOutput(call) && Parse(call) &&
         WalkCertificateChain(*call.sd, false, nullptr, nullptr, reason) == kCryptoOk &&
         GetChainCertificates(*call.sd, signer, top) == kCryptoOk;
}

bool OutputCertificate(Call &call, const X509Certificate *certificate) {
  // A null certificate still succeeds, with a null pointer and size 0; OutputModulus fails on one
  // instead.
  return certificate != nullptr ? Output(call, certificate->der, certificate->derLength) : Output(call, nullptr, 0);
}

bool OutputModulus(Call &call, const X509Certificate *certificate) {
  const UINT8 *modulus = nullptr;
  UINTN length = 0;
  return certificate != nullptr && GetRsaModulus(*certificate, modulus, length) == kCryptoOk &&
         Output(call, modulus, length);
}

X509Certificate *TopAfterVerify(Call &call) {
  X509Certificate *signer = nullptr, *top = nullptr;
  return GetChainCertificates(*call.sd, signer, top) == kCryptoOk ? top : nullptr;
}

bool SignerModulusHash(Call &call) {
  if (!Verify(call, TrustMode::Chain)) return false;
  // The digest goes into the caller's content buffer, which must hold it.
  if (*call.dataSize < kSha256DigestSize) return false;
  const X509Certificate *signer = FindSignerCertificate(*call.sd);
  const UINT8 *modulus = nullptr;
  UINTN length = 0;
  if (signer == nullptr || GetRsaModulus(*signer, modulus, length) != kCryptoOk) return false;
  // ComputeHash takes arrays of addresses and lengths; here each has one element, the modulus.
  UINT8 *address = const_cast<UINT8 *>(modulus);
  if (EFI_ERROR(ComputeHash(call.self, &kEfiHashAlgorithmSha256Guid, 1, &address, &length,
                            static_cast<UINT8 *>(*call.data))))
    return false;
  *call.dataSize = kSha256DigestSize;
  return true;
}

bool DigestIndex(Call &call) {
  if (!HaveOutput(call) || *call.data == nullptr || !Parse(call)) return false;
  constexpr UINT8 kUnset = 0xFF;
  UINT8 index = kUnset;
  UINTN length = 0;
  if (GetDigestIndex(call.sd->signer->digestAlgorithm, index, length) != kCryptoOk) return false;
  // If GetDigestIndex succeeds but leaves the marker 0xFF, the caller's byte keeps its old value.
  if (index != kUnset) *static_cast<UINT8 *>(*call.data) = index;
  *call.dataSize = 1;
  return true;
}

bool ValidateCertificate(Call &call) {
  // The anchor is mandatory here, unlike in CheckTrust, where a missing one passes.
  if (call.trust == nullptr || call.trustSize == 0) return false;
  X509Certificate *certificate = ParseX509Certificate(call.p7, call.p7Size);
  X509Certificate *anchor = ParseX509Certificate(call.trust, call.trustSize);
  INTN reason = kChainOk;
  return certificate != nullptr && anchor != nullptr && ValidateX509Chain(anchor, certificate, reason) == kCryptoOk;
}

bool Timestamp(Call &call) {
  UINT32 time = 0;
  // Verify ends in the content check, so dataSize is known to be non-null below. The time replaces
  // only its low 32 bits: 0x100000020 with time 5 becomes 0x100000005.
  if (!Verify(call, TrustMode::Timestamp) || CheckTimestamp(*call.sd, time) != kCryptoOk) return false;
  *call.dataSize = (*call.dataSize & ~UINTN(0xFFFFFFFF)) | time;
  return true;
}

bool CertificateList(Call &call, CertificateListKind kind) {
  UINT8 *list = nullptr;
  UINTN size = 0;
  if (!HaveOutput(call) || !Parse(call) ||
      BuildCertificateList(*call.sd, kind, SignatureService().allocatePool, list, size) != kCryptoOk)
    return false;
  return Output(call, list, size);
}

bool CommonName(Call &call) {
  if (!HaveOutput(call) || *call.data == nullptr || *call.dataSize == 0) return false;
  const X509Certificate *certificate = ParseX509Certificate(call.p7, call.p7Size);
  if (certificate == nullptr) return false;
  auto *text = static_cast<CHAR8 *>(*call.data);
  const UINTN size = *call.dataSize;
  const X509Name &subject = certificate->subject;
  // The first common name wins; the second bound keeps the index inside the attribute array
  // whatever count says.
  for (UINT32 i = 0; i < subject.count && i < kMaxNameAttributes; ++i) {
    if (subject.attributes[i].type != kX509AttrCn) continue;
    const CHAR8 *cn = subject.attributes[i].text != nullptr ? subject.attributes[i].text : "";
    const UINTN length = std::strlen(cn);
    // Equality fails too, because the terminating zero needs a byte: a name of 5 characters needs
    // a size of 6.
    if (length >= size) return false;
    std::memcpy(text, cn, length + 1);
    return true;
  }
  // A subject without a common name is written out as a whole instead.
  return X509NameToText(&subject, text, size) == kCryptoOk;
}

bool RunOperation(Call &call, UINT8 operation) {
  X509Certificate *signer = nullptr, *top = nullptr;
  switch (operation) {
    case kPkcs7Nothing: return true;
    case kPkcs7Verify: return Verify(call, TrustMode::Chain);
    // The ParseAndWalk operations use neither the caller's anchor nor the content, so their
    // success says nothing about either.
    case kPkcs7GetSigner: return ParseAndWalk(call, signer, top) && OutputCertificate(call, signer);
    case kPkcs7GetTopCertificate: return ParseAndWalk(call, signer, top) && OutputCertificate(call, top);
    case kPkcs7TrustOrContent: return Verify(call, TrustMode::Chain, true);
    case kPkcs7ValidateCertificate: return ValidateCertificate(call);
    case kPkcs7GetDigestIndex: return DigestIndex(call);
    // && guarantees that Verify has set sd before TopAfterVerify dereferences it.
    case kPkcs7VerifyGetTopCertificate: return Verify(call, TrustMode::Chain) && OutputCertificate(call, TopAfterVerify(call));
    case kPkcs7VerifyGetSigner:
      // The null test is needed because OutputCertificate would report a missing signer as an
      // empty success.
      return Verify(call, TrustMode::Chain) && (signer = FindSignerCertificate(*call.sd)) != nullptr &&
             OutputCertificate(call, signer);
    case kPkcs7VerifyGetSignerModulusHash: return SignerModulusHash(call);
    case kPkcs7VerifyAnyCertificate: return Verify(call, TrustMode::AnyCertificate);
    case kPkcs7VerifyGetSignerModulus:
      return Verify(call, TrustMode::Chain) && OutputModulus(call, FindSignerCertificate(*call.sd));
    case kPkcs7AnyCertificateOrContent: return Verify(call, TrustMode::AnyCertificate, true);
    case kPkcs7VerifyGetTopModulus: return Verify(call, TrustMode::Chain) && OutputModulus(call, TopAfterVerify(call));
    case kPkcs7GetTopModulus: return ParseAndWalk(call, signer, top) && OutputModulus(call, top);
    case kPkcs7GetSignerModulus: return ParseAndWalk(call, signer, top) && OutputModulus(call, signer);
    case kPkcs7VerifyTimestamp: return Timestamp(call);
    case kPkcs7GetChainList: return CertificateList(call, CertificateListKind::Chain);
    case kPkcs7GetOthersList: return CertificateList(call, CertificateListKind::Others);
    case kPkcs7GetCommonName: return CommonName(call);
    default: return false;
  }
}

}  // namespace

EFI_STATUS EFIAPI ProcessPkcs7(const QelDigitalSignature *This, UINT8 *P7Data, UINTN P7Size, UINT8 *TrustCert,
                               UINTN TrustCertSize, void **Data, UINTN *DataSize, UINT8 Operation, UINT32) {
  if (P7Data == nullptr || P7Size == 0) return EFI_INVALID_PARAMETER;
  CryptoHeapSession session;
  if (EFI_ERROR(session.Status())) return session.Status();
  DigitalSignatureService &service = SignatureService();
  service.current = nullptr;
  Call call{This, P7Data, P7Size, TrustCert, TrustCertSize, Data, DataSize, nullptr};
  const bool ok = RunOperation(call, Operation);
  // current refers to this call's parsed data, so it is cleared before the session ends on return.
  service.current = nullptr;
  return ok ? EFI_SUCCESS : EFI_SECURITY_VIOLATION;
}

}  // namespace crypto
