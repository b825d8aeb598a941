// The image execution information table and the DbMatchRecord table.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "security/signature_list.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace security {
namespace {

// The spans point into the table that was read, so a view must not be used once that table is
// freed.
struct EntryView {
  EFI_IMAGE_EXECUTION_ACTION action = 0;
  std::span<const UINT8> name;       // with its terminator
  std::span<const UINT8> signature;  // empty without one
};

// Entries of a table this driver built, read within the table's known size.
bool ReadEntry(ByteReader &in, EntryView &entry) {
  // InfoSize covers this head too, so the body is what remains after it: name, device path, then
  // signature list. Taking the body out of the reader leaves it at the next entry.
  EFI_IMAGE_EXECUTION_INFO head{};
  if (!in.Read(head) || head.InfoSize < sizeof(head)) return false;
  ByteReader body = in.Sub(head.InfoSize - sizeof(head));
  const std::span<const UINT8> rest = body.Rest();
  if (!body.Ok()) return false;
  UINTN nameSize = 0;
  while (nameSize + 1 < rest.size() && (rest[nameSize] != 0 || rest[nameSize + 1] != 0)) nameSize += 2;
  // Steps over the terminator. If the scan ran out without finding one, this pushes nameSize past
  // the end and the next test refuses the entry: 41 00 alone gives 4 against 2 bytes.
  nameSize += 2;
  if (nameSize > rest.size()) return false;
  UINTN pathSize = 0;
  if (EFI_ERROR(support::DevicePathSizeBounded(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(rest.data() + nameSize), rest.size() - nameSize, &pathSize)))
    return false;
  entry.action = head.Action;
  entry.name = rest.first(nameSize);
  // No length is stored for the signature list; it is whatever follows the device path, possibly
  // nothing.
  entry.signature = rest.subspan(nameSize + pathSize);
  return true;
}

// Lists are the same when type, entry size and first entry agree; two entries without lists are
// the same too.
bool SameSignature(std::span<const UINT8> a, std::span<const UINT8> b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  EFI_SIGNATURE_LIST la{}, lb{};
  if (a.size() < sizeof(la) || b.size() < sizeof(lb)) return false;
  // The headers are copied out because a list follows a name and a path of varying length and may
  // be unaligned.
  CopyMem(&la, a.data(), sizeof(la));
  CopyMem(&lb, b.data(), sizeof(lb));
  if (!(la.SignatureType == lb.SignatureType) || la.SignatureSize != lb.SignatureSize) return false;
  // The sums are 64-bit so that large header sizes cannot wrap past the bounds test. A SHA-256
  // list without extra header has its first entry at 28 and needs 28 + 48 = 76 bytes.
  const UINT64 firstA = UINT64(sizeof(la)) + la.SignatureHeaderSize, firstB = UINT64(sizeof(lb)) + lb.SignatureHeaderSize;
  if (firstA + la.SignatureSize > a.size() || firstB + lb.SignatureSize > b.size()) return false;
  return CompareMem(a.data() + firstA, b.data() + firstB, la.SignatureSize) == 0;
}

// Sizes are in bytes with the terminator. A missing name is stored as a lone terminator, 2 bytes,
// so it matches an empty name as well.
bool SameName(std::span<const UINT8> listed, const CHAR16 *name, UINTN nameSize) {
  if (listed.size() != nameSize) return false;
  if (name == nullptr) return listed[0] == 0 && listed[1] == 0;
  return CompareMem(listed.data(), name, nameSize) == 0;
}

}  // namespace

