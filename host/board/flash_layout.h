// Where things lie in the board's 16 MiB boot flash (base 0xFF000000), and the firmware's own
// volume the board lays down there:
//
//   offset    size     content
//   0x000000  256 KiB  NVRAM main area (NvramHobData's main address)
//   0x040000  256 KiB  NVRAM backup area
//   0x080000  128 KiB  firmware volume "board defaults": NvramDefaultsFile, whose raw section is a
//                      store image holding StdDefaults (and MfgDefaults when the board has them)
//   0x0A0000  4 KiB    the PSP's embedded firmware structure, naming its directory
//   0x0A1000  4 KiB    the PSP directory (host/devices/psp_model.h)
//   0x0A2000  4 KiB    the AMD public key (entry 0x00)
//   0x0B0000  64 KiB   the PSP's non-volatile data (entry 0x04)
//   0x0C0000  64 KiB   the firmware TPM's non-volatile data (entry 0x54)
//   0x0D0000  erased
//   0xB70000  64 KiB   the board maker's block: its second 4 KiB (0xFFB71000) holds the DMI
//                      edits' flash copy (BoardSmbiosDxe writes it, through software SMI 0xE9)
//   0xB80000  the rest erased
//
// The NVRAM areas belong to the variable drivers: the board never writes them (a new flash reads
// 0xFF there and the front end formats it at its first start). The defaults volume belongs to the
// firmware build: a Board lays it down each time it is made, as flashing the same firmware would.
// The PSP's directory and data come with a new board; the PSP keeps its data from then on.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "host/memory/address_map.h"
#include "uefi/base.h"
#include "uefi/board_variables.h"
#include "uefi/nvram.h"
#include "uefi/smbios.h"

namespace host {

inline constexpr UINT64 kNvramMainOffset = 0x000000;
inline constexpr UINT64 kNvramBackupOffset = 0x040000;
inline constexpr UINT32 kNvramAreaSize = 0x40000;
inline constexpr UINT64 kDefaultsVolumeOffset = 0x080000;
inline constexpr UINT64 kDefaultsVolumeSize = 0x20000;
inline constexpr UINT64 kDmiBackupFlashOffset = 0xB70000;
static_assert(kFlashBase + kDmiBackupFlashOffset == kDmiBackupFlashBlock);

// The data of the NvramHobData HOB the board puts into its HOB list (kNvramHobGuid).
std::vector<UINT8> NvramHobBytes(UINT64 mainAddress, UINT64 backupAddress, UINT32 areaSize, UINT32 modeFlags);

// One default value: a non-volatile variable of the defaults stores.
struct DefaultVariable {
  std::u16string name;
  EFI_GUID guid{};
  bool runtime = true;
  std::vector<UINT8> data;
};

// The defaults this board's firmware carries: Setup, 3892 bytes (every byte 0 but the screen
// colours at 8 and 9, white on black), and SecureBootSetup (Secure Boot enabled).
std::vector<DefaultVariable> BoardStdDefaults();

// An NVAR store image of exactly `size` bytes holding the variables, one full record each, the
// GUID table at its end: the form of a nested defaults store and of the defaults file's section.
// Empty when they do not fit.
std::vector<UINT8> EncodeDefaultsStore(const std::vector<DefaultVariable> &variables, UINT64 size);

// The board-defaults firmware volume of `size` bytes: NvramDefaultsFile (a free-form file with
// one raw section) holding StdDefaults and, when mfg is not empty, MfgDefaults.
std::vector<UINT8> BuildDefaultsVolume(const std::vector<DefaultVariable> &std, const std::vector<DefaultVariable> &mfg,
                                       UINT64 size = kDefaultsVolumeSize);

// The data of section `sectionType` number `instance` of file `name` in a volume, or nothing.
// The volume is read as untrusted bytes: a malformed one has no files.
std::span<const UINT8> FindVolumeSection(std::span<const UINT8> volume, const EFI_GUID &name, UINT8 sectionType, UINTN instance);

}  // namespace host
