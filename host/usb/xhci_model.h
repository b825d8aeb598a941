// The registers of an xHCI controller behind its memory BAR: the capability registers, the
// operational registers with PAGESIZE, and a chain of extended capabilities (USB legacy support
// with its BIOS/OS ownership semaphores and SMI enables, supported-protocol capabilities, the
// debug capability). Scriptable: every register's value, where the chain starts and how far
// apart its members are, raw dwords anywhere, and a BAR whose decoding repeats (a chain that never
// ends). Registers the model does not define read as written.
#pragma once

#include <vector>

#include "host/devices/register_file.h"
#include "host/io/io_bus.h"
#include "uefi/base.h"

namespace host {

struct XhciCapability {
  UINT8 id = 0;
  UINT8 minor = 0, major = 0;  // bits 23:16 and 31:24 of the first dword (a supported protocol's revision)
  std::vector<UINT32> body;    // the dwords after the first
  // Dwords from this capability to the next (its next pointer); 0: right after its body. The
  // last capability's next pointer is 0 unless this is set.
  UINT32 next = 0;
};

namespace xhci {
inline constexpr UINT8 kLegacySupport = 1;
inline constexpr UINT8 kSupportedProtocol = 2;
inline constexpr UINT8 kDebugCapability = 10;
inline constexpr UINT32 kBiosOwned = 1u << 16;
inline constexpr UINT32 kOsOwned = 1u << 24;
inline constexpr UINT32 kUsbSmiEnable = 1u << 0;
inline constexpr UINT32 kSmiOnOsOwnershipEnable = 1u << 13;
inline constexpr UINT32 kProtocolName = 0x20425355;  // "USB "

// A supported-protocol capability for ports [firstPort, firstPort + ports).
XhciCapability SupportedProtocol(UINT8 major, UINT8 minor, UINT8 firstPort, UINT8 ports);
// USB legacy support as firmware finds it: owned by the BIOS, SMIs on ownership change enabled.
XhciCapability LegacySupport();
XhciCapability DebugCapability();
}  // namespace xhci

struct XhciModelConfig {
  UINT64 barSize = 0x100000;  // 1 MiB, as the chip's controllers have it
  UINT8 capLength = 0x80;
  UINT16 hciVersion = 0x0110;
  UINT32 hcsParams1 = 0x08000420;  // 8 ports, 4 interrupters, 32 slots
  UINT32 hcsParams2 = 0;           // no scratchpads
  UINT32 hcsParams3 = 0;
  UINT32 hccParams1 = 0x00000001;  // 64-bit addressing, 32-byte contexts; the chain pointer is filled in
  UINT32 dbOff = 0x3000;
  UINT32 rtsOff = 0x2000;
  UINT32 hccParams2 = 0;
  UINT32 pageSize = 1;             // 4 KiB pages
  // Where the chain starts, in bytes (a multiple of 4; 0: no chain). Written into HCCPARAMS1.
  UINT32 extendedCapabilities = 0x8000;
  std::vector<XhciCapability> capabilities = {xhci::LegacySupport(), xhci::SupportedProtocol(2, 0, 1, 4),
                                              xhci::SupportedProtocol(3, 0, 5, 2), xhci::SupportedProtocol(3, 0x10, 7, 2),
                                              xhci::DebugCapability()};
  // From aliasFrom on, the BAR decodes only the low bits: offset aliasFrom + n reads what
  // aliasFrom + (n mod aliasPeriod) holds. 0: no alias.
  UINT64 aliasFrom = 0, aliasPeriod = 0;
};

class XhciModel : public IoDevice {
 public:
  explicit XhciModel(XhciModelConfig config = {});

  UINT64 Read(UINT64 offset, UINT32 width) override;
  void Write(UINT64 offset, UINT32 width, UINT64 value) override;

  const XhciModelConfig &Config() const { return config_; }
  UINT32 Peek32(UINT64 offset) const { return static_cast<UINT32>(regs_.Read(Decode(offset), 4)); }
  void Poke32(UINT64 offset, UINT32 value) { regs_.Poke(Decode(offset), 4, value); }
  // Where each capability of the chain was laid (bytes from the BAR).
  const std::vector<UINT64> &CapabilityOffsets() const { return offsets_; }
  UINT64 OperationalBase() const { return config_.capLength; }
  UINT64 Accesses() const { return accesses_; }

 private:
  UINT64 Decode(UINT64 offset) const;
  void Lay();

  XhciModelConfig config_;
  MaskedRegisters regs_;
  std::vector<UINT64> offsets_;
  UINT64 accesses_ = 0;
};

}  // namespace host
