// Where an image comes from, told from the device path the DXE core hands over, and the path as
// text for the execution information table. The input: byte 0 holds the board's answers (bit 0:
// the option ROM's device says its ROM is embedded; bit 1: the SATA disk's media is removable),
// then nodes as {type, subtype, u16 length, body}, each cut to what the input holds, ended by an
// end node; so the framing is sound and every body is the input's. The board has a trusted and an
// untrusted firmware volume, a PCI device with an option ROM, a SATA partition (block I/O) and a
// USB stick (block I/O 2).
//
// Whatever the path: the origin is one of the five; "firmware volume" only for a path that starts
// at the trusted volume, or at the PCI device when its ROM is embedded; "option ROM" only for a
// path that starts at the PCI device; the text is terminated within its 1024 characters.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/host_rig.h"
#include "host/disk/device_paths.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "security/image_auth.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pci_io.h"

namespace {

using Bytes = std::vector<UINT8>;

constexpr EFI_GUID kTrustedVolume = {0x1C2D3E4F, 0x5061, 0x4273, {0x84, 0x95, 0xA6, 0xB7, 0xC8, 0xD9, 0xEA, 0xFB}};
constexpr EFI_GUID kOtherVolume = {0x2D3E4F50, 0x6172, 0x4384, {0x95, 0xA6, 0xB7, 0xC8, 0xD9, 0xEA, 0xFB, 0x0C}};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool gEmbeddedRom = false;

EFI_STATUS EFIAPI PciAttributes(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION operation, UINT64, UINT64 *result) {
  if (operation != EfiPciIoAttributeOperationGet || result == nullptr) return EFI_UNSUPPORTED;
  *result = gEmbeddedRom ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM : 0;
  return EFI_SUCCESS;
}

Bytes FvNode(const EFI_GUID &name) {
  Bytes body(sizeof name);
  std::memcpy(body.data(), &name, sizeof name);
  return host::DevicePathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, body).Build();
}

// Without its end node.
Bytes Prefix(const Bytes &path) { return Bytes(path.begin(), path.end() - 4); }

struct Board {
  EFI_FIRMWARE_VOLUME2_PROTOCOL trustedFv{}, otherFv{};
  EFI_PCI_IO_PROTOCOL pciIo{};
  EFI_BLOCK_IO_MEDIA sataMedia{}, usbMedia{};
  EFI_BLOCK_IO_PROTOCOL sataBlockIo{};
  struct {
    EFI_BLOCK_IO_MEDIA *Media;
  } usbBlockIo2{};
  Bytes trustedPath = FvNode(kTrustedVolume), otherPath = FvNode(kOtherVolume);
  Bytes pciPath = host::DevicePathBuilder().PciRoot(0).Pci(3, 0).Build();
  Bytes sataPath = host::DevicePathBuilder().PciRoot(0).Pci(8, 0).Sata(0).HardDrive(1, 0x800, 0x10000, kOtherVolume).Build();
  Bytes usbPath = host::DevicePathBuilder().PciRoot(0).Pci(9, 0).Usb(1).Build();
  EFI_HANDLE trusted = nullptr;

  void Add(const Bytes &path, const EFI_GUID &protocol, void *interface, EFI_HANDLE *out = nullptr) {
    EFI_HANDLE handle = nullptr;
    if (gBS->InstallProtocolInterface(&handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, const_cast<UINT8 *>(path.data())) != EFI_SUCCESS ||
        gBS->InstallProtocolInterface(&handle, &protocol, EFI_NATIVE_INTERFACE, interface) != EFI_SUCCESS)
      std::abort();
    if (out != nullptr) *out = handle;
  }

  Board() {
    fuzzing::HostRig("ImageOriginFuzz");
    pciIo.Attributes = PciAttributes;
    sataBlockIo.Media = &sataMedia;
    usbMedia.RemovableMedia = TRUE;
    usbBlockIo2.Media = &usbMedia;
    Add(trustedPath, kEfiFirmwareVolume2ProtocolGuid, &trustedFv, &trusted);
    Add(otherPath, kEfiFirmwareVolume2ProtocolGuid, &otherFv);
    Add(pciPath, kEfiPciIoProtocolGuid, &pciIo);
    Add(sataPath, kEfiBlockIoProtocolGuid, &sataBlockIo);
    Add(usbPath, kEfiBlockIo2ProtocolGuid, &usbBlockIo2);
    security::ImageAuth &state = security::State();
    state.trustedVolumes = static_cast<EFI_HANDLE *>(AllocateZeroPool(sizeof(EFI_HANDLE)));
    state.trustedVolumes[0] = trusted;
    state.trustedCount = state.trustedCapacity = 1;
  }
};

bool StartsWith(const Bytes &path, const Bytes &prefix) {
  return path.size() >= prefix.size() && std::memcmp(path.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Board board;
  if (size < 1 || size > 0x4000) return 0;
  gEmbeddedRom = (data[0] & 1) != 0;
  board.sataMedia.RemovableMedia = (data[0] & 2) != 0;
  Bytes path;
  for (size_t at = 1; at < size;) {
    UINT8 head[4] = {0, 0, 4, 0};
    for (UINT8 &b : head)
      if (at < size) b = data[at++];
    const size_t length = head[2] | head[3] << 8;
    const size_t body = length < 4 ? 0 : length - 4;
    const size_t taken = body < size - at ? body : size - at;
    head[2] = UINT8((taken + 4) & 0xFF);
    head[3] = UINT8((taken + 4) >> 8);
    path.insert(path.end(), head, head + 4);
    path.insert(path.end(), data + at, data + at + taken);
    at += taken;
  }
  for (UINT8 b : {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, UINT8(4), UINT8(0)}) path.push_back(b);
  const auto *file = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path.data());

  const security::ImageOrigin origin = security::ClassifyImageOrigin(file);
  Check(origin <= security::kOriginFixedMedia);
  Check(security::ClassifyImageOrigin(file) == origin);
  if (origin == security::kOriginFirmwareVolume) Check(StartsWith(path, Prefix(board.trustedPath)) || (gEmbeddedRom && StartsWith(path, Prefix(board.pciPath))));
  if (origin == security::kOriginOptionRom) Check(!gEmbeddedRom && StartsWith(path, Prefix(board.pciPath)));

  CHAR16 *text = security::DevicePathToText(file);
  Check(text != nullptr);
  UINTN length = 0;
  while (length <= 1024 && text[length] != 0) ++length;
  Check(length <= 1024);
  FreePool(text);
  return 0;
}
