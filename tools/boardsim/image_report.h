// What the runner says of images from outside the firmware: their verdict at load, their start
// and what they returned, and the image execution information table of a boot.
#pragma once

#include <string>
#include <vector>

#include "host/core/images.h"
#include "uefi/system_table.h"

namespace boardsim {

// What a verdict means: verified under Secure Boot, looked at in audit mode, or not checked.
enum class VerificationMode { Off, SecureBoot, Audit };
// From the AuditMode and SecureBoot flags the variable services publish.
VerificationMode ModeOf(EFI_RUNTIME_SERVICES *runtime);

// Before the end of DXE an image from outside the firmware refused with EFI_ACCESS_DENIED is held
// back for later, not refused for good.
std::string DescribeImageEvent(const host::Images::ImageEvent &event, VerificationMode mode, bool beforeEndOfDxe = false);

// One line per entry of the table the firmware published: action, name, and the signature list's
// type when there is one. Bounded by what each entry says of itself; a table that contradicts
// itself ends the listing with a line saying so.
std::vector<std::string> ExecutionInfoLines(const EFI_SYSTEM_TABLE *systemTable);

// Prints the consoles the boot left for the operating system (ConOut, ConIn, ErrOut) as device
// paths in libefivar's text form (hex when libefivar is not installed).
void ReportConsoles(EFI_RUNTIME_SERVICES *runtime);

// For each capsule the runner handed over, whether a configuration table of its GUID holds it.
void ReportCapsuleTables(const EFI_SYSTEM_TABLE *systemTable, const std::vector<std::vector<UINT8>> &capsules);

// Prints the PCI host bridge's QelOutOfRes record when the boot has one: the request that found
// no room and how many passes failed.
void ReportOutOfResources(EFI_RUNTIME_SERVICES *runtime);

}  // namespace boardsim
