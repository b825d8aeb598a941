// Where the simulated board's address spaces live in the host process.
#pragma once

#include "uefi/base.h"

namespace host {

// Firmware "physical" memory: one arena mapped at a fixed address below 4 GB, so an address is a
// real pointer and fits the 32-bit fields of ACPI, SMBIOS 2.x and the SMM mailboxes. The range
// stays clear of AddressSanitizer's shadow (0x7FFF8000 and up).
inline constexpr UINT64 kArenaBase = 0x10000000;
inline constexpr UINT64 kArenaSize = 0x40000000;  // 1 GiB, committed lazily

// SMRAM: its own range, accessible only while the host is in SMM.
inline constexpr UINT64 kSmramBase = 0x60000000;
inline constexpr UINT64 kSmramSize = 0x01000000;  // 16 MiB

// Once the operating system sets the virtual address map, run-time memory is also mapped at
// physical + kVirtualOffset; the physical view of it is then closed, so a pointer that was not
// converted faults.
inline constexpr UINT64 kVirtualOffset = 0x200000000000ull;

// Device address spaces. Nothing is mapped there: drivers reach them through the platform's
// accessors (lib/io.h), which dispatch to the device models.
inline constexpr UINT64 kPciEcamBase = 0xE0000000;
inline constexpr UINT64 kPciEcamSize = 0x10000000;
inline constexpr UINT64 kChipMmioBase = 0xFEC00000;
inline constexpr UINT64 kFlashBase = 0xFF000000;
inline constexpr UINT64 kFlashSize = 0x01000000;  // 16 MiB boot flash

}  // namespace host
