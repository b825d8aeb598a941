#include "host/postmgr/post_manager.h"

#include <cstdio>
#include <cstring>

#include "lib/base_lib.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/event_groups.h"
#include "uefi/variable.h"

namespace host {

PostManagerStandIn *PostManagerStandIn::current_ = nullptr;

namespace {

constexpr UINT32 kBootServicesRuntime = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

void EFIAPI EmptyNotify(EFI_EVENT, void *) {}

std::u16string Copy(const CHAR16 *text) {
  std::u16string out;
  for (UINTN i = 0; text != nullptr && text[i] != 0 && i < 4096; ++i) out.push_back(text[i]);
  return out;
}

bool ReadVariable(EFI_RUNTIME_SERVICES *rt, const std::u16string &name, std::vector<UINT8> *data) {
  UINTN size = 0;
  if (rt->GetVariable(name.c_str(), &kEfiGlobalVariableGuid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return false;
  data->assign(size, 0);
  return rt->GetVariable(name.c_str(), &kEfiGlobalVariableGuid, nullptr, &size, data->data()) == EFI_SUCCESS;
}

// The first device path of an active load option, or empty.
std::vector<UINT8> ActiveOptionPath(std::span<const UINT8> body) {
  ByteReader in(body);
  UINT32 attributes = 0;
  UINT16 listLength = 0;
  if (!in.Read(attributes) || !in.Read(listLength) || (attributes & LOAD_OPTION_ACTIVE) == 0) return {};
  for (UINT16 c = 1; c != 0;)
    if (!in.Read(c)) return {};
  std::span<const UINT8> list;
  if (listLength < 4 || !in.ReadSpan(listLength, list)) return {};
  return {list.begin(), list.end()};
}

// The bytes of a path the core holds, END included; empty for a path that does not end in bounds.
std::vector<UINT8> PathBytes(const void *path) {
  UINTN size = 0;
  if (path == nullptr || !DevicePathTotalSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(path), &size)) return {};
  const auto *bytes = static_cast<const UINT8 *>(path);
  return {bytes, bytes + size};
}

bool IsHardDrive(const UINT8 *node) { return node[0] == MEDIA_DEVICE_PATH && node[1] == MEDIA_HARDDRIVE_DP && (node[2] | node[3] << 8) == 42; }

// A short-form path (it starts with the hard-drive node of a partition) made whole: the path of
// the partition that node names, then what followed the node. Empty when no partition matches.
std::vector<UINT8> ExpandShortForm(ProtocolDb &db, const std::vector<UINT8> &path) {
  if (path.size() < 42 + 4 || !IsHardDrive(path.data())) return {};
  for (EFI_HANDLE handle : db.HandlesWith(kEfiBlockIoProtocolGuid)) {
    const std::vector<UINT8> full = PathBytes(db.Interface(handle, kEfiDevicePathProtocolGuid));
    if (full.size() < 42 + 4) continue;
    const UINT8 *last = full.data() + full.size() - 4 - 42;
    // Partition number, signature type and signature name the partition.
    if (!IsHardDrive(last) || std::memcmp(last + 4, path.data() + 4, 4) != 0 || last[41] != path[41] || std::memcmp(last + 24, path.data() + 24, 16) != 0)
      continue;
    std::vector<UINT8> out(full.begin(), full.end() - 4);
    out.insert(out.end(), path.begin() + 42, path.end());
    return out;
  }
  return {};
}

// The path with the removable-media loader's file node put before its END node.
std::vector<UINT8> WithDefaultLoader(const std::vector<UINT8> &path) {
  static const char16_t kFile[] = u"\\EFI\\BOOT\\BOOTX64.EFI";
  std::vector<UINT8> out(path.begin(), path.end() - 4);
  const UINT16 length = static_cast<UINT16>(4 + sizeof(kFile));
  out.insert(out.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<UINT8>(length), static_cast<UINT8>(length >> 8)});
  const auto *file = reinterpret_cast<const UINT8 *>(kFile);
  out.insert(out.end(), file, file + sizeof(kFile));
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

}  // namespace

PostManagerStandIn::PostManagerStandIn(DxeCore &core) : core_(core) {
  table_ = {Boot, DisplayString, nullptr, DrawString, nullptr, PrepareScreen, SetCursor, GetCursor};
}

PostManagerStandIn::~PostManagerStandIn() {
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS PostManagerStandIn::Install() {
  current_ = this;
  return core_.Protocols().InstallProtocolInterface(&handle_, &kQelPostManagerGuid, EFI_NATIVE_INTERFACE, &table_);
}

EFI_STATUS PostManagerStandIn::BootFirstActive() {
  EFI_RUNTIME_SERVICES *rt = core_.RuntimeServices();
  EFI_BOOT_SERVICES *bs = core_.BootServices();
  std::vector<UINT8> order;
  if (!ReadVariable(rt, u"BootOrder", &order)) return EFI_NOT_FOUND;
  for (size_t at = 0; at + 2 <= order.size(); at += 2) {
    const UINT16 number = static_cast<UINT16>(order[at] | order[at + 1] << 8);
    char name[16];
    std::snprintf(name, sizeof(name), "Boot%04X", number);
    std::vector<UINT8> body;
    if (!ReadVariable(rt, std::u16string(name, name + std::strlen(name)), &body)) continue;
    std::vector<UINT8> path = ActiveOptionPath(body);
    if (path.size() < 4) continue;
    // As the boot screen's own boot does: a short-form path is looked for on the partitions, and a
    // path to a device rather than a file gets the removable-media loader.
    EFI_HANDLE image = nullptr;
    auto load = [&](std::vector<UINT8> &p) {
      image = nullptr;
      const EFI_STATUS status = bs->LoadImage(TRUE, core_.CoreImageHandle(), reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(p.data()), nullptr, 0, &image);
      if (EFI_ERROR(status) && image != nullptr) {
        bs->UnloadImage(image);
        image = nullptr;
      }
      return status;
    };
    EFI_STATUS status = load(path);
    if (EFI_ERROR(status)) {
      std::vector<UINT8> full = ExpandShortForm(core_.Protocols(), path);
      if (!full.empty()) {
        path = full;
        status = load(path);
      }
    }
    if (EFI_ERROR(status)) {
      std::vector<UINT8> withLoader = WithDefaultLoader(path);
      status = load(withLoader);
    }
    if (EFI_ERROR(status)) continue;
    rt->SetVariable(u"BootCurrent", &kEfiGlobalVariableGuid, kBootServicesRuntime, sizeof(number), &number);
    EFI_EVENT event = nullptr;
    if (bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, EmptyNotify, nullptr, &kEfiEventReadyToBootGuid, &event) == EFI_SUCCESS) {
      bs->SignalEvent(event);
      bs->CloseEvent(event);
    }
    booted_ = number;
    return bs->StartImage(image, nullptr, nullptr);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PostManagerStandIn::Boot() {
  if (current_ == nullptr) return EFI_NOT_READY;
  ++current_->bootCalls_;
  return current_->boots_ ? current_->BootFirstActive() : EFI_SUCCESS;
}

EFI_STATUS EFIAPI PostManagerStandIn::DisplayString(const CHAR16 *text) {
  if (current_ == nullptr || text == nullptr) return EFI_INVALID_PARAMETER;
  current_->printed_.push_back(Copy(text));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PostManagerStandIn::DrawString(const CHAR16 *text, UINTN, UINTN, UINTN, QelBltPixel, QelBltPixel) { return DisplayString(text); }

EFI_STATUS EFIAPI PostManagerStandIn::PrepareScreen() { return EFI_SUCCESS; }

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
