/*
 * Publishes an in-memory list of files as a firmware volume, with the file-level and the
 * block-level protocol on one handle. Install puts both on the handle; after that, protocol calls
 * find their object through Of, look a file up by GUID, build its section stream when needed and
 * pass bytes out through Hand. Hand allocates from the boot services that Install stored, so reads
 * into pool buffers need an installed volume. The last functions fill such a volume from the
 * platform's image catalogue and add a ROM layout file describing it.
 */
#include "host/fv/firmware_volume.h"

#include <cstring>

#include "host/pe/pe_writer.h"
#include "host/platform.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

// protocol must stay the first member, since Of casts the protocol pointer back to this struct;
// the same holds for Fvb2.
struct FirmwareVolume::Fv2 {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
  FirmwareVolume *owner;
};
struct FirmwareVolume::Fvb2 {
  EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL protocol;
  FirmwareVolume *owner;
};

namespace {

constexpr EFI_FV_ATTRIBUTES kVolumeAttributes = 0x0000000000000004ull | 0x0000000000000008ull;  // read status, read enabled
constexpr EFI_FV_FILE_ATTRIBUTES kFileAttributes = 0;

}  // namespace

FirmwareVolume::FirmwareVolume() : fv2_(std::make_unique<Fv2>()), fvb2_(std::make_unique<Fvb2>()) {
  // The values follow the member order of the protocol. sizeof(UINTN) is the key size callers must
  // provide to GetNextFile, which keeps an index there; the null is the parent handle until
  // SetParent sets it.
  fv2_->protocol = {GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection, WriteFile, GetNextFile, sizeof(UINTN), nullptr, GetInfo, SetInfo};
  fv2_->owner = this;
  fvb2_->protocol = {GetAttributes, SetAttributes, GetPhysicalAddress, GetBlockSize, Read, Write, EraseBlocks, nullptr};
  fvb2_->owner = this;
}

// Does nothing more if the volume was never installed or has been taken back already.
FirmwareVolume::~FirmwareVolume() { Uninstall(); }

// A GUID appears once in the list. Adding it again replaces the content in place, so the indexes
// held in GetNextFile keys still mean the same files.
void FirmwareVolume::AddFile(const EFI_GUID &name, FirmwareFile file) {
  for (auto &[guid, existing] : files_)
    if (guid == name) {
      existing = std::move(file);
      return;
    }
  files_.emplace_back(name, std::move(file));
}

// The pointer leads into files_, so it must not be kept across an AddFile, which may move the
// elements.
const FirmwareFile *FirmwareVolume::Find(const EFI_GUID &name) const {
  for (const auto &[guid, file] : files_)
    if (guid == name) return &file;
  return nullptr;
}

void FirmwareVolume::SetParent(EFI_HANDLE parent) {
  fv2_->protocol.ParentHandle = parent;
  fvb2_->protocol.ParentHandle = parent;
}

