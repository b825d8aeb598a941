// The BMC's checks before anything else may use it: its self test and identity become a state, a
// log and status codes; a CMOS-clear request it holds is carried out; only a BMC that is not in
// hard failure is offered to the other drivers.
#include "ipmi/bmc_send.h"
#include "ipmi/transport_driver.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "uefi/acpi.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/post_manager.h"
#include "uefi/protocol/runtime_arch.h"
#include "uefi/variable.h"

namespace ipmi {

namespace {

constexpr UINT8 kNetFnChassis = 0x00;
constexpr UINT8 kGetDeviceId = 0x01;
constexpr UINT8 kGetSelfTestResults = 0x04;
constexpr UINT8 kSetSystemBootOptions = 0x08;
constexpr UINT8 kGetSystemBootOptions = 0x09;
constexpr UINT8 kBootFlagsParameter = 5;
constexpr UINT8 kInvalidCommand = 0xC1;
constexpr UINT8 kSelfTestNotImplemented = 0x56;
constexpr UINT8 kFirmwareUpdateBit = 0x80;  // Get Device ID byte 3
constexpr UINT8 kBootFlagsValid = 0x80;     // boot flags data 1
constexpr UINT8 kClearCmos = 0x80;          // boot flags data 2
constexpr UINT32 kCmosClearAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

// One exchange through the transport's members, with what came back: whether the BMC answered
// with a completion code at all, which one, and how many bytes were stored.
struct Answer {
  EFI_STATUS status = EFI_NOT_READY;
  bool answered = false;
  UINT8 code = 0xFF;
  UINT32 length = 0;
  // The exchange went through, completion code 0, and at least `need` bytes came back.
  bool Usable(UINT32 need) const { return status == EFI_SUCCESS && code == 0 && length >= need; }
};

Answer Exchange(EfiDxeIpmiTransport *transport, UINT8 netFunction, UINT8 command, UINT8 *data, UINT32 size, UINT8 *response, UINT32 capacity) {
  Answer a;
  // The completion code is stored only when an exchange completed; 0 is never a failing code, so
  // a failure that leaves it at 0 is one where no code came back.
  UINT8 code = 0;
  a.length = capacity;
  ZeroMem(response, capacity);
  a.status = transport->SendIpmiCommandByInterface(transport, netFunction, 0, command, data, size, response, &a.length, &code, 0);
  a.answered = a.status == EFI_SUCCESS || code != 0;
  a.code = code;
  if (a.length > capacity) a.length = capacity;
  return a;
}

void AppendCode(BmcSelfTestRecord &log, UINT32 code) {
  if (log.Count < kBmcSelfTestLogMaxCodes) log.Codes[log.Count++] = code;
}

EfiStatusCodeRuntime *StatusCodeService(IpmiDriver &driver) {
  if (driver.statusCode == nullptr) {
    void *found = nullptr;
    if (gBS->LocateProtocol(&kEfiStatusCodeRuntimeGuid, nullptr, &found) == EFI_SUCCESS) driver.statusCode = static_cast<EfiStatusCodeRuntime *>(found);
  }
  return driver.statusCode;
}

// The self test: up to five attempts back to back, stopping at the first answer that says how the
// BMC is. A BMC without the command ("invalid command") has no self test to report, as 0x56 says.
struct SelfTest {
  bool anyAnswer = false;
  bool result = false;
  UINT8 code = 0, detail = 0;
};

SelfTest RunSelfTest(EfiDxeIpmiTransport *transport) {
  SelfTest t;
  for (UINTN attempt = 0; attempt < kSelfTestAttempts && !t.result; ++attempt) {
    UINT8 reply[3] = {};
    const Answer a = Exchange(transport, kIpmiNetFnApp, kGetSelfTestResults, nullptr, 0, reply, sizeof(reply));
    t.anyAnswer = t.anyAnswer || a.answered;
    if (a.Usable(3)) {
      t.result = true;
      t.code = reply[1];
      t.detail = reply[2];
    } else if (a.answered && a.code == kInvalidCommand) {
      t.result = true;
      t.code = kSelfTestNotImplemented;
    }
  }
  return t;
}

void InstallLog(IpmiDriver &driver, const BmcSelfTestRecord &record) {
  auto *log = static_cast<BmcSelfTestRecord *>(AllocateZeroPool(sizeof(BmcSelfTestRecord)));
  if (log == nullptr) return;
  CopyMem(log, &record, sizeof(record));
  if (EFI_ERROR(gBS->InstallProtocolInterface(&driver.handle, &kEfiBmcSelfTestLogGuid, EFI_NATIVE_INTERFACE, log))) {
    FreePool(log);
    return;
  }
  driver.log = log;
}

EFI_STATUS EFIAPI RefuseMember(void *) { return EFI_INVALID_PARAMETER; }

void EFIAPI OnVirtualAddressChange(EFI_EVENT, void *) {
  IpmiDriver &driver = Driver();
  if (QelIpmiInfo *info = driver.info; info != nullptr) {
    (void)gRT->ConvertPointer(0, reinterpret_cast<void **>(&info->GetBmcInfo));
    (void)gRT->ConvertPointer(0, reinterpret_cast<void **>(&info->Reserved2));
    (void)gRT->ConvertPointer(0, reinterpret_cast<void **>(&info->Reserved3));
    (void)gRT->ConvertPointer(0, reinterpret_cast<void **>(&driver.info));
  }
  ConvertTransportPointers(driver.instance);
}

// A notification registered for a protocol, that does not run at once.
EFI_STATUS NotifyOn(const EFI_GUID &protocol, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, EFI_EVENT &event, void *&registration) {
  EFI_STATUS status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, notify, nullptr, &event);
  if (EFI_ERROR(status)) return status;
  status = gBS->RegisterProtocolNotify(&protocol, event, &registration);
  if (EFI_ERROR(status)) {
    gBS->CloseEvent(event);
    event = nullptr;
  }
  return status;
}

}  // namespace

