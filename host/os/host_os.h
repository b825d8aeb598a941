// The host's operating system: the program \EFI\BOOT\BOOTX64.EFI stands for on the default board.
// Started by the boot manager, it does what an OS loader and kernel do with the firmware: leaves
// boot services, gives run-time memory its virtual addresses, and from then on uses only run-time
// services: the board's OS side runs (the efivarfs export, tools the runner starts), then the
// system shuts the board down.
#pragma once

#include <functional>
#include <string>

#include "host/pe/pe_loader.h"
#include "uefi/system_table.h"

namespace host {

inline constexpr char kHostOsProgram[] = "HostOs";

struct HostOsOptions {
  // Runs once the system is up, with the run-time services at their virtual address: the export
  // of the variables, an OS-side tool whose changes go back through SetVariable.
  std::function<void(EFI_RUNTIME_SERVICES *runtime)> whileRunning;
};

struct HostOsReport {
  bool started = false;
  bool exitedBootServices = false;
  bool virtualMapSet = false;
  UINT32 loadOptionsSize = 0;
  std::string firmwareVendor;
  UINT32 firmwareRevision = 0;
};

class HostOs {
 public:
  explicit HostOs(HostOsOptions options = {}) : options_(std::move(options)) {}
  // Registers the program with the PE loader under kHostOsProgram.
  void RegisterWith(pe::PeLoader &loader);
  const HostOsReport &Report() const { return report_; }

 private:
  EFI_STATUS Run(EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

  HostOsOptions options_;
  HostOsReport report_;
};

}  // namespace host
