// Driver images: the deliverables add_driver builds (NAME.so beside NAME.inf), loaded with the
// dynamic loader so each load has fresh globals, started through their one exported entry point,
// and dispatched when the protocols their dependency list names are installed.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "uefi/protocol/loaded_image.h"
#include "uefi/system_table.h"

namespace host {

class DxeCore;

enum class ImageType { DxeDriver, RuntimeDriver, SmmDriver, Application };

// One deliverable as NAME.inf describes it.
struct ImageInf {
  std::string name;
  ImageType type = ImageType::DxeDriver;
  EFI_GUID fileGuid{};
  std::vector<EFI_GUID> depex;
};

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", either case.
bool ParseGuid(std::string_view text, EFI_GUID *guid);
// The manifest is build output, but still read as untrusted text: every field checked.
EFI_STATUS ParseImageInf(std::string_view text, ImageInf *inf);
const char *ImageTypeName(ImageType type);

// The firmware volume the image folder stands for: its device path is FV(kHostFirmwareVolumeGuid).
inline constexpr EFI_GUID kHostFirmwareVolumeGuid = {0x6F1C5B1E, 0x2D84, 0x4E07, {0x9A, 0x53, 0x1B, 0x8E, 0x64, 0xC2, 0x07, 0xD9}};

class Images {
 public:
  // Runs an SMM driver's entry inside SMM (the SMM core provides it).
  using SmmEntryRunner = std::function<EFI_STATUS(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable)>;
  // Loads an image the catalogue does not hold: from a buffer, or from a path on a device.
  using Loader = std::function<EFI_STATUS(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath,
                                          const void *sourceBuffer, UINTN sourceSize, EFI_HANDLE *imageHandle)>;

  // An image loaded from outside the catalogue (a PE file from a disk or a buffer). Its file is
  // copied into pages of its code type; `body` runs when it is started (EFI_SUCCESS at once when
  // empty). The security architectural protocols are asked as for any other image.
  struct ForeignImage {
    std::string name;
    ImageType type = ImageType::Application;
    std::span<const UINT8> file;
    std::function<EFI_STATUS(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable)> body;
  };

  // What happened to an image from outside the catalogue: the security protocols' verdict at
  // LoadImage, its start and StartImage's status. `file` is the last file-path node of its path, if
  // any.
  struct ImageEvent {
    enum class Kind { Allowed, Refused, Started, Returned };
    Kind kind;
    std::string name;
    std::string file;
    EFI_STATUS status;
  };
  using Observer = std::function<void(const ImageEvent &event)>;

  explicit Images(DxeCore &core);
  ~Images();
  Images(const Images &) = delete;
  Images &operator=(const Images &) = delete;

  // Reads the manifests of `folder`. `only` picks images and their dispatch order; empty means
  // every image of the folder, ordered by name.
  EFI_STATUS ScanFolder(const std::string &folder, const std::vector<std::string> &only);
  const std::vector<ImageInf> &Catalogue() const { return catalogue_; }
  // FV(host volume)/FvFile(file GUID)/END for a catalogue image.
  std::vector<UINT8> FirmwareFilePath(const EFI_GUID &fileGuid) const;

  EFI_STATUS LoadImage(BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath, void *sourceBuffer, UINTN sourceSize, EFI_HANDLE *imageHandle);
  // For the buffer and device-path loaders: an image of `foreign`, with the LoadedImage the core
  // gives every image. EFI_SECURITY_VIOLATION hands back a handle that cannot be started.
  EFI_STATUS LoadForeign(const ForeignImage &foreign, BOOLEAN bootPolicy, EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath,
                         EFI_HANDLE *imageHandle);
  EFI_STATUS StartImage(EFI_HANDLE imageHandle, UINTN *exitDataSize, CHAR16 **exitData);
  EFI_STATUS Exit(EFI_HANDLE imageHandle, EFI_STATUS exitStatus, UINTN exitDataSize, CHAR16 *exitData);
  EFI_STATUS UnloadImage(EFI_HANDLE imageHandle);

  // Starts every catalogue driver whose dependencies are met, in catalogue order, pass after
  // pass until a pass starts nothing. EFI_NOT_FOUND when nothing was started, EFI_ALREADY_STARTED
  // when called from inside a dispatch.
  EFI_STATUS Dispatch();

