// The host's SMM core: the SMM system table in SMRAM, the SMM protocol database, SMI handlers and
// their dispatch, software SMIs on port 0xB2, MM Communicate from DXE, and the DXE protocols that
// lead into SMM. One exists per process at a time, beside the one HostPlatform.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <vector>

#include "host/core/clock.h"
#include "host/core/protocol_db.h"
#include "host/io/io_bus.h"
#include "host/memory/physical_memory.h"
#include "host/smm/lock_box.h"
#include "uefi/smm.h"

namespace host {

class SmmCore {
 public:
  // `smram` is the SMRAM range; from now on it is open only while the host is in SMM. `arena` is
  // firmware memory, whose physical view of run-time memory SMM keeps using after the virtual
  // address change (null when a test has none). `io` carries SmmIo and the software-SMI ports.
  SmmCore(PhysicalMemory &smram, PhysicalMemory *arena, IoBus &io, Clock &clock);
  ~SmmCore();
  SmmCore(const SmmCore &) = delete;
  SmmCore &operator=(const SmmCore &) = delete;

  static SmmCore *Current();

  // ---- The DXE side -----------------------------------------------------------------------
  // Installs EFI_SMM_COMMUNICATION_PROTOCOL, EFI_MM_COMMUNICATION2_PROTOCOL, EFI_SMM_BASE2_PROTOCOL,
  // EFI_SMM_ACCESS2_PROTOCOL and EFI_SMM_CONTROL2_PROTOCOL in the DXE database through `systemTable`'s boot services,
  // publishes a copy of the run-time services table in the SMM configuration table, and follows
  // the DXE phases: EfiDxeSmmReadyToLock, the end-of-DXE and ready-to-boot groups and
  // ExitBootServices become markers in the SMM database.
  EFI_STATUS ConnectDxe(EFI_SYSTEM_TABLE *systemTable);

  // The phase markers, for platforms and tests that drive them by hand. Each installs its SMM
  // marker once (SMM notifications run inside SMM); ready-to-lock then locks SMM.
  void SignalReadyToLock();
  void SignalEndOfDxe();
  void SignalReadyToBoot();
  void SignalExitBootServices();
  bool Locked() const { return locked_; }

  // ---- Entering SMM -----------------------------------------------------------------------
  // SMRAM is opened and "in SMM" set for the body, and both undone on every way out, a reset
  // unwinding through it included. Inside SMM already, the body just runs. SMIs raised by the
  // body are served once it has left SMM, as a pending SMI fires after the resume.
  class SmmEntry {
   public:
    explicit SmmEntry(SmmCore &core);
    ~SmmEntry();
    SmmEntry(const SmmEntry &) = delete;
    SmmEntry &operator=(const SmmEntry &) = delete;

   private:
    SmmCore &core_;
    bool outer_;
  };
  template <typename F>
  decltype(auto) EnterSmm(F &&body) {
    if constexpr (std::is_void_v<decltype(body())>) {
      {
        SmmEntry entry(*this);
        body();
      }
      ServePending();
    } else {
      auto result = [&] {
        SmmEntry entry(*this);
        return body();
      }();
      ServePending();
      return result;
    }
  }
  bool InSmm() const { return inSmm_; }
  // Called as the processor enters and leaves SMM (outermost entry only): the DXE core holds its
  // timers meanwhile, since no interrupt reaches a processor in SMM.
  void SetEntryHooks(std::function<void()> onEnter, std::function<void()> onLeave) {
    onEnter_ = std::move(onEnter);
    onLeave_ = std::move(onLeave);
  }
  EFI_SMM_SYSTEM_TABLE2 *Smst() const { return smst_; }
  ProtocolDb &Database() { return *db_; }
  PhysicalMemory &Smram() { return smram_; }

  // Runs a DXE_SMM_DRIVER's entry inside SMM, its SMRAM allocations charged to the image.
  // Refused once SMM is locked.
  EFI_STATUS RunInSmm(EFI_IMAGE_ENTRY_POINT entry, EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *systemTable);

  // ---- SMIs -------------------------------------------------------------------------------
  // MM Communicate as the DXE protocols do it. `dxeView` is the address the caller can read the
  // header at; `physical` is what SMM is handed (the buffer itself, never a copy).
  EFI_STATUS Communicate(void *dxeView, void *physical, UINTN *commSize);
  EFI_STATUS Communicate(void *commBuffer, UINTN *commSize) { return Communicate(commBuffer, commBuffer, commSize); }

