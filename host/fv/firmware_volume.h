// Firmware volumes for the host platform: a volume of files made of PI sections, offered to the
// drivers through the firmware-volume-2 protocol (files and sections) and the block protocol
// beneath it (the volume's address and the volume it was extracted from), on a handle with the
// volume's device path. The platform's own volume stands for the image folder the dispatcher
// loads from: one file per catalogue image with a PE32 section, and the ROM-layout table.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "host/core/images.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/rom_layout.h"

namespace host {

class HostPlatform;

struct FirmwareSection {
  EFI_SECTION_TYPE type;
  std::vector<UINT8> data;  // what ReadSection hands out: the content after the 4-byte header
};

struct FirmwareFile {
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_FREEFORM;
  std::vector<FirmwareSection> sections;
};

class FirmwareVolume {
 public:
  FirmwareVolume();
  ~FirmwareVolume();
  FirmwareVolume(const FirmwareVolume &) = delete;
  FirmwareVolume &operator=(const FirmwareVolume &) = delete;

  // A file of the same name is replaced; files keep the order they were added in.
  void AddFile(const EFI_GUID &name, FirmwareFile file);
  const FirmwareFile *Find(const EFI_GUID &name) const;
  // What ReadFile and ReadSection report as the authentication status of every file.
  void SetAuthenticationStatus(UINT32 status) { authenticationStatus_ = status; }
  // The block protocol's answers.
  void SetPhysicalAddress(EFI_PHYSICAL_ADDRESS base) { base_ = base; }
  void SetParent(EFI_HANDLE parent);

  // Installs FV2 and FVB2 on `*handle` (a new handle when null), with `devicePath` (a copy in pool
  // memory) when given and the handle has none yet.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices, EFI_HANDLE *handle, std::span<const UINT8> devicePath = {});
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return handle_; }

  // The file's sections as a PI section stream (each header 4 bytes, each section 4-byte aligned).
  static std::vector<UINT8> SectionStream(const FirmwareFile &file);

 private:
  struct Fv2;
  struct Fvb2;
  static FirmwareVolume *Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL *fv);
  static FirmwareVolume *Of(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *fvb);
  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, EFI_FV_ATTRIBUTES *attributes);
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, EFI_FV_ATTRIBUTES *attributes);
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *name, void **buffer, UINTN *size,
                                    EFI_FV_FILETYPE *type, EFI_FV_FILE_ATTRIBUTES *attributes, UINT32 *authentication);
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *name, EFI_SECTION_TYPE type, UINTN instance,
                                       void **buffer, UINTN *size, UINT32 *authentication);
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, UINT32 count, EFI_FV_WRITE_POLICY policy, EFI_FV_WRITE_FILE_DATA *data);
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, void *key, EFI_FV_FILETYPE *type, EFI_GUID *name,
                                       EFI_FV_FILE_ATTRIBUTES *attributes, UINTN *size);
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *type, UINTN *size, void *buffer);
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *type, UINTN size, const void *buffer);
  static EFI_STATUS EFIAPI GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *self, EFI_FVB_ATTRIBUTES_2 *attributes);
  static EFI_STATUS EFIAPI SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *self, EFI_FVB_ATTRIBUTES_2 *attributes);
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *self, EFI_PHYSICAL_ADDRESS *address);
  static EFI_STATUS EFIAPI GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *self, EFI_LBA lba, UINTN *blockSize, UINTN *blocks);
  static EFI_STATUS EFIAPI Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *self, EFI_LBA lba, UINTN offset, UINTN *bytes, UINT8 *buffer);
  static EFI_STATUS EFIAPI Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *self, EFI_LBA lba, UINTN offset, UINTN *bytes, UINT8 *buffer);
  static EFI_STATUS EFIAPI EraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *self, ...);
  EFI_STATUS Hand(std::span<const UINT8> bytes, void **buffer, UINTN *size) const;

  std::vector<std::pair<EFI_GUID, FirmwareFile>> files_;
  std::unique_ptr<Fv2> fv2_;
  std::unique_ptr<Fvb2> fvb2_;
  EFI_BOOT_SERVICES *bootServices_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  void *devicePath_ = nullptr;
  UINT32 authenticationStatus_ = 0;
  EFI_PHYSICAL_ADDRESS base_ = 0;
};

// The ROM-layout table of a volume: "ROML", a version, entries of `entrySize` bytes (the 40-byte
// area entry, padded) after the 16-byte sub-type GUID, as a free-form section's content.
struct RomLayoutEntry {
  EFI_GUID volume;
  UINT64 base;
  UINT32 size;
  UINT32 attributes;
};
std::vector<UINT8> RomLayoutSection(std::span<const RomLayoutEntry> entries, UINT32 version = 1, UINT32 entrySize = 40);

// Where the platform's volume says it lies (the boot flash).
inline constexpr EFI_PHYSICAL_ADDRESS kPlatformVolumeBase = 0xFF000000;
inline constexpr UINT32 kPlatformVolumeSize = 0x01000000;

// A PE32+ image standing for a catalogue image in the volume: its subsystem follows the image's
// type, so a reader of the volume sees a driver or an application as the board would hold it.
std::vector<UINT8> CatalogueImagePe(const ImageInf &inf);

// The platform's volume on the core's firmware-volume handle: a PE32 file per catalogue image and
// a ROM layout that marks the volume trusted. The volume belongs to the caller and must outlive the
// platform's use of it.
std::unique_ptr<FirmwareVolume> InstallPlatformFirmwareVolume(HostPlatform &platform);

}  // namespace host
