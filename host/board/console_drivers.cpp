/*
 * Keeps the lists of possible consoles in the ConOutDev and ConInDev variables as controllers are
 * started. The binding's first callback accepts a handle that has a device path and a text output,
 * text input or graphics output. Start then records the handle, puts a text protocol on a bare
 * graphics output, and hands the path to AddInstance, which rewrites the variable with the help of
 * Instances. Text sent to such a graphics console ends in screen_, which these consoles share, as
 * they share mode_.
 */
#include "host/board/console_drivers.h"

#include "host/core/protocol_db.h"
#include "uefi/protocol/graphics_output.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/variable.h"

namespace host {

namespace {

// Without the non-volatile attribute, the lists last only until the next reset and are gathered
// anew.
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINTN kEnd = sizeof(EFI_DEVICE_PATH_PROTOCOL);

EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Test(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Query(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode, UINTN *columns, UINTN *rows) {
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  if (mode != 0) return EFI_UNSUPPORTED;
  *columns = 128;
  *rows = 40;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN mode) { return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Clear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI Cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// The instances of a multi-instance path, each without its end node.
std::vector<std::vector<UINT8>> Instances(const std::vector<UINT8> &path) {
  std::vector<std::vector<UINT8>> out;
  std::vector<UINT8> current;
  for (size_t at = 0; at + kEnd <= path.size();) {
    // The length is little-endian in bytes 2 and 3 and counts the header too: 0x0C 0x00 is 12
    // bytes, 8 of them data.
    const UINT16 length = static_cast<UINT16>(path[at + 2] | path[at + 3] << 8);
    // A length below 4 is no valid node, and 0 would keep the loop in place; one beyond the rest
    // would read outside the value. Complete instances gathered so far are kept, the unfinished
    // one is dropped.
    if (length < kEnd || length > path.size() - at) break;
    if (path[at] == END_DEVICE_PATH_TYPE) {
      out.push_back(current);
      current.clear();
      if (path[at + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    } else {
      current.insert(current.end(), path.begin() + long(at), path.begin() + long(at + length));
    }
    at += length;
  }
  return out;
}

}  // namespace

ConsoleDrivers::ConsoleDrivers(EFI_BOOT_SERVICES *bootServices, EFI_RUNTIME_SERVICES *runtime, ProtocolDb &db)
    : bs_(bootServices),
      rt_(runtime),
      db_(db),
      binding_(
          bootServices,
          [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) {
            if (c == nullptr || db_.Interface(c, kEfiDevicePathProtocolGuid) == nullptr) return EFI_UNSUPPORTED;
            const bool console = db_.Interface(c, kEfiSimpleTextOutProtocolGuid) != nullptr || db_.Interface(c, kEfiSimpleTextInProtocolGuid) != nullptr ||
                                 db_.Interface(c, kEfiGraphicsOutputProtocolGuid) != nullptr;
            if (!console) return EFI_UNSUPPORTED;
            return recorded_.count(c) != 0 ? EFI_ALREADY_STARTED : EFI_SUCCESS;
          },
          [this](EFI_HANDLE c, EFI_DEVICE_PATH_PROTOCOL *) { return Start(c); }) {}

ConsoleDrivers::~ConsoleDrivers() = default;

EFI_STATUS EFIAPI ConsoleDrivers::ScreenOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text) {
  if (text == nullptr) return EFI_INVALID_PARAMETER;
  // The cast holds because protocol is the first member of GraphicsText; a field put before it
  // would break this.
  ConsoleDrivers *me = reinterpret_cast<GraphicsText *>(self)->owner;
  for (const CHAR16 *c = text; *c != 0 && me->screen_.size() < (1u << 20); ++c) me->screen_.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
  return EFI_SUCCESS;
}

void ConsoleDrivers::AddInstance(const CHAR16 *name, const std::vector<UINT8> &path) {
  std::vector<UINT8> value(4096);
  UINTN size = value.size();
  UINT32 attributes = 0;
  EFI_STATUS status = rt_->GetVariable(name, &kEfiGlobalVariableGuid, &attributes, &size, value.data());
  if (status == EFI_BUFFER_TOO_SMALL) {
    value.resize(size);
    status = rt_->GetVariable(name, &kEfiGlobalVariableGuid, &attributes, &size, value.data());
  }
  // A variable that does not exist yet counts as an empty list, so the first device creates it.
  value.resize(EFI_ERROR(status) ? 0 : size);
  std::vector<std::vector<UINT8>> instances = Instances(value);
  // The path must end in its end node, which is cut off here so that the rest compares with what
  // Instances returns.
  const std::vector<UINT8> nodes(path.begin(), path.end() - kEnd);
  for (const auto &instance : instances)
    if (instance == nodes) return;
  instances.push_back(nodes);
  std::vector<UINT8> joined;
  for (size_t i = 0; i < instances.size(); ++i) {
    joined.insert(joined.end(), instances[i].begin(), instances[i].end());
    // Two paths A and B are stored as A, end-instance, B, end-entire.
    const UINT8 subType = i + 1 == instances.size() ? END_ENTIRE_DEVICE_PATH_SUBTYPE : END_INSTANCE_DEVICE_PATH_SUBTYPE;
    joined.insert(joined.end(), {END_DEVICE_PATH_TYPE, subType, 4, 0});
  }
  rt_->SetVariable(name, &kEfiGlobalVariableGuid, kBsRt, joined.size(), joined.data());
}

EFI_STATUS ConsoleDrivers::Start(EFI_HANDLE controller) {
  const auto *pathBytes = static_cast<const UINT8 *>(db_.Interface(controller, kEfiDevicePathProtocolGuid));
  UINTN size = 0;
  if (pathBytes == nullptr || !DevicePathTotalSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(pathBytes), &size)) return EFI_UNSUPPORTED;
  const std::vector<UINT8> path(pathBytes, pathBytes + size);
  // Recorded before the protocol is installed, so a support check made during that call already
  // answers EFI_ALREADY_STARTED.
  recorded_.insert(controller);
  if (db_.Interface(controller, kEfiGraphicsOutputProtocolGuid) != nullptr && db_.Interface(controller, kEfiSimpleTextOutProtocolGuid) == nullptr) {
    // The graphics console: text on the screen this output drives.
    auto text = std::make_unique<GraphicsText>();
    text->protocol = {Reset, ScreenOutput, Test, Query, SetMode, SetAttribute, Clear, Cursor, EnableCursor, &mode_};
    text->owner = this;
    EFI_HANDLE handle = controller;
    // The installed interface points into text, so graphics_ keeps it for as long as this object
    // lives; its heap address stays the same when the vector grows. On failure it is freed at the
    // end of this block.
    if (db_.InstallProtocolInterface(&handle, &kEfiSimpleTextOutProtocolGuid, EFI_NATIVE_INTERFACE, &text->protocol) == EFI_SUCCESS)
      graphics_.push_back(std::move(text));
  }
  // Asked afresh, so a text protocol installed just above also gets its graphics output listed.
  if (db_.Interface(controller, kEfiSimpleTextOutProtocolGuid) != nullptr) AddInstance(u"ConOutDev", path);
  if (db_.Interface(controller, kEfiSimpleTextInProtocolGuid) != nullptr) AddInstance(u"ConInDev", path);
  return EFI_SUCCESS;
}

}  // namespace host
