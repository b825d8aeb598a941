// The board's slot tables as its platform values, its root ports' bus numbers, its SMBIOS slot
// records and Setup may leave them: the tables built from them, and the slot check and the execute
// flag over every PCI function of the boot board. Input, read front to back (what is missing reads
// 0): 8 slot locations and 39 device locations (UINT32 each), the two divisors and the die count
// (UINT8 each), the secondary and subordinate bus of each of the board's root ports, the Setup
// bytes 250-336, then SMBIOS records as {UINT8 length, bytes}. Whatever they hold, every answer is
// one of the three statuses, every flag 0, 1 or what it was, and every port count 1, 2 or 4.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/boot_manager.h"
#include "boot/groups/device_policy.h"
#include "boot/groups/fuzz/fuzz_board.h"
#include "boot/groups/slot_location.h"
#include "boot/steps.h"
#include "host/pcd/pcd_store.h"
#include "support/support.h"
#include "uefi/protocol/pci_io.h"
#include "uefi/protocol/smbios.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Input {
  const uint8_t *data;
  size_t size, at = 0;
  UINT8 Byte() { return at < size ? data[at++] : 0; }
  UINT32 Word() {
    UINT32 v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<UINT32>(Byte()) << (8 * i);
    return v;
  }
};

std::vector<std::vector<UINT8>> &Records() {
  static std::vector<std::vector<UINT8>> records;
  return records;
}

EFI_STATUS EFIAPI CopyByType(UINT8 type, UINT8 instance, void **buffer, UINT16 *size) {
  if (type != 9 || instance == 0 || instance > Records().size()) return EFI_INVALID_PARAMETER;
  const std::vector<UINT8> &r = Records()[instance - 1];
  if (r.empty() || gBS->AllocatePool(EfiBootServicesData, r.size(), buffer) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  std::memcpy(*buffer, r.data(), r.size());
  *size = static_cast<UINT16>(r.size());
  return EFI_SUCCESS;
}

// The board's root ports (device, function on bus 0).
constexpr UINT8 kRootPorts[][2] = {{0x01, 1}, {0x03, 1}, {0x08, 1}, {0x08, 2}, {0x05, 1}, {0x05, 2}};

struct Rig : FuzzBoard {
  Rig() : FuzzBoard({}) {
    Check(pcd.Install(platform->BootServices()) == EFI_SUCCESS);
    smbios.CopyRecordByType = CopyByType;
    EFI_HANDLE handle = nullptr;
    Check(gBS->InstallProtocolInterface(&handle, &kQelSmbiosGuid, EFI_NATIVE_INTERFACE, &smbios) == EFI_SUCCESS);
  }
  host::PcdStore pcd;
  QelSmbios smbios{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  Input in{data, size};
  std::vector<UINT32> values;
  for (UINTN i = 0; i < boot::kBoardSlots; ++i) {
    const UINT32 v = in.Word();
    values.push_back(v);
    rig.pcd.Define(nullptr, kPcdSlotLocationFirst + i, host::PcdType::U32, v);
  }
  for (UINTN i = 0; i < kBoardDevicePositions; ++i) {
    const UINT32 v = in.Word();
    values.push_back(v);
    rig.pcd.Define(nullptr, kPcdDeviceLocations[i], host::PcdType::U32, v);
  }
  rig.pcd.Define(nullptr, kPcdSlotDivisorLow, host::PcdType::U8, in.Byte());
  rig.pcd.Define(nullptr, kPcdSlotDivisorHigh, host::PcdType::U8, in.Byte());
  const UINT8 dies = in.Byte();
  rig.pcd.Define(nullptr, kPcdSlotDieCount, host::PcdType::U8, dies);
  host::PciConfigSpace &pci = rig.platform->Devices().pci;
  for (const auto &port : kRootPorts) {
    if (host::PciFunction *f = pci.Find(0, port[0], port[1]); f != nullptr) {
      f->Poke(0x19, 1, in.Byte());
      f->Poke(0x1A, 1, in.Byte());
    }
  }
  std::vector<UINT8> setup(kSetupVariableSize, 0);
  for (UINTN at = 250; at <= 336; ++at) setup[at] = in.Byte();
  EFI_RUNTIME_SERVICES *rt = rig.platform->RuntimeServices();
  rt->SetVariable(u"Setup", &kSetupVariableGuid, 7, setup.size(), setup.data());
  Records().clear();
  while (in.at < in.size && Records().size() < 16) {
    const size_t length = std::min<size_t>(in.Byte(), in.size - in.at);
    Records().emplace_back(data + in.at, data + in.at + length);
    in.at += length;
  }

  boot::ResetState();
  for (UINT32 v : values) {
    const UINT32 location = boot::TranslateSlotLocation(v, dies);
    Check(v < 0x10000 ? location == v : location <= 0xC00C);
  }
  Check(boot::InitSlotOpromPolicy() == EFI_SUCCESS);
  boot::BuildSlotTables();
  const boot::BoardDevicePolicy &p = boot::State().boardPolicy;
  for (UINT8 ports : p.portCount) Check(ports == 1 || ports == 2 || ports == 4);
  for (EFI_HANDLE handle : support::ProtocolHandles(kEfiPciIoProtocolGuid)) {
    for (int pass = 0; pass < 2; ++pass) {
      const EFI_STATUS status = boot::CheckSlotOpromPolicy(handle);
      Check(status == EFI_SUCCESS || status == EFI_UNSUPPORTED || status == EFI_NOT_FOUND);
    }
    for (UINT8 start : {0, 1}) {
      QelOpromRecord record{support::HandleInterface(handle, kEfiPciIoProtocolGuid), 0, start};
      boot::ApplySlotExecutePolicy(record);
      Check(record.Execute == 0 || record.Execute == 1);
    }
  }
  boot::ResetState();
  return 0;
}
