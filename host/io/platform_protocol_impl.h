// The host's side of HostPlatformProtocol: one function table bound to the board's I/O bus, its
// processor and the virtual clock. The table's members take no interface pointer (they stand for
// instructions), so one binding is live at a time: the newest platform, until it goes away.
#pragma once

#include <functional>
#include <string>

#include "host/core/clock.h"
#include "host/devices/cpu.h"
#include "host/io/io_bus.h"
#include "lib/platform_protocol.h"

namespace host {

class PlatformProtocolImpl {
 public:
  // How far a spin-wait hint moves virtual time.
  static constexpr UINT64 kCpuPauseNs = 1000;

  PlatformProtocolImpl(IoBus &bus, CpuModel &cpu, Clock &clock);
  ~PlatformProtocolImpl();
  PlatformProtocolImpl(const PlatformProtocolImpl &) = delete;
  PlatformProtocolImpl &operator=(const PlatformProtocolImpl &) = delete;

  // What the core installs under kHostPlatformProtocolGuid.
  HostPlatformProtocol *Table() { return &table_; }

  // Raw debug text written through DebugLog, as the runner prints it.
  const std::string &DebugText() const { return debug_; }
  void ClearDebugText() { debug_.clear(); }
  void OnDebugText(std::function<void(const std::string &)> sink) { sink_ = std::move(sink); }
  // Where the SMM page-table members go (the SMM core); without it they answer EFI_UNSUPPORTED.
  using SmmPageTable = std::function<EFI_STATUS(UINT64 base, UINT64 length, UINT64 attributes, bool set)>;
  void OnSmmPageTable(SmmPageTable pageTable) { pageTable_ = std::move(pageTable); }

 private:
  static PlatformProtocolImpl &Active();
  static UINT64 EFIAPI IoRead(UINT32 width, UINT64 port);
  static void EFIAPI IoWrite(UINT32 width, UINT64 port, UINT64 value);
  static UINT64 EFIAPI MmioRead(UINT32 width, UINT64 address);
  static void EFIAPI MmioWrite(UINT32 width, UINT64 address, UINT64 value);
  static UINT64 EFIAPI ReadMsr(UINT32 index);
  static void EFIAPI WriteMsr(UINT32 index, UINT64 value);
  static void EFIAPI Cpuid(UINT32 leaf, UINT32 subleaf, UINT32 *eax, UINT32 *ebx, UINT32 *ecx, UINT32 *edx);
  static UINT64 EFIAPI ReadTsc();
  static void EFIAPI CpuPause();
  static BOOLEAN EFIAPI RdRand64(UINT64 *value);
  [[noreturn]] static void EFIAPI DeadLoop(const CHAR8 *reason);
  static void EFIAPI DebugLog(const CHAR8 *text);
  static UINT16 EFIAPI ReadCs();
  static EFI_STATUS EFIAPI SmmSetMemoryAttributes(UINT64 base, UINT64 length, UINT64 attributes);
  static EFI_STATUS EFIAPI SmmClearMemoryAttributes(UINT64 base, UINT64 length, UINT64 attributes);

  IoBus &bus_;
  CpuModel &cpu_;
  Clock &clock_;
  HostPlatformProtocol table_;
  std::string debug_;
  std::function<void(const std::string &)> sink_;
  SmmPageTable pageTable_;
};

}  // namespace host
