// MemorySmbiosDxe's builder of the memory-device records (type 17): the chip maker's producer calls
// AddSmbiosType17 once per slot position with the memory data it collected (uefi/protocol/
// amd_mem_smbios.h). The locators, asset tag and maker are worded the board's way; the board's
// fix-up pass reads the device locator back in this form and recognises "NO DIMM".
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/protocol/smbios.h"

namespace smbios {

inline constexpr UINTN kMemoryMakerTextSize = 32;

// The module maker's name for the JEDEC id (byte 0 the continuation count with its parity bit,
// byte 1 the maker code), looked up only for DDR3, DDR4, LPDDR3, LPDDR4, DDR5 and LPDDR5; "Unknown"
// otherwise. The text is cut to the buffer's 32 bytes.
void LookupMemoryMaker(UINT8 memoryType, UINT64 makerId, CHAR8 (&text)[kMemoryMakerTextSize]);

// A memory clock in MHz as the transfer rate in MT/s (the JEDEC rates by table, others doubled).
UINT16 MemoryClockToTransferRate(UINT16 mhz);

// The formatted length of a type-17 record for the store's version: 40 before 3.2, 84 for 3.2,
// 92 from 3.3 on.
UINT8 MemoryDeviceLength(UINT8 major, UINT8 minor);

// The locator texts: "DIMM" + channel letter + slot digit (slot 0 -> '2', 1 -> '1', n -> n + 1),
// and "P<socket>_Node0_Channel<hex channel>_Dimm<slot>". Buffers of 16 and 32 bytes.
void DeviceLocatorText(UINT8 channel, UINT8 slot, CHAR8 (&text)[16]);
void BankLocatorText(UINT8 socket, UINT8 channel, UINT8 slot, CHAR8 (&text)[32]);

// Adds the record for the slot position through `smbios`. EFI_SUCCESS and no record for an empty
// position; EFI_INVALID_PARAMETER for a position whose entry (with its manufacturing data) is not
// inside the memory data; EFI_OUT_OF_RESOURCES without a pool buffer; otherwise the worst of the
// string results and the Add result, *handle the handle the store gave.
EFI_STATUS EFIAPI AddSmbiosType17(const EFI_SMBIOS_PROTOCOL *smbios, const UINT8 *memoryData, UINT8 socket, UINT8 channel, UINT8 slot,
                                  UINT16 arrayHandle, UINT16 *handle);

// MemorySmbiosDxe's entry: hands the builder to the chip maker's producer.
EFI_STATUS MemorySmbiosStart();

}  // namespace smbios
