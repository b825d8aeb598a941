#include "host/fbo/fixed_boot_order_driver.h"

#include <algorithm>

#include "uefi/board_variables.h"
#include "uefi/variable.h"

namespace host {

FixedBootOrderDriver *FixedBootOrderDriver::current_ = nullptr;

namespace {

// A table from another driver is read only up to its ending row, and never past this many rows.
constexpr size_t kMaxRows = 64;
constexpr size_t kPrioritiesSize = 129;
constexpr size_t kListOffsets[3] = {1, 33, 65};
constexpr size_t kListCapacities[3] = {16, 16, 32};

size_t Rows(const FboDeviceMap *map) {
  size_t rows = 0;
  while (map != nullptr && rows < kMaxRows && map[rows].DevType != 0) ++rows;
  return rows;
}

}  // namespace

FixedBootOrderDriver::FixedBootOrderDriver(DxeCore &core, Tables tables) : core_(core), tables_(std::move(tables)) {
  table_ = {SetLegacy, SetUefi, SetDual, nullptr, nullptr, nullptr, GetLegacy, GetUefi, GetDual};
}

FixedBootOrderDriver::~FixedBootOrderDriver() {
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS FixedBootOrderDriver::Install() {
  current_ = this;
  return core_.Protocols().InstallProtocolInterface(&handle_, &kFixedBootOrderGuid, EFI_NATIVE_INTERFACE, &table_);
}

EFI_STATUS FixedBootOrderDriver::InstallBootOrderSaved() {
  EFI_HANDLE handle = nullptr;
  return core_.Protocols().InstallProtocolInterface(&handle, &kFboBootOrderSavedGuid, EFI_NATIVE_INTERFACE, nullptr);
}

EFI_STATUS FixedBootOrderDriver::Take(int which, const FboDeviceMap *map) {
  FixedBootOrderDriver *self = current_;
  if (self == nullptr) return EFI_NOT_READY;
  if (map == nullptr) return EFI_INVALID_PARAMETER;
  const size_t rows = Rows(map);
  self->given_[which].assign(map, map + rows);
  self->givenEnded_[which] = self->given_[which];
  self->givenEnded_[which].push_back(FboDeviceMap{0, 0, 0, 0});
  self->haveGiven_[which] = true;
  self->setOrder_.push_back(which);
  if (self->haveGiven_[0] && self->haveGiven_[1] && self->haveGiven_[2]) self->WriteDefaultPriorities();
  return EFI_SUCCESS;
}

const FboDeviceMap *FixedBootOrderDriver::InUse(int which) {
  FixedBootOrderDriver *self = current_;
  if (self == nullptr) return nullptr;
  const std::optional<std::vector<FboDeviceMap>> &own = which == 0 ? self->tables_.legacy : which == 1 ? self->tables_.uefi : self->tables_.dual;
  if (own) return own->data();
  return self->haveGiven_[which] ? self->givenEnded_[which].data() : nullptr;
}

size_t FixedBootOrderDriver::RowsInUse(int which) const {
  const std::optional<std::vector<FboDeviceMap>> &own = which == 0 ? tables_.legacy : which == 1 ? tables_.uefi : tables_.dual;
  const std::vector<FboDeviceMap> &table = own ? *own : givenEnded_[which];
  size_t rows = 0;
  while (rows < table.size() && table[rows].DevType != 0) ++rows;
  return rows;
}

void FixedBootOrderDriver::WriteDefaultPriorities() {
  EFI_RUNTIME_SERVICES *rt = core_.RuntimeServices();
  UINTN size = 0;
  if (rt->GetVariable(u"FixedBootPriorities", &kFixedBootOrderGuid, nullptr, &size, nullptr) != EFI_NOT_FOUND) return;
  std::vector<UINT8> priorities(kPrioritiesSize, 0xFF);
  for (size_t list = 0; list < 3; ++list) {
    // Two bytes an entry: the row index, then 0x00FF past the rows.
    for (size_t i = 0; i < kListCapacities[list]; ++i) priorities[kListOffsets[list] + 2 * i + 1] = 0x00;
    const size_t rows = std::min(RowsInUse(static_cast<int>(list)), kListCapacities[list]);
    for (size_t i = 0; i < rows; ++i) priorities[kListOffsets[list] + 2 * i] = static_cast<UINT8>(i);
  }
  priorities[0] = 1;
  rt->SetVariable(u"FixedBootPriorities", &kFixedBootOrderGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                  priorities.size(), priorities.data());
}

}  // namespace host
