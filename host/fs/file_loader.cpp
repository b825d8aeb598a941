/*
 * Turns a device path into the bytes of the file it names and passes them to the PE loader.
 * LocateDevicePath splits the path into a handle with a file system and the remaining nodes,
 * FileNameOf joins those nodes into a name, and the file is then opened, sized through its
 * information record and read whole. The volume root is closed as soon as the file has been opened
 * from it.
 */
#include "host/fs/file_loader.h"

#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/simple_file_system.h"

namespace host {

namespace {

constexpr UINTN kMaxImageFile = 64 * 1024 * 1024;

// The file name the file nodes spell, joined as the nodes follow each other; false when a node
// other than a file node follows, or a node's name is not terminated inside it.
bool FileNameOf(const EFI_DEVICE_PATH_PROTOCOL *rest, UINTN size, std::u16string *name) {
  const auto *bytes = reinterpret_cast<const UINT8 *>(rest);
  std::u16string out;
  for (UINTN at = 0; at + 4 <= size;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + at);
    const UINT16 length = DevicePathNodeLength(node);
    if (node->Type == END_DEVICE_PATH_TYPE) break;
    // Four bytes of header and two for the terminator make 6 the least length, and two-byte
    // characters need it even. The last test keeps the name inside the path; the loop condition
    // stops its subtraction from wrapping.
    if (node->Type != MEDIA_DEVICE_PATH || node->SubType != MEDIA_FILEPATH_DP || length < 6 || length % 2 != 0 || length > size - at) return false;
    std::u16string part;
    bool terminated = false;
    for (UINTN c = 4; c + 2 <= length; c += 2) {
      const char16_t ch = static_cast<char16_t>(bytes[at + c] | bytes[at + c + 1] << 8);
      if (ch == 0) {
        terminated = true;
        break;
      }
      part.push_back(ch);
    }
    if (!terminated) return false;
    if (!out.empty() && out.back() != u'\\' && !part.empty() && part.front() != u'\\') out.push_back(u'\\');
    out += part;
    at += length;
  }
  *name = out;
  return true;
}

}  // namespace

EFI_STATUS ReadFileAtDevicePath(ProtocolDb &db, const EFI_DEVICE_PATH_PROTOCOL *path, std::vector<UINT8> *bytes) {
  UINTN size = 0;
  if (path == nullptr || !DevicePathTotalSize(path, &size)) return EFI_INVALID_PARAMETER;
  auto *rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(path);
  EFI_HANDLE device = nullptr;
  if (EFI_ERROR(db.LocateDevicePath(&kEfiSimpleFileSystemProtocolGuid, &rest, &device))) return EFI_NOT_FOUND;
  // LocateDevicePath moved rest past the nodes that led to the device, so only what remains of the
  // total may be walked.
  const UINTN restSize = size - static_cast<UINTN>(reinterpret_cast<const UINT8 *>(rest) - reinterpret_cast<const UINT8 *>(path));
  std::u16string name;
  if (!FileNameOf(rest, restSize, &name) || name.empty()) return EFI_NOT_FOUND;
  auto *fs = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *>(db.Interface(device, kEfiSimpleFileSystemProtocolGuid));
  EFI_FILE_PROTOCOL *root = nullptr;
  if (fs == nullptr || EFI_ERROR(fs->OpenVolume(fs, &root))) return EFI_NOT_FOUND;
  EFI_FILE_PROTOCOL *file = nullptr;
  EFI_STATUS status = root->Open(root, &file, name.c_str(), EFI_FILE_MODE_READ, 0);
  root->Close(root);
  if (EFI_ERROR(status)) return EFI_NOT_FOUND;
  std::vector<UINT8> info(sizeof(EFI_FILE_INFO) + 512);
  UINTN infoSize = info.size();
  status = file->GetInfo(file, &kEfiFileInfoGuid, &infoSize, info.data());
  if (status == EFI_BUFFER_TOO_SMALL) {
    info.resize(infoSize);
    status = file->GetInfo(file, &kEfiFileInfoGuid, &infoSize, info.data());
  }
  EFI_FILE_INFO header{};
  if (!EFI_ERROR(status)) std::memcpy(&header, info.data(), sizeof(header));
  // A file of exactly 67108864 bytes passes; a larger one is turned away before memory is taken
  // for it, with the caller's vector still untouched.
  if (EFI_ERROR(status) || (header.Attribute & EFI_FILE_DIRECTORY) != 0 || header.FileSize > kMaxImageFile) {
    file->Close(file);
    return EFI_NOT_FOUND;
  }
  bytes->assign(header.FileSize, 0);
  UINTN read = bytes->size();
  status = file->Read(file, &read, bytes->data());
  file->Close(file);
  if (EFI_ERROR(status) || read != bytes->size()) return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

void InstallFileSystemLoader(DxeCore &core, pe::PeLoader &pe) {
  // The loader keeps both references, so core and pe must outlive its use. The source buffer
  // arguments are ignored, as the bytes come from the path.
  core.Images().SetDevicePathLoader([&core, &pe](BOOLEAN bootPolicy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, const void *, UINTN,
                                                 EFI_HANDLE *imageHandle) {
    std::vector<UINT8> file;
    EFI_STATUS status = ReadFileAtDevicePath(core.Protocols(), path, &file);
    if (EFI_ERROR(status)) return status;
    return pe.Load(bootPolicy, parent, path, file, imageHandle);
  });
}

}  // namespace host
