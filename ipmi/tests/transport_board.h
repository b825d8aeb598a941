// A small board for the transport's tests: the I/O bus with the BMC on KCS, the processor and
// virtual clock behind the platform protocol, and just enough boot and run-time services for a
// run-time driver: pools (run-time pool from pages mapped twice, so the virtual address change
// moves pointers for real and the old view can be shut), Stall on the virtual clock, a protocol
// table with notifications, events with ExitBootServices and SetVirtualAddressMap.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/bmc/bmc_model.h"
#include "host/core/clock.h"
#include "host/devices/cpu.h"
#include "host/io/io_bus.h"
#include "host/io/platform_protocol_impl.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/system_table.h"

namespace ipmi_test {

class TransportBoard {
 public:
  TransportBoard();
  ~TransportBoard();
  TransportBoard(const TransportBoard &) = delete;
  TransportBoard &operator=(const TransportBoard &) = delete;

  host::Clock clock;
  host::IoBus bus;
  host::CpuModel cpu{clock};
  host::PlatformProtocolImpl platform{bus, cpu, clock};
  host::BoardBmc bmc{bus, clock};

  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};

  // Pool failures: the allocation with this index (0 = the next one) and every later one fail
  // while failFrom is set.
  void FailAllocationsFrom(UINTN index) { failFrom_ = allocations_ + index; }
  void StopFailingAllocations() { failFrom_ = ~UINTN{0}; }
  // Run-time pool still allocated.
  UINTN LiveRuntimePools() const { return runtimeLive_.size(); }
  UINTN LiveBootPools() const { return bootLive_.size(); }
  bool IsRuntimePool(const void *p) const { return runtimeLive_.count(const_cast<void *>(p)) != 0; }
  UINTN RuntimePoolSize(const void *p) const {
    auto it = runtimeLive_.find(const_cast<void *>(p));
    return it == runtimeLive_.end() ? 0 : it->second;
  }
  // True while no byte was written into the gap after any run-time pool.
  bool RuntimeGapsIntact() const;

  // Runs on every Stall, after the clock has moved: where a test lets a notification interrupt.
  std::function<void()> onStall;

  void *Protocol(const EFI_GUID &guid) const;

  // Variables by name and vendor, for the driver's start (ServerSetup, Setup, IpmiCmosClear).
  struct Variable {
    std::u16string name;
    EFI_GUID guid;
    std::vector<UINT8> data;
  };
  std::vector<Variable> variables;
  Variable *FindVariable(const std::u16string &name, const EFI_GUID &guid);

  // The OS hand-off: the exit-boot-services group runs and boot services stop working; then
  // the virtual map moves run-time pool to its second view and shuts the first.
  void ExitBootServices();
  void SetVirtualAddressMap();
  UINT64 VirtualDelta() const { return virtualDelta_; }
  UINTN BootServiceCallsAtRuntime() const { return lateCalls_; }

 private:
  static TransportBoard *current_;
  struct Event {
    UINT32 type;
    EFI_EVENT_NOTIFY notify;
    void *context;
    bool closed = false;
  };
  void Signal(UINT32 type);
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  static EFI_STATUS EFIAPI FreePool(void *buffer);

  unsigned char *physical_ = nullptr;
  unsigned char *virtual_ = nullptr;
  UINTN regionSize_ = 0, regionUsed_ = 0;
  UINT64 virtualDelta_ = 0;
  std::map<void *, UINTN> runtimeLive_;
  std::set<void *> bootLive_;
  UINTN allocations_ = 0, failFrom_ = ~UINTN{0};
  std::vector<Event> events_;
  std::map<void *, std::vector<std::pair<EFI_GUID, void *>>> handles_;
  std::vector<std::pair<EFI_GUID, UINTN>> notifies_;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
  int handleCounter_ = 0;
  UINTN lateCalls_ = 0;
};

}  // namespace ipmi_test
