/*
 * Gives plain function tables access to a C++ part although their functions receive no object
 * pointer. A template makes one set of functions per slot number, and each function looks its part
 * up in a shared slot array at call time. The constructor claims a slot, the two install methods
 * copy that slot's table into firmware memory and publish it, and the destructor empties the slot.
 */
#include "host/flash/flash_services.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace host {

namespace {

// A slot is free while part is null. The pointers own nothing.
struct SlotState {
  FlashPart *part = nullptr;
  SmmFlashAccess *smmAccess = nullptr;
  QelFlash *smmTable = nullptr;
};

std::array<SlotState, FlashServices::kSlots> &Slots() {
  static std::array<SlotState, FlashServices::kSlots> slots;
  return slots;
}

// N is fixed at compile time, so each slot has its own functions; that is how a call tells which
// part it means.
template <UINTN N>
struct Bound {
  static FlashPart *Part() { return Slots()[N].part; }
  static EFI_STATUS EFIAPI Read(UINTN address, UINTN size, void *buffer) {
    return Part() != nullptr ? Part()->Read(address, size, buffer) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Erase(UINTN address, UINTN size) {
    return Part() != nullptr ? Part()->Erase(address, size) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Write(UINTN address, UINTN size, const void *buffer) {
    return Part() != nullptr ? Part()->Write(address, size, buffer) : EFI_NOT_READY;
  }
  static EFI_STATUS EFIAPI Enable() { return Part() != nullptr ? Part()->Enable() : EFI_NOT_READY; }
  static EFI_STATUS EFIAPI Disable() { return Part() != nullptr ? Part()->Disable() : EFI_NOT_READY; }
  static QelFlash *EFIAPI GetFlashTable() { return Slots()[N].smmTable; }
  static constexpr QelFlash kTable = {Read, Erase, Write, nullptr, Enable, Disable};
};

template <UINTN... N>
constexpr std::array<QelFlash, sizeof...(N)> MakeTables(std::index_sequence<N...>) {
  return {Bound<N>::kTable...};
}
template <UINTN... N>
constexpr std::array<QelFlash *(EFIAPI *)(), sizeof...(N)> MakeGetters(std::index_sequence<N...>) {
  return {Bound<N>::GetFlashTable...};
}

// Entry i must come from Bound for slot i, because slot_ indexes these arrays as well as Slots().
constexpr auto kTables = MakeTables(std::make_index_sequence<FlashServices::kSlots>());
constexpr auto kGetters = MakeGetters(std::make_index_sequence<FlashServices::kSlots>());

}  // namespace

// kSlots marks no slot until the loop finds a free one. If none is free, the throw keeps the
// destructor from running, so that value never indexes the array.
FlashServices::FlashServices(FlashPart &part) : part_(part), slot_(kSlots) {
  auto &slots = Slots();
  for (UINTN i = 0; i < kSlots; ++i) {
    if (slots[i].part == nullptr) {
      slots[i] = SlotState{&part, nullptr, nullptr};
      slot_ = i;
      return;
    }
  }
  throw std::runtime_error("flash: every flash service slot is bound");
}

FlashServices::~FlashServices() {
  // The tables handed out live in the boot's memory, which goes with the boot; calls through a
  // table kept past this point answer EFI_NOT_READY.
  Slots()[slot_] = SlotState{};
}

const QelFlash *FlashServices::Table() const { return &kTables[slot_]; }

EFI_STATUS FlashServices::InstallDxe(EFI_SYSTEM_TABLE *systemTable) {
  if (systemTable == nullptr || systemTable->BootServices == nullptr) return EFI_INVALID_PARAMETER;
  EFI_BOOT_SERVICES *bs = systemTable->BootServices;
  void *memory = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiRuntimeServicesData, sizeof(QelFlash), &memory);
  if (EFI_ERROR(status)) return status;
  auto *table = static_cast<QelFlash *>(memory);
  *table = kTables[slot_];
  runtime_ = systemTable->RuntimeServices;
  // Without runtime services there is no address change to follow, so the event is skipped and the
  // protocol still installed.
  if (runtime_ != nullptr) {
    EFI_EVENT event = nullptr;
    // The event carries this object as its context, so the object must outlive any signal of it.
    status = bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, this, &event);
    if (EFI_ERROR(status)) {
      bs->FreePool(table);
      return status;
    }
  }
  EFI_HANDLE handle = nullptr;
  status = bs->InstallProtocolInterface(&handle, &kQelFlashGuid, EFI_NATIVE_INTERFACE, table);
  if (EFI_ERROR(status)) bs->FreePool(table);
  return status;
}

// ConvertPointer changes the local copy only; the part's physical base stays, and Translate
// accepts both.
void EFIAPI FlashServices::OnVirtualAddressChange(EFI_EVENT, void *context) {
  auto *self = static_cast<FlashServices *>(context);
  if (self->runtime_ == nullptr || self->runtime_->ConvertPointer == nullptr) return;
  // Flash the operating system did not map keeps answering at its physical address only.
  void *base = reinterpret_cast<void *>(self->part_.Base());
  if (!EFI_ERROR(self->runtime_->ConvertPointer(0, &base)) && reinterpret_cast<UINT64>(base) != self->part_.Base())
    self->part_.SetVirtualBase(reinterpret_cast<UINT64>(base));
}

EFI_STATUS FlashServices::InstallSmm(EFI_SMM_SYSTEM_TABLE2 *smst) {
  if (smst == nullptr) return EFI_INVALID_PARAMETER;
  void *tableMemory = nullptr;
  void *accessMemory = nullptr;
  EFI_STATUS status = smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(QelFlash), &tableMemory);
  if (EFI_ERROR(status)) return status;
  status = smst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(SmmFlashAccess), &accessMemory);
  if (EFI_ERROR(status)) {
    smst->SmmFreePool(tableMemory);
    return status;
  }
  auto *table = static_cast<QelFlash *>(tableMemory);
  auto *access = static_cast<SmmFlashAccess *>(accessMemory);
  *table = kTables[slot_];
  access->GetFlashTable = kGetters[slot_];
  SlotState &state = Slots()[slot_];
  // Set before the install, because GetFlashTable answers from the slot and a caller may find the
  // protocol as soon as it is published.
  state.smmTable = table;
  state.smmAccess = access;
  EFI_HANDLE handle = nullptr;
  status = smst->SmmInstallProtocolInterface(&handle, &kSmmFlashAccessGuid, EFI_NATIVE_INTERFACE, access);
  if (EFI_ERROR(status)) {
    // Cleared before the memory is freed, so the getter answers null instead of a dangling
    // pointer.
    state.smmTable = nullptr;
    state.smmAccess = nullptr;
    smst->SmmFreePool(accessMemory);
    smst->SmmFreePool(tableMemory);
  }
  return status;
}

}  // namespace host
