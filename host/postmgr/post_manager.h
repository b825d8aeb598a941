// A stand-in for the setup engine's post manager (QelPostManager). Its boot member signals
// DmiBackupSyncGroup, as the setup engine does before it boots, then does what a plain boot screen
// would with no key pressed: it boots BootNext (deleting it first), and otherwise chooses the first
// active BootOrder entry and has the boot manager boot it (through QelBdsBootOption, which the boot
// manager installs at its hand-off), going on to the next active entry when one could not be
// started; just before each option is started it installs the boot-option-starting protocol on a
// new handle, as the setup engine does for the drivers that prepare the hand-over; it returns when the
// started loader returns (or at once, when told not to boot). The text members keep what they
// were asked to show, for tests. Members are called without an interface pointer, so one stand-in
// is installed at a time.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/hii/form_browser.h"

#include "host/core/dxe_core.h"
#include "uefi/protocol/post_manager.h"

namespace host {

// Entering setup as if its key had been pressed at each boot screen: the setup-enter protocol is
// installed (and taken away again), every form set is shown through `print`, the answers are set
// the first time setup is entered (they are then done), and when a changed question asks for a
// reset the board resets before it boots.
struct SetupScript {
  bool enter = false;
  std::vector<hii::BrowserAnswer> answers;
  bool answered = false;
  std::function<void(const std::string &)> print;
};

class PostManagerStandIn {
 public:
  explicit PostManagerStandIn(DxeCore &core);
  ~PostManagerStandIn();
  PostManagerStandIn(const PostManagerStandIn &) = delete;
  PostManagerStandIn &operator=(const PostManagerStandIn &) = delete;

  EFI_STATUS Install();
  QelPostManager *Protocol() { return &table_; }

  // false: the boot member returns EFI_SUCCESS without booting.
  void SetBoots(bool boots) { boots_ = boots; }
  int BootCalls() const { return bootCalls_; }
  // How often it announced that an option was about to start.
  int OptionStarts() const { return starts_; }
  // The option whose loader the boot member had started, 0xFFFF when none.
  UINT16 Booted() const { return booted_; }
  const std::vector<std::u16string> &Printed() const { return printed_; }
  // The script outlives the boots (the runner keeps it); NULL: setup is never entered.
  void SetSetup(SetupScript *script) { setup_ = script; }
  // Enters setup now, as the boot member does first when a script says so.
  EFI_STATUS EnterSetup();
  // The virtual time (microseconds) each string was printed at.
  const std::vector<UINT64> &PrintedAtUs() const { return printedAtUs_; }
  int PrepareScreenCalls() const { return prepareScreenCalls_; }
  // The cursor: printing moves it (a new line goes to the next row's start), SetCursor puts it.
  UINTN Column() const { return column_; }
  UINTN Row() const { return row_; }
  // Called with every string printed, as it is printed (the runner shows the screen).
  void OnDisplay(std::function<void(const std::u16string &)> sink) { sink_ = std::move(sink); }

 private:
  static PostManagerStandIn *current_;
  static EFI_STATUS EFIAPI Boot();
  static EFI_STATUS EFIAPI DisplayString(const CHAR16 *text);
  static EFI_STATUS EFIAPI DrawString(const CHAR16 *text, UINTN x, UINTN y, UINTN mode, QelBltPixel foreground, QelBltPixel background);
  static EFI_STATUS EFIAPI PrepareScreen();
  static EFI_STATUS EFIAPI SetCursor(UINTN column, UINTN row);
  static EFI_STATUS EFIAPI GetCursor(UINTN *column, UINTN *row);
  EFI_STATUS BootFirstActive();
  void AnnounceBootOptionStart();
  EFI_STATUS BootOne(UINT16 number, BOOLEAN *started);

  DxeCore &core_;
  QelPostManager table_{};
  EFI_HANDLE handle_ = nullptr;
  bool boots_ = true;
  int bootCalls_ = 0;
  int starts_ = 0;
  UINT16 booted_ = 0xFFFF;
  std::vector<std::u16string> printed_;
  std::vector<UINT64> printedAtUs_;
  int prepareScreenCalls_ = 0;
  UINTN column_ = 0, row_ = 0;
  std::function<void(const std::u16string &)> sink_;
  SetupScript *setup_ = nullptr;
};

}  // namespace host
