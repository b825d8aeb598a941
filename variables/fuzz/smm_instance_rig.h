// The SMM variable instance on a host platform, started the way its image starts and taken down
// again, for the fuzz targets that reach it through its entry. The platform, a flash part of
// eight small areas (with SmmFlashAccess in the SMM database) and a buffer check that accepts one
// region of run-time memory only are built once. The harness plays the front end: NvramMailBox
// comes from a run-time table of its own, and the front end's engine state, its two images and its
// sync block lie in that region, between guard bytes SMM must never touch.
//
// Every start gets a fresh HOB list, fresh flash and a fresh instance; Leave() undoes a start that
// succeeded, and SMRAM must then hold nothing of it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/hob_list.h"
#include "fuzz/host_rig.h"
#include "host/flash/flash_services.h"
#include "host/memory/address_map.h"
#include "lib/memory_lib.h"
#include "uefi/protocol/smm_buffer_check.h"
#include "uefi/smm.h"
#include "variables/nvram_area.h"
#include "variables/nvram_mailbox.h"
#include "variables/secure_boot.h"
#include "variables/smm_instance.h"
#include "variables/store_engine.h"

namespace smmrig {

using namespace variables;

inline constexpr UINT32 kArea = 0x4000;
inline constexpr UINT64 kFlashSize = 8 * kArea;
inline constexpr UINTN kGuard = 64;
inline constexpr UINT8 kGuardByte = 0x6B;

// Where the parts of the front end lie in its region.
inline constexpr UINTN kStateAt = 0;
inline constexpr UINTN kMainAt = kFrontEndStateSize;
inline constexpr UINTN kVolatileAt = kMainAt + kMemoryOnlyStoreSize;
inline constexpr UINTN kSyncAt = kVolatileAt + kVolatileStoreSize;
inline constexpr UINTN kRegionSize = kSyncAt + kSyncBlockSize;

// What a start is given.
struct Start {
  bool flashBacked = true;  // NvramHobData names two areas of the part
  std::vector<UINT8> mailbox;  // what GetVariable(NvramMailBox) returns
  EFI_STATUS mailboxStatus = EFI_SUCCESS;
  EFI_STATUS callbackStatus = EFI_SUCCESS;
  std::vector<UINT8> flash;  // the part's bytes, padded with 0xFF
};

class Rig {
 public:
  Rig() : platform_(fuzzing::HostRig("SmmInstanceRig")), part_(FlashOptionsFor()), services_(part_) {
    owner_ = platform_.CreateTestImage("SmmInstanceOwner");
    block_ = static_cast<UINT8 *>(AllocateRuntimePool(kRegionSize + 2 * kGuard));
    if (block_ == nullptr) std::abort();
    self_ = this;
    check_ = SmmBufferCheck{CheckMemory, CheckMemory, [](EFI_PHYSICAL_ADDRESS, UINT64) -> EFI_STATUS { return EFI_ACCESS_DENIED; }};
    platform_.Smm().EnterSmm([&] {
      EFI_HANDLE handle = nullptr;
      if (services_.InstallSmm(Smst()) != EFI_SUCCESS ||
          Smst()->SmmInstallProtocolInterface(&handle, &kSmmBufferCheckGuid, EFI_NATIVE_INTERFACE, &check_) != EFI_SUCCESS)
        std::abort();
    });
  }

  host::HostPlatform &Platform() { return platform_; }
  host::FlashPart &Part() { return part_; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return platform_.Smm().Smst(); }
  UINT8 *Region() { return block_ + kGuard; }
  UINT64 Address(UINTN offset) { return reinterpret_cast<uintptr_t>(Region()) + offset; }
  NvramHobData Hob() const {
    NvramHobData hob;
    hob.mainAddress = host::kFlashBase;
    hob.backupAddress = host::kFlashBase + kArea;
    hob.areaSize = kArea;
    return hob;
  }

