/*
 * Turns manifests in a folder into a catalogue of firmware images, loads them as shared objects or
 * from memory buffers, runs them and takes them down again. A load fills a record, CreateHandle
 * moves it into images_ under a new handle, and Authenticate then lets the security protocols
 * judge it. StartImage runs the entry point, and Exit returns to it by throwing. UnloadAndClose
 * undoes a load. ScanFolder has to run before Dispatch, which repeats passes over the catalogue
 * and sends each ready driver through LoadImage and StartImage.
 */
#include "host/core/images.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "host/core/dxe_core.h"
#include "host/core/reset.h"
#include "uefi/protocol/firmware_volume.h"
#include "uefi/protocol/load_file.h"
#include "uefi/protocol/security.h"

namespace host {

namespace {

// Exit unwinds from inside an image back to the StartImage that runs it, the way the real core
// jumps back to where it called the entry point.
struct ImageExit {
  // StartImage compares this with the handle it is running and rethrows on a mismatch, so a nested
  // start cannot swallow an exit meant for an outer one.
  EFI_HANDLE image;
};

constexpr UINTN kMaxInfSize = 64 * 1024;
// Bounds the size a device reports for its file, before a buffer of that size is allocated.
constexpr UINTN kMaxLoadFile2Size = 64 * 1024 * 1024;
// Counted over the whole manifest, since repeated depex lines add to one list.
constexpr UINTN kMaxDepex = 64;

// The last file-path node of a path as text, for what the core tells its observer; for an image
// of a PCI option ROM, where in the ROM and on which function.
std::string FileNodeText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // A null path, or one that cannot be measured, gives empty text. Otherwise the walk keeps two
  // strings: `device` grows from the ACPI and PCI nodes, and `text` is replaced by each later file
  // or ROM node, so the last one wins.
  UINTN size = 0;
  if (path == nullptr || !DevicePathTotalSize(path, &size)) return {};
  const auto *bytes = reinterpret_cast<const UINT8 *>(path);
  std::string text, device;
  for (UINTN at = 0; at + 4 <= size;) {
    // The node length is little-endian in bytes 2 and 3: 0x18 0x00 is 24. It includes the four
    // header bytes, so a smaller value would let the walk stall or land inside a header; the loop
    // stops there and keeps the text gathered so far.
    const UINT16 length = static_cast<UINT16>(bytes[at + 2] | (bytes[at + 3] << 8));
    if (length < 4 || length > size - at || bytes[at] == END_DEVICE_PATH_TYPE) break;
    char node[64];
    if (bytes[at] == MEDIA_DEVICE_PATH && bytes[at + 1] == MEDIA_FILEPATH_DP) {
      text.clear();
      // The name is UTF-16, read as byte pairs until a zero pair or the node's end. Anything
      // outside printable ASCII becomes '?', which keeps control characters out of the observer's
      // text.
      for (UINTN i = at + 4; i + 1 < at + length && (bytes[i] | bytes[i + 1]) != 0; i += 2)
        text.push_back(bytes[i + 1] == 0 && bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '?');
    } else if (bytes[at] == ACPI_DEVICE_PATH && bytes[at + 1] == ACPI_DP && length == 12) {
      UINT32 uid = 0;
      // Copied out instead of read through a pointer, because nodes are packed and the field may
      // be unaligned.
      std::memcpy(&uid, bytes + at + 8, sizeof(uid));
      std::snprintf(node, sizeof(node), "PciRoot(0x%X)", uid);
      // Assigned, not appended: a root bridge starts the device text afresh, and the PCI nodes
      // after it add to it.
      device = node;
    } else if (bytes[at] == HARDWARE_DEVICE_PATH && bytes[at + 1] == HW_PCI_DP && length == 6) {
      // The node stores the function at byte 4 and the device at byte 5, while the text puts the
      // device first: bytes 03 1F print as /Pci(0x1F,0x3).
      std::snprintf(node, sizeof(node), "/Pci(0x%X,0x%X)", bytes[at + 5], bytes[at + 4]);
      device += node;
    } else if (bytes[at] == MEDIA_DEVICE_PATH && bytes[at + 1] == MEDIA_RELATIVE_OFFSET_RANGE_DP && length == 24) {
      UINT64 start = 0;
      std::memcpy(&start, bytes + at + 8, sizeof(start));
      // The longest result is 22 characters, 16 hex digits and 4 more, 42 in all, so it fits in
      // `node`. The device text is appended as gathered so far, which works because the device
      // nodes precede this one in the path.
      std::snprintf(node, sizeof(node), "option ROM image at 0x%llX of ", static_cast<unsigned long long>(start));
      text = node + device;
    }
    at += length;
  }
  return text;
}

// Returns -1 for a character that is not a hex digit; ParseHex uses that to reject the whole text.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// There is no overflow check, so callers must pass at most 16 digits; ParseGuid passes 12 at most.
// Empty text yields 0, and *value is left alone on failure.
bool ParseHex(std::string_view text, UINT64 *value) {
  UINT64 v = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = v << 4 | static_cast<UINT64>(d);
  }
  *value = v;
  return true;
}

// Dropping '\r' lets manifests with CRLF line ends parse like the others. The result is a view
// into the caller's text and lives only as long as that does.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The name becomes part of a file path in PathOf, so slashes and dots are refused. The cast
// matters because isalnum is undefined for negative char values.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// `loadBias` is the search key handed to FindSpan; `base` and `size` are its answer and stay zero
// if no object matches.
struct ImageSpan {
  UINT64 loadBias, base, size;
};