  // A software SMI, as a write of `command` to port 0xB2 with `data` in port 0xB3. Raised inside
  // SMM it is served after the current SMI, as the chip would.
  void SoftwareSmi(UINT8 command, UINT8 data);
  static constexpr UINT16 kSwSmiCommandPort = 0xB2;
  static constexpr UINT16 kSwSmiDataPort = 0xB3;
  static constexpr UINTN kMaximumSwiValue = 0xFF;

  // A periodic SMI every `periodUs` virtual microseconds (0 stops it): `inSmm` runs, then the
  // root handlers. The platform calls ClockAdvanced from its clock watcher.
  void SetPeriodicSmi(UINT64 periodUs, std::function<void()> inSmm = {});
  void ClockAdvanced();

  EFI_STATUS SmiManage(const EFI_GUID *handlerType, const void *context, void *commBuffer, UINTN *commBufferSize);
  EFI_STATUS SmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2 handler, const EFI_GUID *handlerType, EFI_HANDLE *dispatchHandle);
  EFI_STATUS SmiHandlerUnRegister(EFI_HANDLE dispatchHandle);

  // What EFI_SMM_CONTROL2 Trigger was asked, command and data, in order.
  const std::vector<std::pair<UINT8, UINT8>> &Triggers() const { return triggers_; }
  EFI_STATUS Trigger(const UINT8 *command, const UINT8 *data, BOOLEAN periodic);

  // SMIs entered so far (communications, software and timer SMIs).
  UINTN SmiCount() const { return smiCount_; }

  // ---- The SMM page tables ------------------------------------------------------------------
  // What the SMM CPU driver asks through the platform protocol: EFI_MEMORY_RP set makes the pages
  // not present to SMM code, cleared makes them present again. Called inside SMM only; an edit
  // takes effect from the next entry into SMM, as the SMM CPU driver switches its tables in at
  // each SMI (so the other notifications of the SMI that makes the edit still see the memory).
  // Firmware memory in not-present pages faults when SMM code touches it.
  EFI_STATUS SetPageAttributes(UINT64 base, UINT64 length, UINT64 attributes, bool set);
  // The not-present ranges the tables hold now, merged, in address order.
  std::vector<PhysicalMemory::Range> NotPresentRanges() const;

  // ---- For tests --------------------------------------------------------------------------
  // Stands for another processor writing the communication buffer while a handler runs: called
  // at every SMM service a handler calls during an MM Communicate, with the buffer as SMM got it.
  void SetCommunicateRaceHook(std::function<void(void *commBuffer, UINTN commSize)> hook) { raceHook_ = std::move(hook); }

  // The SMRAM ranges as EfiSmmAccess2 reports them.
  std::vector<EFI_SMRAM_DESCRIPTOR> SmramRanges() const;
  bool OverlapsSmram(UINT64 address, UINT64 size) const;

  // The lock box every platform's SMM carries.
  SmmLockBox &LockBox() { return *lockBox_; }