  // The front end as it stands before SMM starts: guards, erased images, a clear sync block, its
  // descriptors pointing at its images (a harness may change any of it before Enter).
  void ResetFrontEnd(UINT64 mainSize) {
    std::memset(block_, kGuardByte, kGuard);
    std::memset(Region() + kRegionSize, kGuardByte, kGuard);
    std::memset(Region(), 0, kFrontEndStateSize);
    std::memset(Region() + kMainAt, 0xFF, kMemoryOnlyStoreSize + kVolatileStoreSize);
    std::memset(Region() + kSyncAt, 0, kSyncBlockSize);
    SharedStoreDescriptor main{}, vol{};
    main.Begin = Address(kMainAt);
    main.Size = mainSize;
    vol.Begin = Address(kVolatileAt);
    vol.Size = kVolatileStoreSize;
    std::memcpy(Region() + kFrontEndMainStoreOffset, &main, sizeof main);
    std::memcpy(Region() + kFrontEndVolatileStoreOffset, &vol, sizeof vol);
  }
  bool GuardsIntact() const {
    for (UINTN i = 0; i < kGuard; ++i)
      if (block_[i] != kGuardByte || block_[kGuard + kRegionSize + i] != kGuardByte) return false;
    return true;
  }
  // The mailbox an honest front end writes.
  std::vector<UINT8> HonestMailbox(bool flush = false) {
    NvramMailBox box{};
    box.EngineState = Address(kStateAt);
    box.SmmReadyCallback = reinterpret_cast<uintptr_t>(&ReadyCallback);
    box.SyncWord = Address(kSyncAt);
    box.Flush = flush;
    std::vector<UINT8> bytes(sizeof box);
    std::memcpy(bytes.data(), &box, sizeof box);
    return bytes;
  }
  static UINT64 CallbackAddress() { return reinterpret_cast<uintptr_t>(&ReadyCallback); }

  // SmmVarEntry on a fresh HOB list, flash and instance.
  EFI_STATUS Enter(const Start &start) {
    start_ = start;
    part_.Program(0, std::vector<UINT8>(kFlashSize, 0xFF));
    part_.ClearViolations();
    if (!start.flash.empty()) part_.Program(0, std::span<const UINT8>(start.flash.data(), std::min<size_t>(start.flash.size(), kFlashSize)));
    std::vector<UINT8> hobs;
    if (start.flashBacked) {
      const NvramHobData hob = Hob();
      UINT8 data[kNvramHobDataSize] = {};
      std::memcpy(data, &hob.mainAddress, 8);
      std::memcpy(data + 8, &hob.backupAddress, 8);
      std::memcpy(data + 16, &hob.areaSize, 4);
      const EFI_HOB_GENERIC_HEADER header{EFI_HOB_TYPE_GUID_EXTENSION, UINT16(sizeof(EFI_HOB_GUID_TYPE) + sizeof data + 4), 0};
      hobs.resize(header.HobLength, 0);
      std::memcpy(hobs.data(), &header, sizeof header);
      std::memcpy(hobs.data() + sizeof header, &kNvramHobGuid, sizeof(EFI_GUID));
      std::memcpy(hobs.data() + sizeof(EFI_HOB_GUID_TYPE), data, sizeof data);
    }
    list_ = std::make_unique<fuzzing::HobList>(hobs);
    if (gBS->InstallConfigurationTable(&kEfiHobListGuid, list_->Start()) != EFI_SUCCESS) std::abort();
    runtime_ = *gRT;
    runtime_.GetVariable = MailboxVariable;
    system_ = *gST;
    system_.RuntimeServices = &runtime_;
    platform_.Smram().SetOwner(owner_);
    const EFI_STATUS status = platform_.Smm().EnterSmm([&] { return SmmVarEntry(owner_, &system_, Smst()); });
    entered_ = !EFI_ERROR(status);
    return status;
  }

