// The AHCI 1.3 register interface of a SATA host bus adapter (the memory space behind BAR 5), the
// command list and table it fetches and the FISes it posts: what an AHCI driver and the board's
// HBA model both go by.
#pragma once

#include "uefi/base.h"

namespace ahci {

// Generic host control.
inline constexpr UINT64 kCap = 0x00, kGhc = 0x04, kIs = 0x08, kPi = 0x0C, kVs = 0x10, kCap2 = 0x24;
inline constexpr UINT32 kCapNpMask = 0x1F;           // ports - 1
inline constexpr UINT32 kCapNcsShift = 8;            // command slots - 1, 5 bits
inline constexpr UINT32 kCapSclo = 1u << 24;
inline constexpr UINT32 kCapSss = 1u << 27;
inline constexpr UINT32 kCapS64a = 1u << 31;
inline constexpr UINT32 kGhcHr = 1u << 0;
inline constexpr UINT32 kGhcAe = 1u << 31;

// Port registers, at kPortBase + kPortStride x port.
inline constexpr UINT64 kPortBase = 0x100, kPortStride = 0x80;
inline constexpr UINT64 kPxClb = 0x00, kPxClbu = 0x04, kPxFb = 0x08, kPxFbu = 0x0C, kPxIs = 0x10, kPxIe = 0x14, kPxCmd = 0x18, kPxTfd = 0x20,
                        kPxSig = 0x24, kPxSsts = 0x28, kPxSctl = 0x2C, kPxSerr = 0x30, kPxSact = 0x34, kPxCi = 0x38;
inline constexpr UINT32 kCmdSt = 1u << 0, kCmdSud = 1u << 1, kCmdPod = 1u << 2, kCmdClo = 1u << 3, kCmdFre = 1u << 4, kCmdFr = 1u << 14,
                        kCmdCr = 1u << 15, kCmdCpd = 1u << 20, kCmdAtapi = 1u << 24, kCmdDlae = 1u << 25, kCmdAlpe = 1u << 26;
inline constexpr UINT32 kCmdIccShift = 28, kCmdIccMask = 0xFu << 28, kCmdIccActive = 1u << 28;
inline constexpr UINT32 kIsDhrs = 1u << 0, kIsPss = 1u << 1, kIsOfs = 1u << 24, kIsIfs = 1u << 27, kIsHbds = 1u << 28, kIsHbfs = 1u << 29,
                        kIsTfes = 1u << 30;
// The errors that stop a port until its command engine is restarted.
inline constexpr UINT32 kIsFatal = kIsOfs | kIsIfs | kIsHbds | kIsHbfs | kIsTfes;
inline constexpr UINT32 kTfdErr = 1u << 0, kTfdDrq = 1u << 3, kTfdBsy = 1u << 7;
inline constexpr UINT32 kSstsDetMask = 0xF, kSctlDetMask = 0xF;
inline constexpr UINT32 kSignatureAta = 0x00000101, kSignatureAtapi = 0xEB140101;

inline constexpr UINT32 kBar5Size = 0x2000;
inline constexpr UINT8 kBar5Index = 5;

// Memory structures.
inline constexpr UINTN kCommandHeaderSize = 32;   // one per command slot, in the command list
inline constexpr UINTN kReceivedFisSize = 256;    // one per port
inline constexpr UINTN kPioSetupFisOffset = 0x20;
inline constexpr UINTN kD2hFisOffset = 0x40;
inline constexpr UINTN kCommandFisOffset = 0x00, kPrdTableOffset = 0x80, kPrdSize = 16;
inline constexpr UINT32 kPrdMaxBytes = 0x400000;  // 4 MiB per PRD entry
inline constexpr UINT32 kPrdInterrupt = 1u << 31;
inline constexpr UINT32 kHeaderWrite = 0x40;

// FIS types.
inline constexpr UINT8 kFisRegisterH2d = 0x27, kFisRegisterD2h = 0x34, kFisPioSetup = 0x5F;
inline constexpr UINTN kFisRegisterH2dDwords = 5;

}  // namespace ahci
