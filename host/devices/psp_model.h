// The board's PSP as the firmware meets it: its directory in the boot flash (the embedded firmware
// structure, the directory with the PSP's non-volatile data at type 0x04 and the firmware TPM's at
// type 0x54, and the public key), the check the PSP makes at power-on of its non-volatile data
// against the processor it runs on, and what the earlier boot phases leave when that data does not
// suit the processor: a DXE pool buffer for the erase request named by PCD 0x10000/0x10001, the
// HOB asking for the PSP's own region, the PCD asking for both. QelPspFlash erases a region through
// the flash part in SMM. No PSP mailbox command is modelled.
#pragma once

#include <string>
#include <vector>

#include "host/flash/flash_part.h"
#include "host/memory/hob_builder.h"
#include "host/pcd/pcd_store.h"
#include "host/smm/smm_core.h"
#include "uefi/protocol/psp_nv.h"

namespace host {

namespace psp {
// Offsets in the boot flash.
inline constexpr UINT64 kEmbeddedFirmwareOffset = 0x0A0000;
inline constexpr UINT64 kDirectoryOffset = 0x0A1000;
inline constexpr UINT64 kPublicKeyOffset = 0x0A2000;
inline constexpr UINT32 kPublicKeySize = 0x1000;
inline constexpr UINT64 kNvDataOffset = 0x0B0000;
inline constexpr UINT32 kNvDataSize = 0x10000;
inline constexpr UINT64 kFtpmNvOffset = 0x0C0000;
inline constexpr UINT32 kFtpmNvSize = 0x10000;
inline constexpr UINT8 kEntryPublicKey = 0x00;
// The processor the board came with, and the one --new-cpu puts in.
inline constexpr UINT64 kBoardProcessor = 0x02B1C0D3A4F50617ull;
inline constexpr UINT64 kOtherProcessor = 0x07E4C1B2A3908172ull;
}  // namespace psp

enum class PspNvState {
  Matches,       // stamped for this processor
  NewProcessor,  // stamped for another one
  Corrupted,     // neither stamped nor erased
  Erased,        // all 0xFF: the PSP starts it afresh for this processor
};

// What the earlier phases leave when the data does not suit the processor.
struct PspEarlierPhases {
  bool hob = true;
  UINT8 hobByte = 1;         // 1: erase the PSP's own region
  bool bothRegions = true;   // PCD 122
  bool buffer = true;        // false: PCD 0x10000 stays 0 whatever the data says
  UINT32 bufferSize = kPspNvEraseRequestSize;  // PCD 0x10001
  // What the buffer is: a DXE pool buffer of this memory type. Run-time data, since the erase
  // request is sent after the SMM lock, when the buffer check takes no boot-services data.
  EFI_MEMORY_TYPE bufferType = EfiRuntimeServicesData;
};

class PspModel {
 public:
  // The directory and the data of the processor the board came with, on a flash that has no
  // directory yet (a new board); a flash that has one is left alone.
  static void LayDown(FlashPart &flash, UINT64 processor = psp::kBoardProcessor);

  PspModel(FlashPart &flash, UINT64 processor, PspEarlierPhases phases = {});
  ~PspModel();
  PspModel(const PspModel &) = delete;
  PspModel &operator=(const PspModel &) = delete;

  PspNvState NvState() const;
  // The earlier phases' part, at the start of a boot: the tokens (0 when nothing is pending) and,
  // when the data does not suit the processor, the buffer, the HOB and PCD 122.
  EFI_STATUS Start(EFI_BOOT_SERVICES *bootServices, PcdStore &pcd, HobBuilder &hobs);
  // QelPspFlash in the SMM database (the interface in SMRAM).
  EFI_STATUS InstallSmm(SmmCore &smm);

  void *Buffer() const { return buffer_; }
  struct Erase {
    UINT64 address;
    UINT32 size;
    EFI_STATUS status;
  };
  const std::vector<Erase> &Erases() const { return erases_; }
  const std::vector<std::string> &Log() const { return log_; }

 private:
  struct Interface {
    QelPspFlash protocol;
    PspModel *owner;
  };
  static EFI_STATUS EFIAPI EraseRegion(UINT64 address, UINT32 size, QelPspFlash *self);

  FlashPart &flash_;
  UINT64 processor_;
  PspEarlierPhases phases_;
  void *buffer_ = nullptr;
  std::vector<Erase> erases_;
  std::vector<std::string> log_;
};

}  // namespace host