UINT32 SelfTestState(UINT8 result) {
  if (result == 0x55 || result == kSelfTestNotImplemented || result == 0xFF) return kBmcStatusOk;
  if (result == 0x57) return kBmcStatusSoftFail;
  return kBmcStatusHardFail;
}

void AppendSelfTestCodes(UINT32 state, UINT8 detail, BmcSelfTestRecord &log) {
  if (state == kBmcStatusSoftFail) {
    for (UINT32 bit = 0; bit < 8; ++bit)
      if ((detail & (1u << bit)) != 0) AppendCode(log, kBmcDetailBit0 - bit);
    AppendCode(log, kBmcSoftFail);
  } else if (state == kBmcStatusHardFail) {
    AppendCode(log, kBmcHardFail);
  }
}

EFI_STATUS GetBmcDeviceId(EfiDxeIpmiTransport *transport, UINT8 *buffer) {
  if (buffer == nullptr || transport == nullptr) return EFI_INVALID_PARAMETER;
  const Answer a = Exchange(transport, kIpmiNetFnApp, kGetDeviceId, nullptr, 0, buffer, kDeviceIdSize);
  // Only an answer that holds every byte read from it counts; a short one is no identity.
  if (!a.Usable(kDeviceIdMinimum)) {
    ZeroMem(buffer, kDeviceIdSize);
    return EFI_ERROR(a.status) ? a.status : EFI_DEVICE_ERROR;
  }
  if ((buffer[3] & kFirmwareUpdateBit) != 0) InstanceFromInterface(transport)->BmcState = kBmcStatusUpdateInProgress;
  return EFI_SUCCESS;
}

