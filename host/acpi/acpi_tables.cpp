/*
 * Copies each table a driver installs into arena memory and keeps the RSDT, the XSDT and the root
 * pointer describing the current set. Driver calls come in through two protocol functions that
 * look up the owning service by pointer. Install and uninstall both change entries_ first, then
 * run LinkFadt, Rebuild and Announce in that order, so links and checksums are right before
 * listeners hear of the change. The root tables are allocated once and rewritten in place, so the
 * published root pointer keeps its address.
 */
#include "host/acpi/acpi_tables.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace host {
namespace {

// Drivers reach the service only through the protocol pointer they located.
std::map<const EFI_ACPI_TABLE_PROTOCOL *, AcpiTableService *> &Services() {
  static std::map<const EFI_ACPI_TABLE_PROTOCOL *, AcpiTableService *> services;
  return services;
}

// The protocol structure has no field for its owner, so the service is found by the pointer's
// value alone. A pointer that no living service registered is refused without being dereferenced.
EFI_STATUS EFIAPI ProtocolInstall(EFI_ACPI_TABLE_PROTOCOL *self, const void *buffer, UINTN size, UINTN *tableKey) {
  AcpiTableService *service = AcpiTableService::FromProtocol(self);
  if (service == nullptr) return EFI_INVALID_PARAMETER;
  return service->InstallAcpiTable(buffer, size, tableKey);
}

EFI_STATUS EFIAPI ProtocolUninstall(EFI_ACPI_TABLE_PROTOCOL *self, UINTN tableKey) {
  AcpiTableService *service = AcpiTableService::FromProtocol(self);
  if (service == nullptr) return EFI_INVALID_PARAMETER;
  return service->UninstallAcpiTable(tableKey);
}

// Arena addresses are used as host pointers directly, with no translation.
UINT8 *At(EFI_PHYSICAL_ADDRESS address) { return reinterpret_cast<UINT8 *>(static_cast<uintptr_t>(address)); }

std::vector<UINT8> BytesAt(const void *at, UINTN length) {
  const auto *p = static_cast<const UINT8 *>(at);
  return std::vector<UINT8>(p, p + length);
}

// The low byte is the first character: 0x50434146 yields 0x46, 0x41, 0x43, 0x50, which is FACP.
// Bytes other than letters and digits become underscores, so a slash or a null never gets into a
// file name.
std::string SignatureText(UINT32 signature) {
  std::string text(4, ' ');
  for (int i = 0; i < 4; ++i) {
    const char c = static_cast<char>(signature >> (8 * i));
    text[i] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ? c : '_';
  }
  return text;
}

constexpr UINTN kChecksumOffset = offsetof(EFI_ACPI_DESCRIPTION_HEADER, Checksum);
// The FACS lacks the common header and its checksum field, so it is measured against a minimum of
// its own.
constexpr UINT32 kFacsMinimumLength = 64;
// The end of the 8-byte X_DSDT field, the last one LinkFadt writes; a shorter FADT has no room for
// the full pair of 64-bit links.
constexpr UINT32 kFadtLengthWithX = kFadtXDsdtOffset + 8;

}  // namespace

