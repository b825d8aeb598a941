// ReadNicVpd over VPD images the PCI model serves: the first input bytes choose the adapter's
// identity, how many functions it has, how many polls a read takes and whether its BAR and MAC
// capability are there; the rest is the image. Whatever the image, a VPD given to a record ends in
// the end tag at a resource boundary within 200 bytes, and nothing is read or written outside the
// 512-byte buffer.
#include <array>
#include <memory>

#include "fuzz/host_rig.h"
#include "host/pci/nic_function.h"
#include "lib/base_lib.h"
#include "smbios/board_slots.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Identity {
  UINT16 vendor, device;
};
constexpr Identity kIdentities[] = {{0x15B3, 0x1017}, {0x8086, 0x159B}, {0x1D8D, 0x0001}, {0x8086, 0x1533}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  host::HostPlatform &platform = fuzzing::HostRig("BoardSmbiosDxe");
  ByteReader in(data, size);
  UINT8 control = 0, polls = 0;
  if (!in.Read(control) || !in.Read(polls)) return 0;
  std::span<const UINT8> rest;
  in.ReadSpan(in.Remaining() < 0x1000 ? in.Remaining() : 0x1000, rest);
  const Identity id = kIdentities[control & 3];
  const UINT8 functions = static_cast<UINT8>(1 + ((control >> 2) & 7));
  host::PciConfigSpace &pci = platform.Devices().pci;
  for (UINT8 f = 0; f < 8; ++f) pci.Remove(0x10, 0, f);
  for (UINT8 f = 0; f < functions; ++f) {
    host::PciFunctionInfo info{.vendorId = id.vendor, .deviceId = id.device, .classCode = 0x020000};
    info.bars[0] = host::PciBar::Mem64(0x1000000, true);
    auto nic = std::make_unique<host::NicFunction>(info, &platform.Io());
    // A read that never completes costs 1000 polls: only for a few inputs.
    nic->AddVpd(std::vector<UINT8>(rest.begin(), rest.end()), polls == 0xFF ? std::nullopt : std::optional<UINTN>(polls & 7));
    if ((control & 0x20) != 0) nic->AddMacCapability(0x0C42A1B2C3F0 + f);
    nic->SetBarMac(0xB49691A1B2F0 + f);
    host::PciFunction &placed = pci.Add(0x10, 0, f, std::move(nic));
    if ((control & 0x40) != 0) {
      placed.ConfigWrite(0x10, 4, 0x0C);
      placed.ConfigWrite(0x14, 4, 0x40);
      placed.ConfigWrite(0x04, 2, (control & 0x80) != 0 ? 0x06 : 0x04);
    }
  }
  const UINT8 cap = smbios::FindPciCapability(0x10, 0, 0, 0x03);
  Check(cap != 0);
  std::array<UINT8, smbios::kVpdBufferSize + 16> guarded{};
  guarded.fill(0xA5);
  std::span<UINT8> buffer(guarded.data(), smbios::kVpdBufferSize);
  UINT16 length = 0;
  const EFI_STATUS status = smbios::ReadNicVpd(0x10, 0, 0, static_cast<UINT8>(cap + 2), buffer, &length);
  for (size_t i = smbios::kVpdBufferSize; i < guarded.size(); ++i) Check(guarded[i] == 0xA5);
  if (status != EFI_SUCCESS) {
    Check(status == EFI_UNSUPPORTED);
    return 0;
  }
  Check(length >= 1 && length <= smbios::kMaxRecordVpd);
  // The resources walk to the end tag, which is the last byte given.
  size_t at = 0;
  while (at < length - 1u) {
    Check(buffer[at] == 0x82 || buffer[at] == 0x90 || buffer[at] == 0x91);
    Check(at + 3 <= length - 1u);
    at += 3 + (buffer[at + 1] | buffer[at + 2] << 8);
  }
  Check(at == length - 1u && buffer[at] == 0x78);
  return 0;
}
