// db, dbx and dbt lookups for one image: its signatures through the signature service, its hash
// entry by entry.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "security/signature_list.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace security {
namespace {

constexpr UINT32 kPkcs7Flags = 3;
constexpr UINTN kRevocationTimeSize = sizeof(EFI_TIME);

// Missing and Unreadable are kept apart because an absent dbx revokes nothing, while one that
// cannot be read counts as revoking.
enum class Database { Missing, Unreadable, Read };

// The database's bytes in a pool buffer.
Database ReadDatabase(const CHAR16 *name, PoolPtr<void> &buffer, std::span<const UINT8> &data) {
  UINTN size = 0;
  void *bytes = nullptr;
  const EFI_STATUS status = support::ReadVariableAlloc(name, &kEfiImageSecurityDatabaseGuid, nullptr, &size, &bytes);
  // The buffer takes ownership before the status is looked at, so the bytes are freed on each
  // return path.
  buffer.Reset(bytes);
  if (status == EFI_NOT_FOUND) return Database::Missing;
  // Offsets into a database are kept in 32 bits.
  if (EFI_ERROR(status) || bytes == nullptr || size > 0xFFFFFFFFull) return Database::Unreadable;
  // Only a view into the buffer, so the caller must keep the buffer alive while it uses the data.
  data = {static_cast<const UINT8 *>(bytes), size};
  return Database::Read;
}

bool IsDbx(const CHAR16 *name) { return StrCmp(name, u"dbx") == 0; }

bool IsX509Hash(const EFI_GUID &type) {
  return type == kEfiCertX509Sha256Guid || type == kEfiCertX509Sha384Guid || type == kEfiCertX509Sha512Guid;
}

// Seconds since 1970 of a valid time (Gregorian calendar, leap seconds allowed as second 60).
bool EfiTimeToSeconds(const EFI_TIME &time, UINT64 &seconds) {
  if (time.Year < 1970 || time.Month < 1 || time.Month > 12 || time.Day < 1 || time.Day > 31 || time.Hour > 23 || time.Minute > 59 ||
      time.Second > 60)
    return false;
  static constexpr UINT16 kDaysBeforeMonth[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  auto leap = [](UINT64 y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; };
  UINT64 days = 0;
  for (UINT64 y = 1970; y < time.Year; ++y) days += leap(y) ? 366 : 365;
  // The leap day is added only from March on. For 1 March 2024 this gives 59 + 1 + 1 - 1 = 60 days
  // since the start of the year.
  days += kDaysBeforeMonth[time.Month - 1] + (time.Month > 2 && leap(time.Year) ? 1 : 0) + time.Day - 1;
  seconds = ((days * 24 + time.Hour) * 60 + time.Minute) * 60 + time.Second;
  return true;
}

// Either form of the image's hash: the signing tools' zero-padded one counts as the image's own.
bool DigestEquals(std::span<const UINT8> entry, const ImageHashContext &hash) {
  // Requiring equal sizes first keeps the comparisons inside the entry. Without a computed digest
  // nothing matches.
  if (hash.algorithm == kHashNone || entry.size() != hash.length) return false;
  return CompareMem(entry.data(), hash.digest, hash.length) == 0 ||
         (hash.hasPaddedForm && CompareMem(entry.data(), hash.paddedDigest, hash.length) == 0);
}

}  // namespace

// True means a match, which the caller must read by database: a match in dbx is a revocation. When
// in doubt, dbx therefore answers true and the others false.
bool FindCertInSignatureDb(std::span<const UINT8> pkcs7, const CHAR16 *database, UINT8 operation, UINT64 *timestamp) {
  ImageAuth &state = State();
  const QelDigitalSignature *service = state.signatureService;
  const bool dbx = IsDbx(database);
  PoolPtr<void> buffer;
  std::span<const UINT8> data;
  switch (ReadDatabase(database, buffer, data)) {
    case Database::Missing: return false;
    case Database::Unreadable: return dbx;
    case Database::Read: break;
  }
  // Checked after the database is read, so an unreadable dbx still revokes when there is no
  // service or signature.
  if (service == nullptr || service->ProcessPkcs7 == nullptr || pkcs7.empty()) return false;
  // The dbt check of a revoked certificate is made at most once per lookup.
  bool timestampChecked = false, timestampValid = false;
  UINT64 stampedAt = 0;

  SignatureListWalk walk(data);
  SignatureListView list;
  while (walk.Next(list)) {
    const bool certificates = list.type == kEfiCertX509Guid || IsX509Hash(list.type);
    // Lists of image hashes count as well, but only for digests of at least 32 bytes, which leaves
    // out the 20-byte SHA-1.
    const bool hashes = list.type == state.hash.signatureType && state.hash.length >= 32;
    if (!certificates && !hashes) continue;
    for (UINT32 i = 0; i < list.Count(); ++i) {
      const std::span<const UINT8> entry = list.EntryData(data, i);
      if (!certificates) {
        if (DigestEquals(entry, state.hash)) return true;
        continue;
      }
      // The service receives both variables by address and may change them, so they are set to the
      // image's digest again for each entry.
      void *content = state.hash.digest;
      UINTN contentSize = state.hash.length;
      const EFI_STATUS status = service->ProcessPkcs7(service, const_cast<UINT8 *>(pkcs7.data()), pkcs7.size(), const_cast<UINT8 *>(entry.data()),
                                                      entry.size(), &content, &contentSize, operation, kPkcs7Flags);
      if (EFI_ERROR(status)) continue;
      if (operation == kPkcs7Verify) {
        state.dbMatchRemembered = true;
        // Records where in the database the matching entry lies, as an offset and a size, because
        // the buffer itself is freed on return.
        state.dbMatch = {list.EntryOffset(i), list.signatureSize};
        return true;
      }
      if (operation == kPkcs7VerifyTimestamp) {
        // For this operation the returned size carries the signing time in its low 32 bits, not a
        // length.
        if (timestamp != nullptr) *timestamp = contentSize & 0xFFFFFFFFull;
        return true;
      }
      // A match on a full certificate revokes at once, with no regard to time. So does an entry
      // too short to end in a revocation time.
      if (!dbx || !IsX509Hash(list.type) || entry.size() < kRevocationTimeSize) return true;
      // A certificate revoked at a time still vouches for signatures stamped before it.
      EFI_TIME revokedAt{};
      CopyMem(&revokedAt, entry.data() + entry.size() - kRevocationTimeSize, sizeof(revokedAt));
      UINT64 revocation = 0;
      // An invalid time, or one that converts to 0, sets no limit, so the certificate is revoked
      // for every signature.
      if (!EfiTimeToSeconds(revokedAt, revocation) || revocation == 0) return true;
      if (!timestampChecked) {
        timestampChecked = true;
        // The nested lookup uses the timestamp operation, which returns before this point, so the
        // recursion goes one level deep.
        timestampValid = FindCertInSignatureDb(pkcs7, u"dbt", kPkcs7VerifyTimestamp, &stampedAt);
      }
      // A signature stamped at 1000 survives a revocation at 2000, but one stamped at exactly 2000
      // does not. A surviving signature only moves the search on, since a later entry may still
      // revoke it.
      if (!(timestampValid && stampedAt < revocation)) return true;
    }
  }
  // Lists past a malformed one are unreadable; a revocation list that cannot be read revokes.
  return dbx && walk.Malformed();
}

// Looks at the type and size of the lists, not at their entries. An unreadable or malformed
// database answers true whatever its name, so false means that no list of this kind was found in a
// fully read or absent database.
bool DatabaseMayHoldHash(const CHAR16 *database, UINT8 algorithm) {
  UINT32 length = 0;
  const EFI_GUID *type = nullptr;
  const EFI_GUID *hash = nullptr;
  if (!HashAlgorithmOf(algorithm, length, type, hash)) return false;
  PoolPtr<void> buffer;
  std::span<const UINT8> data;
  switch (ReadDatabase(database, buffer, data)) {
    case Database::Missing: return false;
    case Database::Unreadable: return true;
    case Database::Read: break;
  }
  SignatureListWalk walk(data);
  SignatureListView list;
  // An entry is the owner GUID followed by the digest, so a SHA-256 list has a signature size of
  // 16 + 32 = 48.
  while (walk.Next(list))
    if (list.type == *type && list.signatureSize == length + kSignatureOwnerSize) return true;
  return walk.Malformed();
}

bool FindHashInSignatureDb(const CHAR16 *database) {
  const ImageAuth &state = State();
  const bool dbx = IsDbx(database);
  PoolPtr<void> buffer;
  std::span<const UINT8> data;
  switch (ReadDatabase(database, buffer, data)) {
    case Database::Missing: return false;
    case Database::Unreadable: return dbx;
    case Database::Read: break;
  }
  // Comes after the switch on purpose: an unreadable dbx reports a match even for an image that
  // has no digest.
  if (state.hash.algorithm == kHashNone) return false;
  SignatureListWalk walk(data);
  SignatureListView list;
  while (walk.Next(list)) {
    // A list of another type or entry size cannot hold this digest and is passed over whole.
    if (!(list.type == state.hash.signatureType) || list.signatureSize != state.hash.length + kSignatureOwnerSize) continue;
    for (UINT32 i = 0; i < list.Count(); ++i)
      if (DigestEquals(list.EntryData(data, i), state.hash)) return true;
  }
  // Lists ahead of a malformed one have been searched by now, so a match in them still counts for
  // any database.
  return dbx && walk.Malformed();
}

}  // namespace security
