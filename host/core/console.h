// The platform's own simple text console until the boot manager connects real ones: ConOut and
// StdErr text lands in a buffer the host shows (tests read it, the runner prints it), ConIn
// hands out keys the host queued.
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "uefi/system_table.h"

namespace host {

class EventSystem;

class Console {
 public:
  // Creates WaitForKey in `events`; the event lives as long as the console.
  explicit Console(EventSystem &events);
  ~Console();
  Console(const Console &) = delete;
  Console &operator=(const Console &) = delete;

  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *In() { return &in_.protocol; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out() { return &out_.protocol; }

  // Everything written to ConOut, as UTF-8.
  const std::string &Output() const { return output_; }
  void ClearOutput() { output_.clear(); }
  // Called with the text of every write as it happens (the runner echoes it).
  void OnOutput(std::function<void(const std::string &)> sink) { sink_ = std::move(sink); }
  void PushKey(EFI_INPUT_KEY key) { keys_.push_back(key); }
  void PushText(const std::u16string &text);
  size_t PendingKeys() const { return keys_.size(); }
  // Called on every ReadKeyStroke that finds no key, with how many did so in a row (the runner
  // ends a wait for a key it has none left to give).
  void OnEmptyRead(std::function<void(size_t streak)> watcher) { emptyRead_ = std::move(watcher); }

 private:
  struct InPort {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    Console *self;
  };
  struct OutPort {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
    Console *self;
  };
  static Console &Of(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *p);
  static Console &Of(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p);
  static EFI_STATUS EFIAPI InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extendedVerification);
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);
  static void EFIAPI WaitForKeyNotify(EFI_EVENT event, void *context);
  static EFI_STATUS EFIAPI OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extendedVerification);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN modeNumber, UINTN *columns, UINTN *rows);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN modeNumber);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self);
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible);

  EventSystem &events_;
  InPort in_;
  OutPort out_;
  SIMPLE_TEXT_OUTPUT_MODE mode_{};
  std::deque<EFI_INPUT_KEY> keys_;
  std::string output_;
  std::function<void(const std::string &)> sink_;
  std::function<void(size_t)> emptyRead_;
  size_t emptyStreak_ = 0;
};

}  // namespace host
