/*
 * Changes one SMBIOS string through software SMIs and words the outcome. ParseDmiStringEdit turns
 * the command text into an edit. SetDmiString finds the mailbox by walking from the RSDP to the
 * XSDT, opens it, fetches the record's header with 51h, opens it again and sends the change with
 * 52h; DescribeDmiResult prints what came back. Addresses passed to the firmware are physical,
 * while this code touches the same memory through the pointers OsView returns.
 */
#include "host/board/dmi_utility.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/memory/address_map.h"
#include "uefi/acpi.h"
#include "uefi/smbios_pnp.h"
#include "uefi/smm_mailbox.h"

namespace host {

namespace {

// Where the utility puts its blocks in the mailbox's communication buffer.
constexpr UINT64 kParameterBlock = 0x0, kHandleSlot = 0x100, kRequest = 0x200, kRecordBuffer = 0x2000;
// The record buffer starts at 0x2000, so 0x10000 bytes remain for the record.
constexpr UINT32 kRequestedBuffer = 0x12000;

// Firmware memory as the operating system reaches it now.
UINT8 *OsView(HostPlatform &platform, UINT64 physical, UINT64 size) {
  if (size == 0 || !platform.Memory().Contains(physical, size)) return nullptr;
  EFI_MEMORY_TYPE type = EfiConventionalMemory;
  // Once the firmware runs in virtual mode, its run-time code and data are reached at physical
  // plus kVirtualOffset; other memory keeps its physical address.
  if (platform.Core().VirtualMode() && platform.Memory().TypeOf(physical, size, &type) &&
      (type == EfiRuntimeServicesData || type == EfiRuntimeServicesCode))
    return reinterpret_cast<UINT8 *>(physical + kVirtualOffset);
  return reinterpret_cast<UINT8 *>(physical);
}

template <typename T>
bool Read(HostPlatform &platform, UINT64 physical, T *out) {
  const UINT8 *at = OsView(platform, physical, sizeof(T));
  if (at == nullptr) return false;
  std::memcpy(out, at, sizeof(T));
  return true;
}

// The mailbox's address from the "UEFI" table among the XSDT's.
UINT64 FindMailbox(HostPlatform &platform, std::string *why) {
  const EFI_SYSTEM_TABLE *st = platform.SystemTable();
  UINT64 rsdpAddress = 0;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i)
    if (st->ConfigurationTable[i].VendorGuid == kEfiAcpi20TableGuid) rsdpAddress = reinterpret_cast<UINT64>(st->ConfigurationTable[i].VendorTable);
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER rsdp{};
  EFI_ACPI_DESCRIPTION_HEADER xsdt{};
  // Each test relies on the one before: the XSDT address is used only once the RSDP has been read
  // and its signature matches.
  if (rsdpAddress == 0 || !Read(platform, rsdpAddress, &rsdp) || rsdp.Signature != kAcpiRsdpSignature || !Read(platform, rsdp.XsdtAddress, &xsdt) ||
      xsdt.Signature != kAcpiXsdtSignature || xsdt.Length < sizeof xsdt)
    return (*why = "no ACPI tables"), 0;
  // Entries are 8-byte table addresses after the 36-byte header: a Length of 52 gives two, at 36
  // and 44.
  for (UINT64 at = sizeof xsdt; at + 8 <= xsdt.Length; at += 8) {
    UINT64 table = 0;
    SmmCommAcpiTable candidate{};
    // An entry that cannot be read is passed over, so one bad pointer does not end the search.
    if (!Read(platform, rsdp.XsdtAddress + at, &table) || !Read(platform, table, &candidate)) continue;
    if (candidate.Header.Signature == kSmmCommAcpiSignature && candidate.Header.Length == sizeof candidate && candidate.Identifier == kSmmCommAcpiIdentifier)
      return candidate.Mailbox;
  }
  return (*why = "no \"UEFI\" ACPI table"), 0;
}

// Talks to the firmware through one shared structure: Command carries the request in and the
// result out, with the SMI in between. Only the physical address is kept, and View is called again
// after each SMI instead of reusing the old pointer.
class Mailbox {
 public:
  Mailbox(HostPlatform &platform, UINT64 address) : platform_(platform), address_(address) {}