EFI_STATUS IpmiDxeStart() {
  IpmiDriver &driver = Driver();
  IpmiTransportInstance &instance = *driver.instance;
  EfiDxeIpmiTransport *transport = &instance.Interface;
  instance.Interface.Revision = kEfiDxeIpmiTransportRevision;

  BmcSelfTestRecord record{};
  const SelfTest test = RunSelfTest(transport);
  UINT32 state = kBmcStatusHardFail;
  if (test.result) {
    state = SelfTestState(test.code);
  } else if (!test.anyAnswer) {
    // Silence, as opposed to answers that said nothing usable.
    AppendCode(record, kBmcNoSelfTestAnswer);
  }
  instance.BmcState = state;
  AppendSelfTestCodes(state, test.detail, record);
  if (state == kBmcStatusOk || state == kBmcStatusSoftFail) {
    UINT8 id[kDeviceIdSize] = {};
    if (GetBmcDeviceId(transport, id) == EFI_SUCCESS) {
      record.DeviceIdValid = 1;
      CopyMem(record.DeviceIdResponse, id, sizeof(id));
      if (instance.BmcState == kBmcStatusUpdateInProgress) AppendCode(record, kBmcUpdateInProgress);
    }
  }
  if (EfiStatusCodeRuntime *codes = StatusCodeService(driver); codes != nullptr)
    for (UINT32 i = 0; i < record.Count; ++i) (void)codes->ReportStatusCode(kBmcErrorCodeType, record.Codes[i], 0, &kIpmiStartupCallerGuid, nullptr);
  record.BmcState = instance.BmcState;
  InstallLog(driver, record);

  // A BMC in hard failure is never offered to anyone.
  if (instance.BmcState == kBmcStatusHardFail) return EFI_SUCCESS;

  if (gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, InstallSpmiTables, nullptr, &kEfiAcpiTableEventGroupGuid, &driver.spmiEvent) == EFI_SUCCESS)
    InstallSpmiTables(driver.spmiEvent, nullptr);
  if (NotifyOn(kEfiSmbiosProtocolGuid, TPL_CALLBACK, AddIpmiSmbiosRecords, driver.smbiosEvent, driver.smbiosRegistration) == EFI_SUCCESS)
    AddIpmiSmbiosRecords(driver.smbiosEvent, nullptr);
  (void)ProcessBmcCmosClear();

  EFI_STATUS status = gBS->InstallProtocolInterface(&driver.handle, &kEfiDxeIpmiTransportGuid, EFI_NATIVE_INTERFACE, transport);
  // The instance stays: the ACPI and SMBIOS callbacks read it.
  if (EFI_ERROR(status)) return status;

  if (auto *info = static_cast<QelIpmiInfo *>(AllocateRuntimeZeroPool(sizeof(QelIpmiInfo))); info != nullptr) {
    *info = QelIpmiInfo{0, GetBmcInfo, RefuseMember, RefuseMember};
    if (EFI_ERROR(gBS->InstallProtocolInterface(&driver.handle, &kQelIpmiInfoGuid, EFI_NATIVE_INTERFACE, info)))
      FreePool(info);
    else
      driver.info = info;
  }
  status = gBS->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, nullptr, &driver.virtualAddressEvent);

  UINTN size = sizeof(driver.setup);
  if (EFI_ERROR(gRT->GetVariable(u"Setup", &kSetupVariableGuid, nullptr, &size, driver.setup))) ZeroMem(driver.setup, sizeof(driver.setup));

  // Called back at TPL_CALLBACK, not above: an interrupted exchange holds the transport, and a
  // notification above the interrupted code's level could only ever be refused.
  (void)NotifyOn(kQelBdsAllDriversConnectedGuid, TPL_CALLBACK, SendBoardInfoToBmc, driver.boardInfoEvent, driver.boardInfoRegistration);
  (void)NotifyOn(kQelBootOptionStartingGuid, TPL_CALLBACK, PrepareBmcForBoot, driver.prepareEvents[0], driver.prepareRegistrations[0]);
  (void)NotifyOn(kQelLegacyBootGuid, TPL_CALLBACK, PrepareBmcForBoot, driver.prepareEvents[1], driver.prepareRegistrations[1]);
  return status;
}