// The table is not grown in place: a larger copy with the new entry at its end is built and
// installed, and the old one is freed last. When a step fails, the installed table stays as it
// was.
void AddImageExecutionInfo(EFI_IMAGE_EXECUTION_ACTION action, const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *file,
                           const void *signatureList, UINTN signatureListSize) {
  if (file == nullptr) return;
  ImageAuth &state = State();
  const UINTN pathSize = support::DevicePathSize(file);
  const UINTN nameSize = name != nullptr ? (StrLen(name) + 1) * sizeof(CHAR16) : sizeof(CHAR16);
  if (signatureList == nullptr) signatureListSize = 0;
  // InfoSize is a 32-bit field, so the sum is made in 64 bits and refused if it does not fit. No
  // name, a 30-byte path and a 76-byte list give 8 + 2 + 30 + 76 = 116.
  const UINT64 infoSize = sizeof(EFI_IMAGE_EXECUTION_INFO) + UINT64(nameSize) + pathSize + signatureListSize;
  if (pathSize == 0 || infoSize > 0xFFFFFFFFull) return;

  // Only a table this driver installed is extended; its size is known only to this driver.
  auto *current = static_cast<EFI_IMAGE_EXECUTION_INFO_TABLE *>(support::FindConfigurationTable(gST, &kEfiImageSecurityDatabaseGuid));
  UINTN oldSize = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  UINTN oldCount = 0;
  if (current != nullptr && current == state.executionInfo) {
    oldSize = state.executionInfoSize;
    oldCount = current->NumberOfImages;
    ByteReader in(reinterpret_cast<const UINT8 *>(current) + sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE), oldSize - sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE));
    const std::span<const UINT8> signature(static_cast<const UINT8 *>(signatureList), signatureListSize);
    // An image looked at again is not listed again for the same finding.
    for (UINTN i = 0; i < oldCount; ++i) {
      EntryView entry;
      if (!ReadEntry(in, entry)) break;
      if (entry.action == action && SameName(entry.name, name, nameSize) && SameSignature(entry.signature, signature)) return;
    }
  }
  const UINTN newSize = oldSize + UINTN(infoSize);
  // Runtime memory, because the operating system reads the table after boot services have ended.
  auto *table = static_cast<UINT8 *>(AllocateRuntimePool(newSize));
  if (table == nullptr) return;
  if (oldCount != 0)
    CopyMem(table, current, oldSize);
  auto *head = reinterpret_cast<EFI_IMAGE_EXECUTION_INFO_TABLE *>(table);
  // Set after the copy, which brings the old count along.
  head->NumberOfImages = oldCount + 1;
  UINT8 *entry = table + oldSize;
  const EFI_IMAGE_EXECUTION_INFO info{action, UINT32(infoSize)};
  CopyMem(entry, &info, sizeof(info));
  entry += sizeof(info);
  if (name != nullptr)
    CopyMem(entry, name, nameSize);
  else
    ZeroMem(entry, nameSize);
  entry += nameSize;
  CopyMem(entry, file, pathSize);
  entry += pathSize;
  CopyMem(entry, signatureList, signatureListSize);
  if (EFI_ERROR(gBS->InstallConfigurationTable(&kEfiImageSecurityDatabaseGuid, table))) {
    FreePool(table);
    return;
  }
  // Freed only now that the system table points to the new copy; a table installed by someone else
  // is left alone.
  if (state.executionInfo != nullptr && state.executionInfo == current) FreePool(state.executionInfo);
  state.executionInfo = head;
  state.executionInfoSize = newSize;
}

void PublishDbMatch() {
  ImageAuth &state = State();
  if (!state.dbMatchRemembered) return;
  // Cleared before anything can fail, so one remembered match is tried once.
  state.dbMatchRemembered = false;
  if (state.dbMatchTable == nullptr) {
    auto *table = static_cast<DbMatchRecord *>(AllocateRuntimeZeroPool(sizeof(DbMatchRecord)));
    if (table == nullptr) return;
    if (EFI_ERROR(gBS->InstallConfigurationTable(&kDbMatchRecordGuid, table))) {
      FreePool(table);
      return;
    }
    // Kept only after a successful install. Later matches then overwrite this same record in
    // place, and the installed pointer stays valid.
    state.dbMatchTable = table;
  }
  *state.dbMatchTable = state.dbMatch;
}

}  // namespace security
