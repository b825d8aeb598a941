/*
 * Offers a boot-screen protocol whose functions take no instance pointer: Install points current_
 * at the object and publishes the table, and the static members work on that object. Boot runs the
 * setup script if asked, signals the backup-sync group, then tries options through BootOne until
 * one reports that its loader started. That flag, not the returned status, decides whether the
 * search goes on. The text functions record strings with their times and move a cursor that tests
 * can read.
 */
#include "host/postmgr/post_manager.h"

#include <cstdio>
#include <cstring>

#include "host/core/reset.h"
#include "lib/base_lib.h"
#include "uefi/protocol/hii_config.h"
#include "uefi/protocol/bds.h"
#include "uefi/smbios.h"
#include "uefi/variable.h"

namespace host {

PostManagerStandIn *PostManagerStandIn::current_ = nullptr;

namespace {

std::u16string Copy(const CHAR16 *text) {
  std::u16string out;
  for (UINTN i = 0; text != nullptr && text[i] != 0 && i < 4096; ++i) out.push_back(text[i]);
  return out;
}

bool ReadVariable(EFI_RUNTIME_SERVICES *rt, const std::u16string &name, std::vector<UINT8> *data) {
  UINTN size = 0;
  // Asking with size 0 makes the firmware report the size needed. Any answer but too-small, such
  // as not found, means there is nothing to read.
  if (rt->GetVariable(name.c_str(), &kEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return false;
  data->assign(size, 0);
  return rt->GetVariable(name.c_str(), &kEfiGlobalVariableGuid, nullptr, &size, data->data()) == EFI_SUCCESS;
}

// The load option's attributes say it may boot.
bool IsActive(std::span<const UINT8> body) {
  ByteReader in(body);
  UINT32 attributes = 0;
  return in.Read(attributes) && (attributes & LOAD_OPTION_ACTIVE) != 0;
}

void EFIAPI EmptyNotify(EFI_EVENT, void *) {}

// What the setup engine does before it boots: the board's drivers that keep flash copies of their
// settings bring them up to date (the DMI edits' copy among them).
void SignalDmiBackupSync(EFI_BOOT_SERVICES *bs) {
  // Signalling one event signals every event of its group, so a short-lived event with an empty
  // notify function is enough to reach the listeners.
  EFI_EVENT event = nullptr;
  if (bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &kDmiBackupSyncGroupGuid, &event) != EFI_SUCCESS) return;
  bs->SignalEvent(event);
  bs->CloseEvent(event);
}

}  // namespace

PostManagerStandIn::PostManagerStandIn(DxeCore &core) : core_(core) {
  // Filled by position, so the order must follow QelPostManager's members.
  table_ = {Boot, DisplayString, nullptr, DrawString, nullptr, PrepareScreen, SetCursor, GetCursor};
}

PostManagerStandIn::~PostManagerStandIn() {
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS PostManagerStandIn::Install() {
  // Set before the install, as a driver notified of the protocol may call its functions at once.
  current_ = this;
  return core_.Protocols().InstallProtocolInterface(&handle_, &kQelPostManagerGuid, EFI_NATIVE_INTERFACE, &table_);
}

EFI_STATUS PostManagerStandIn::BootOne(UINT16 number, BOOLEAN *started) {
  // Choosing is the boot screen's part; booting the option is the boot manager's.
  void *interface = nullptr;
  // Not-ready means that no option can be booted yet, so BootFirstActive gives up on it instead of
  // trying the next one. Looking first also avoids announcing a start that cannot happen.
  if (core_.Protocols().LocateProtocol(&kQelBdsBootOptionGuid, nullptr, &interface) != EFI_SUCCESS || interface == nullptr) return EFI_NOT_READY;
  auto *service = static_cast<QelBdsBootOption *>(interface);
  AnnounceBootOptionStart();
  return service->BootOption(service, number, started);
}

EFI_STATUS PostManagerStandIn::BootFirstActive() {
  EFI_RUNTIME_SERVICES *rt = core_.RuntimeServices();
  // BootNext first, and once: it goes before the option is tried, as UEFI has it.
  std::vector<UINT8> next;
  if (ReadVariable(rt, u"BootNext", &next)) {
    // Size 0 deletes the variable. This comes before its value is checked, so a BootNext that is
    // not two bytes long is dropped too and BootOrder decides.
    rt->SetVariable(u"BootNext", &kEfiGlobalVariableGuid, 0, 0, nullptr);
    if (next.size() == 2) {
      const UINT16 number = static_cast<UINT16>(next[0] | next[1] << 8);
      BOOLEAN started = FALSE;
      const EFI_STATUS status = BootOne(number, &started);
      if (status == EFI_NOT_READY) return status;
      if (started) {
        booted_ = number;
        return status;
      }
    }
  }
  std::vector<UINT8> order;
  if (!ReadVariable(rt, u"BootOrder", &order)) return EFI_NOT_FOUND;
  for (size_t at = 0; at + 2 <= order.size(); at += 2) {
    // Entries are little-endian: bytes 1A 00 give 0x001A and the name Boot001A. A trailing odd
    // byte is ignored, so five bytes are two entries.
    const UINT16 number = static_cast<UINT16>(order[at] | order[at + 1] << 8);
    char name[16];
    std::snprintf(name, sizeof(name), "Boot%04X", number);
    std::vector<UINT8> body;
    if (!ReadVariable(rt, std::u16string(name, name + std::strlen(name)), &body) || !IsActive(body)) continue;
    BOOLEAN started = FALSE;
    const EFI_STATUS status = BootOne(number, &started);
    if (status == EFI_NOT_READY) return status;
    if (!started) continue;
    booted_ = number;
    return status;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PostManagerStandIn::EnterSetup() {
  if (setup_ == nullptr) return EFI_NOT_STARTED;
  auto print = [this](const std::string &line) {
    if (setup_->print) setup_->print(line);
  };
  // The pages that build themselves at setup entry do so now.
  EFI_HANDLE handle = nullptr;
  // Installing fires the notifications, and taking the protocol away lets the next entry fire them
  // again. It has to come before the browser loads, or the pages built now would be missing.
  if (core_.Protocols().InstallProtocolInterface(&handle, &kQelSetupEnterGuid, EFI_NATIVE_INTERFACE, nullptr) == EFI_SUCCESS)
    core_.Protocols().UninstallProtocolInterface(handle, &kQelSetupEnterGuid, nullptr);
  hii::FormBrowser browser(core_.BootServices());
  if (browser.Load() != EFI_SUCCESS) print("the HII database cannot be read");
  for (const std::string &problem : browser.Problems()) print(problem);
  for (const hii::BrowserPage &page : browser.Pages())
    for (const std::string &line : browser.Render(page)) print(line);
  bool reset = false;
  if (!setup_->answered) {
    // Marked before the answers are applied, because the script outlives the boot: were it still
    // open after the reset below, the next boot would apply the answers and could reset again.
    setup_->answered = true;
    for (const hii::BrowserAnswer &answer : setup_->answers) {
      std::string message;
      const EFI_STATUS status = browser.Apply(answer, &reset, &message);
      const std::string shown = answer.formset + ":" + answer.question + (status == EFI_SUCCESS ? ": " : " refused: ") + message;
      print(shown);
    }
  }
  // Checked after the last answer, so one reset covers them all.
  if (reset) {
    print("a changed question asks for a reset");
    core_.RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  }
  return EFI_SUCCESS;
}

void PostManagerStandIn::AnnounceBootOptionStart() {
  EFI_HANDLE handle = nullptr;
  // The null handle asks for a new one each time, so every option's start is an install of its own
  // that listeners are told about.
  if (core_.Protocols().InstallProtocolInterface(&handle, &kQelBootOptionStartingGuid, EFI_NATIVE_INTERFACE, nullptr) == EFI_SUCCESS) ++starts_;
}

EFI_STATUS EFIAPI PostManagerStandIn::Boot() {
  if (current_ == nullptr) return EFI_NOT_READY;
  ++current_->bootCalls_;
  if (current_->setup_ != nullptr && current_->setup_->enter) current_->EnterSetup();
  // Comes after setup, so that the flash copies can take in what setup changed.
  SignalDmiBackupSync(current_->core_.BootServices());
  return current_->boots_ ? current_->BootFirstActive() : EFI_SUCCESS;
}

EFI_STATUS EFIAPI PostManagerStandIn::DisplayString(const CHAR16 *text) {
  if (current_ == nullptr || text == nullptr) return EFI_INVALID_PARAMETER;
  PostManagerStandIn &self = *current_;
  const std::u16string copy = Copy(text);
  self.printed_.push_back(copy);
  self.printedAtUs_.push_back(self.core_.Clock().NowUs());
  // Printing "AB\r\nC" from column 0 moves one row down and leaves the column at 1. Long lines do
  // not wrap.
  for (char16_t c : copy) {
    if (c == u'\n') {
      ++self.row_;
      self.column_ = 0;
    } else if (c == u'\r') {
      self.column_ = 0;
    } else {
      ++self.column_;
    }
  }
  if (self.sink_) self.sink_(copy);
  return EFI_SUCCESS;
}

// The position, mode and colours are dropped: the text is recorded and moves the cursor as printed
// text does.
EFI_STATUS EFIAPI PostManagerStandIn::DrawString(const CHAR16 *text, UINTN, UINTN, UINTN, QelBltPixel, QelBltPixel) { return DisplayString(text); }

EFI_STATUS EFIAPI PostManagerStandIn::PrepareScreen() {
  if (current_ != nullptr) ++current_->prepareScreenCalls_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PostManagerStandIn::SetCursor(UINTN column, UINTN row) {
  if (current_ == nullptr) return EFI_NOT_READY;
  current_->column_ = column;
  current_->row_ = row;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PostManagerStandIn::GetCursor(UINTN *column, UINTN *row) {
  if (current_ == nullptr || column == nullptr || row == nullptr) return EFI_INVALID_PARAMETER;
  *column = current_->column_;
  *row = current_->row_;
  return EFI_SUCCESS;
}

}  // namespace host
