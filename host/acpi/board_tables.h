// The board's FADT and DSDT as iasl compiled them from asl/facp.dsl and asl/dsdt.asl.
#pragma once

#include <span>

#include "host/acpi/acpi_tables.h"

namespace host {

std::span<const UINT8> BoardDsdtAml();
std::span<const UINT8> BoardFadtAml();
// Installs both through the service (which links the FADT to the DSDT).
EFI_STATUS InstallBoardAcpiTables(AcpiTableService &tables);

}  // namespace host
