/*
 * Finds the first bad list in a chain of signature lists and puts its fault into words.
 * SignatureListFault walks the chain and keeps the offset where the last accepted list ended. When
 * the walk stops early, DescribeList reads the header at that offset again and tries one rule
 * after another until one explains the refusal.
 */
#include "tools/boardsim/key_files.h"

#include <cstdio>
#include <cstring>

#include "crypto/signature_list.h"

namespace boardsim {

namespace {

// Reads a little-endian value byte by byte, so the pointer needs no alignment: 30 00 00 00 gives
// 48.
UINT32 LoadU32(const UINT8 *p) { return UINT32(p[0]) | UINT32(p[1]) << 8 | UINT32(p[2]) << 16 | UINT32(p[3]) << 24; }

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// Why the reader refused the list at `offset`, said in the terms of its header.
std::string DescribeList(std::span<const UINT8> chain, UINT32 offset) {
  const std::string at = "the list at byte " + std::to_string(offset);
  const size_t left = chain.size() - offset;
  if (left < crypto::kSignatureListHeaderSize)
    return at + " is cut short: " + std::to_string(left) + " bytes, where a list header takes " + std::to_string(crypto::kSignatureListHeaderSize);
  const UINT8 *header = chain.data() + offset;
  EFI_GUID type;
  std::memcpy(&type, header, sizeof type);
  // The three sizes follow the 16-byte type GUID, so a list header ends at byte 28.
  const UINT32 listSize = LoadU32(header + 16), headerSize = LoadU32(header + 20), signatureSize = LoadU32(header + 24);
  if (listSize > left) return at + " says it holds " + std::to_string(listSize) + " bytes, but only " + std::to_string(left) + " are left";
  if (listSize <= crypto::kSignatureListHeaderSize + crypto::kSignatureOwnerSize)
    return at + " holds " + std::to_string(listSize) + " bytes: too few for one signature";
  if (listSize > crypto::kMaxSignatureListBytes)
    return at + " holds " + std::to_string(listSize) + " bytes, more than a key database may (" + std::to_string(crypto::kMaxSignatureListBytes) + ")";
  if (headerSize != 0) return at + " has a signature header of " + std::to_string(headerSize) + " bytes (none is allowed)";
  if (signatureSize <= crypto::kSignatureOwnerSize)
    return at + " has signatures of " + std::to_string(signatureSize) + " bytes: no more than their owner GUID";
  // A type with no fixed size passes this test and falls through to the last message.
  UINT32 fixed = 0;
  if (crypto::UefiSignatureSize(type, fixed) && fixed != 0 && signatureSize != fixed)
    return at + " has signatures of " + std::to_string(signatureSize) + " bytes, where type " + GuidText(type) + " takes " + std::to_string(fixed);
  // Reached by elimination, with no division done here. A 100-byte list of 48-byte signatures ends
  // up here: 100 - 28 leaves 72.
  return at + " holds " + std::to_string(listSize - crypto::kSignatureListHeaderSize) + " bytes of signatures, not a whole number of " +
         std::to_string(signatureSize) + "-byte ones";
}

}  // namespace

std::string SignatureListFault(std::span<const UINT8> bytes) {
  if (bytes.empty()) return "the file is empty";
  if (bytes.size() > crypto::kMaxSignatureListBytes)
    return "the file holds " + std::to_string(bytes.size()) + " bytes, more than a key database may (" + std::to_string(crypto::kMaxSignatureListBytes) + ")";
  UINT32 offset = 0;
  const crypto::SignatureWalk walk = crypto::ForEachSignatureList(bytes, [&](const crypto::SignatureListView &list) {
    // Starts at 0 and moves only past accepted lists, so after one good 76-byte list a fault is
    // reported at byte 76.
    offset = list.offset + list.listSize;
    return true;
  });
  return walk == crypto::SignatureWalk::End ? std::string() : DescribeList(bytes, offset);
}

}  // namespace boardsim
