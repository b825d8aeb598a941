/*
 * Serves the UEFI text input and output protocols from memory. A firmware call arrives at a static
 * function with nothing but a protocol pointer, which Of turns back into the Console whose key
 * queue, mode record and text buffer it works on. Queued keys leave through ReadKeyStroke, and
 * WaitForKeyNotify signals the wait event while the queue holds something. Written text becomes
 * UTF-8, is added to the buffer and goes to the sink if one is set. No picture of the screen is
 * kept, just the cursor position and attribute.
 */
#include "host/core/console.h"

#include <cstddef>

#include "host/core/events.h"

namespace host {

namespace {

constexpr UINTN kColumns = 80, kRows = 25;
// A string from a driver is read no further than this without its terminator.
constexpr UINTN kMaxString = 1 << 20;

// Covers values up to 0xFFFF, all that a CHAR16 can hold, in one to three bytes. For example
// U+00E9 becomes C3 A9 and U+20AC becomes E2 82 AC.
void AppendUtf8(std::string &out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

Console::Console(EventSystem &events) : events_(events) {
  in_.self = this;
  // The null slot is WaitForKey. CreateEvent fills it on the next line, so this assignment has to
  // come first or it would wipe the event.
  in_.protocol = {&InReset, &ReadKeyStroke, nullptr};
  events_.CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, &WaitForKeyNotify, this, &in_.protocol.WaitForKey);
  mode_ = {1, 0, 0x07, 0, 0, TRUE};
  out_.self = this;
  // The protocol points at mode_ inside this object, so firmware reads cursor changes directly and
  // the console must stay at one address.
  out_.protocol = {&OutReset, &OutputString, &TestString, &QueryMode, &SetMode, &SetAttribute, &ClearScreen, &SetCursorPosition, &EnableCursor, &mode_};
}

Console::~Console() {
  // The event is checked first because it may already have been closed through the event services.
  if (events_.IsEvent(in_.protocol.WaitForKey)) events_.CloseEvent(in_.protocol.WaitForKey);
}

// Steps back from the protocol member to the port around it and follows self. This works for the
// pointers In() and Out() hand out, not for a copy of the protocol structure, which has no self
// behind it.
Console &Console::Of(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *p) { return *reinterpret_cast<InPort *>(reinterpret_cast<UINT8 *>(p) - offsetof(InPort, protocol))->self; }
Console &Console::Of(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *p) { return *reinterpret_cast<OutPort *>(reinterpret_cast<UINT8 *>(p) - offsetof(OutPort, protocol))->self; }

void Console::PushText(const std::u16string &text) {
  for (char16_t c : text) keys_.push_back({0, c});
}

EFI_STATUS EFIAPI Console::InReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // A reset drops keys typed before it, as a keyboard controller reset would.
  Of(self).keys_.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Console::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key) {
  if (self == nullptr || key == nullptr) return EFI_INVALID_PARAMETER;
  Console &c = Of(self);
  if (c.keys_.empty()) {
    // Counts empty reads in a row. A delivered key sets the streak back to zero; InReset leaves it
    // alone.
    ++c.emptyStreak_;
    if (c.emptyRead_) c.emptyRead_(c.emptyStreak_);
    return EFI_NOT_READY;
  }
  c.emptyStreak_ = 0;
  *key = c.keys_.front();
  c.keys_.pop_front();
  return EFI_SUCCESS;
}

// Runs when somebody waits on or checks the event. With no key queued the event stays unsignalled
// and the wait goes on.
void EFIAPI Console::WaitForKeyNotify(EFI_EVENT event, void *context) {
  auto *c = static_cast<Console *>(context);
  if (!c->keys_.empty()) c->events_.SignalEvent(event);
}

EFI_STATUS EFIAPI Console::OutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  return ClearScreen(self);
}

EFI_STATUS EFIAPI Console::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string) {
  if (self == nullptr || string == nullptr) return EFI_INVALID_PARAMETER;
  Console &c = Of(self);
  std::string text;
  for (UINTN i = 0; i < kMaxString && string[i] != 0; ++i) {
    const char16_t ch = string[i];
    AppendUtf8(text, ch);
    // A line feed moves down but keeps the column, so a new line needs "\r\n". On the last row,
    // 24, the row stays put, as on a screen that scrolls.
    if (ch == u'\n') {
      if (c.mode_.CursorRow + 1 < static_cast<INT32>(kRows)) ++c.mode_.CursorRow;
    } else if (ch == u'\r') {
      c.mode_.CursorColumn = 0;
    } else if (ch == u'\b') {
      if (c.mode_.CursorColumn > 0) --c.mode_.CursorColumn;
    } else if (++c.mode_.CursorColumn >= static_cast<INT32>(kColumns)) {
      // The wrap is immediate: a character written at column 79 leaves the cursor at column 0 of
      // the next row.
      c.mode_.CursorColumn = 0;
      if (c.mode_.CursorRow + 1 < static_cast<INT32>(kRows)) ++c.mode_.CursorRow;
    }
  }
  c.output_ += text;
  if (c.sink_) c.sink_(text);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Console::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *string) {
  return self == nullptr || string == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI Console::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN modeNumber, UINTN *columns, UINTN *rows) {
  if (self == nullptr || columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  if (modeNumber != 0) return EFI_UNSUPPORTED;
  *columns = kColumns;
  *rows = kRows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Console::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN modeNumber) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  if (modeNumber != 0) return EFI_UNSUPPORTED;
  return ClearScreen(self);
}

EFI_STATUS EFIAPI Console::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN attribute) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Seven bits are valid: four for the foreground colour and three for the background.
  if (attribute > 0x7F) return EFI_UNSUPPORTED;
  Of(self).mode_.Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}

// Only the cursor moves. Text already in output_ stays, so the log survives a clear, a reset and a
// mode change.
EFI_STATUS EFIAPI Console::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  Console &c = Of(self);
  c.mode_.CursorColumn = c.mode_.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Console::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, UINTN column, UINTN row) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Checked before the casts below, so both values fit an INT32 and stay on the 80 by 25 screen.
  if (column >= kColumns || row >= kRows) return EFI_UNSUPPORTED;
  Console &c = Of(self);
  // The text log of a screen drawn by positions: a move to another row starts a new line.
  if (static_cast<INT32>(row) != c.mode_.CursorRow && !c.output_.empty() && c.output_.back() != '\n') {
    c.output_ += '\n';
    if (c.sink_) c.sink_("\n");
  }
  c.mode_.CursorColumn = static_cast<INT32>(column);
  c.mode_.CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Console::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN visible) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  Of(self).mode_.CursorVisible = visible;
  return EFI_SUCCESS;
}

}  // namespace host