AcpiTableService::AcpiTableService(PhysicalMemory &arena, const OemIdentity &identity) : arena_(arena), identity_(identity) {
  void *memory = nullptr;
  if (arena_.AllocatePool(EfiBootServicesData, sizeof(EFI_ACPI_TABLE_PROTOCOL), &memory) != EFI_SUCCESS) {
    std::fprintf(stderr, "AcpiTableService: no memory for the protocol\n");
    std::abort();
  }
  protocol_ = static_cast<EFI_ACPI_TABLE_PROTOCOL *>(memory);
  protocol_->InstallAcpiTable = ProtocolInstall;
  protocol_->UninstallAcpiTable = ProtocolUninstall;
  Services()[protocol_] = this;

  const UINTN rootBytes = sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER);
  const UINTN rsdtBytes = sizeof(EFI_ACPI_DESCRIPTION_HEADER) + kMaxEntries * sizeof(UINT32);
  const UINTN xsdtBytes = sizeof(EFI_ACPI_DESCRIPTION_HEADER) + kMaxEntries * sizeof(UINT64);
  EFI_PHYSICAL_ADDRESS pages = 0;
  // Kept below 4 GB (the whole arena is), as the RSDT's 32-bit entries and the root pointer need.
  if (arena_.AllocatePages(AllocateAnyPages, EfiACPIReclaimMemory, EFI_SIZE_TO_PAGES(rootBytes + rsdtBytes + xsdtBytes + 16), &pages) != EFI_SUCCESS) {
    std::fprintf(stderr, "AcpiTableService: no memory for the root tables\n");
    std::abort();
  }
  std::memset(At(pages), 0, EFI_PAGES_TO_SIZE(EFI_SIZE_TO_PAGES(rootBytes + rsdtBytes + xsdtBytes + 16)));
  rsdp_ = reinterpret_cast<EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *>(At(pages));
  // The root pointer is 36 bytes, so 48 is the next multiple of 16. The RSDT takes 36 + 64 * 4 =
  // 292 bytes, rounded up to 304, which puts the XSDT at offset 352.
  rsdt_ = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(At(pages + 48));
  xsdt_ = reinterpret_cast<EFI_ACPI_DESCRIPTION_HEADER *>(At(pages + 48 + ((rsdtBytes + 15) & ~UINTN(15))));

  for (EFI_ACPI_DESCRIPTION_HEADER *root : {rsdt_, xsdt_}) {
    root->Signature = root == rsdt_ ? kAcpiRsdtSignature : kAcpiXsdtSignature;
    root->Revision = 1;
    std::memcpy(root->OemId, identity_.oemId.data(), 6);
    root->OemTableId = identity_.oemTableId;
    root->OemRevision = identity_.oemRevision;
    root->CreatorId = identity_.creatorId;
    root->CreatorRevision = identity_.creatorRevision;
  }
  rsdp_->Signature = kAcpiRsdpSignature;
  std::memcpy(rsdp_->OemId, identity_.oemId.data(), 6);
  rsdp_->Revision = 2;
  rsdp_->RsdtAddress = static_cast<UINT32>(reinterpret_cast<uintptr_t>(rsdt_));
  rsdp_->Length = sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER);
  rsdp_->XsdtAddress = reinterpret_cast<uintptr_t>(xsdt_);
  // With no entries yet, this sets both lengths to the bare header and computes the checksums, so
  // it has to follow the field writes above.
  Rebuild();
}

AcpiTableService::~AcpiTableService() { Services().erase(protocol_); }

AcpiTableService *AcpiTableService::FromProtocol(const EFI_ACPI_TABLE_PROTOCOL *protocol) {
  auto it = Services().find(protocol);
  return it == Services().end() ? nullptr : it->second;
}