  void SetSmmEntryRunner(SmmEntryRunner runner) { smmRunner_ = std::move(runner); }
  // The SMM protocol database, for the dependencies of SMM drivers.
  void SetSmmProtocolQuery(std::function<bool(const EFI_GUID &)> query) { smmHasProtocol_ = std::move(query); }
  void SetBufferLoader(Loader loader) { bufferLoader_ = std::move(loader); }
  void SetDevicePathLoader(Loader loader) { devicePathLoader_ = std::move(loader); }
  // The loader set last, so a new one can fall back to it.
  const Loader &DevicePathLoader() const { return devicePathLoader_; }
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

  // A handle with a LoadedImage of the given type and no code behind it, for unit tests that
  // call driver code directly (PlatformLibInit(handle, systemTable)). It counts as started.
  EFI_HANDLE CreateTestImage(const std::string &name, ImageType type);
  // The handle of the core itself, parent of every dispatched image.
  EFI_HANDLE CoreImageHandle() const { return coreImage_; }
  void SetCoreImageHandle(EFI_HANDLE handle) { coreImage_ = handle; }

  bool IsImage(EFI_HANDLE handle) const { return images_.count(handle) != 0; }
  EFI_HANDLE CurrentImage() const { return stack_.empty() ? nullptr : stack_.back(); }
  // The loaded image of this name, or null.
  EFI_HANDLE Find(const std::string &name) const;
  std::string NameOf(EFI_HANDLE handle) const;
  // Names in the order the dispatcher started them, with their entry status.
  const std::vector<std::pair<std::string, EFI_STATUS>> &Started() const { return started_; }
  // True when the address lies in the code or data of a loaded run-time or SMM image: those
  // are mapped the same way in every view, so their pointers need no conversion.
  bool InRuntimeImage(UINT64 address) const;
  // Whether the dynamic loader still holds the file (a closed image must be gone).
  static bool Resident(const std::string &path);
  std::string PathOf(const std::string &name) const;

  // Drops every image without calling its Unload (the platform is going away).
  void CloseAll();

 private:
  struct Record {
    std::string name;
    ImageType type = ImageType::DxeDriver;
    std::string path;
    void *dl = nullptr;
    int memfd = -1;
    EFI_IMAGE_ENTRY_POINT entry = nullptr;
    std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE *)> body;  // a foreign image's code
    EFI_PHYSICAL_ADDRESS pages = 0;  // a foreign image's copy of its file
    UINTN pageCount = 0;
    EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *devicePath = nullptr;
    UINT64 base = 0, size = 0;
    bool started = false;
    bool securityViolation = false;
    EFI_STATUS exitStatus = EFI_SUCCESS;
    UINTN exitDataSize = 0;
    CHAR16 *exitData = nullptr;
  };
  struct CatalogueState {
    bool dispatched = false;
  };

  const ImageInf *FindInCatalogue(const EFI_GUID &fileGuid) const;
  EFI_STATUS LoadFromCatalogue(const ImageInf &inf, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath, EFI_HANDLE *imageHandle);
  EFI_STATUS CreateHandle(Record &record, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *devicePath, EFI_HANDLE *imageHandle);
  // The security architectural protocols' verdict on a newly created image; an image they refuse
  // outright is gone when this returns an error other than EFI_SECURITY_VIOLATION.
  EFI_STATUS Authenticate(EFI_HANDLE handle, BOOLEAN bootPolicy, std::span<const UINT8> file, bool fromVolume = false,
                          UINT32 authenticationStatus = 0);
  // The PE32 section of a catalogue image from the firmware volume its path names.
  bool ReadFirmwareFile(EFI_DEVICE_PATH_PROTOCOL *devicePath, const EFI_GUID &fileGuid, std::vector<UINT8> *file, UINT32 *authenticationStatus);
  void UnloadAndClose(EFI_HANDLE handle);
  void CloseLibrary(Record &record);
  bool DepexSatisfied(const ImageInf &inf) const;
  // LoadImage of a path whose device serves the file through load-file-2.
  EFI_STATUS LoadThroughLoadFile2(EFI_HANDLE parentImageHandle, EFI_DEVICE_PATH_PROTOCOL *devicePath, EFI_HANDLE *imageHandle);

  DxeCore &core_;
  std::string folder_;
  std::vector<ImageInf> catalogue_;
  std::vector<CatalogueState> dispatchState_;
  std::map<EFI_HANDLE, Record> images_;
  std::vector<EFI_HANDLE> stack_;
  std::vector<std::pair<std::string, EFI_STATUS>> started_;
  EFI_HANDLE coreImage_ = nullptr;
  bool dispatching_ = false;
  SmmEntryRunner smmRunner_;
  std::function<bool(const EFI_GUID &)> smmHasProtocol_;
  Loader bufferLoader_, devicePathLoader_;
  Observer observer_;
};

}  // namespace host
