// Which HTTP boot form belongs to which card: the card's place from the SMBIOS on-board device
// records (Ethernet, by its instance), matched against the PCI place of each form's driver handle;
// without a record, or without a form at that place, the form counted by the instance.
//
// The SMBIOS records, the HII packages and the device paths on other drivers' handles are read as
// outside data: a record shorter than its bus fields, a forms package that runs past its list and
// a path node that does not fit are passed over.
#include "lib/base_lib.h"
#include "lib/hii_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "support/path_walk.h"
#include "support/support.h"
#include "uefi/http_boot.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_root_bridge_io.h"
#include "uefi/protocol/smbios.h"

namespace netboot {

namespace {

constexpr UINT8 kSmbiosOnboardDevicesExtended = 41;
constexpr UINT8 kOnboardEthernet = 5;
constexpr UINTN kType41BusFieldsEnd = 11;  // through the device/function byte at 10
constexpr UINT8 kHeaderTypeMultiBit = 0x01;  // bit 0 of the header type: a PCI-to-PCI bridge
constexpr UINTN kPciHeaderType = 0x0E;
constexpr UINTN kPciSecondaryBus = 0x19;

// The first bus of the root bridge whose path begins with this ACPI node.
EFI_STATUS RootBridgeBus(std::span<const UINT8> acpiNode, UINT8 *bus) {
  support::ProtocolHandles bridges(kEfiPciRootBridgeIoProtocolGuid);
  for (EFI_HANDLE handle : bridges) {
    auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(handle, kEfiDevicePathProtocolGuid));
    if (path == nullptr) continue;
    UINTN size = 0;
    if (EFI_ERROR(support::DevicePathSizeBounded(path, 4096, &size)) || size < acpiNode.size() ||
        CompareMem(path, acpiNode.data(), acpiNode.size()) != 0)
      continue;
    auto *io = static_cast<EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *>(support::HandleInterface(handle, kEfiPciRootBridgeIoProtocolGuid));
    void *resources = nullptr;
    if (io == nullptr || EFI_ERROR(io->Configuration(io, &resources)) || resources == nullptr) return EFI_NOT_FOUND;
    PoolPtr<UINT8> owned(static_cast<UINT8 *>(resources));
    // Descriptors until the end tag; the list is the bridge driver's, but it is read with care all
    // the same: at most 64 of them.
    const UINT8 *at = owned.Get();
    for (UINTN i = 0; i < 64 && at[0] == ACPI_ADDRESS_SPACE_DESCRIPTOR; ++i, at += sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR)) {
      EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d;
      CopyMem(&d, at, sizeof(d));
      if (d.ResType == ACPI_ADDRESS_SPACE_TYPE_BUS && d.AddrRangeMin <= 0xFF) {
        *bus = static_cast<UINT8>(d.AddrRangeMin);
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}

// Candidates of one package list: the forms packages whose first opcode opens the HTTP boot form set.
UINTN CountHttpBootForms(std::span<const UINT8> list) {
  ByteReader in(list);
  UINT32 listLength = 0;
  if (!in.U32(16, listLength) || listLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER) || listLength > list.size()) return 0;
  UINTN found = 0;
  for (UINT64 at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= listLength;) {
    UINT32 header = 0;
    in.U32(at, header);
    const UINT32 length = header & 0xFFFFFF;
    const UINT8 type = static_cast<UINT8>(header >> 24);
    if (length < 4 || length > listLength - at) break;
    UINT8 opcode = 0, opLength = 0;
    EFI_GUID guid{};
    if (type == EFI_HII_PACKAGE_FORMS && length >= 4 + 2 + sizeof(EFI_GUID) && in.U8(at + 4, opcode) && in.U8(at + 5, opLength) &&
        opcode == EFI_IFR_FORM_SET_OP && (opLength & 0x7F) >= 2 + sizeof(EFI_GUID) && (opLength & 0x7F) <= length - 4 && in.Guid(at + 6, guid) &&
        CompareGuid(&guid, &kHttpBootConfigGuid))
      ++found;
    if (type == 0xDF) break;  // the end package
    at += length;
  }
  return found;
}

bool ReadHiiHandles(HttpBootProvision &s) {
  if (s.hiiHandlesRead) return s.hiiHandles != nullptr;
  if (s.hiiDatabase == nullptr) return false;
  UINTN length = 0;
  EFI_STATUS status = s.hiiDatabase->ListPackageLists(s.hiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL || length == 0 || length % sizeof(EFI_HII_HANDLE) != 0) return false;
  PoolPtr<EFI_HII_HANDLE> handles(static_cast<EFI_HII_HANDLE *>(AllocateZeroPool(length)));
  if (!handles) return false;
  if (EFI_ERROR(s.hiiDatabase->ListPackageLists(s.hiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, nullptr, &length, handles.Get()))) return false;
  // Kept only once it was read whole, so a failed read is tried again at the next search.
  s.hiiHandleCount = length / sizeof(EFI_HII_HANDLE);
  s.hiiHandles = handles.Release();
  s.hiiHandlesRead = true;
  return true;
}

}  // namespace

EFI_STATUS FindNicSmbiosLocation(UINT8 nicInstance, UINT16 *location) {
  EFI_SMBIOS_PROTOCOL *smbios = nullptr;
  if (gBS->LocateProtocol(&kEfiSmbiosProtocolGuid, nullptr, reinterpret_cast<void **>(&smbios)) != EFI_SUCCESS || smbios == nullptr) return EFI_NOT_FOUND;
  EFI_SMBIOS_HANDLE handle = SMBIOS_HANDLE_PI_RESERVED;
  EFI_SMBIOS_TYPE type = kSmbiosOnboardDevicesExtended;
  EFI_SMBIOS_TABLE_HEADER *record = nullptr;
  while (smbios->GetNext(smbios, &handle, &type, &record, nullptr) == EFI_SUCCESS && record != nullptr) {
    if (record->Type != kSmbiosOnboardDevicesExtended || record->Length < kType41BusFieldsEnd) continue;
    const auto *bytes = reinterpret_cast<const UINT8 *>(record);
    if ((bytes[5] & 0x7F) != kOnboardEthernet || bytes[6] != nicInstance) continue;
    *location = static_cast<UINT16>(bytes[9] << 8 | bytes[10]);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS GetDevicePathPciLocation(std::span<const UINT8> path, UINT16 *location) {
  if (location == nullptr) return EFI_INVALID_PARAMETER;
  support::PathWalker walker(path);
  support::PathNode node;
  std::span<const UINT8> acpi;
  UINT8 pci[2][2] = {};
  UINTN pciNodes = 0;
  while (pciNodes < 2 && walker.Next(node)) {
    if (node.Is(ACPI_DEVICE_PATH, ACPI_DP) && acpi.empty() && pciNodes == 0) {
      acpi = node.bytes;
    } else if (node.Is(HARDWARE_DEVICE_PATH, HW_PCI_DP) && !acpi.empty() && node.Length() >= 6) {
      pci[pciNodes][0] = node.Data()[5];  // device
      pci[pciNodes][1] = node.Data()[4];  // function
      ++pciNodes;
    }
  }
  if (acpi.empty() || pciNodes == 0 || pci[0][0] > 31 || pci[0][1] > 7) return EFI_NOT_FOUND;
  UINT8 rootBus = 0;
  if (EFI_ERROR(RootBridgeBus(acpi, &rootBus))) return EFI_NOT_FOUND;
  const UINT8 headerType = PciRead8(PciEcamAddress(rootBus, pci[0][0], pci[0][1], kPciHeaderType));
  if (headerType != 0xFF && (headerType & kHeaderTypeMultiBit) != 0) {
    if (pciNodes < 2 || pci[1][0] > 31 || pci[1][1] > 7) return EFI_NOT_FOUND;
    const UINT8 secondary = PciRead8(PciEcamAddress(rootBus, pci[0][0], pci[0][1], kPciSecondaryBus));
    *location = static_cast<UINT16>(secondary << 8 | pci[1][0] << 3 | pci[1][1]);
  } else {
    *location = static_cast<UINT16>(rootBus << 8 | pci[0][0] << 3 | pci[0][1]);
  }
  return EFI_SUCCESS;
}

EFI_HANDLE FindNicHttpBootForm(UINT8 nicInstance) {
  HttpBootProvision &s = State();
  UINT16 smbiosLocation = 0;
  const bool located = !EFI_ERROR(FindNicSmbiosLocation(nicInstance, &smbiosLocation));
  if (!ReadHiiHandles(s)) return nullptr;
  EFI_HANDLE counted = nullptr;
  UINTN candidate = 0;
  for (UINTN i = 0; i < s.hiiHandleCount; ++i) {
    UINTN size = 0;
    PoolPtr<EFI_HII_PACKAGE_LIST_HEADER> list(HiiExportPackageList(s.hiiHandles[i], &size));
    if (!list) continue;
    const UINTN forms = CountHttpBootForms({reinterpret_cast<const UINT8 *>(list.Get()), size});
    if (forms == 0) continue;
    EFI_HANDLE driver = nullptr;
    const bool haveDriver = !EFI_ERROR(s.hiiDatabase->GetPackageListHandle(s.hiiDatabase, s.hiiHandles[i], &driver)) && driver != nullptr;
    for (UINTN f = 0; f < forms; ++f) {
      ++candidate;
      if (!haveDriver) continue;
      if (located) {
        const auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(driver, kEfiDevicePathProtocolGuid));
        UINTN pathSize = 0;
        UINT16 location = 0;
        if (path != nullptr && !EFI_ERROR(support::DevicePathSizeBounded(path, 0x10000, &pathSize)) &&
            !EFI_ERROR(GetDevicePathPciLocation({reinterpret_cast<const UINT8 *>(path), pathSize}, &location)) && location == smbiosLocation)
          return driver;
      }
      if (candidate == nicInstance) {
        counted = driver;
        if (!located) return counted;
      }
    }
  }
  return counted;
}

CHAR16 *BuildHttpBootConfigRequest(EFI_HANDLE driverHandle) {
  const auto *path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(support::HandleInterface(driverHandle, kEfiDevicePathProtocolGuid));
  if (path == nullptr || EFI_ERROR(support::ValidateDevicePath(path, 0x10000))) return nullptr;
  return ConfigBuildHeader(&kHttpBootConfigGuid, kHttpBootConfigName, path);
}

}  // namespace netboot