EFI_STATUS AcpiTableService::Publish(EFI_BOOT_SERVICES *bootServices) {
  if (bootServices == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bootServices->InstallProtocolInterface(&handle, &kEfiAcpiTableProtocolGuid, EFI_NATIVE_INTERFACE, protocol_);
  if (EFI_ERROR(status)) return status;
  status = bootServices->InstallConfigurationTable(&kEfiAcpi20TableGuid, rsdp_);
  // Remembered only once the configuration table is in place; until then Announce does nothing.
  if (!EFI_ERROR(status)) published_ = bootServices;
  return status;
}

void AcpiTableService::Announce() {
  if (published_ != nullptr) (void)published_->InstallConfigurationTable(&kEfiAcpi20TableGuid, rsdp_);
}

// Makes the length bytes add up to 0 modulo 256. The field is zeroed first so that its old value
// does not count: if the rest sums to 0x3C it becomes 0xC4, and a sum of 0 gives 0x100, which the
// cast turns back into 0.
void AcpiTableService::Checksum(void *table, UINTN length, UINTN checksumOffset) {
  auto *bytes = static_cast<UINT8 *>(table);
  bytes[checksumOffset] = 0;
  UINT8 sum = 0;
  for (UINTN i = 0; i < length; ++i) sum = static_cast<UINT8>(sum + bytes[i]);
  bytes[checksumOffset] = static_cast<UINT8>(0x100 - sum);
}

// Copies into whole pages that are zeroed first, so the tail past size holds no leftovers. The
// page count is handed back because FreePages needs it on uninstall.
EFI_STATUS AcpiTableService::AllocateCopy(const void *buffer, UINTN size, EFI_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS *address, UINTN *pages) {
  *pages = EFI_SIZE_TO_PAGES(size);
  EFI_STATUS status = arena_.AllocatePages(AllocateAnyPages, type, *pages, address);
  if (EFI_ERROR(status)) return status;
  std::memset(At(*address), 0, EFI_PAGES_TO_SIZE(*pages));
  std::memcpy(At(*address), buffer, size);
  return EFI_SUCCESS;
}

EFI_STATUS AcpiTableService::InstallAcpiTable(const void *buffer, UINTN size, UINTN *tableKey) {
  if (buffer == nullptr || tableKey == nullptr || size < 8) return EFI_INVALID_PARAMETER;
  // The caller's buffer is read once, into the copy; everything below looks at the copy only.
  UINT32 signature = 0, length = 0;
  std::memcpy(&signature, buffer, 4);
  std::memcpy(&length, static_cast<const UINT8 *>(buffer) + 4, 4);
  const bool facs = signature == kAcpiFacsSignature;
  // The checksum, the host view and the wipe on uninstall all run over this length, so it has to
  // equal the size that is copied.
  if (length != size || size > 0xFFFFFFFFull) return EFI_INVALID_PARAMETER;
  if (facs ? size < kFacsMinimumLength : size < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) return EFI_INVALID_PARAMETER;
  const bool listed = !facs && signature != kAcpiDsdtSignature;
  // LinkFadt takes the first match for these three signatures, so a second one would never be
  // linked. Others, such as SSDTs, may repeat.
  if ((facs || signature == kAcpiDsdtSignature || signature == kAcpiFadtSignature) && FindEntry(signature) != nullptr)
    return EFI_ACCESS_DENIED;  // one of each per platform
  UINTN listedCount = 0;
  for (const Entry &e : entries_)
    if (e.signature != kAcpiFacsSignature && e.signature != kAcpiDsdtSignature) ++listedCount;
  // Rebuild writes its slots without a bound of its own; this limit keeps it inside the 64 that
  // were allocated. The FADT counts towards it, the FACS and the DSDT do not.
  if (listed && listedCount == kMaxEntries) return EFI_OUT_OF_RESOURCES;

  Entry entry{nextKey_, signature, 0, 0, length};
  // The FACS lives in NVS memory (the operating system keeps it across sleep states).
  EFI_STATUS status = AllocateCopy(buffer, size, facs ? EfiACPIMemoryNVS : EfiACPIReclaimMemory, &entry.address, &entry.pages);
  if (EFI_ERROR(status)) return status;
  if (!facs) Checksum(At(entry.address), length, kChecksumOffset);
  // Every refusal returns before this point, so a failed install changes neither the list nor the
  // next key. Keys start at 1 and are not handed out again after an uninstall.
  entries_.push_back(entry);
  ++nextKey_;
  LinkFadt();
  Rebuild();
  *tableKey = entry.key;
  Announce();
  return EFI_SUCCESS;
}

EFI_STATUS AcpiTableService::UninstallAcpiTable(UINTN tableKey) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->key != tableKey) continue;
    // Erasing invalidates the iterator, while the address and page count are still needed to free
    // the copy.
    const Entry gone = *it;
    entries_.erase(it);
    // Nothing may go on pointing at the freed copy: the FADT loses its link, the roots the entry.
    LinkFadt();
    Rebuild();
    std::memset(At(gone.address), 0, gone.length);
    arena_.FreePages(gone.address, gone.pages);
    Announce();
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

const AcpiTableService::Entry *AcpiTableService::FindEntry(UINT32 signature) const {
  for (const Entry &e : entries_)
    if (e.signature == signature) return &e;
  return nullptr;
}

// Overwrites whatever links the FADT was installed with, using 0 for a table that is absent, so
// the FADT may be installed before or after the other two. Each group of fields is written only if
// the FADT is long enough to hold it, and the checksum is redone because those bytes changed.
void AcpiTableService::LinkFadt() {
  const Entry *fadt = FindEntry(kAcpiFadtSignature);
  if (fadt == nullptr) return;
  const Entry *facs = FindEntry(kAcpiFacsSignature);
  const Entry *dsdt = FindEntry(kAcpiDsdtSignature);
  UINT8 *table = At(fadt->address);
  const UINT64 facsAddress = facs ? facs->address : 0, dsdtAddress = dsdt ? dsdt->address : 0;
  const UINT32 facs32 = static_cast<UINT32>(facsAddress), dsdt32 = static_cast<UINT32>(dsdtAddress);
  if (fadt->length >= kFadtDsdtOffset + 4) {
    std::memcpy(table + kFadtFirmwareCtrlOffset, &facs32, 4);
    std::memcpy(table + kFadtDsdtOffset, &dsdt32, 4);
  }
  if (fadt->length >= kFadtLengthWithX) {
    std::memcpy(table + kFadtXFirmwareCtrlOffset, &facsAddress, 8);
    std::memcpy(table + kFadtXDsdtOffset, &dsdtAddress, 8);
  }
  Checksum(table, fadt->length, kChecksumOffset);
}

