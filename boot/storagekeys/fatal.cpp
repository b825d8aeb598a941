// The fatal stop of every source: the largest text mode, a cleared screen, a pop-up with the
// title and the text, and a console input of the feature's own that never hands out a key, so
// the system stays halted with the message on screen (or, with a countdown, resets itself cold).
#include "boot/storagekeys/kestrune.h"
#include "lib/base_lib.h"
#include "lib/debug.h"
#include "lib/io.h"
#include "lib/uefi_lib.h"

namespace storagekeys {

namespace {

constexpr UINTN kMaxTextModes = 100;
constexpr UINTN kOneSecond = 1000000;  // microseconds

EFI_STATUS EFIAPI FatalReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// No key ever comes: the pop-up stays until the board is reset, by hand or by the countdown.
EFI_STATUS EFIAPI FatalReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *) {
  const UINTN countdown = State().fatalCountdown;
  if (countdown == 0) CpuDeadLoop();
  for (UINTN i = 0; i < countdown; ++i) gBS->Stall(kOneSecond);
  IoWrite8(0xCF9, 0x0E);
  CpuDeadLoop();
}

// The wait ends at once; the halt is in ReadKeyStroke.
void EFIAPI FatalWaitForKey(EFI_EVENT event, void *) { gBS->SignalEvent(event); }

void SelectLargestMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out) {
  UINTN bestColumns = 0, bestRows = 0, best = 0;
  for (UINTN mode = 0; mode < kMaxTextModes; ++mode) {
    UINTN columns = 0, rows = 0;
    if (EFI_ERROR(out->QueryMode(out, mode, &columns, &rows))) break;
    if (columns >= bestColumns && rows >= bestRows) {
      bestColumns = columns;
      bestRows = rows;
      best = mode;
    }
  }
  if (bestColumns != 0 && bestRows != 0) out->SetMode(out, best);
}

// One line of the box: the border characters around `text`, padded to `width`.
void BoxLine(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out, UINTN column, UINTN row, CHAR16 left, CHAR16 fill, CHAR16 right, const CHAR16 *text, UINTN width) {
  CHAR16 line[256];
  const UINTN inner = width < 250 ? width : 250;
  const UINTN length = text != nullptr ? StrnLenS(text, inner) : 0;
  const UINTN before = (inner - length) / 2;
  UINTN n = 0;
  line[n++] = left;
  for (UINTN i = 0; i < inner; ++i) line[n++] = (i >= before && i < before + length) ? text[i - before] : fill;
  line[n++] = right;
  line[n] = 0;
  out->SetCursorPosition(out, column, row);
  out->OutputString(out, line);
}

void ShowPopUp(const CHAR16 *title, const CHAR16 *text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = gST->ConOut;
  if (out == nullptr) return;
  UINTN columns = 80, rows = 25;
  if (out->Mode != nullptr && EFI_ERROR(out->QueryMode(out, static_cast<UINTN>(out->Mode->Mode), &columns, &rows))) columns = 80, rows = 25;
  UINTN width = StrnLenS(title, 200);
  if (StrnLenS(text, 200) > width) width = StrnLenS(text, 200);
  width += 2;
  if (width + 2 > columns) width = columns > 2 ? columns - 2 : 1;
  const UINTN column = columns > width + 2 ? (columns - width - 2) / 2 : 0;
  const UINTN row = rows > 5 ? (rows - 5) / 2 : 0;
  out->SetAttribute(out, kFatalBoxAttribute);
  BoxLine(out, column, row, u'+', u'-', u'+', nullptr, width);
  BoxLine(out, column, row + 1, u'|', u' ', u'|', title, width);
  BoxLine(out, column, row + 2, u'+', u'-', u'+', nullptr, width);
  BoxLine(out, column, row + 3, u'|', u' ', u'|', text, width);
  BoxLine(out, column, row + 4, u'+', u'-', u'+', nullptr, width);
}

}  // namespace

void KestruneFatalError(const CHAR16 *title, const CHAR16 *text, UINTN countdown) {
  KestruneState &s = State();
  DEBUG((DEBUG_ERROR, "%s %s\n", title, text));
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *out = gST->ConOut;
  if (out != nullptr) {
    SelectLargestMode(out);
    out->ClearScreen(out);
  }
  s.fatalCountdown = countdown;
  s.fatalConIn.Reset = FatalReset;
  s.fatalConIn.ReadKeyStroke = FatalReadKeyStroke;
  s.fatalConIn.WaitForKey = nullptr;
  gBS->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, FatalWaitForKey, nullptr, &s.fatalConIn.WaitForKey);
  gST->ConIn = &s.fatalConIn;
  gST->Hdr.CRC32 = 0;
  UINT32 crc = 0;
  if (!EFI_ERROR(gBS->CalculateCrc32(&gST->Hdr, gST->Hdr.HeaderSize, &crc))) gST->Hdr.CRC32 = crc;
  for (;;) {
    ShowPopUp(title, text);
    if (gST->ConIn->WaitForKey != nullptr) {
      UINTN index = 0;
      gBS->WaitForEvent(1, &gST->ConIn->WaitForKey, &index);
    }
    EFI_INPUT_KEY key{};
    gST->ConIn->ReadKeyStroke(gST->ConIn, &key);
  }
}

}  // namespace storagekeys