  // Open: the communication buffer's address, or 0.
  UINT64 Open() {
    SmmCommMailbox *m = View();
    if (m == nullptr) return 0;
    m->Command = kMailboxOpen;
    const UINT32 requested = kRequestedBuffer, flags = kMailboxFlagReopen;
    std::memcpy(m->CallerBlock, &requested, 4);
    std::memcpy(m->CallerBlock + 4, &flags, 4);
    Raise(kMailboxSwSmi);
    m = View();
    return m != nullptr && m->Command == kMailboxSuccess ? m->Buffer : 0;
  }

  // A request for `swSmi` with the parameter block at `block`; false when the mailbox did not
  // take it, else *status.
  bool Request(UINT8 swSmi, UINT64 block, UINT16 *status) {
    SmmCommMailbox *m = View();
    if (m == nullptr) return false;
    m->Command = kMailboxRequest;
    const UINT32 value = swSmi;
    // A marker the handler has to overwrite. If the 8-byte value is still 0xFFFF afterwards, the
    // request counts as not taken, even when the mailbox reports success.
    const UINT64 pending = 0xFFFF;
    std::memcpy(m->CallerBlock, &value, 4);
    std::memcpy(m->CallerBlock + kPnpCallerStatusOffset, &pending, 8);
    std::memcpy(m->CallerBlock + kPnpCallerParameterOffset, &block, 8);
    Raise(swSmi);
    m = View();
    if (m == nullptr || m->Command != kMailboxSuccess || m->State != 0) return false;
    UINT64 answer = 0;
    std::memcpy(&answer, m->CallerBlock + kPnpCallerStatusOffset, 8);
    if (answer == pending) return false;
    *status = UINT16(answer);
    return true;
  }

 private:
  SmmCommMailbox *View() { return reinterpret_cast<SmmCommMailbox *>(OsView(platform_, address_, sizeof(SmmCommMailbox))); }
  void Raise(UINT8 swSmi) {
    // The data port goes first, because the write to 0xB2 is what raises the SMI.
    platform_.Io().IoWrite(1, 0xB3, 0);
    platform_.Io().IoWrite(1, 0xB2, swSmi);
  }

  HostPlatform &platform_;
  UINT64 address_;
};

std::string Hex(UINT64 value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
  return text;
}

const char *StatusName(UINT16 status) {
  switch (status) {
    case kPnpSuccess: return "success";
    case kPnpFunctionNotSupported: return "function not supported";
    case kPnpInvalidHandle: return "invalid handle";
    case kPnpBadParameter: return "bad parameter";
    case kPnpRecordingFailed: return "recording failed";
    case kPnpAddFailed: return "add structure failed";
    case kPnpReadOnly: return "read-only field";
    case kPnpInvalidRecordSize: return "invalid record size";
    default: return "unknown status";
  }
}

bool ReadNumber(const std::string &text, UINT64 limit, UINT64 *out) {
  if (text.empty()) return false;
  char *end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // strtoull takes a minus sign and wraps the value, so a leading one is refused by hand; errno
  // catches overflow, and *end catches trailing text. Base 0 makes a leading zero octal, so 010
  // reads as 8.
  if (errno != 0 || end == nullptr || *end != 0 || text[0] == '-' || value > limit) return false;
  *out = value;
  return true;
}

}  // namespace

bool ParseDmiStringEdit(const std::string &value, DmiStringEdit *edit, std::string *error) {
  // The first colon and the first equals sign split the value, so TEXT may hold more of both:
  // 0x1:0x04=My=Board gives handle 1, offset 4 and the text My=Board.
  const size_t colon = value.find(':'), equals = value.find('=');
  if (colon == std::string::npos || equals == std::string::npos || colon > equals) return (*error = "wants HANDLE:OFFSET=TEXT"), false;
  UINT64 handle = 0, offset = 0;
  if (!ReadNumber(value.substr(0, colon), 0xFFFF, &handle)) return (*error = "HANDLE is a number from 0 to 0xFFFF"), false;
  if (!ReadNumber(value.substr(colon + 1, equals - colon - 1), 0xFF, &offset)) return (*error = "OFFSET is a number from 0 to 0xFF"), false;
  edit->handle = UINT16(handle);
  edit->offset = UINT8(offset);
  edit->text = value.substr(equals + 1);
  // With the ending null the longest text is 0xFFF1 bytes, which still fits the 16-bit DataLength.
  if (edit->text.size() > 0xFFF0) return (*error = "TEXT is too long"), false;
  return true;
}