void AcpiTableService::Rebuild() {
  auto *rsdtEntries = reinterpret_cast<UINT8 *>(rsdt_) + sizeof(EFI_ACPI_DESCRIPTION_HEADER);
  auto *xsdtEntries = reinterpret_cast<UINT8 *>(xsdt_) + sizeof(EFI_ACPI_DESCRIPTION_HEADER);
  UINTN count = 0;
  // The FADT comes first, as operating systems expect; the FACS and DSDT are reached through it.
  auto add = [&](const Entry &e) {
    const UINT32 address32 = static_cast<UINT32>(e.address);
    std::memcpy(rsdtEntries + 4 * count, &address32, 4);
    // XSDT entries start at offset 36, which is not a multiple of 8, so they are copied bytewise
    // rather than stored through a UINT64 pointer.
    std::memcpy(xsdtEntries + 8 * count, &e.address, 8);
    ++count;
  };
  if (const Entry *fadt = FindEntry(kAcpiFadtSignature)) add(*fadt);
  for (const Entry &e : entries_)
    if (e.signature != kAcpiFadtSignature && e.signature != kAcpiFacsSignature && e.signature != kAcpiDsdtSignature) add(e);
  std::memset(rsdtEntries + 4 * count, 0, 4 * (kMaxEntries - count));
  std::memset(xsdtEntries + 8 * count, 0, 8 * (kMaxEntries - count));
  // The lengths cover the used slots only and must be set before the checksums that run over them.
  // Three listed tables give 36 + 12 = 48 bytes here and 36 + 24 = 60 for the XSDT.
  rsdt_->Length = static_cast<UINT32>(sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 4 * count);
  xsdt_->Length = static_cast<UINT32>(sizeof(EFI_ACPI_DESCRIPTION_HEADER) + 8 * count);
  Checksum(rsdt_, rsdt_->Length, kChecksumOffset);
  Checksum(xsdt_, xsdt_->Length, kChecksumOffset);
  // The first 20 bytes are the ACPI 1.0 part with a checksum of its own. It comes first because
  // the extended checksum covers the whole structure, that byte included.
  Checksum(rsdp_, 20, offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, Checksum));
  Checksum(rsdp_, sizeof *rsdp_, offsetof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, ExtendedChecksum));
}

// ---- Host view --------------------------------------------------------------------------------

std::vector<AcpiTableService::Table> AcpiTableService::Tables() const {
  std::vector<Table> tables;
  // The bytes are read from the installed copy at the time of the call, so patches made in place
  // show up.
  for (const Entry &e : entries_) tables.push_back(Table{e.key, e.signature, e.address, e.length, BytesAt(At(e.address), e.length)});
  return tables;
}

std::optional<AcpiTableService::Table> AcpiTableService::Find(UINT32 signature, UINTN index) const {
  // The index drops only on a signature match: asking for SSDT with index 1 passes over the first
  // one and returns the second.
  for (const Entry &e : entries_)
    if (e.signature == signature && index-- == 0) return Table{e.key, e.signature, e.address, e.length, BytesAt(At(e.address), e.length)};
  return std::nullopt;
}

std::vector<UINT8> AcpiTableService::RsdtBytes() const { return BytesAt(rsdt_, rsdt_->Length); }
std::vector<UINT8> AcpiTableService::XsdtBytes() const { return BytesAt(xsdt_, xsdt_->Length); }
std::vector<UINT8> AcpiTableService::RsdpBytes() const { return BytesAt(rsdp_, sizeof *rsdp_); }

std::vector<std::string> AcpiTableService::Dump(const std::string &directory) const {
  std::vector<std::string> written;
  auto write = [&](const std::string &name, const std::vector<UINT8> &bytes) {
    const std::string path = directory + "/" + name + ".dat";
    if (FILE *f = std::fopen(path.c_str(), "wb")) {
      const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      // Buffered data can still fail to reach the file at close, so a path is reported only when
      // both the write and the close succeed. A file that fails is left out of the result and the
      // dump goes on.
      if (std::fclose(f) == 0 && ok) written.push_back(path);
    }
  };
  write("RSDP", RsdpBytes());
  write("RSDT", RsdtBytes());
  write("XSDT", XsdtBytes());
  std::map<UINT32, int> seen;
  for (const Table &t : Tables()) {
    const int n = ++seen[t.signature];
    write(SignatureText(t.signature) + (n > 1 ? std::to_string(n) : std::string()), t.bytes);
  }
  return written;
}

}  // namespace host
