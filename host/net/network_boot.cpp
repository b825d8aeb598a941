/*
 * Serves one in-memory file through the load-file protocol and teaches LoadImage to fetch from
 * such devices. Install publishes a device path and the protocol on a new handle; Serve then
 * answers a size probe and a copying read. The loader set by InstallLoadFileLoader finds the
 * device by path, makes those two calls and passes the bytes to the PE loader. It runs only when
 * the loader set before it reports EFI_NOT_FOUND.
 */
#include "host/net/network_boot.h"

#include <cstring>

#include "uefi/device_path.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

// The protocol has to stay the first member: Serve gets only its address and casts that back to
// LoadFile to reach the owner.
struct NetworkBootFile::LoadFile {
  EFI_LOAD_FILE_PROTOCOL protocol;
  NetworkBootFile *owner;
};

namespace {

// Upper limit on the size a device may report, 67,108,864 bytes, checked before a buffer is
// allocated.
constexpr UINTN kMaxBootFile = 64 * 1024 * 1024;

// Appends the value's bytes as they lie in memory, so T must be trivially copyable and laid out
// exactly like the node field it stands for.
template <typename T>
void Put(std::vector<UINT8> &out, const T &value) {
  const auto *p = reinterpret_cast<const UINT8 *>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

}  // namespace

NetworkBootFile::NetworkBootFile(Options options) : options_(std::move(options)), loadFile_(std::make_unique<LoadFile>()) {
  loadFile_->protocol.LoadFile = Serve;
  loadFile_->owner = this;
}

NetworkBootFile::~NetworkBootFile() {
  const DxeCore *core = DxeCore::CurrentOrNull();
  // Boot services can be called only while the core exists and they are still active; otherwise
  // the handle and the pool copy are left alone.
  if (handle_ != nullptr && core != nullptr && core->BootServicesActive()) {
    bootServices_->UninstallMultipleProtocolInterfaces(handle_, &kEfiDevicePathProtocolGuid, devicePath_, &kEfiLoadFileProtocolGuid,
                                                       &loadFile_->protocol, nullptr);
    bootServices_->FreePool(devicePath_);
  }
}

std::vector<UINT8> NetworkBootFile::DevicePath() const {
  std::vector<UINT8> path = {ACPI_DEVICE_PATH, ACPI_DP, 12, 0};
  // The PCI root bridge ID and a zero UID take 4 bytes each, which with the 4-byte header gives
  // the node length of 12.
  Put(path, EISA_PNP_ID(0x0A03));
  Put(path, UINT32(0));
  // A PCI node stores the function before the device: the default device 2, function 0 gives the
  // bytes 1, 1, 6, 0, 0, 2.
  path.insert(path.end(), {HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, options_.function, options_.device});
  MAC_ADDR_DEVICE_PATH mac{};
  mac.Header = {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, {sizeof(mac), 0}};
  // The address field is wider than the 6 bytes copied; the zero-initialised rest is its padding.
  std::memcpy(mac.MacAddress.Addr, options_.mac.data(), options_.mac.size());
  mac.IfType = 1;  // Ethernet
  Put(path, mac);
  IPv4_DEVICE_PATH ip{};
  ip.Header = {MESSAGING_DEVICE_PATH, MSG_IPv4_DP, {sizeof(ip), 0}};
  std::memcpy(ip.RemoteIpAddress.Addr, options_.server.data(), options_.server.size());
  // The TFTP port, as a PXE boot would use.
  ip.RemotePort = 69;
  ip.Protocol = 17;  // UDP
  Put(path, ip);
  path.insert(path.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return path;
}

EFI_STATUS NetworkBootFile::Install(EFI_BOOT_SERVICES *bootServices) {
  if (bootServices == nullptr || handle_ != nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<UINT8> path = DevicePath();
  if (EFI_ERROR(bootServices->AllocatePool(EfiBootServicesData, path.size(), &devicePath_))) return EFI_OUT_OF_RESOURCES;
  // The installed path must outlive this call, so a pool copy is published and not the local
  // vector.
  std::memcpy(devicePath_, path.data(), path.size());
  bootServices_ = bootServices;
  const EFI_STATUS status = bootServices->InstallMultipleProtocolInterfaces(&handle_, &kEfiDevicePathProtocolGuid, devicePath_, &kEfiLoadFileProtocolGuid,
                                                                           &loadFile_->protocol, nullptr);
  if (EFI_ERROR(status)) {
    // Clearing both members lets Install be tried again and keeps the destructor from freeing the
    // path a second time.
    bootServices->FreePool(devicePath_);
    devicePath_ = nullptr;
    handle_ = nullptr;
  }
  return status;
}

EFI_STATUS EFIAPI NetworkBootFile::Serve(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN, UINTN *size, void *buffer) {
  NetworkBootFile *device = reinterpret_cast<LoadFile *>(self)->owner;
  // Counted before the arguments are checked, so rejected calls count too. Loading a 1000-byte
  // file through the loader below adds two: the probe that returns 1000, then the copy.
  ++device->requests_;
  if (size == nullptr || (*size != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  const std::vector<UINT8> &file = device->options_.file;
  if (file.empty()) return EFI_NOT_FOUND;
  if (buffer == nullptr || *size < file.size()) {
    *size = file.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, file.data(), file.size());
  *size = file.size();
  return EFI_SUCCESS;
}

void InstallLoadFileLoader(DxeCore &core, pe::PeLoader &pe) {
  Images::Loader previous = core.Images().DevicePathLoader();
  // core and pe are captured by reference and must outlive the installed loader; previous is held
  // by value, so the chain survives this function.
  core.Images().SetDevicePathLoader([&core, &pe, previous](BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, const void *buffer,
                                                           UINTN size, EFI_HANDLE *imageHandle) {
    if (previous) {
      const EFI_STATUS status = previous(bootPolicy, parent, path, buffer, size, imageHandle);
      if (status != EFI_NOT_FOUND) return status;
    }
    EFI_DEVICE_PATH_PROTOCOL *rest = path;
    EFI_HANDLE device = nullptr;
    // LocateDevicePath moves rest past the part that matched the device; the device gets that
    // remainder, while the PE loader later gets the full path.
    if (path == nullptr || EFI_ERROR(core.Protocols().LocateDevicePath(&kEfiLoadFileProtocolGuid, &rest, &device))) return EFI_NOT_FOUND;
    auto *loadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(core.Protocols().Interface(device, kEfiLoadFileProtocolGuid));
    if (loadFile == nullptr || loadFile->LoadFile == nullptr) return EFI_NOT_FOUND;
    UINTN fileSize = 0;
    EFI_STATUS status = loadFile->LoadFile(loadFile, rest, bootPolicy, &fileSize, nullptr);
    // A probe with no buffer can only usefully answer "too small"; success here would mean there
    // is nothing to load, so it becomes EFI_NOT_FOUND.
    if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
    if (fileSize == 0 || fileSize > kMaxBootFile) return EFI_LOAD_ERROR;
    std::vector<UINT8> file(fileSize);
    status = loadFile->LoadFile(loadFile, rest, bootPolicy, &fileSize, file.data());
    if (EFI_ERROR(status)) return status;
    // The read may return less than the probe announced, so the file shrinks to fit; a larger
    // reported size never grows it.
    file.resize(fileSize < file.size() ? fileSize : file.size());
    return pe.Load(bootPolicy, parent, path, file, imageHandle);
  });
}

}  // namespace host
