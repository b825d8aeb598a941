/*
 * Turns firmware state seen in a board simulation into readable text. Part of it returns strings:
 * the verification mode is read from global variables and passed in by the caller when an image
 * event is described, and the image execution table becomes one line per entry. The rest prints to
 * stderr what the boot left in variables and configuration tables. The functions share no state,
 * and a null runtime or system table is treated as holding nothing.
 */
#include "tools/boardsim/image_report.h"

#include <cstdio>

#include "uefi/protocol/qel_pci.h"

#include <cstdio>
#include <cstring>

#include "host/board/status_text.h"
#include "host/testing/libefivar.h"
#include "uefi/capsule.h"
#include "uefi/image_execution_info.h"
#include "uefi/variable.h"

namespace boardsim {
namespace {

using host::StatusText;

// The low three bits select the outcome and bit 3 is an independent audit flag, so 0xC gives 4
// plus the flag: "found in dbx (audit)". Values 6 and 7 have no text and print as a number.
std::string ActionText(UINT32 action) {
  static const char *const kActions[] = {"not tested", "signature failed", "signature passed", "signature not found", "found in dbx", "policy failed"};
  const UINT32 what = action & 0x7;
  std::string text = what < 6 ? kActions[what] : "action " + std::to_string(what);
  if ((action & 0x8) != 0) text += " (audit)";
  return text;
}

std::string TypeText(const UINT8 *guid) {
  struct Type {
    const EFI_GUID *guid;
    const char *text;
  };
  static const Type kTypes[] = {{&kEfiCertSha1Guid, "SHA-1"}, {&kEfiCertSha256Guid, "SHA-256"}, {&kEfiCertSha384Guid, "SHA-384"},
                                {&kEfiCertSha512Guid, "SHA-512"}, {&kEfiCertX509Guid, "X.509"}};
  for (const auto &t : kTypes)
    if (GuidEqual(guid, *t.guid)) return t.text;
  return "other";
}

}  // namespace

namespace {

// A variable that is missing, fails to read or is larger than one byte counts as off, as does any
// value other than 1.
bool FlagOn(EFI_RUNTIME_SERVICES *runtime, const CHAR16 *name) {
  UINT8 flag = 0;
  UINTN size = sizeof(flag);
  return runtime != nullptr && runtime->GetVariable(name, &kEfiGlobalVariableGuid, nullptr, &size, &flag) == EFI_SUCCESS && flag == 1;
}

}  // namespace

// Audit is tested first, so it wins when both variables are 1.
VerificationMode ModeOf(EFI_RUNTIME_SERVICES *runtime) {
  if (FlagOn(runtime, u"AuditMode")) return VerificationMode::Audit;
  return FlagOn(runtime, u"SecureBoot") ? VerificationMode::SecureBoot : VerificationMode::Off;
}

std::string DescribeImageEvent(const host::Images::ImageEvent &event, VerificationMode mode, bool beforeEndOfDxe) {
  const std::string who = (event.file.empty() ? event.name : event.file) + ": ";
  switch (event.kind) {
    case host::Images::ImageEvent::Kind::Allowed:
      return who + (mode == VerificationMode::SecureBoot ? "verified" : mode == VerificationMode::Audit ? "allowed (audit mode)" : "allowed (Secure Boot off)");
    case host::Images::ImageEvent::Kind::Refused:
      // Before the end of DXE, access denied is reported as a postponement; any other status, or
      // the same one later, is a refusal.
      if (beforeEndOfDxe && event.status == EFI_ACCESS_DENIED) return who + "deferred until the end of DXE";
      return who + "refused (" + StatusText(event.status) + ")";
    case host::Images::ImageEvent::Kind::Started: return who + "started (" + event.name + ")";
    case host::Images::ImageEvent::Kind::Returned: return who + "returned " + StatusText(event.status);
  }
  // Reached only for a kind outside the cases above, which yields just the name prefix.
  return who;
}

// Walks the packed, variable-length entries that follow a UINTN count. Returns no lines when the
// table is absent; if several entries carry the GUID, the last one wins.
std::vector<std::string> ExecutionInfoLines(const EFI_SYSTEM_TABLE *systemTable) {
  std::vector<std::string> lines;
  const UINT8 *table = nullptr;
  for (UINTN i = 0; systemTable != nullptr && i < systemTable->NumberOfTableEntries; ++i)
    if (systemTable->ConfigurationTable[i].VendorGuid == kEfiImageSecurityDatabaseGuid)
      table = static_cast<const UINT8 *>(systemTable->ConfigurationTable[i].VendorTable);
  if (table == nullptr) return lines;
  UINTN count = 0;
  // Copied rather than dereferenced because packed data need not be aligned; the entry headers
  // below are read the same way.
  std::memcpy(&count, table, sizeof(count));
  const UINT8 *at = table + sizeof(count);
  constexpr UINT32 kMaxEntry = 0x100000;
  for (UINTN i = 0; i < count && i < 1024; ++i) {
    EFI_IMAGE_EXECUTION_INFO entry{};
    std::memcpy(&entry, at, sizeof(entry));
    const UINT32 action = entry.Action, size = entry.InfoSize;
    // The size is the only way to find the next entry, so an implausible one ends the walk after a
    // line saying so. A size of 0 would otherwise reread the same entry.
    if (size < 12 || size > kMaxEntry) {
      lines.push_back("execution info: entry " + std::to_string(i) + " has a size of " + std::to_string(size));
      break;
    }
    std::string name;
    UINTN n = sizeof(EFI_IMAGE_EXECUTION_INFO);
    // The name is little-endian UTF-16 read bytewise up to a zero unit or the entry's end. Bytes
    // 41 00 give 'A'; E9 00 is outside printable ASCII and gives '?'.
    for (; n + 1 < size && (at[n] | at[n + 1]) != 0; n += 2) name.push_back(at[n + 1] == 0 && at[n] >= 0x20 && at[n] < 0x7F ? char(at[n]) : '?');
    // Steps over the terminator to the first device path node.
    n += 2;
    // The device path, node by node, then the signature list.
    while (n + 4 <= size) {
      const UINT16 length = UINT16(at[n + 2] | (at[n + 3] << 8));
      const bool end = at[n] == END_DEVICE_PATH_TYPE && at[n + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
      // A node's length includes its own 4-byte header, so a smaller value is malformed, and 0
      // would never advance.
      if (length < 4) break;
      n += length;
      if (end) break;
    }
    std::string line = "execution info: " + ActionText(action) + ": " + (name.empty() ? "(no name)" : name);
    // The signature list begins with its type GUID. If the path ran past the entry or no list
    // follows, this test fails and the line has no type.
    if (n + sizeof(EFI_SIGNATURE_LIST) <= size) line += " [" + TypeText(at + n) + "]";
    lines.push_back(line);
    at += size;
  }
  return lines;
}

// Prints each console variable that can be read; one that is absent or exceeds 4096 bytes is
// skipped silently.
void ReportConsoles(EFI_RUNTIME_SERVICES *runtime) {
  for (const CHAR16 *name : {u"ConOut", u"ConIn", u"ErrOut"}) {
    std::vector<UINT8> value(4096);
    UINTN size = value.size();
    if (runtime == nullptr || runtime->GetVariable(name, &kEfiGlobalVariableGuid, nullptr, &size, value.data()) != EFI_SUCCESS) continue;
    // GetVariable stored the real length in size; without the trim the formatter would also see
    // the zero padding.
    value.resize(size);
    std::string text;
    if (!host::testing::FormatDevicePath(value, &text)) {
      // Drops whatever the failed formatter may have left, then falls back to a plain hex dump of
      // the value.
      text.clear();
      char hex[4];
      for (UINT8 b : value) std::snprintf(hex, sizeof(hex), "%02x", b), text += hex;
    }
    std::string ascii;
    // Narrowing loses nothing here, since the three names are plain ASCII.
    for (const CHAR16 *c = name; *c != 0; ++c) ascii.push_back(static_cast<char>(*c));
    std::fprintf(stderr, "boardsim: %s: %s\n", ascii.c_str(), text.c_str());
  }
}

// Looks up each capsule by the GUID at its start, which is also the GUID its configuration table
// would carry. Capsules sharing a GUID therefore each print a line about the same table, and those
// too short to hold a GUID are skipped.
void ReportCapsuleTables(const EFI_SYSTEM_TABLE *systemTable, const std::vector<std::vector<UINT8>> &capsules) {
  for (const std::vector<UINT8> &capsule : capsules) {
    if (capsule.size() < sizeof(EFI_GUID)) continue;
    EFI_GUID guid;
    std::memcpy(&guid, capsule.data(), sizeof(guid));
    char text[48];
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                  guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    const EFI_CAPSULE_TABLE *table = nullptr;
    for (UINTN i = 0; systemTable != nullptr && i < systemTable->NumberOfTableEntries; ++i)
      if (systemTable->ConfigurationTable[i].VendorGuid == guid) table = static_cast<const EFI_CAPSULE_TABLE *>(systemTable->ConfigurationTable[i].VendorTable);
    if (table == nullptr)
      std::fprintf(stderr, "boardsim: capsule %s: not published\n", text);
    else
      std::fprintf(stderr, "boardsim: capsule %s: published as a configuration table of %u capsule%s\n", text, table->CapsuleArrayNumber,
                   table->CapsuleArrayNumber == 1 ? "" : "s");
  }
}

// Prints nothing unless the record exists with exactly the expected size; a shorter value would
// read successfully but leave trailing fields zero.
void ReportOutOfResources(EFI_RUNTIME_SERVICES *runtime) {
  QEL_OUT_OF_RES record{};
  UINTN size = sizeof(record);
  UINT32 attributes = 0;
  if (runtime == nullptr || runtime->GetVariable(kQelOutOfResName, &kQelOutOfResGuid, &attributes, &size, &record) != EFI_SUCCESS ||
      size != sizeof(record))
    return;
  const auto &d = record.Descriptor;
  // Type 1 is I/O and type 0 is memory, split by a granularity of 64; everything else is reported
  // as bus numbers.
  const char *kind = d.ResType == 1 ? "I/O" : d.ResType == 0 ? (d.AddrSpaceGranularity == 64 ? "memory above 4 GB" : "memory below 4 GB") : "bus";
  std::fprintf(stderr, "boardsim: QelOutOfRes: %s request of 0x%llX bytes (alignment 0x%llX%s) found no room; failure %llu of this boot\n", kind,
               static_cast<unsigned long long>(d.AddrLen), static_cast<unsigned long long>(d.AddrRangeMax + 1),
               d.SpecificFlag == 6 ? ", prefetchable" : "", static_cast<unsigned long long>(record.Counter + 1));
}

}  // namespace boardsim
