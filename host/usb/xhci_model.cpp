/*
 * Builds a controller's register file once, in the constructor, and then serves reads and writes
 * from it. Lay turns the configuration into register definitions with their write masks and
 * follows the capability list to place its members and their next pointers. Read and Write count
 * the access and pass the offset through Decode, as do the header's Peek32 and Poke32, which leave
 * the count alone.
 */
#include "host/usb/xhci_model.h"

namespace host {

namespace xhci {

XhciCapability SupportedProtocol(UINT8 major, UINT8 minor, UINT8 firstPort, UINT8 ports) {
  // minor stands before major in XhciCapability, the reverse of the parameters. Ports 5 and 6
  // (firstPort 5, ports 2) give 0x205.
  return XhciCapability{kSupportedProtocol, minor, major, {kProtocolName, UINT32(firstPort) | UINT32(ports) << 8, 0}, 0};
}

XhciCapability LegacySupport() {
  // The second dword (USBLEGCTLSTS) as firmware leaves it for itself: USB SMIs and SMIs on an OS
  // ownership change enabled.
  XhciCapability c{kLegacySupport, 0, 0, {kUsbSmiEnable | kSmiOnOsOwnershipEnable}, 0};
  return c;
}

XhciCapability DebugCapability() { return XhciCapability{kDebugCapability, 0, 0, std::vector<UINT32>(12, 0), 0}; }

}  // namespace xhci

// config_ is declared ahead of regs_, so it is filled before regs_ takes its size from it.
XhciModel::XhciModel(XhciModelConfig config) : config_(std::move(config)), regs_(config_.barSize, 0, 0xFF) { Lay(); }

void XhciModel::Lay() {
  const XhciModelConfig &c = config_;
  auto readOnly = [&](UINT64 offset, UINT32 width, UINT64 value) {
    if (offset + width <= c.barSize) regs_.Define(offset, width, value, 0);
  };
  readOnly(0x00, 1, c.capLength);
  readOnly(0x01, 1, 0);
  readOnly(0x02, 2, c.hciVersion);
  readOnly(0x04, 4, c.hcsParams1);
  readOnly(0x08, 4, c.hcsParams2);
  readOnly(0x0C, 4, c.hcsParams3);
  // Bits 31:16 hold the chain start in dwords: 0x8000 becomes 0x2000, and the default register
  // reads 0x20000001.
  readOnly(0x10, 4, (c.hccParams1 & 0xFFFF) | (c.extendedCapabilities / 4) << 16);
  readOnly(0x14, 4, c.dbOff);
  readOnly(0x18, 4, c.rtsOff);
  readOnly(0x1C, 4, c.hccParams2);
  const UINT64 op = c.capLength;
  // USBSTS: halted (read-only 1) and its status bits write-1-to-clear.
  if (op + 8 <= c.barSize) regs_.Define(op + 0x04, 4, 0x1, 0, 0x0000041C);
  readOnly(op + 0x08, 4, c.pageSize);

  UINT64 at = c.extendedCapabilities;
  for (size_t i = 0; i < c.capabilities.size() && at != 0; ++i) {
    const XhciCapability &cap = c.capabilities[i];
    const bool last = i + 1 == c.capabilities.size();
    // The default chain lies at 0x8000, 0x8008, 0x8018, 0x8028 and 0x8038: legacy support takes
    // two dwords, a supported protocol four.
    const UINT32 next = cap.next != 0 ? cap.next : last ? 0 : static_cast<UINT32>(1 + cap.body.size());
    offsets_.push_back(at);
    const UINT32 first = cap.id | (next & 0xFF) << 8 | UINT32(cap.minor) << 16 | UINT32(cap.major) << 24;
    if (cap.id == xhci::kLegacySupport) {
      // The two semaphores are the software's to write; the SMI enables too, and the SMI status
      // bits clear when written with ones.
      if (at + 8 <= c.barSize) {
        regs_.Define(at, 4, first, xhci::kBiosOwned | xhci::kOsOwned);
        const UINT32 control = cap.body.empty() ? 0 : cap.body[0];
        regs_.Define(at + 4, 4, control, 0x0000E011, 0xE0000000);
        regs_.Poke(at, 4, first | xhci::kBiosOwned);
      }
    } else {
      readOnly(at, 4, first);
      for (size_t d = 0; d < cap.body.size(); ++d) readOnly(at + 4 * (d + 1), 4, cap.body[d]);
    }
    if (next == 0) break;
    at += UINT64(next) * 4;
    if (at >= c.barSize) break;
  }
}

UINT64 XhciModel::Decode(UINT64 offset) const {
  // With aliasFrom 0x8000 and aliasPeriod 0x100, offset 0x8123 reaches 0x8023.
  if (config_.aliasPeriod != 0 && offset >= config_.aliasFrom) return config_.aliasFrom + (offset - config_.aliasFrom) % config_.aliasPeriod;
  return offset;
}

UINT64 XhciModel::Read(UINT64 offset, UINT32 width) {
  ++accesses_;
  return regs_.Read(Decode(offset), width);
}

void XhciModel::Write(UINT64 offset, UINT32 width, UINT64 value) {
  ++accesses_;
  regs_.Write(Decode(offset), width, value);
}

}  // namespace host
