// A network card's boot file, as a PXE or HTTP boot driver would serve it: a handle with the
// card's path down to its MAC and IP nodes and the load-file protocol handing out one file. The
// core's LoadImage reaches it for a path that leads to no file system.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "host/core/dxe_core.h"
#include "host/pe/pe_loader.h"
#include "uefi/protocol/load_file.h"

namespace host {

class NetworkBootFile {
 public:
  struct Options {
    UINT8 device = 2;
    UINT8 function = 0;
    std::array<UINT8, 6> mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    std::array<UINT8, 4> server = {192, 168, 0, 1};
    std::vector<UINT8> file;  // what the server hands out
  };

  explicit NetworkBootFile(Options options);
  ~NetworkBootFile();
  NetworkBootFile(const NetworkBootFile &) = delete;
  NetworkBootFile &operator=(const NetworkBootFile &) = delete;

  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  EFI_HANDLE Handle() const { return handle_; }
  // PciRoot(0)/Pci(device,function)/MAC(mac)/IPv4(server)/END
  std::vector<UINT8> DevicePath() const;
  // How many times the file was asked for (the size probe included).
  UINTN Requests() const { return requests_; }

 private:
  struct LoadFile;
  static EFI_STATUS EFIAPI Serve(EFI_LOAD_FILE_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN bootPolicy, UINTN *size, void *buffer);

  Options options_;
  std::unique_ptr<LoadFile> loadFile_;
  EFI_BOOT_SERVICES *bootServices_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  void *devicePath_ = nullptr;
  UINTN requests_ = 0;
};

// Makes LoadImage try the load-file protocol on a path that the loader installed before (the
// file systems) does not find: the file is asked for with the path and handed to the PE loader.
void InstallLoadFileLoader(DxeCore &core, pe::PeLoader &pe);

}  // namespace host
