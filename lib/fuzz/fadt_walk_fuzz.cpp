// The way to the DSDT through FADTs that lie: the input is a version mask, a choice of where the
// FADT's two DSDT fields point, and the FADT's bytes (its Length is what the table service
// allocated). Whatever they say, the walk only ever hands back a DSDT the service lists, and reads
// nothing past the FADT's bytes.
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "lib/acpi_aml.h"
#include "lib/base_lib.h"

namespace {

struct Sdt {
  static std::vector<std::span<UINT8>> tables;
  static std::vector<EFI_ACPI_TABLE_VERSION> versions;
  static EFI_STATUS EFIAPI GetAcpiTable(UINTN index, EFI_ACPI_SDT_HEADER **table, EFI_ACPI_TABLE_VERSION *version, UINTN *key) {
    if (index >= tables.size()) return EFI_NOT_FOUND;
    *table = reinterpret_cast<EFI_ACPI_SDT_HEADER *>(tables[index].data());
    *version = versions[index];
    *key = index + 1;
    return EFI_SUCCESS;
  }
};
std::vector<std::span<UINT8>> Sdt::tables;
std::vector<EFI_ACPI_TABLE_VERSION> Sdt::versions;

// Two DSDTs below 4 GB, where the 32-bit field can name them.
UINT8 *LowDsdts() {
  static UINT8 *low = [] {
    void *p = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    auto *b = static_cast<UINT8 *>(p == MAP_FAILED ? nullptr : p);
    if (b != nullptr)
      for (UINTN at : {UINTN{0}, UINTN{0x100}}) {
        std::memcpy(b + at, "DSDT", 4);
        WriteUnaligned32(b + at + 4, 40);
      }
    return b;
  }();
  return low;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  UINT8 *low = LowDsdts();
  if (low == nullptr || size < 2) return 0;
  const EFI_ACPI_TABLE_VERSION version = data[0];
  const UINT8 choice = data[1];
  std::vector<UINT8> bytes(data + 2, data + size);
  if (bytes.size() < 8) bytes.resize(8, 0);
  std::memcpy(bytes.data(), "FACP", 4);
  WriteUnaligned32(bytes.data() + 4, static_cast<UINT32>(bytes.size()));
  // Exactly the FADT's Length, on the heap, so a read past it is caught.
  auto fadt = std::make_unique<UINT8[]>(bytes.size());
  std::memcpy(fadt.get(), bytes.data(), bytes.size());
  if ((choice & 1) && bytes.size() >= kFadtDsdtOffset + 4) WriteUnaligned32(fadt.get() + kFadtDsdtOffset, static_cast<UINT32>(reinterpret_cast<UINTN>(low)));
  if ((choice & 2) && bytes.size() >= kFadtXDsdtOffset + 8) WriteUnaligned64(fadt.get() + kFadtXDsdtOffset, reinterpret_cast<UINTN>(low + 0x100));
  Sdt::tables = {std::span<UINT8>(fadt.get(), bytes.size()), std::span<UINT8>(low, 40), std::span<UINT8>(low + 0x100, 40)};
  Sdt::versions = {version, EFI_ACPI_TABLE_VERSION_2_0, EFI_ACPI_TABLE_VERSION_2_0};
  // A second FADT may follow: the walk reads every one.
  if (choice & 4) {
    Sdt::tables.push_back(Sdt::tables[0]);
    Sdt::versions.push_back(static_cast<EFI_ACPI_TABLE_VERSION>(choice >> 3));
  }
  EFI_ACPI_SDT_PROTOCOL sdt{};
  sdt.GetAcpiTable = Sdt::GetAcpiTable;
  std::span<UINT8> dsdt;
  const EFI_STATUS status = FindDsdtThroughFadt(&sdt, &dsdt);
  if (status == EFI_SUCCESS && dsdt.data() != low && dsdt.data() != low + 0x100) __builtin_trap();
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) __builtin_trap();
  return 0;
}