  // Takes a successful start down again, as its failure path would.
  void Leave() {
    if (entered_) {
      platform_.Smm().EnterSmm([&] {
        SmmInstance &s = SmmState();
        EFI_SMM_SYSTEM_TABLE2 *smst = s.smst;
        if (s.tookSmmSlots) {
          s.smmRuntime->GetVariable = s.savedSmmSlots.GetVariable;
          s.smmRuntime->GetNextVariableName = s.savedSmmSlots.GetNextVariableName;
          s.smmRuntime->SetVariable = s.savedSmmSlots.SetVariable;
          s.smmRuntime->QueryVariableInfo = s.savedSmmSlots.QueryVariableInfo;
        }
        if (s.servicesHandle != nullptr) smst->SmmUninstallProtocolInterface(s.servicesHandle, &kNvramSmmCommGuid, &s.nvramServices);
        if (s.installedNvramUpdate) smst->SmmUninstallProtocolInterface(s.protocolHandle, &kQelSmmNvramUpdateGuid, &s.nvramUpdate);
        if (s.installedSmmVariable) smst->SmmUninstallProtocolInterface(s.protocolHandle, &kEfiSmmVariableProtocolGuid, &s.smmVariable);
        if (s.readyToLockRegistration != nullptr) smst->SmmRegisterProtocolNotify(&kEfiSmmReadyToLockProtocolGuid, nullptr, &s.readyToLockRegistration);
        if (s.handlerHandle != nullptr) smst->SmiHandlerUnRegister(s.handlerHandle);
        SmmSecureBootStop(s);
        NvramEngineRelease(s.engine);
        if (s.comm.scratch != nullptr) smst->SmmFreePool(s.comm.scratch);
        s = SmmInstance{};
      });
    }
    entered_ = false;
    gBS->InstallConfigurationTable(&kEfiHobListGuid, nullptr);
    list_.reset();
  }

  // SMRAM charged to the instance and not given back.
  bool SmramClean() {
    const host::PhysicalMemory::Usage usage = platform_.Smram().OutstandingFor(owner_);
    return usage.pools == 0 && usage.pages == 0;
  }

 private:
  static host::FlashOptions FlashOptionsFor() {
    host::FlashOptions options;
    options.base = host::kFlashBase;
    options.size = kFlashSize;
    return options;
  }
  static EFI_STATUS EFIAPI CheckMemory(EFI_PHYSICAL_ADDRESS buffer, UINT64 length) {
    const UINT64 begin = self_->Address(0);
    if (buffer == 0) return EFI_INVALID_PARAMETER;
    return buffer >= begin && buffer - begin <= kRegionSize && length <= kRegionSize - (buffer - begin) ? EFI_SUCCESS : EFI_ACCESS_DENIED;
  }
  static EFI_STATUS EFIAPI MailboxVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data) {
    const Start &s = self_->start_;
    if (StrCmp(name, kNvramMailBoxName) != 0 || *guid != kNvramSmmCommGuid) return EFI_NOT_FOUND;
    if (EFI_ERROR(s.mailboxStatus)) return s.mailboxStatus;
    if (attributes != nullptr) *attributes = kNvramMailBoxAttributes;
    const UINTN have = *size;
    *size = s.mailbox.size();
    if (have < s.mailbox.size()) return EFI_BUFFER_TOO_SMALL;
    if (!s.mailbox.empty()) std::memcpy(data, s.mailbox.data(), s.mailbox.size());
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI ReadyCallback(void *, void *, void *, void *) { return self_->start_.callbackStatus; }

  static inline Rig *self_ = nullptr;
  host::HostPlatform &platform_;
  host::FlashPart part_;
  host::FlashServices services_;
  EFI_HANDLE owner_ = nullptr;
  UINT8 *block_ = nullptr;
  SmmBufferCheck check_{};
  Start start_;
  std::unique_ptr<fuzzing::HobList> list_;
  EFI_RUNTIME_SERVICES runtime_{};
  EFI_SYSTEM_TABLE system_{};
  bool entered_ = false;
};

}  // namespace smmrig
