/*
 * Computes digests with OpenSSL, of plain bytes or of a PE image. Both kinds pick the hash from a
 * TPM algorithm number through Md, whose null becomes an empty result or a size of 0. For an
 * image, the header fields are read through a bounds-checked reader, and byte ranges of the file
 * are then fed to one running digest in a fixed order. A range or field outside the file ends the
 * work with an empty result.
 */
#include "host/tpm/pe_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace host {

namespace {

const EVP_MD *Md(UINT16 algorithm) {
  switch (algorithm) {
    case 0x0004: return EVP_sha1();
    case 0x000B: return EVP_sha256();
    case 0x000C: return EVP_sha384();
    case 0x000D: return EVP_sha512();
    default: return nullptr;
  }
}

template <typename T>
bool Get(std::span<const UINT8> bytes, UINT64 at, T *value) {
  // Comparing by subtraction avoids a sum that could wrap: at 98 in a file of 100 bytes, 2 are
  // left, too few for a UINT32. The copy also allows unaligned offsets.
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
  std::memcpy(value, bytes.data() + at, sizeof(T));
  return true;
}

// Owns the OpenSSL context, so an early return still frees it. Add takes the bytes from `from` up
// to but not including `to`.
struct Digest {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~Digest() { EVP_MD_CTX_free(ctx); }
  bool Add(std::span<const UINT8> bytes, UINT64 from, UINT64 to) {
    if (from > to || to > bytes.size()) return false;
    return EVP_DigestUpdate(ctx, bytes.data() + from, to - from) == 1;
  }
};

}  // namespace

UINT16 TpmDigestSize(UINT16 algorithm) {
  const EVP_MD *md = Md(algorithm);
  return md == nullptr ? 0 : static_cast<UINT16>(EVP_MD_get_size(md));
}

std::vector<UINT8> TpmHash(std::span<const UINT8> bytes, UINT16 algorithm) {
  const EVP_MD *md = Md(algorithm);
  if (md == nullptr) return {};
  std::vector<UINT8> out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1) return {};
  out.resize(size);
  return out;
}

std::vector<UINT8> AuthenticodeDigest(std::span<const UINT8> file, UINT16 algorithm) {
  const EVP_MD *md = Md(algorithm);
  if (md == nullptr) return {};
  UINT32 peOffset = 0, signature = 0;
  UINT16 sections = 0, optionalSize = 0, magic = 0;
  // The ull sums are done in 64 bits, so a huge peOffset fails the bounds check instead of
  // wrapping to a small offset.
  if (!Get(file, 0x3C, &peOffset) || !Get(file, peOffset, &signature) || signature != 0x00004550 || !Get(file, peOffset + 6ull, &sections) ||
      !Get(file, peOffset + 20ull, &optionalSize) || !Get(file, peOffset + 24ull, &magic))
    return {};
  const UINT64 optional = peOffset + 24ull;
  const bool plus = magic == 0x20B;
  if (!plus && magic != 0x10B) return {};
  UINT32 sizeOfHeaders = 0, rvaCount = 0;
  // PE32+ has wider fields, so its directories start 16 bytes later than in PE32. For PE32+ with
  // peOffset 0x80: optional is 152, checksum 216, directories 264 and certEntry 296.
  const UINT64 directories = optional + (plus ? 112 : 96);
  if (!Get(file, optional + 60, &sizeOfHeaders) || !Get(file, directories - 4, &rvaCount)) return {};
  const UINT64 checksum = optional + 64;
  const UINT64 certEntry = directories + 4 * 8;
  UINT32 certOffset = 0, certSize = 0;
  // The certificate table is directory 4, so it exists just when the count is 5 or more. Its first
  // field is a file offset, unlike the addresses in other directories.
  if (rvaCount > 4 && (!Get(file, certEntry, &certOffset) || !Get(file, certEntry + 4, &certSize))) return {};
  if (rvaCount <= 4) certOffset = certSize = 0;
  if (certEntry + 8 > sizeOfHeaders || sizeOfHeaders > file.size() || directories + 8ull * rvaCount > optional + optionalSize) return {};
  if (certSize != 0 && (certOffset > file.size() || certSize > file.size() - certOffset)) return {};

  Digest d;
  if (EVP_DigestInit_ex(d.ctx, md, nullptr) != 1) return {};
  // With the PE32+ offsets above, the headers go in as 0 to 216, 220 to 296 and 304 to
  // sizeOfHeaders, leaving out the checksum and the certificate entry.
  if (!d.Add(file, 0, checksum) || !d.Add(file, checksum + 4, rvaCount > 4 ? certEntry : sizeOfHeaders) ||
      (rvaCount > 4 && !d.Add(file, certEntry + 8, sizeOfHeaders)))
    return {};
  struct Section {
    UINT32 rawSize, rawOffset;
  };
  std::vector<Section> raw;
  const UINT64 table = optional + optionalSize;
  for (UINT16 i = 0; i < sections; ++i) {
    Section s{};
    if (!Get(file, table + 40ull * i + 16, &s.rawSize) || !Get(file, table + 40ull * i + 20, &s.rawOffset)) return {};
    // A section without raw data takes no bytes in the file and adds nothing to the digest.
    if (s.rawSize != 0) raw.push_back(s);
  }
  // The section table may be in another order than the data, and the digest depends on the order
  // of the bytes.
  std::sort(raw.begin(), raw.end(), [](const Section &a, const Section &b) { return a.rawOffset < b.rawOffset; });
  UINT64 hashed = sizeOfHeaders;
  for (const Section &s : raw) {
    if (!d.Add(file, s.rawOffset, UINT64(s.rawOffset) + s.rawSize)) return {};
    hashed += s.rawSize;
  }
  // What follows the sections, less the certificate table.
  const UINT64 end = file.size() - certSize;
  // The byte count doubles as the offset where trailing data begins. Headers of 0x400 and sections
  // of 0x600 and 0x200 give 0xC00; a file of 0x1000 with 0x300 of certificates then adds 0xC00 to
  // 0xD00.
  if (end > hashed && !d.Add(file, hashed, end)) return {};
  std::vector<UINT8> out(static_cast<size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(d.ctx, out.data(), &size) != 1) return {};
  out.resize(size);
  return out;
}

}  // namespace host