DmiUtilityResult SetDmiString(HostPlatform &platform, const DmiStringEdit &edit) {
  DmiUtilityResult result;
  const UINT64 mailbox = FindMailbox(platform, &result.why);
  if (mailbox == 0) return result;
  Mailbox box(platform, mailbox);
  UINT64 buffer = box.Open();
  UINT8 *b = buffer != 0 ? OsView(platform, buffer, kRequestedBuffer) : nullptr;
  if (b == nullptr) return (result.why = "the mailbox did not open"), result;

  // 51h: the record, for its type and length.
  std::memset(b, 0, kRecordBuffer);
  // 'Q' is 0x51 and the 'R' used further down is 0x52, the same numbers as the functions asked
  // for.
  b[kParameterBlock] = 'Q';
  // The block has room for 32-bit addresses only, so the buffer has to lie below 4 GB.
  const UINT32 handleAt = UINT32(buffer + kHandleSlot), recordAt = UINT32(buffer + kRecordBuffer);
  std::memcpy(b + kParameterBlock + 2, &handleAt, 4);
  std::memcpy(b + kParameterBlock + 6, &recordAt, 4);
  std::memcpy(b + kHandleSlot, &edit.handle, 2);
  if (!box.Request(kPnpGetStructureSmi, buffer + kParameterBlock, &result.getStatus)) return (result.why = "51h was not answered"), result;
  if (result.getStatus != kPnpSuccess) {
    // The mailbox did answer, though 52h is not sent; DescribeDmiResult therefore looks at
    // getStatus before setStatus.
    result.reached = true;
    return result;
  }
  UINT8 header[4];
  // Copied out now, as the buffer may be elsewhere after the next Open, and a long text written
  // after kRequest can run over kRecordBuffer.
  std::memcpy(header, b + kRecordBuffer, 4);

  // 52h: the string change, made (Control bit 0).
  buffer = box.Open();
  b = buffer != 0 ? OsView(platform, buffer, kRequestedBuffer) : nullptr;
  if (b == nullptr) return (result.why = "the mailbox did not open again"), result;
  DmiDataBufferHeader request{};
  request.Command = kDmiStringChange;
  request.FieldOffset = edit.offset;
  // The ending null is counted: the text Acme has a DataLength of 5.
  request.DataLength = UINT16(edit.text.size() + 1);
  std::memcpy(request.StructureHeader, header, 4);
  std::memcpy(b + kRequest, &request, sizeof request);
  std::memcpy(b + kRequest + sizeof request, edit.text.c_str(), edit.text.size() + 1);
  // Clears what the 51h request left in the block, so fields not set below are zero.
  std::memset(b + kParameterBlock, 0, kPnpSetStructureBlock);
  b[kParameterBlock] = 'R';
  const UINT32 requestAt = UINT32(buffer + kRequest);
  std::memcpy(b + kParameterBlock + 2, &requestAt, 4);
  b[kParameterBlock + 10] = kDmiControlMakeChange;
  if (!box.Request(kPnpSetStructureSmi, buffer + kParameterBlock, &result.setStatus)) return (result.why = "52h was not answered"), result;
  result.reached = true;
  return result;
}

std::string DescribeDmiResult(const DmiStringEdit &edit, const DmiUtilityResult &result) {
  std::string line = "dmi: handle " + Hex(edit.handle, 4) + " offset " + Hex(edit.offset, 2) + " \"" + edit.text + "\": ";
  if (!result.reached) return line + result.why;
  if (result.getStatus != kPnpSuccess) return line + "51h status " + Hex(result.getStatus, 2) + " (" + StatusName(result.getStatus) + ")";
  return line + "status " + Hex(result.setStatus, 2) + " (" + StatusName(result.setStatus) + ")";
}

}  // namespace host
