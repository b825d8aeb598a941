// The platform's ACPI table service: EFI_ACPI_TABLE_PROTOCOL over the firmware arena. Installed
// tables are copied into ACPI memory with their checksum computed, listed in an RSDT and an XSDT
// under one root pointer, and the fixed description table is linked to the FACS and the DSDT as
// they come and go. Host code and tests read the installed set back and dump it for iasl.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "host/memory/physical_memory.h"
#include "uefi/acpi.h"

namespace host {

// What the service writes into the headers of the tables it builds itself.
struct AcpiOemIdentity {
  std::array<UINT8, 6> oemId{{'Q', 'E', 'L', 'V', 'A', 'R'}};
  UINT64 oemTableId = 0x2020524156524C51ull;  // "QLRVAR  "
  UINT32 oemRevision = 1;
  UINT32 creatorId = AcpiSignature('Q', 'E', 'L', ' ');
  UINT32 creatorRevision = 0x01000013;
};

class AcpiTableService {
 public:
  using OemIdentity = AcpiOemIdentity;

  // The root pointer, RSDT and XSDT are built at once, with room for kMaxEntries tables.
  explicit AcpiTableService(PhysicalMemory &arena, const AcpiOemIdentity &identity = AcpiOemIdentity{});
  ~AcpiTableService();
  AcpiTableService(const AcpiTableService &) = delete;
  AcpiTableService &operator=(const AcpiTableService &) = delete;

  static constexpr UINTN kMaxEntries = 64;

  // The protocol as drivers see it (in firmware memory), and the root pointer the ACPI 2.0
  // configuration table names.
  EFI_ACPI_TABLE_PROTOCOL *Protocol() const { return protocol_; }
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *Rsdp() const { return rsdp_; }
  // Installs the protocol on a new handle and the root pointer as the ACPI 2.0 configuration
  // table, through the given boot services. From then on every change of the installed tables
  // installs the configuration table again, which signals its event group, as UEFI's ACPI table
  // service does.
  EFI_STATUS Publish(EFI_BOOT_SERVICES *bootServices);

  // The service behind a protocol pointer a driver was handed, or null.
  static AcpiTableService *FromProtocol(const EFI_ACPI_TABLE_PROTOCOL *protocol);

  EFI_STATUS InstallAcpiTable(const void *buffer, UINTN size, UINTN *tableKey);
  EFI_STATUS UninstallAcpiTable(UINTN tableKey);

  // ---- Host view ------------------------------------------------------------------------
  struct Table {
    UINTN key;
    UINT32 signature;
    UINT64 address;  // of the copy in ACPI memory
    UINT32 length;
    std::vector<UINT8> bytes;  // as installed now (checksum included)
  };
  std::vector<Table> Tables() const;  // in the order they were installed
  std::optional<Table> Find(UINT32 signature, UINTN index = 0) const;
  std::vector<UINT8> RsdtBytes() const;
  std::vector<UINT8> XsdtBytes() const;
  std::vector<UINT8> RsdpBytes() const;
  // Writes the root pointer (RSDP.dat), RSDT.dat, XSDT.dat and every installed table as
  // <signature>.dat (a second table of one signature as <signature>2.dat, and so on), as iasl
  // -d reads them. Returns the files written.
  std::vector<std::string> Dump(const std::string &directory) const;

 private:
  struct Entry {
    UINTN key;
    UINT32 signature;
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
    UINT32 length;
  };
  EFI_STATUS AllocateCopy(const void *buffer, UINTN size, EFI_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS *address, UINTN *pages);
  void Rebuild();
  void LinkFadt();
  const Entry *FindEntry(UINT32 signature) const;
  static void Checksum(void *table, UINTN length, UINTN checksumOffset);

  void Announce();

  PhysicalMemory &arena_;
  OemIdentity identity_;
  EFI_BOOT_SERVICES *published_ = nullptr;
  EFI_ACPI_TABLE_PROTOCOL *protocol_ = nullptr;
  EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER *rsdp_ = nullptr;
  EFI_ACPI_DESCRIPTION_HEADER *rsdt_ = nullptr;
  EFI_ACPI_DESCRIPTION_HEADER *xsdt_ = nullptr;
  std::vector<Entry> entries_;
  UINTN nextKey_ = 1;
};

}  // namespace host
