// The chip maker's DXE services as the PCI host bridge calls them: the data fabric's topology
// (sockets, dies, root bridges with their bus bases), the MMIO windows each root bridge may use
// (the space from the MMIO base, the top of low memory, up to the ECAM window, split among the
// root bridges, and the space above ECAM for the primary one; a window above 4 GB each), the
// boot-output block's flag and the boot-configuration block (APCB), whose staged values are kept
// with the board's flash and take effect at the next reset.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "uefi/protocol/amd_fabric.h"
#include "uefi/system_table.h"

namespace host {

// What the board keeps across resets: the APCB values written back, and whether the last boot
// wrote any (then the next boot starts with them and the boot-output flag set).
struct ApcbStore {
  std::map<UINT32, UINT64> values;
  bool updatedLastBoot = false;
  bool Save(const std::string &path) const;
  bool Load(const std::string &path);
  // The top of low memory this configuration gives (the MMIO base), or fallback.
  UINT64 MmioBase(UINT64 fallback) const;
};

struct FabricRootBridge {
  UINT32 socket = 0, die = 0;
  UINT8 busBase = 0, busLimit = 0;
  UINT32 fabricId = 0;
};

struct AmdFabricOptions {
  std::vector<FabricRootBridge> rootBridges;
  UINT64 mmioBase = 0x80000000;       // top of low memory
  UINT64 mmioBelowEnd = 0xE0000000;   // the ECAM window starts here
  UINT64 primaryExtraBase = 0xF0000000, primaryExtraEnd = 0xFEC00000;
  UINT64 above4GBase = 0x10000000000ull, above4GSize = 0x1000000000ull;  // per root bridge
  bool apobFlag = false;
};

class AmdFabricServices {
 public:
  AmdFabricServices(AmdFabricOptions options, ApcbStore &apcb);
  AmdFabricServices(const AmdFabricServices &) = delete;
  AmdFabricServices &operator=(const AmdFabricServices &) = delete;

  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  const AmdFabricOptions &Options() const { return options_; }
  FABRIC_RESOURCE_FOR_EACH_RB Windows() const;
  // Values staged with SetTokenValue and not yet flushed.
  const std::map<UINT32, UINT64> &Staged() const { return staged_; }
  int Flushes() const { return flushes_; }

 private:
  struct Topology {
    AMD_FABRIC_TOPOLOGY_SERVICES2 protocol;
    AmdFabricServices *owner;
  };
  static AmdFabricServices *current_;
  static EFI_STATUS EFIAPI GetSystemInfo(const AMD_FABRIC_TOPOLOGY_SERVICES2 *self, UINTN *processors, UINTN *dies, UINTN *rootBridges);
  static EFI_STATUS EFIAPI GetProcessorInfo(const AMD_FABRIC_TOPOLOGY_SERVICES2 *self, UINTN socket, UINTN *dies, UINTN *rootBridges);
  static EFI_STATUS EFIAPI GetDieInfo(const AMD_FABRIC_TOPOLOGY_SERVICES2 *self, UINTN socket, UINTN die, UINTN *rootBridges);
  static EFI_STATUS EFIAPI GetRootBridgeInfo(const AMD_FABRIC_TOPOLOGY_SERVICES2 *self, UINTN socket, UINTN die, UINTN index, UINTN *fabricId,
                                             UINTN *busBase, UINTN *busLimit);
  static EFI_STATUS EFIAPI GetAvailableResource(FABRIC_RESOURCE_FOR_EACH_RB *resources);
  static EFI_STATUS EFIAPI Reallocate(FABRIC_RESOURCE_FOR_EACH_RB *, void *);
  static EFI_STATUS EFIAPI RestoreDefault();
  static EFI_STATUS EFIAPI GetApcbInstance(UINT8 *instance);
  static EFI_STATUS EFIAPI GetUpdatedFlag(BOOLEAN *flag);
  static EFI_STATUS EFIAPI SetToken(UINT32 type, UINT32 *instance, UINT64 *value);
  static EFI_STATUS EFIAPI Flush();
  static EFI_STATUS EFIAPI Unsupported0();
  std::vector<const FabricRootBridge *> At(UINTN socket, UINTN die) const;

  AmdFabricOptions options_;
  ApcbStore &apcb_;
  std::map<UINT32, UINT64> staged_;
  int flushes_ = 0;
  Topology topology_{};
  AMD_FABRIC_RESOURCE_MANAGER_SERVICES manager_{};
  AMD_APOB_COMMON_SERVICE apob_{};
  AMD_APCB_DXE_SERVICE apcbService_{};
};

}  // namespace host