// Callback for dl_iterate_phdr: 0 moves on to the next object, 1 ends the search. The span runs
// from the lowest to the highest loaded address, gaps included: segments at 0 (size 0x1000) and
// 0x2000 (size 0x800) give a size of 0x2800.
int FindSpan(struct dl_phdr_info *info, size_t, void *data) {
  auto *span = static_cast<ImageSpan *>(data);
  if (info->dlpi_addr != span->loadBias) return 0;
  UINT64 lo = ~0ull, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lo = std::min<UINT64>(lo, ph.p_vaddr);
    hi = std::max<UINT64>(hi, ph.p_vaddr + ph.p_memsz);
  }
  // Without a PT_LOAD segment `lo` is still all ones and `hi` zero, so the object has no span to
  // report.
  if (lo > hi) return 0;
  span->base = info->dlpi_addr + lo;
  span->size = hi - lo;
  return 1;
}

void CopyFile(int fromFd, int toFd) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fromFd, buffer, sizeof(buffer));
    if (n <= 0) return;
    for (ssize_t done = 0; done < n;) {
      // A write may accept fewer bytes than offered, so the loop resumes at `done` until the whole
      // block is out.
      const ssize_t w = write(toFd, buffer + done, static_cast<size_t>(n - done));
      if (w <= 0) return;
      done += w;
    }
  }
}

}  // namespace

// Accepts exactly the 8-4-4-4-12 form without braces, in either letter case. *guid is written only
// after all five groups have parsed, so a failure leaves it unchanged.
bool ParseGuid(std::string_view text, EFI_GUID *guid) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
  UINT64 d1 = 0, d2 = 0, d3 = 0, d4 = 0, d5 = 0;
  if (!ParseHex(text.substr(0, 8), &d1) || !ParseHex(text.substr(9, 4), &d2) || !ParseHex(text.substr(14, 4), &d3) ||
      !ParseHex(text.substr(19, 4), &d4) || !ParseHex(text.substr(24, 12), &d5))
    return false;
  guid->Data1 = static_cast<UINT32>(d1);
  guid->Data2 = static_cast<UINT16>(d2);
  guid->Data3 = static_cast<UINT16>(d3);
  // The last two groups are bytes in written order, not integers: a fourth group of C234 gives
  // Data4[0] = 0xC2 and Data4[1] = 0x34.
  guid->Data4[0] = static_cast<UINT8>(d4 >> 8);
  guid->Data4[1] = static_cast<UINT8>(d4);
  // The shifts run 40, 32, down to 0, so the first two of the twelve digits land in Data4[2] and
  // the last two in Data4[7].
  for (int i = 0; i < 6; ++i) guid->Data4[2 + i] = static_cast<UINT8>(d5 >> (8 * (5 - i)));
  return true;
}

// These strings are also the manifest format: ParseImageInf matches the value of `type` against
// them, so changing one changes which manifests are accepted.
const char *ImageTypeName(ImageType type) {
  switch (type) {
    case ImageType::DxeDriver: return "DXE_DRIVER";
    case ImageType::RuntimeDriver: return "DXE_RUNTIME_DRIVER";
    case ImageType::SmmDriver: return "DXE_SMM_DRIVER";
    case ImageType::Application: return "UEFI_APPLICATION";
  }
  return "?";
}

// Reads key=value lines, skipping blanks and lines that start with '#'. Unknown keys are ignored,
// but a line without '=' fails the whole manifest. The result is built in `out` and moved to *inf
// only on success, so a failed parse leaves the caller's object as it was.
EFI_STATUS ParseImageInf(std::string_view text, ImageInf *inf) {
  if (inf == nullptr || text.size() > kMaxInfSize) return EFI_INVALID_PARAMETER;
  ImageInf out;
  bool haveName = false, haveType = false, haveGuid = false;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    // With no newline left, find returns npos and substr takes the rest, so a last line without a
    // line end is still read.
    std::string_view line = Trim(text.substr(0, eol));
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return EFI_VOLUME_CORRUPTED;
    const std::string_view key = Trim(line.substr(0, eq));
    const std::string_view value = Trim(line.substr(eq + 1));
    if (key == "name") {
      if (!ValidName(value)) return EFI_VOLUME_CORRUPTED;
      out.name = std::string(value);
      haveName = true;
    } else if (key == "type") {
      static constexpr ImageType kTypes[] = {ImageType::DxeDriver, ImageType::RuntimeDriver, ImageType::SmmDriver, ImageType::Application};
      // Cleared first so that a repeated `type` line is judged on its own value and cannot pass on
      // the strength of an earlier one.
      haveType = false;
      for (ImageType t : kTypes)
        if (value == ImageTypeName(t)) {
          out.type = t;
          haveType = true;
        }
      if (!haveType) return EFI_VOLUME_CORRUPTED;
    } else if (key == "file_guid") {
      if (!ParseGuid(value, &out.fileGuid)) return EFI_VOLUME_CORRUPTED;
      haveGuid = true;
    } else if (key == "depex") {
      std::string_view rest = value;
      while (!rest.empty()) {
        const size_t sp = rest.find(' ');
        const std::string_view word = rest.substr(0, sp);
        rest = sp == std::string_view::npos ? std::string_view{} : Trim(rest.substr(sp + 1));
        if (word.empty()) continue;
        EFI_GUID g{};
        if (out.depex.size() >= kMaxDepex || !ParseGuid(word, &g)) return EFI_VOLUME_CORRUPTED;
        out.depex.push_back(g);
      }
    }
  }
  // `depex` is the optional key: without it the list stays empty, which DepexSatisfied treats as
  // ready at once.
  if (!haveName || !haveType || !haveGuid) return EFI_VOLUME_CORRUPTED;
  *inf = std::move(out);
  return EFI_SUCCESS;
}

// ---- The catalogue ------------------------------------------------------------------------------

Images::Images(DxeCore &core) : core_(core) {}

Images::~Images() { CloseAll(); }

