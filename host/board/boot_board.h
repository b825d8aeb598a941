// The boot side of the default board, for the runner and for tests: a SATA disk with a GPT whose
// ESP holds \EFI\BOOT\BOOTX64.EFI (a PE file standing for the host's operating system), the
// file-system and PE loaders of the core, the post manager stand-in, optionally a legacy BIOS, the
// in-memory variable service, and, until boot options are enumerated by the boot manager itself, a
// seeded Boot0001 for the ESP's loader with a BootOrder naming it.
//
// The board outlives the boots: Attach() wires a fresh platform (call it from
// HostPlatformOptions::board), the variable store persists from one boot to the next.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/disk/block_device.h"
#include "host/fs/file_map_fs.h"
#include "host/legacy/legacy_bios.h"
#include "host/os/host_os.h"
#include "host/pe/pe_loader.h"
#include "host/postmgr/post_manager.h"
#include "host/vars/variable_service.h"
#include "host/vars/variable_store.h"

namespace host {

class HostPlatform;

struct BootBoardOptions {
  // A variable service of the board's own over Store(); false: the variable drivers among the
  // images (the runner's board), which the seeded option then waits for.
  bool ownVariables = true;
  bool seedBootOption = true;
  bool postManager = true;
  bool postManagerBoots = true;
  bool legacyBios = false;
  std::vector<BBS_TABLE> bbsTable;
  // What the operating system does once it runs: export the variables as efivarfs (when a
  // directory is given), then whatever the caller adds.
  std::string efivarsDirectory;
  std::function<void(EFI_RUNTIME_SERVICES *runtime)> whileRunning;
};

class BootBoard {
 public:
  explicit BootBoard(BootBoardOptions options = {});
  ~BootBoard();
  BootBoard(const BootBoard &) = delete;
  BootBoard &operator=(const BootBoard &) = delete;

  void Attach(HostPlatform &platform);

  // The ESP's identity and paths, as the seeded option names them.
  static constexpr EFI_GUID kDiskGuid = {0x5C1E8B2A, 0x7F34, 0x4D19, {0x9A, 0x0E, 0x61, 0xB3, 0xC8, 0x2D, 0x4F, 0x70}};
  static constexpr EFI_GUID kEspGuid = {0x1D4A7E03, 0x2B6C, 0x4F58, {0x8E, 0x91, 0x3A, 0x5C, 0x7D, 0x0F, 0xB2, 0x46}};
  static std::vector<UINT8> DiskPath();
  // Disk path + HD(1, GPT, kEspGuid).
  static std::vector<UINT8> EspPath();
  // A Boot#### body: attributes, description, one device path, optional data.
  static std::vector<UINT8> LoadOption(UINT32 attributes, const std::u16string &description, const std::vector<UINT8> &path,
                                       const std::vector<UINT8> &optionalData = {});

  VariableStore &Store() { return store_; }
  VariableService *Variables() { return variables_.get(); }
  HostOs &Os() { return os_; }
  // Variables the operating system exported in the last boot; -1 when the folder could not be
  // written.
  int Exported() const { return exported_; }
  pe::PeLoader *Loader() { return loader_.get(); }
  SimulatedDisk *Disk() { return disk_.get(); }
  FileMapFileSystem *Esp() { return esp_.get(); }
  PostManagerStandIn *PostManager() { return postManager_.get(); }
  LegacyBiosStandIn *LegacyBios() { return legacy_.get(); }

 private:
  void SeedBootOption(EFI_RUNTIME_SERVICES *runtime);
  static void EFIAPI OnVariablesWritable(EFI_EVENT event, void *context);

  BootBoardOptions options_;
  VariableStore store_;
  HostOs os_;
  int exported_ = 0;
  HostPlatform *platform_ = nullptr;
  EFI_EVENT writableEvent_ = nullptr;
  void *writableRegistration_ = nullptr;
  std::unique_ptr<VariableService> variables_;
  std::unique_ptr<pe::PeLoader> loader_;
  std::unique_ptr<SimulatedDisk> disk_;
  std::unique_ptr<FileMapFileSystem> esp_;
  std::unique_ptr<PostManagerStandIn> postManager_;
  std::unique_ptr<LegacyBiosStandIn> legacy_;
};

}  // namespace host