  // ---- Used by the service tables (smm_services.cpp, smm_dxe.cpp) --------------------------
  void RequireSmm(const char *service) const;
  void RacePoint();
  EFI_STATUS SmmAllocatePool(EFI_MEMORY_TYPE poolType, UINTN size, void **buffer);
  EFI_STATUS SmmFreePool(void *buffer);
  EFI_STATUS SmmAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN pages, EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS SmmFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table, UINTN tableSize);
  EFI_STATUS CpuIo(bool memory, bool write, EFI_SMM_IO_WIDTH width, UINT64 address, UINTN count, void *buffer);
  EFI_STATUS SwRegister(EFI_SMM_HANDLER_ENTRY_POINT2 function, EFI_SMM_SW_REGISTER_CONTEXT *context, EFI_HANDLE *dispatchHandle);
  EFI_STATUS SwUnRegister(EFI_HANDLE dispatchHandle);
  EFI_STATUS AccessOpen();
  EFI_STATUS AccessClose();
  EFI_STATUS AccessLock();
  EFI_STATUS AccessGetCapabilities(UINTN *smramMapSize, EFI_SMRAM_DESCRIPTOR *smramMap) const;

 private:
  class DbHost : public ProtocolDbHost {
   public:
    explicit DbHost(SmmCore &core) : core_(core) {}
    EFI_STATUS AllocatePool(UINTN size, void **buffer) override;
    void FreePool(void *buffer) override;
    void Notify(void *token, const EFI_GUID &protocol, void *interface, EFI_HANDLE handle) override;

   private:
    SmmCore &core_;
  };

  struct Handler {
    UINT64 id;
    EFI_SMM_HANDLER_ENTRY_POINT2 function;
    bool root;
    EFI_GUID type;
    bool removed;
  };
  struct SwHandler {
    UINT64 id;
    EFI_SMM_HANDLER_ENTRY_POINT2 function;
    EFI_SMM_SW_REGISTER_CONTEXT *context;  // the dispatcher's own copy, in SMRAM
    bool removed;
  };
  struct DxeInterfaces;

  class SwSmiPort : public IoDevice {
   public:
    explicit SwSmiPort(SmmCore &core) : core_(core) {}
    UINT64 Read(UINT64 offset, UINT32 width) override;
    void Write(UINT64 offset, UINT32 width, UINT64 value) override;

   private:
    SmmCore &core_;
    UINT8 command_ = 0, data_ = 0;
  };

  // One SMI: SMM entered, the platform's state saved around the dispatch and put back. A template,
  // so an SMI costs no allocation for the dispatch's captures.
  template <typename F>
  EFI_STATUS RunSmi(F &&dispatch) {
    return EnterSmm([&]() -> EFI_STATUS {
      ++smiCount_;
      PlatformHook(true);
      const EFI_STATUS status = dispatch();
      PlatformHook(false);
      return status;
    });
  }
  void PlatformHook(bool save);
  void ServePending();
  void DispatchSoftwareSmi(UINT8 command, UINT8 data);
  void DispatchTimerSmi();
  void InstallMarker(const EFI_GUID &marker, bool *done);
  void UpdateCrc();
  void PurgeRemoved();
  EFI_HANDLE HandleValue(UINT64 id) const;
  UINT64 IdOf(EFI_HANDLE handle) const;
  void SyncAccessState();

  PhysicalMemory &smram_;
  PhysicalMemory *arena_;
  IoBus &io_;
  Clock &clock_;
  DbHost dbHost_{*this};
  std::unique_ptr<ProtocolDb> db_;
  // The interfaces every SMI uses (the buffer check, the platform hook), looked up once for each
  // state of the database: the database's generation, raised as an instance comes or goes (a
  // driver's Stop callback run before its instance is removed sees the old state stamped old).
  struct CachedInterface {
    UINT64 stamp = 0;
    void *interface = nullptr;
  };
  CachedInterface bufferCheck_, platformHook_;
  void *Cached(CachedInterface &cache, const EFI_GUID &protocol);
  std::unique_ptr<SmmLockBox> lockBox_;
  SwSmiPort swPort_{*this};

  EFI_SMM_SYSTEM_TABLE2 *smst_ = nullptr;
  EFI_SMM_SW_DISPATCH2_PROTOCOL *swDispatch_ = nullptr;
  EFI_SMM_SW_CONTEXT *swContext_ = nullptr;
  DxeInterfaces *dxe_ = nullptr;

  bool inSmm_ = false;
  bool locked_ = false;
  bool accessOpen_ = false, accessLocked_ = false;
  bool readyToLockDone_ = false, endOfDxeDone_ = false, readyToBootDone_ = false, exitBootServicesDone_ = false;
  UINTN smiCount_ = 0;
  std::vector<std::pair<UINT8, UINT8>> triggers_;
  std::map<UINT64, UINT64> notPresent_;  // start -> end, page aligned, merged
  bool pageTablesChanged_ = false;

  std::vector<Handler> handlers_;
  std::vector<SwHandler> swHandlers_;
  UINT64 nextId_ = 1;
  int manageDepth_ = 0;

  std::deque<std::pair<UINT8, UINT8>> pendingSw_;
  bool pendingTimer_ = false;
  UINT64 timerPeriodUs_ = 0, timerDeadlineUs_ = 0;
  std::function<void()> timerBody_;

  std::function<void()> onEnter_, onLeave_;
  std::function<void(void *, UINTN)> raceHook_;
  void *raceBuffer_ = nullptr;
  UINTN raceSize_ = 0;
  bool inRace_ = false;
};

}  // namespace host
