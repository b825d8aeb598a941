// The board's console drivers, as a console splitter and platform driver keep them: every text
// output device (a terminal, or the text console this driver puts on a graphics output) is added
// to ConOutDev, every text input device to ConInDev, each an instance of the multi-instance path
// the boot manager copies into ConOut and ConIn.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/core/protocol_db.h"
#include "host/pci/host_binding.h"
#include "uefi/system_table.h"

namespace host {

class ConsoleDrivers {
 public:
  ConsoleDrivers(EFI_BOOT_SERVICES *bootServices, EFI_RUNTIME_SERVICES *runtime, ProtocolDb &db);
  ~ConsoleDrivers();
  ConsoleDrivers(const ConsoleDrivers &) = delete;
  ConsoleDrivers &operator=(const ConsoleDrivers &) = delete;

  EFI_STATUS Install() { return binding_.Install(); }
  EFI_HANDLE Handle() const { return binding_.Handle(); }
  // Text the graphics consoles were asked to show.
  const std::string &ScreenText() const { return screen_; }

 private:
  struct GraphicsText {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
    ConsoleDrivers *owner;
  };
  static EFI_STATUS EFIAPI ScreenOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
  EFI_STATUS Start(EFI_HANDLE controller);
  // Adds the path as an instance of a device variable, unless it is there already.
  void AddInstance(const CHAR16 *name, const std::vector<UINT8> &path);

  EFI_BOOT_SERVICES *bs_;
  EFI_RUNTIME_SERVICES *rt_;
  ProtocolDb &db_;
  HostBinding binding_;
  std::set<EFI_HANDLE> recorded_;
  std::vector<std::unique_ptr<GraphicsText>> graphics_;
  SIMPLE_TEXT_OUTPUT_MODE mode_{1, 0, 0x07, 0, 0, TRUE};
  std::string screen_;
};

}  // namespace host
