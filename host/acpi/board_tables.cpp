/*
 * Hands out the board's two compiled ACPI tables as spans over linked-in byte arrays and installs
 * them through the table service.
 */
#include "host/acpi/board_tables.h"

#include <cstddef>

extern const unsigned char kBoard_dsdt[];
extern const std::size_t kBoard_dsdtSize;
extern const unsigned char kBoard_facp[];
extern const std::size_t kBoard_facpSize;

namespace host {

std::span<const UINT8> BoardDsdtAml() { return {kBoard_dsdt, kBoard_dsdtSize}; }
std::span<const UINT8> BoardFadtAml() { return {kBoard_facp, kBoard_facpSize}; }

EFI_STATUS InstallBoardAcpiTables(AcpiTableService &tables) {
  UINTN key = 0;
  EFI_STATUS status = tables.InstallAcpiTable(BoardDsdtAml().data(), BoardDsdtAml().size(), &key);
  if (EFI_ERROR(status)) return status;
  // If this second step fails, the DSDT installed above stays in place.
  return tables.InstallAcpiTable(BoardFadtAml().data(), BoardFadtAml().size(), &key);
}

}  // namespace host