// Collects the valid manifests, then builds the catalogue either from all of them, sorted by name,
// or from `only` in the order given. That order matters, because Dispatch walks the catalogue from
// front to back. A bad manifest is logged and skipped, whereas a requested name that is absent
// fails the scan.
EFI_STATUS Images::ScanFolder(const std::string &folder, const std::vector<std::string> &only) {
  folder_ = folder;
  std::vector<ImageInf> found;
  DIR *dir = opendir(folder.c_str());
  if (dir == nullptr) return EFI_NOT_FOUND;
  while (dirent *entry = readdir(dir)) {
    const std::string file = entry->d_name;
    // The minimum of five characters demands at least one before the extension, so a file called
    // just ".inf" is passed over.
    if (file.size() < 5 || file.compare(file.size() - 4, 4, ".inf") != 0) continue;
    std::ifstream in(folder + "/" + file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ImageInf inf;
    // The manifest's name must equal its file name, since PathOf derives the shared object's path
    // from that name alone.
    if (EFI_ERROR(ParseImageInf(text, &inf)) || inf.name + ".inf" != file) {
      core_.Log("image manifest %s is malformed; skipped", file.c_str());
      continue;
    }
    found.push_back(std::move(inf));
  }
  closedir(dir);
  // readdir gives no defined order; sorting keeps the dispatch order the same from one run to the
  // next.
  std::sort(found.begin(), found.end(), [](const ImageInf &a, const ImageInf &b) { return a.name < b.name; });
  catalogue_.clear();
  if (only.empty()) {
    catalogue_ = std::move(found);
  } else {
    for (const auto &name : only) {
      auto it = std::find_if(found.begin(), found.end(), [&](const ImageInf &i) { return i.name == name; });
      if (it == found.end()) {
        core_.Log("image %s is not in %s", name.c_str(), folder.c_str());
        return EFI_NOT_FOUND;
      }
      catalogue_.push_back(*it);
    }
  }
  // Parallel to catalogue_ by index, so it must be resized whenever the catalogue is rebuilt. This
  // also makes each entry eligible for dispatch again.
  dispatchState_.assign(catalogue_.size(), {});
  return EFI_SUCCESS;
}

std::string Images::PathOf(const std::string &name) const { return folder_ + "/" + name + ".so"; }

// The pointer refers into catalogue_ and is good only until the next ScanFolder. With duplicate
// GUIDs the first entry wins.
const ImageInf *Images::FindInCatalogue(const EFI_GUID &fileGuid) const {
  for (const auto &inf : catalogue_)
    if (inf.fileGuid == fileGuid) return &inf;
  return nullptr;
}

// Builds a 44-byte path: two nodes of 20 bytes (4 of header, 16 of GUID) and a 4-byte end node.
// LoadImage recognises the file node by its place just before the end, so the two must stay in
// step. Bytes not written here are zero from the vector's construction.
std::vector<UINT8> Images::FirmwareFilePath(const EFI_GUID &fileGuid) const {
  std::vector<UINT8> path(20 + 20 + 4);
  auto node = [&](size_t at, UINT8 subType, const EFI_GUID &guid) {
    path[at] = MEDIA_DEVICE_PATH;
    path[at + 1] = subType;
    path[at + 2] = 20;
    path[at + 3] = 0;
    std::memcpy(&path[at + 4], &guid, sizeof(guid));
  };
  node(0, MEDIA_PIWG_FW_VOL_DP, kHostFirmwareVolumeGuid);
  node(20, MEDIA_PIWG_FW_FILE_DP, fileGuid);
  path[40] = END_DEVICE_PATH_TYPE;
  path[41] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path[42] = 4;
  return path;
}

// A linear search; if several copies are loaded under one name, the first in map order is
// returned.
EFI_HANDLE Images::Find(const std::string &name) const {
  for (const auto &[handle, record] : images_)
    if (record.name == name) return handle;
  return nullptr;
}

std::string Images::NameOf(EFI_HANDLE handle) const {
  auto it = images_.find(handle);
  return it == images_.end() ? std::string() : it->second.name;
}

// Covers runtime and SMM images only, as half-open ranges: base 0x1000 with size 0x100 holds
// 0x10FF but not 0x1100. Subtracting the base after the comparison avoids an overflow in base +
// size. Records with no known span have size 0 and are skipped.
bool Images::InRuntimeImage(UINT64 address) const {
  for (const auto &[handle, record] : images_)
    if ((record.type == ImageType::RuntimeDriver || record.type == ImageType::SmmDriver) && record.size != 0 &&
        address >= record.base && address - record.base < record.size)
      return true;
  return false;
}

bool Images::Resident(const std::string &path) {
  // RTLD_NOLOAD yields a handle only if the object is already in the process, but that handle
  // still counts as a reference, hence the dlclose below.
  void *dl = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (dl == nullptr) return false;
  dlclose(dl);
  return true;
}

// ---- Loading ------------------------------------------------------------------------------------

EFI_STATUS Images::CreateHandle(Record &record, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath, EFI_HANDLE *imageHandle) {
  // On success the record is moved into images_ and the caller must not read its own copy again.
  // On failure it has not been touched, so the caller still owns the library or pages in it and
  // has to release them.
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(core_.CoreAllocate(EfiBootServicesData, sizeof(EFI_LOADED_IMAGE_PROTOCOL)));
  if (loaded == nullptr) return EFI_OUT_OF_RESOURCES;
  // Fields not set below stay null. Unload is one of them: until the image fills it in,
  // UnloadImage refuses to unload the image once started.
  std::memset(loaded, 0, sizeof(*loaded));
  loaded->Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded->ParentHandle = parent;
  loaded->SystemTable = core_.SystemTable();
  loaded->ImageBase = reinterpret_cast<void *>(record.base);
  loaded->ImageSize = record.size;
  // The code and data types follow the image type; SMM drivers are reported with the runtime
  // types.
  switch (record.type) {
    case ImageType::DxeDriver:
      loaded->ImageCodeType = EfiBootServicesCode;
      loaded->ImageDataType = EfiBootServicesData;
      break;
    case ImageType::RuntimeDriver:
    case ImageType::SmmDriver:
      loaded->ImageCodeType = EfiRuntimeServicesCode;
      loaded->ImageDataType = EfiRuntimeServicesData;
      break;
    case ImageType::Application:
      loaded->ImageCodeType = EfiLoaderCode;
      loaded->ImageDataType = EfiLoaderData;
      break;
  }
  EFI_DEVICE_PATH_PROTOCOL *fullPath = nullptr;
  UINTN size = 0;
  // Without a usable path, `fullPath` stays null and the device path protocol is installed with a
  // null interface.
  if (devicePath != nullptr && DevicePathTotalSize(devicePath, &size)) {
    fullPath = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(core_.CoreAllocate(EfiBootServicesData, size));
    if (fullPath == nullptr) {
      core_.CoreFree(loaded);
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(fullPath, devicePath, size);
    // The device the image came from, and the file path relative to it.
    EFI_DEVICE_PATH_PROTOCOL *rest = fullPath;
    EFI_HANDLE device = nullptr;
    // LocateDevicePath moves `rest` past the part that names the device, leaving the path relative
    // to it. If no device matches, FilePath keeps the whole path and DeviceHandle stays null.
    if (core_.Protocols().LocateDevicePath(&kEfiDevicePathProtocolGuid, &rest, &device) == EFI_SUCCESS) {
      loaded->DeviceHandle = device;
    } else {
      rest = fullPath;
    }
    UINTN restSize = 0;
    DevicePathTotalSize(rest, &restSize);
    auto *file = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(core_.CoreAllocate(EfiBootServicesData, restSize));
    // Running out of memory here does not fail the load; the image just has a null FilePath.
    if (file != nullptr) std::memcpy(file, rest, restSize);
    loaded->FilePath = file;
  }
  EFI_HANDLE handle = nullptr;
  const ProtocolDb::ProtocolInterface list[] = {{&kEfiLoadedImageProtocolGuid, loaded}, {&kEfiLoadedImageDevicePathProtocolGuid, fullPath}};
  // A null handle asks for a new one. The cleanup below frees all the buffers, so a failed install
  // must leave none of them in the database.
  EFI_STATUS status = core_.Protocols().InstallMultipleProtocolInterfaces(&handle, list);
  if (EFI_ERROR(status)) {
    if (loaded->FilePath) core_.CoreFree(loaded->FilePath);
    if (fullPath) core_.CoreFree(fullPath);
    core_.CoreFree(loaded);
    return status;
  }
  // The record keeps the raw pointers because UnloadAndClose needs them twice, to name the
  // interfaces it uninstalls and to free the memory.
  record.loaded = loaded;
  record.devicePath = fullPath;
  images_.emplace(handle, std::move(record));
  *imageHandle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS Images::LoadFromCatalogue(const ImageInf &inf, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath, EFI_HANDLE *imageHandle) {
  Record record;
  record.name = inf.name;
  record.type = inf.type;
  record.path = PathOf(inf.name);
  // The loader shares an object between two opens of one path; a second copy of an image that
  // is still loaded comes from a private copy of the file, so it has globals of its own.
  std::string openPath = record.path;
  // Covers the second-copy case: the file is copied into an anonymous memory file, whose different
  // path makes the loader treat it as another object.
  if (Resident(record.path)) {
    const int src = open(record.path.c_str(), O_RDONLY | O_CLOEXEC);
    record.memfd = memfd_create(inf.name.c_str(), MFD_CLOEXEC);
    if (src < 0 || record.memfd < 0) {
      if (src >= 0) close(src);
      if (record.memfd >= 0) close(record.memfd);
      return EFI_LOAD_ERROR;
    }
    CopyFile(src, record.memfd);
    close(src);
    // The descriptor must stay open while the image is loaded, because its number is part of the
    // path that CloseLibrary later uses to check residency.
    openPath = "/proc/self/fd/" + std::to_string(record.memfd);
  }
  // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of at some later call.
  // RTLD_LOCAL keeps one image's symbols from satisfying another's, which matters as they all
  // export _ModuleEntryPoint.
  record.dl = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (record.dl == nullptr) {
    core_.Log("image %s does not load: %s", inf.name.c_str(), dlerror());
    if (record.memfd >= 0) close(record.memfd);
    return EFI_LOAD_ERROR;
  }
  record.entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(record.dl, "_ModuleEntryPoint"));
  if (record.entry == nullptr) {
    core_.Log("image %s has no _ModuleEntryPoint", inf.name.c_str());
    CloseLibrary(record);
    return EFI_LOAD_ERROR;
  }
  link_map *map = nullptr;
  // l_addr is the load bias, not necessarily the first mapped address, so FindSpan works out the
  // real range from the program headers. If this fails, base and size stay as they were and the
  // load goes on.
  if (dlinfo(record.dl, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr) {
    ImageSpan span{static_cast<UINT64>(map->l_addr), 0, 0};
    dl_iterate_phdr(&FindSpan, &span);
    record.base = span.base;
    record.size = span.size;
  }
  EFI_STATUS status = CreateHandle(record, parent, devicePath, imageHandle);
  if (EFI_ERROR(status)) {
    CloseLibrary(record);
    return status;
  }
  // The image as the volume holds it, for the security protocols to judge; a platform without a
  // volume protocol still asks them, without a buffer.
  std::vector<UINT8> file;
  UINT32 authenticationStatus = 0;
  // The result is deliberately not needed: when nothing can be read, `file` stays empty and
  // Authenticate passes a null buffer.
  ReadFirmwareFile(devicePath, inf.fileGuid, &file, &authenticationStatus);
  status = Authenticate(*imageHandle, FALSE, file, true, authenticationStatus);
  // After a security violation the caller keeps the handle: the image stays loaded, but StartImage
  // refuses it. For other errors Authenticate has already unloaded the image, so the handle must
  // not get out.
  if (EFI_ERROR(status) && status != EFI_SECURITY_VIOLATION) *imageHandle = nullptr;
  return status;
}

bool Images::ReadFirmwareFile(EFI_DEVICE_PATH_PROTOCOL *devicePath, const EFI_GUID &fileGuid, std::vector<UINT8> *file, UINT32 *authenticationStatus) {
  if (devicePath == nullptr) return false;
  // LocateDevicePath advances the pointer it is given, so it works on a copy and the caller's
  // stays put.
  EFI_DEVICE_PATH_PROTOCOL *rest = devicePath;
  EFI_HANDLE volume = nullptr;
  if (core_.Protocols().LocateDevicePath(&kEfiFirmwareVolume2ProtocolGuid, &rest, &volume) != EFI_SUCCESS) return false;
  auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(core_.Protocols().Interface(volume, kEfiFirmwareVolume2ProtocolGuid));
  if (fv == nullptr || fv->ReadSection == nullptr) return false;
  // A null buffer asks ReadSection to allocate one from pool. The bytes are copied into the vector
  // and the pool buffer is freed here, so the caller has nothing to release.
  void *buffer = nullptr;
  UINTN size = 0;
  if (fv->ReadSection(fv, &fileGuid, EFI_SECTION_PE32, 0, &buffer, &size, authenticationStatus) != EFI_SUCCESS || buffer == nullptr) return false;
  file->assign(static_cast<const UINT8 *>(buffer), static_cast<const UINT8 *>(buffer) + size);
  core_.BootServices()->FreePool(buffer);
  return true;
}

// The handle must already be in images_, as `at` throws otherwise. With neither security protocol
// installed the image is accepted. A violation only marks the record, while any other error
// unloads the image, after which `record` refers to nothing.
EFI_STATUS Images::Authenticate(EFI_HANDLE handle, BOOLEAN bootPolicy, std::span<const UINT8> file, bool fromVolume, UINT32 authenticationStatus) {
  Record &record = images_.at(handle);
  EFI_STATUS status = EFI_SUCCESS;
  void *security = nullptr, *security2 = nullptr;
  // The status is not checked; the pointers start null, and null is what marks a protocol as
  // absent below.
  core_.Protocols().LocateProtocol(&kEfiSecurityArchProtocolGuid, nullptr, &security);
  core_.Protocols().LocateProtocol(&kEfiSecurity2ArchProtocolGuid, nullptr, &security2);
  // The second protocol judges every image with its bytes; the first hears in addition what the
  // volume said of an image that came from one.
  if (security2 != nullptr) {
    auto *arch = static_cast<EFI_SECURITY2_ARCH_PROTOCOL *>(security2);
    status = arch->FileAuthentication(arch, record.devicePath, file.empty() ? nullptr : const_cast<UINT8 *>(file.data()), file.size(), bootPolicy);
    // The first protocol is asked only once the second has agreed, so it can add a refusal but
    // never overturn one.
    if (!EFI_ERROR(status) && fromVolume && security != nullptr) {
      auto *state = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(security);
      status = state->FileAuthenticationState(state, authenticationStatus, record.devicePath);
    }
  } else if (security != nullptr && record.devicePath != nullptr) {
    auto *state = static_cast<EFI_SECURITY_ARCH_PROTOCOL *>(security);
    status = state->FileAuthenticationState(state, authenticationStatus, record.devicePath);
  }
  if (status == EFI_SECURITY_VIOLATION) {
    record.securityViolation = true;
    return EFI_SECURITY_VIOLATION;
  }
  if (EFI_ERROR(status)) {
    UnloadAndClose(handle);
    return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Images::LoadForeign(const ForeignImage &foreign, BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath,
                               EFI_HANDLE *imageHandle) {
  // Loads an image supplied as bytes plus a callable body. The bytes are copied into firmware
  // pages for others to inspect, while StartImage runs `body` and not the copy.
  if (imageHandle == nullptr || !IsImage(parentImageHandle) || foreign.file.empty()) return EFI_INVALID_PARAMETER;
  *imageHandle = nullptr;
  Record record;
  record.name = foreign.name;
  record.type = foreign.type;
  record.body = foreign.body;
  const EFI_MEMORY_TYPE codeType = foreign.type == ImageType::Application ? EfiLoaderCode
                                   : foreign.type == ImageType::DxeDriver  ? EfiBootServicesCode
                                                                           : EfiRuntimeServicesCode;
  // Rounds up to whole 4 KiB pages: a 5000-byte file takes two. record.size keeps the exact 5000.
  record.pageCount = EFI_SIZE_TO_PAGES(foreign.file.size());
  if (EFI_ERROR(core_.Memory().AllocatePages(AllocateAnyPages, codeType, record.pageCount, &record.pages))) return EFI_OUT_OF_RESOURCES;
  std::memcpy(reinterpret_cast<void *>(record.pages), foreign.file.data(), foreign.file.size());
  record.base = record.pages;
  record.size = foreign.file.size();
  // Saved before CreateHandle, which moves the record away on success; both the cleanup and the
  // authentication below need these values.
  const EFI_PHYSICAL_ADDRESS pages = record.pages;
  const UINTN pageCount = record.pageCount;
  EFI_STATUS status = CreateHandle(record, parentImageHandle, devicePath, imageHandle);
  if (EFI_ERROR(status)) {
    core_.Memory().FreePages(pages, pageCount);
    return status;
  }
  const std::string file = FileNodeText(devicePath);
  // The security protocols judge the copy in firmware memory, where the image is loaded from.
  status = Authenticate(*imageHandle, bootPolicy, {reinterpret_cast<const UINT8 *>(pages), foreign.file.size()});
  // Reported for each verdict: any error counts as Refused, including a violation that leaves the
  // image loaded.
  if (observer_) observer_({EFI_ERROR(status) ? ImageEvent::Kind::Refused : ImageEvent::Kind::Allowed, foreign.name, file, status});
  if (EFI_ERROR(status) && status != EFI_SECURITY_VIOLATION) *imageHandle = nullptr;
  return status;
}

EFI_STATUS Images::LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath, void *sourceBuffer, UINTN sourceSize, EFI_HANDLE *imageHandle) {
  // Tries the sources in a fixed order: a caller's buffer, then the catalogue for a firmware-file
  // path, then the device path loader, and last the load-file-2 protocol. *imageHandle is cleared
  // first, so an early failure leaves null there.
  if (imageHandle == nullptr || !IsImage(parentImageHandle)) return EFI_INVALID_PARAMETER;
  *imageHandle = nullptr;
  if (sourceBuffer != nullptr) {
    if (!bufferLoader_) return EFI_UNSUPPORTED;
    return bufferLoader_(bootPolicy, parentImageHandle, devicePath, sourceBuffer, sourceSize, imageHandle);
  }
  if (devicePath == nullptr) return EFI_NOT_FOUND;
  UINTN size = 0;
  if (!DevicePathTotalSize(devicePath, &size)) return EFI_INVALID_PARAMETER;
  // A firmware-file node just before the end names an image of the platform's volume.
  const auto *bytes = reinterpret_cast<const UINT8 *>(devicePath);
  const EFI_DEVICE_PATH_PROTOCOL *last = nullptr;
  // The strict comparison stops before the final 4-byte end node. For the 44-byte path of
  // FirmwareFilePath, `at` goes 0, 20, 40 and stops as 44 < 44 is false, leaving `last` on the
  // file node at 20.
  for (UINTN at = 0; at + 4 < size;) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + at);
    if (node->Type == END_DEVICE_PATH_TYPE) {
      last = nullptr;  // a second instance: not a firmware file
      break;
    }
    last = node;
    at += DevicePathNodeLength(node);
  }
  if (last != nullptr && last->Type == MEDIA_DEVICE_PATH && last->SubType == MEDIA_PIWG_FW_FILE_DP && DevicePathNodeLength(last) == 20) {
    EFI_GUID file{};
    std::memcpy(&file, reinterpret_cast<const UINT8 *>(last) + 4, sizeof(file));
    const ImageInf *inf = FindInCatalogue(file);
    // A firmware-file path that is not in the catalogue ends here; the other loaders are not tried
    // for it.
    if (inf == nullptr) return EFI_NOT_FOUND;
    return LoadFromCatalogue(*inf, parentImageHandle, devicePath, imageHandle);
  }
  EFI_STATUS status = devicePathLoader_ ? devicePathLoader_(bootPolicy, parentImageHandle, devicePath, nullptr, 0, imageHandle) : EFI_NOT_FOUND;
  // Only "not found" moves on to the next source; any other answer, an error included, is final.
  // Boot options stop here as well.
  if (status != EFI_NOT_FOUND || bootPolicy) return status;
  return LoadThroughLoadFile2(parentImageHandle, devicePath, imageHandle);
}

EFI_STATUS Images::LoadThroughLoadFile2(EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath, EFI_HANDLE *imageHandle) {
  // Not a boot option: a device that serves the image itself (a PCI function's ROM) is asked
  // through its load-file-2 protocol, and the file it hands out is loaded as from a buffer.
  EFI_DEVICE_PATH_PROTOCOL *rest = devicePath;
  EFI_HANDLE device = nullptr;
  if (core_.Protocols().LocateDevicePath(&kEfiLoadFile2ProtocolGuid, &rest, &device) != EFI_SUCCESS) return EFI_NOT_FOUND;
  auto *loadFile = static_cast<EFI_LOAD_FILE_PROTOCOL *>(core_.Protocols().Interface(device, kEfiLoadFile2ProtocolGuid));
  if (loadFile == nullptr || loadFile->LoadFile == nullptr || !bufferLoader_) return EFI_NOT_FOUND;
  UINTN size = 0;
  // The first call offers no space, so a device that has the file answers EFI_BUFFER_TOO_SMALL and
  // sets the size. Success at this point would mean no file was delivered, and is turned into "not
  // found".
  EFI_STATUS status = loadFile->LoadFile(loadFile, rest, FALSE, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(status) ? status : EFI_NOT_FOUND;
  if (size == 0 || size > kMaxLoadFile2Size) return EFI_LOAD_ERROR;
  std::vector<UINT8> file(size);
  UINTN got = size;
  status = loadFile->LoadFile(loadFile, rest, FALSE, &got, file.data());
  if (EFI_ERROR(status)) return status;
  // The device sets the size again on the second call; a larger value than the buffer would make
  // the loader read past its end.
  if (got > file.size()) return EFI_LOAD_ERROR;
  return bufferLoader_(FALSE, parentImageHandle, devicePath, file.data(), got, imageHandle);
}

// Makes an image handle with no code behind it, a child of the core image. Being marked as
// started, it is refused by StartImage. Null means the handle could not be created.
EFI_HANDLE Images::CreateTestImage(const std::string &name, ImageType type) {
  Record record;
  record.name = name;
  record.type = type;
  record.started = true;
  EFI_HANDLE handle = nullptr;
  if (EFI_ERROR(CreateHandle(record, coreImage_, nullptr, &handle))) return nullptr;
  return handle;
}

// ---- Running ------------------------------------------------------------------------------------

EFI_STATUS Images::StartImage(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData) {
  auto it = images_.find(imageHandle);
  // Foreign images are recognised by their firmware pages, as they have no entry point in a shared
  // object.
  const bool foreign = it != images_.end() && it->second.pages != 0;
  if (it == images_.end() || it->second.started || (it->second.entry == nullptr && !foreign)) return EFI_INVALID_PARAMETER;
  if (it->second.securityViolation) return EFI_SECURITY_VIOLATION;
  Record &record = it->second;
  // Taken out of the record because the image may unload itself while it runs, which erases the
  // record and leaves the reference dangling.
  const ImageType type = record.type;
  const EFI_IMAGE_ENTRY_POINT entry = record.entry;
  const auto body = record.body;
  if (type == ImageType::SmmDriver && !smmRunner_) return EFI_UNSUPPORTED;
  // Set before the entry point is called, so the image cannot be started a second time from within
  // its own run, and so Exit treats it as running.
  record.started = true;

  // The image runs with its memory charged to it and its handle on top of the stack; both are
  // put back however it ends (return, Exit, or a reset that unwinds the whole boot).
  struct Running {
    Images &images;
    EFI_HANDLE savedOwner;
    EFI_TPL tpl;
    // Saves the previous owner and TPL before changing anything, so nested starts each restore the
    // state of the one around them.
    Running(Images &i, EFI_HANDLE h) : images(i), savedOwner(i.core_.Memory().Owner()), tpl(i.core_.Events().CurrentTpl()) {
      images.stack_.push_back(h);
      images.core_.Memory().SetOwner(h);
    }
    ~Running() {
      images.stack_.pop_back();
      images.core_.Memory().SetOwner(savedOwner);
      EventSystem &events = images.core_.Events();
      // An exception still in flight means the boot or an outer image is being unwound, so the TPL
      // is wound back through UnwindTo. The image's own Exit does not come this way: it is caught
      // inside this object's scope, so it takes the same branch as a plain return.
      if (std::uncaught_exceptions() > 0)
        events.UnwindTo(tpl);
      else if (events.CurrentTpl() > tpl)
        events.RestoreTPL(tpl);
    }
  };
  EFI_STATUS status = EFI_SUCCESS;
  const std::string name = record.name, file = FileNodeText(record.devicePath);
  if (foreign && observer_) observer_({ImageEvent::Kind::Started, name, file, EFI_SUCCESS});
  {
    Running running(*this, imageHandle);
    try {
      if (foreign)
        status = body ? body(imageHandle, core_.SystemTable()) : EFI_SUCCESS;
      else
        status = type == ImageType::SmmDriver ? smmRunner_(entry, imageHandle, core_.SystemTable()) : entry(imageHandle, core_.SystemTable());
    } catch (const ImageExit &exit) {
      if (exit.image != imageHandle) throw;
      auto again = images_.find(exit.image);
      // The status travels in the record, not in the exception; Exit stored it there before
      // throwing.
      status = again == images_.end() ? EFI_SUCCESS : again->second.exitStatus;
    }
  }
  if (foreign && observer_) observer_({ImageEvent::Kind::Returned, name, file, status});
  // Looked up again because the image may have removed its own record, which would invalidate the
  // old iterator.
  it = images_.find(imageHandle);
  if (it == images_.end()) return status;  // the image unloaded itself
  // The exit data passes to the caller only if both out pointers are given; otherwise it is freed
  // here.
  if (exitDataSize != nullptr && exitData != nullptr) {
    *exitDataSize = it->second.exitDataSize;
    *exitData = it->second.exitData;
  } else if (it->second.exitData != nullptr) {
    core_.Memory().FreePool(it->second.exitData);
  }
  // The buffer has been handed over or freed by now; clearing the pointer stops UnloadAndClose
  // from freeing it again.
  it->second.exitData = nullptr;
  it->second.exitDataSize = 0;
  // An application is done when it returns; a driver that failed leaves nothing behind.
  if (EFI_ERROR(status) || type == ImageType::Application) UnloadAndClose(imageHandle);
  return status;
}

EFI_STATUS Images::Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16 *exitData) {
  auto it = images_.find(imageHandle);
  if (it == images_.end()) return EFI_INVALID_PARAMETER;
  // Exiting an image that was loaded but not started simply unloads it, and the call returns
  // normally.
  if (!it->second.started) {
    UnloadAndClose(imageHandle);
    return EFI_SUCCESS;
  }
  // Only the image running right now may exit; for an outer one, the frames of the images it
  // started would still be on the stack.
  if (imageHandle != CurrentImage()) return EFI_INVALID_PARAMETER;
  Record &record = it->second;
  record.exitStatus = exitStatus;
  // The exit data is the image's own pool buffer; it passes to whoever started the image.
  if (exitData != nullptr && exitDataSize != 0) {
    record.exitData = exitData;
    record.exitDataSize = exitDataSize;
  }
  // Does not return to the image: its frames are unwound up to StartImage, which then reads the
  // status and data stored above.
  throw ImageExit{imageHandle};
}

EFI_STATUS Images::UnloadImage(EFI_HANDLE imageHandle) {
  auto it = images_.find(imageHandle);
  if (it == images_.end()) return EFI_INVALID_PARAMETER;
  // A started image is unloaded only with its own consent: it needs an Unload function, and an
  // error from that function leaves the image in place. One that was not started is dropped
  // directly.
  if (it->second.started) {
    EFI_IMAGE_UNLOAD unload = it->second.loaded != nullptr ? it->second.loaded->Unload : nullptr;
    if (unload == nullptr) return EFI_UNSUPPORTED;
    EFI_STATUS status = unload(imageHandle);
    if (EFI_ERROR(status)) return status;
  }
  // Checked again because the image's Unload function may already have removed the record; `it`
  // must not be used after that call.
  if (IsImage(imageHandle)) UnloadAndClose(imageHandle);
  return EFI_SUCCESS;
}

// Closing twice does no harm, since both fields are reset. The residency check has to come before
// the memory file is closed, because the path it tests goes through that descriptor.
void Images::CloseLibrary(Record &record) {
  if (record.dl != nullptr) {
    dlclose(record.dl);
    record.dl = nullptr;
    // Fresh globals on the next load depend on the object really leaving the process.
    const std::string path = record.memfd >= 0 ? "/proc/self/fd/" + std::to_string(record.memfd) : record.path;
    if (Resident(path)) core_.Log("image %s stayed resident after it was closed", record.name.c_str());
  }
  if (record.memfd >= 0) {
    close(record.memfd);
    record.memfd = -1;
  }
}

// An unknown handle is ignored. The record leaves images_ first, so anything called during the
// teardown no longer finds the image. The interfaces are uninstalled before their memory is freed,
// and the library is closed last.
void Images::UnloadAndClose(EFI_HANDLE handle) {
  auto it = images_.find(handle);
  if (it == images_.end()) return;
  Record record = std::move(it->second);
  images_.erase(it);
  ProtocolDb &db = core_.Protocols();
  db.ForgetAgent(handle);
  db.UninstallProtocolInterface(handle, &kEfiLoadedImageDevicePathProtocolGuid, record.devicePath);
  db.UninstallProtocolInterface(handle, &kEfiLoadedImageProtocolGuid, record.loaded);
  if (record.loaded != nullptr) {
    if (record.loaded->FilePath != nullptr) core_.CoreFree(record.loaded->FilePath);
    core_.CoreFree(record.loaded);
  }
  if (record.devicePath != nullptr) core_.CoreFree(record.devicePath);
  if (record.exitData != nullptr) core_.Memory().FreePool(record.exitData);
  if (record.pages != 0) core_.Memory().FreePages(record.pages, record.pageCount);
  CloseLibrary(record);
}

void Images::CloseAll() {
  // Newest first (handles grow with creation), so an image loaded by another goes before it.
  while (!images_.empty()) {
    // Relies on images_ being ordered by handle. Only the library is closed here; protocols, pool
    // and pages are not touched, unlike in UnloadAndClose.
    auto newest = std::prev(images_.end());
    Record record = std::move(newest->second);
    images_.erase(newest);
    CloseLibrary(record);
  }
}

// ---- The dispatcher -----------------------------------------------------------------------------

bool Images::DepexSatisfied(const ImageInf &inf) const {
  // Each GUID must be present, in any order. For an SMM driver, a protocol known to the SMM side
  // counts as well as one in the main database.
  for (const auto &guid : inf.depex) {
    if (core_.Protocols().HasProtocol(guid)) continue;
    if (inf.type == ImageType::SmmDriver && smmHasProtocol_ && smmHasProtocol_(guid)) continue;
    return false;
  }
  return true;
}

EFI_STATUS Images::Dispatch() {
  // A driver that calls Dispatch from its entry point is turned away here; the pass already under
  // way picks up whatever that driver has made ready.
  if (dispatching_) return EFI_ALREADY_STARTED;
  struct Flag {
    bool &flag;
    explicit Flag(bool &f) : flag(f) { flag = true; }
    // Cleared by the destructor so that a reset, which unwinds through here as an exception, does
    // not leave the dispatcher locked.
    ~Flag() { flag = false; }
  } dispatching(dispatching_);
  bool any = false;
  // Passes repeat until one starts nothing. If A needs a protocol that B installs and A comes
  // first, pass one skips A and runs B, pass two runs A, and pass three finds nothing and ends the
  // loop.
  for (bool progress = true; progress;) {
    progress = false;
    for (size_t i = 0; i < catalogue_.size(); ++i) {
      // A copy, so it stays valid even if the catalogue changes while the driver runs.
      const ImageInf inf = catalogue_[i];
      if (dispatchState_[i].dispatched || inf.type == ImageType::Application) continue;
      // An SMM driver waits for the SMM core.
      if (inf.type == ImageType::SmmDriver && !smmRunner_) continue;
      if (!DepexSatisfied(inf)) continue;
      // Marked before the load, so a driver that fails is not tried again; this is also what
      // guarantees that the loop ends.
      dispatchState_[i].dispatched = true;
      progress = any = true;
      std::vector<UINT8> path = FirmwareFilePath(inf.fileGuid);
      EFI_HANDLE handle = nullptr;
      // Goes through LoadImage with a firmware-file path, so dispatched drivers take the same
      // route and authentication as ones loaded by path from elsewhere.
      EFI_STATUS status = LoadImage(FALSE, coreImage_, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data()), nullptr, 0, &handle);
      if (EFI_ERROR(status)) {
        core_.Log("image %s was not loaded (0x%llx)", inf.name.c_str(), static_cast<unsigned long long>(status));
        // started_ also records drivers that failed to load, with the load error in place of a
        // return status.
        started_.emplace_back(inf.name, status);
        continue;
      }
      status = StartImage(handle, nullptr, nullptr);
      started_.emplace_back(inf.name, status);
      if (EFI_ERROR(status)) core_.Log("image %s returned 0x%llx", inf.name.c_str(), static_cast<unsigned long long>(status));
    }
  }
  // Success means at least one driver was attempted, even if it failed; "not found" means nothing
  // was ready.
  return any ? EFI_SUCCESS : EFI_NOT_FOUND;
}

}  // namespace host
