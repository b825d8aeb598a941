// EFI_SIGNATURE_LIST chains, the payload of the key databases (PK, KEK, db, dbx, dbt, dbr), read
// by the variable services before they store one and by image verification when it matches an
// image against one. Stored lists can be older than any check on writes, so every reader holds
// every list to the same structural rules before anything inside it is read.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/variable.h"

namespace crypto {

inline constexpr UINT32 kMaxSignatureListBytes = 0x40000;
inline constexpr UINT32 kSignatureListHeaderSize = sizeof(EFI_SIGNATURE_LIST);  // 28
inline constexpr UINT32 kSignatureOwnerSize = sizeof(EFI_SIGNATURE_DATA);       // 16

// The entry size UEFI fixes for a signature type, owner GUID included (SHA-256 48, RSA2048 272,
// X509_SHA256 64 ...), 0 for X.509 certificates, whose size varies. False for a type this
// firmware does not know.
bool UefiSignatureSize(const EFI_GUID &type, UINT32 &size);

// One well-formed list of a chain.
struct SignatureListView {
  EFI_GUID type;
  UINT32 offset;  // of the list header within the chain
  UINT32 listSize;
  UINT32 signatureSize;
  UINT32 Count() const { return (listSize - kSignatureListHeaderSize) / signatureSize; }
  UINT32 EntryOffset(UINT32 i) const { return offset + kSignatureListHeaderSize + i * signatureSize; }
  // Entry i's data after its owner GUID.
  std::span<const UINT8> EntryData(std::span<const UINT8> chain, UINT32 i) const {
    return chain.subspan(EntryOffset(i) + kSignatureOwnerSize, signatureSize - kSignatureOwnerSize);
  }
};

// Reads the list at `offset`: a whole header must remain, the list must fit what is left and hold
// at most kMaxSignatureListBytes, no signature header, SignatureSize above 16 and, for a type with
// a fixed size, equal to it, at least one entry and a whole number of them. False for anything
// else.
bool ReadSignatureList(std::span<const UINT8> chain, UINT32 offset, SignatureListView &out);

// The lists of a chain in order, each read by ReadSignatureList. Next gives the next well-formed
// list; it is false at the end and at the first list that breaks the rules, and Malformed() tells
// the two apart: nothing after a malformed list is trusted. Offsets are 32-bit, so a chain of
// 4 GiB or more is malformed as a whole. Stored databases and written payloads are walked alike;
// a write's payload has its own cap (kMaxSignatureListBytes) where the write is checked.
class SignatureListWalk {
 public:
  explicit SignatureListWalk(std::span<const UINT8> chain) : chain_(chain) {}
  bool Next(SignatureListView &list);
  bool Malformed() const { return malformed_; }

 private:
  std::span<const UINT8> chain_;
  UINT64 offset_ = 0;
  bool malformed_ = false;
  bool done_ = false;
};

enum class SignatureWalk { End, Stopped, Malformed };

// Visits the lists in order until the end, until visit returns false (Stopped), or up to the
// first malformed list (Malformed).
template <class Visit>
SignatureWalk ForEachSignatureList(std::span<const UINT8> chain, Visit &&visit) {
  SignatureListWalk walk(chain);
  SignatureListView list;
  while (walk.Next(list))
    if (!visit(list)) return SignatureWalk::Stopped;
  return walk.Malformed() ? SignatureWalk::Malformed : SignatureWalk::End;
}

}  // namespace crypto