// The device path is optional and is added only if the handle has none. A volume can be installed
// on one handle at a time.
EFI_STATUS FirmwareVolume::Install(EFI_BOOT_SERVICES *bootServices, EFI_HANDLE *handle, std::span<const UINT8> devicePath) {
  if (bootServices == nullptr || handle == nullptr || handle_ != nullptr) return EFI_INVALID_PARAMETER;
  bootServices_ = bootServices;
  void *existing = nullptr;
  // A path already on the handle wins over the one given. A null handle has no protocols yet, so
  // it is not asked.
  const bool withPath = !devicePath.empty() && (*handle == nullptr || EFI_ERROR(bootServices->HandleProtocol(*handle, &kEfiDevicePathProtocolGuid, &existing)));
  if (withPath) {
    // The database will keep a pointer to the path, so it gets a pool copy that does not depend on
    // the caller's span.
    if (EFI_ERROR(bootServices->AllocatePool(EfiBootServicesData, devicePath.size(), &devicePath_))) return EFI_OUT_OF_RESOURCES;
    std::memcpy(devicePath_, devicePath.data(), devicePath.size());
  }
  // All at once, as a volume's driver publishes it: a watcher of FV2 finds the path already there.
  const EFI_STATUS status =
      withPath ? bootServices->InstallMultipleProtocolInterfaces(handle, &kEfiDevicePathProtocolGuid, devicePath_, &kEfiFirmwareVolume2ProtocolGuid,
                                                                 &fv2_->protocol, &kEfiFirmwareVolumeBlock2ProtocolGuid, &fvb2_->protocol, nullptr)
               : bootServices->InstallMultipleProtocolInterfaces(handle, &kEfiFirmwareVolume2ProtocolGuid, &fv2_->protocol,
                                                                 &kEfiFirmwareVolumeBlock2ProtocolGuid, &fvb2_->protocol, nullptr);
  if (EFI_ERROR(status)) {
    // handle_ is still null at this point, so after this clean-up the object can be installed
    // again.
    if (devicePath_ != nullptr) bootServices->FreePool(devicePath_);
    devicePath_ = nullptr;
    return status;
  }
  // Also serves as the mark that the volume is installed, which Install and Uninstall test.
  handle_ = *handle;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareVolume::Uninstall() {
  if (handle_ == nullptr) return EFI_NOT_STARTED;
  // The platform may be gone with its database, or past ExitBootServices: nothing is left to take
  // back then.
  if (const DxeCore *core = DxeCore::CurrentOrNull(); core != nullptr && core->BootServicesActive()) {
    bootServices_->UninstallProtocolInterface(handle_, &kEfiFirmwareVolumeBlock2ProtocolGuid, &fvb2_->protocol);
    bootServices_->UninstallProtocolInterface(handle_, &kEfiFirmwareVolume2ProtocolGuid, &fv2_->protocol);
    // Set only when Install added the path itself; a path that was on the handle before is left
    // there.
    if (devicePath_ != nullptr) {
      bootServices_->UninstallProtocolInterface(handle_, &kEfiDevicePathProtocolGuid, devicePath_);
      // Freed after the uninstall, because until then the database still refers to this memory.
      bootServices_->FreePool(devicePath_);
    }
  }
  // Cleared even when the boot services were not called, so a second Uninstall reports that
  // nothing is installed.
  devicePath_ = nullptr;
  handle_ = nullptr;
  return EFI_SUCCESS;
}

// A null protocol pointer gives a null volume, which callers turn into EFI_INVALID_PARAMETER.
FirmwareVolume *FirmwareVolume::Of(const EFI_FIRMWARE_VOLUME2_PROTOCOL *fv) {
  return fv == nullptr ? nullptr : reinterpret_cast<const Fv2 *>(fv)->owner;
}
FirmwareVolume *FirmwareVolume::Of(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *fvb) {
  return fvb == nullptr ? nullptr : reinterpret_cast<const Fvb2 *>(fvb)->owner;
}

// Puts a four-byte header before each section and starts each on a multiple of four. Padding goes
// in front of a section, so none follows the last. With 5 data bytes the first section has size 9,
// three zeros follow, and the next starts at offset 12.
std::vector<UINT8> FirmwareVolume::SectionStream(const FirmwareFile &file) {
  std::vector<UINT8> stream;
  for (const auto &section : file.sections) {
    while (stream.size() % 4 != 0) stream.push_back(0);
    const UINT32 size = UINT32(section.data.size() + 4);
    // The size counts the header and is stored low byte first in three bytes, so a section has to
    // fit that range.
    stream.insert(stream.end(), {UINT8(size), UINT8(size >> 8), UINT8(size >> 16), section.type});
    stream.insert(stream.end(), section.data.begin(), section.data.end());
  }
  return stream;
}

// A null *buffer gets a pool buffer of the caller's; a caller's buffer that is too short gets what
// fits and the warning.
EFI_STATUS FirmwareVolume::Hand(std::span<const UINT8> bytes, void **buffer, UINTN *size) const {
  if (*buffer == nullptr) {
    // At least one byte is requested, so an empty file or section still gives the caller a buffer
    // to free.
    if (EFI_ERROR(bootServices_->AllocatePool(EfiBootServicesData, bytes.empty() ? 1 : bytes.size(), buffer))) return EFI_OUT_OF_RESOURCES;
    if (!bytes.empty()) std::memcpy(*buffer, bytes.data(), bytes.size());
    *size = bytes.size();
    return EFI_SUCCESS;
  }
  // Read before *size is overwritten with the full length. With room for 100 of 250 bytes, 100 are
  // copied, *size becomes 250 and the warning is returned.
  const UINTN room = *size;
  const UINTN copy = room < bytes.size() ? room : bytes.size();
  if (copy != 0) std::memcpy(*buffer, bytes.data(), copy);
  *size = bytes.size();
  return copy < bytes.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolume::GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, EFI_FV_ATTRIBUTES *attributes) {
  if (Of(self) == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
  *attributes = kVolumeAttributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolume::SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, EFI_FV_ATTRIBUTES *) { return EFI_UNSUPPORTED; }

// There are three ways to call this: a null buffer asks for size and type only, a pointer to null
// asks for an allocation, and a pointer to a buffer is filled as far as it has room. Type,
// attributes and authentication are set before the copy, so they are valid even with the warning.
EFI_STATUS EFIAPI FirmwareVolume::ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *name, void **buffer, UINTN *size,
                                           EFI_FV_FILETYPE *type, EFI_FV_FILE_ATTRIBUTES *attributes, UINT32 *authentication) {
  FirmwareVolume *volume = Of(self);
  if (volume == nullptr || name == nullptr || size == nullptr || type == nullptr || attributes == nullptr || authentication == nullptr)
    return EFI_INVALID_PARAMETER;
  const FirmwareFile *file = volume->Find(*name);
  if (file == nullptr) return EFI_NOT_FOUND;
  const std::vector<UINT8> stream = SectionStream(*file);
  *type = file->type;
  *attributes = kFileAttributes;
  *authentication = volume->authenticationStatus_;
  if (buffer == nullptr) {
    *size = stream.size();
    return EFI_SUCCESS;
  }
  return volume->Hand(stream, buffer, size);
}

// Gives the data of one section without its header, unlike ReadFile, which returns the whole
// stream.
EFI_STATUS EFIAPI FirmwareVolume::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, const EFI_GUID *name, EFI_SECTION_TYPE type,
                                              UINTN instance, void **buffer, UINTN *size, UINT32 *authentication) {
  FirmwareVolume *volume = Of(self);
  if (volume == nullptr || name == nullptr || buffer == nullptr || size == nullptr || authentication == nullptr) return EFI_INVALID_PARAMETER;
  const FirmwareFile *file = volume->Find(*name);
  if (file == nullptr) return EFI_NOT_FOUND;
  for (const auto &section : file->sections) {
    if (section.type != type) continue;
    // instance counts only sections of the wanted type. For instance 1 the first match lowers it
    // to 0 and is skipped, and the second match is taken.
    if (instance-- != 0) continue;
    *authentication = volume->authenticationStatus_;
    return volume->Hand(section.data, buffer, size);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolume::WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, UINT32, EFI_FV_WRITE_POLICY, EFI_FV_WRITE_FILE_DATA *) {
  return EFI_WRITE_PROTECTED;
}

// Walks the files with the caller's key as the only state, so several walks can run side by side.
// A key of zero starts at the first file.
EFI_STATUS EFIAPI FirmwareVolume::GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *self, void *key, EFI_FV_FILETYPE *type, EFI_GUID *name,
                                              EFI_FV_FILE_ATTRIBUTES *attributes, UINTN *size) {
  FirmwareVolume *volume = Of(self);
  if (volume == nullptr || key == nullptr || type == nullptr || name == nullptr || attributes == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  UINTN next = 0;
  // Copied bytewise because key is an untyped caller buffer that need not be aligned.
  std::memcpy(&next, key, sizeof(next));
  for (; next < volume->files_.size(); ++next) {
    const auto &[guid, file] = volume->files_[next];
    // type is the filter on entry and the type found on return, so a caller who wants all files
    // must set it again before each call.
    if (*type != EFI_FV_FILETYPE_ALL && file.type != *type) continue;
    *type = file.type;
    *name = guid;
    *attributes = kFileAttributes;
    *size = SectionStream(file).size();
    // The key names the next file to look at. For driver, application, driver with a driver filter
    // it goes from 0 to 1, then to 3, and the third call finds nothing.
    ++next;
    std::memcpy(key, &next, sizeof(next));
    return EFI_SUCCESS;
  }
  // The end position is stored as well, so further calls with this key stay at the end.
  std::memcpy(key, &next, sizeof(next));
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolume::GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN *, void *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FirmwareVolume::SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *, UINTN, const void *) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI FirmwareVolume::GetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *self, EFI_FVB_ATTRIBUTES_2 *attributes) {
  if (Of(self) == nullptr || attributes == nullptr) return EFI_INVALID_PARAMETER;
  *attributes = UINT32(kVolumeAttributes);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI FirmwareVolume::SetAttributes(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_FVB_ATTRIBUTES_2 *) { return EFI_UNSUPPORTED; }

// Only reports the address set for the volume; its content is not readable through the block
// protocol here.
EFI_STATUS EFIAPI FirmwareVolume::GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *self, EFI_PHYSICAL_ADDRESS *address) {
  FirmwareVolume *volume = Of(self);
  if (volume == nullptr || address == nullptr) return EFI_INVALID_PARAMETER;
  *address = volume->base_;
  return EFI_SUCCESS;
}