EFI_STATUS EFIAPI GetBmcInfo(BmcInfo *info) {
  if (info == nullptr) return EFI_INVALID_PARAMETER;
  // The log is boot-services data: it goes with them.
  if (EfiAtRuntime()) return EFI_NOT_FOUND;
  void *found = nullptr;
  EFI_STATUS status = gBS->LocateProtocol(&kEfiBmcSelfTestLogGuid, nullptr, &found);
  if (EFI_ERROR(status)) return status;
  if (found == nullptr) return EFI_NOT_FOUND;
  const auto *log = static_cast<const BmcSelfTestRecord *>(found);
  if (log->DeviceIdValid != 0) {
    const UINT8 *id = log->DeviceIdResponse;
    info->DeviceId = id[1];
    info->DeviceRevision = id[2] & 0x0F;
    info->FirmwareMajor = id[3] & 0x7F;
    info->FirmwareMinor = id[4];
    info->IpmiVersion = id[5];
  }
  const IpmiDriver &driver = Driver();
  info->InterfaceType = static_cast<UINT8>(driver.instance != nullptr ? driver.instance->SelectedInterface : driver.interfaceType);
  info->BmcState = log->BmcState;
  return EFI_SUCCESS;
}

EFI_STATUS ProcessBmcCmosClear() {
  IpmiDriver &driver = Driver();
  EfiDxeIpmiTransport *transport = &driver.instance->Interface;
  // A request carried out at the last start has done its work: the platform acted on it at the reset.
  UINT8 pending = 0;
  UINTN size = sizeof(pending);
  if (gRT->GetVariable(u"IpmiCmosClear", &kIpmiCmosClearGuid, nullptr, &size, &pending) == EFI_SUCCESS) {
    EFI_STATUS status = gRT->SetVariable(u"IpmiCmosClear", &kIpmiCmosClearGuid, 0, 0, nullptr);
    if (EFI_ERROR(status)) return status;
  }
  EFI_STATUS status = WaitBootOptionsSetComplete(transport);
  if (EFI_ERROR(status)) return status;
  UINT8 request[] = {kBootFlagsParameter, 0x00, 0x00};
  UINT8 flags[8] = {};
  const Answer got = Exchange(transport, kNetFnChassis, kGetSystemBootOptions, request, sizeof(request), flags, sizeof(flags));
  // Completion code, parameter version, the parameter it answers, then boot flags data 1 to 5: a
  // reply for another parameter, or one too short, says nothing of the boot flags.
  if (!got.Usable(sizeof(flags)) || (flags[2] & 0x7F) != kBootFlagsParameter) return EFI_ERROR(got.status) ? got.status : EFI_DEVICE_ERROR;
  if ((flags[3] & kBootFlagsValid) == 0 || (flags[4] & kClearCmos) == 0) return EFI_SUCCESS;

  // The BMC forgets the request before anything acts on it: a reset armed first would fire at once
  // (the reset service is there from the start) and find the request again at every start.
  status = WaitBootOptionsSetComplete(transport);
  if (EFI_ERROR(status)) return status;
  UINT8 clear[] = {kBootFlagsParameter, flags[3], static_cast<UINT8>(flags[4] & ~kClearCmos), flags[5], flags[6], flags[7]};
  UINT8 code[1] = {};
  const Answer set = Exchange(transport, kNetFnChassis, kSetSystemBootOptions, clear, sizeof(clear), code, sizeof(code));
  if (!set.Usable(1)) return EFI_ERROR(set.status) ? set.status : EFI_DEVICE_ERROR;

  const UINT8 one = 1;
  status = gRT->SetVariable(u"IpmiCmosClear", &kIpmiCmosClearGuid, kCmosClearAttributes, sizeof(one), &one);
  if (EFI_ERROR(status)) return status;
  // Signalled once at registration, so with the reset service already there the reset comes now.
  status = NotifyOn(kEfiResetArchProtocolGuid, TPL_NOTIFY, ResetAfterCmosClear, driver.resetEvent, driver.resetRegistration);
  if (EFI_ERROR(status)) return status;
  return gBS->SignalEvent(driver.resetEvent);
}

void EFIAPI ResetAfterCmosClear(EFI_EVENT, void *) {
  void *reset = nullptr;
  if (gBS->LocateProtocol(&kEfiResetArchProtocolGuid, nullptr, &reset) != EFI_SUCCESS) return;
  gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
}

}  // namespace ipmi
