// Where an image comes from, told by the first node of its device path that says so.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "security/image_auth.h"
#include "support/path_walk.h"
#include "support/support.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace security {

using support::PathNode;
using support::PathWalker;
namespace {

// Block I/O 2 as far as this driver reads it: the media comes first.
struct BlockIo2Head {
  EFI_BLOCK_IO_MEDIA *Media;
};

// The handle with `protocol` nearest the end of the path, and where on the path it ends.
bool Locate(const PathWalker &walk, const EFI_GUID &protocol, EFI_HANDLE &handle, UINTN &rest) {
  auto *remaining = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(support::AsPath(walk.Bytes()));
  handle = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(&protocol, &remaining, &handle)) || handle == nullptr) return false;
  const auto *base = walk.Bytes().data();
  const auto *at = reinterpret_cast<const UINT8 *>(remaining);
  if (at < base || at > base + walk.Bytes().size()) return false;
  rest = UINTN(at - base);
  return true;
}

bool EndFollows(const PathWalker &walk, const PathNode &node) {
  PathNode next;
  return walk.After(node, next) && next.IsEnd();
}

ImageOrigin FirmwareVolumeRule(const PathWalker &walk, const PathNode &at) {
  EFI_HANDLE volume = nullptr;
  UINTN rest = 0;
  if (!Locate(walk, kEfiFirmwareVolume2ProtocolGuid, volume, rest)) return kOriginOther;
  PathNode node;
  if (!walk.After(at, node)) return kOriginOther;
  while (node.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP))
    if (!walk.After(node, node)) return kOriginOther;
  if (!node.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) || !EndFollows(walk, node)) return kOriginOther;
  return InTrustedList(volume) ? kOriginFirmwareVolume : kOriginOther;
}

ImageOrigin OptionRomRule(const PathWalker &walk, const PathNode &at) {
  EFI_HANDLE device = nullptr;
  UINTN rest = 0;
  if (!Locate(walk, kEfiPciIoProtocolGuid, device, rest) || rest > at.offset || !EndFollows(walk, at)) return kOriginOther;
  EFI_PCI_IO_PROTOCOL *pciIo = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(device, &kEfiPciIoProtocolGuid, reinterpret_cast<void **>(&pciIo))) || pciIo == nullptr) return kOriginOther;
  UINT64 attributes = 0;
  // A ROM the platform keeps in its own flash is part of the firmware.
  if (pciIo->Attributes != nullptr && !EFI_ERROR(pciIo->Attributes(pciIo, EfiPciIoAttributeOperationGet, 0, &attributes)) &&
      (attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0)
    return kOriginFirmwareVolume;
  return kOriginOptionRom;
}

ImageOrigin FilePathRule(const PathWalker &walk) {
  EFI_HANDLE device = nullptr;
  UINTN rest = 0;
  EFI_BLOCK_IO_MEDIA *media = nullptr;
  if (Locate(walk, kEfiBlockIoProtocolGuid, device, rest)) {
    EFI_BLOCK_IO_PROTOCOL *blockIo = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(device, &kEfiBlockIoProtocolGuid, reinterpret_cast<void **>(&blockIo))) && blockIo != nullptr)
      media = blockIo->Media;
  } else if (Locate(walk, kEfiBlockIo2ProtocolGuid, device, rest)) {
    BlockIo2Head *blockIo2 = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(device, &kEfiBlockIo2ProtocolGuid, reinterpret_cast<void **>(&blockIo2))) && blockIo2 != nullptr)
      media = blockIo2->Media;
  }
  if (media == nullptr) return kOriginOther;
  return media->RemovableMedia ? kOriginRemovableMedia : kOriginFixedMedia;
}

// The image whose code holds `address`, as its LoadedImage describes it.
bool ImageHolding(UINT64 address, UINT64 &base, UINT64 &size) {
  return support::ProtocolHandles(kEfiLoadedImageProtocolGuid).Find<EFI_LOADED_IMAGE_PROTOCOL>([&](EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL *loaded) {
    const UINT64 start = reinterpret_cast<UINT64>(loaded->ImageBase);
    if (loaded->ImageSize == 0 || address < start || address - start >= loaded->ImageSize) return false;
    base = start;
    size = loaded->ImageSize;
    return true;
  }) != nullptr;
}

// The boot manager serves its firmware application through a load file of its own. Any driver
// can put a load file on a handle with the same path, so the path alone proves nothing: the
// load file's code must lie in the image that installed the BDS architectural protocol.
bool IsBootManagerLoadFile(EFI_HANDLE handle) {
  EFI_LOAD_FILE_PROTOCOL *loadFile = nullptr;
  EFI_BDS_ARCH_PROTOCOL *bds = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(handle, &kEfiLoadFileProtocolGuid, reinterpret_cast<void **>(&loadFile))) || loadFile == nullptr ||
      loadFile->LoadFile == nullptr)
    return false;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiBdsArchProtocolGuid, nullptr, reinterpret_cast<void **>(&bds))) || bds == nullptr || bds->Entry == nullptr)
    return false;
  UINT64 base = 0, size = 0;
  if (!ImageHolding(reinterpret_cast<UINT64>(bds->Entry), base, size)) return false;
  const UINT64 code = reinterpret_cast<UINT64>(loadFile->LoadFile);
  return code >= base && code - base < size;
}

ImageOrigin FirmwareLoadFileRule(const PathWalker &walk, const PathNode &at) {
  if (at.offset != 0 || at.bytes.size() != sizeof(VENDOR_DEVICE_PATH) || !GuidEqual(at.bytes.data() + offsetof(VENDOR_DEVICE_PATH, Guid), kBuiltInAppVendorGuid))
    return kOriginOther;
  EFI_HANDLE handle = nullptr;
  UINTN rest = 0;
  if (!Locate(walk, kEfiLoadFileProtocolGuid, handle, rest)) return kOriginOther;
  PathNode next;
  if (!walk.After(at, next)) return kOriginOther;
  if (next.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) && !walk.After(next, next)) return kOriginOther;
  if (!next.IsEnd()) return kOriginOther;
  return IsBootManagerLoadFile(handle) ? kOriginFirmwareVolume : kOriginOther;
}

}  // namespace

ImageOrigin ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL *file) {
  if (file == nullptr) return kOriginOther;
  const PathWalker walk(support::DevicePathBytes(file));
  PathNode node;
  for (bool more = walk.NodeAt(0, node); more && !node.IsEnd(); more = walk.After(node, node)) {
    if (node.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) return FirmwareVolumeRule(walk, node);
    if (node.Is(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP)) {
      const ImageOrigin rom = OptionRomRule(walk, node);
      return rom != kOriginOther ? rom : FirmwareVolumeRule(walk, node);
    }
    if (node.Is(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP)) return OptionRomRule(walk, node);
    if (node.Is(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) return FilePathRule(walk);
    if (node.Is(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP)) return FirmwareLoadFileRule(walk, node);
    if (node.Is(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP)) return kOriginRemovableMedia;
  }
  return kOriginOther;
}

}  // namespace security