// The volume exists as a list of files, without blocks behind it, so block queries and reads are
// unsupported while changes are refused as write-protected.
EFI_STATUS EFIAPI FirmwareVolume::GetBlockSize(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA, UINTN *, UINTN *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FirmwareVolume::Read(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA, UINTN, UINTN *, UINT8 *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI FirmwareVolume::Write(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, EFI_LBA, UINTN, UINTN *, UINT8 *) { return EFI_WRITE_PROTECTED; }
EFI_STATUS EFIAPI FirmwareVolume::EraseBlocks(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL *, ...) { return EFI_WRITE_PROTECTED; }

// Builds a 32-byte header and then one record per entry: the GUID takes bytes 0 to 15, followed by
// four 32-bit fields. Record i starts at 32 + i * entrySize.
std::vector<UINT8> RomLayoutSection(std::span<const RomLayoutEntry> entries, UINT32 version, UINT32 entrySize) {
  std::vector<UINT8> section(32, 0);
  auto put32 = [&](size_t at, UINT32 v) { std::memcpy(&section[at], &v, 4); };
  // The free-form sub-type GUID is the file's own name.
  std::memcpy(section.data(), &kRomLayoutFileGuid, sizeof(EFI_GUID));
  put32(16, kRomLayoutSignature);
  put32(20, version);
  put32(24, entrySize);
  put32(28, UINT32(entries.size()));
  for (const auto &entry : entries) {
    RomArea fields{};
    fields.name = entry.volume;
    fields.base = entry.base;
    fields.size = entry.size;
    fields.attributes = entry.attributes;
    // The buffer is first made large enough for the whole struct so the copy fits, then brought to
    // entrySize. A smaller entrySize cuts the record short; a larger one leaves zeros behind the
    // fields.
    std::vector<UINT8> area(entrySize < sizeof(fields) ? sizeof(fields) : entrySize, 0);
    std::memcpy(area.data(), &fields, sizeof(fields));
    area.resize(entrySize);
    section.insert(section.end(), area.begin(), area.end());
  }
  return section;
}

// Makes a small PE image standing for one catalogue entry, with the subsystem chosen by image
// type. SMM drivers share the runtime driver subsystem.
std::vector<UINT8> CatalogueImagePe(const ImageInf &inf) {
  pe::PeImagePlan plan = pe::MinimalEfiApplication(pe::PeFormat::Pe32Plus);
  switch (inf.type) {
    case ImageType::Application: plan.subsystem = pe::kSubsystemEfiApplication; break;
    case ImageType::DxeDriver: plan.subsystem = pe::kSubsystemEfiBootServiceDriver; break;
    case ImageType::RuntimeDriver:
    case ImageType::SmmDriver: plan.subsystem = pe::kSubsystemEfiRuntimeDriver; break;
  }
  // The file GUID in the image's data keeps images of the volume apart.
  auto &data = plan.sections[1].data;
  const auto *guid = reinterpret_cast<const UINT8 *>(&inf.fileGuid);
  // Appended to the second section, so the plan must have at least two. Without it, entries of the
  // same type would give identical images.
  data.insert(data.end(), guid, guid + sizeof(EFI_GUID));
  return pe::BuildPeImage(plan);
}

std::unique_ptr<FirmwareVolume> InstallPlatformFirmwareVolume(HostPlatform &platform) {
  auto volume = std::make_unique<FirmwareVolume>();
  for (const auto &inf : platform.Images().Catalogue()) {
    FirmwareFile file;
    // Only applications get a type of their own; the other image types are all filed as drivers.
    file.type = inf.type == ImageType::Application ? EFI_FV_FILETYPE_APPLICATION : EFI_FV_FILETYPE_DRIVER;
    file.sections.push_back({EFI_SECTION_PE32, CatalogueImagePe(inf)});
    volume->AddFile(inf.fileGuid, std::move(file));
  }
  // The layout lists a single area, which is this very volume, at the same base that is set as its
  // physical address below.
  const RomLayoutEntry area{kHostFirmwareVolumeGuid, kPlatformVolumeBase, kPlatformVolumeSize, kRomAreaTrustedVolumes};
  FirmwareFile layout;
  layout.sections.push_back({EFI_SECTION_FREEFORM_SUBTYPE_GUID, RomLayoutSection({&area, 1})});
  volume->AddFile(kRomLayoutFileGuid, std::move(layout));
  volume->SetPhysicalAddress(kPlatformVolumeBase);
  // The volume goes on the handle the core already has for it. The files are added beforehand, so
  // whoever is notified of the protocol finds the volume filled.
  EFI_HANDLE handle = platform.Core().FirmwareVolumeHandle();
  // On failure the volume is destroyed on return. On success the caller owns it and must keep it,
  // since destroying it takes the protocols back.
  if (EFI_ERROR(volume->Install(platform.BootServices(), &handle))) return nullptr;
  return volume;
}

}  // namespace host
