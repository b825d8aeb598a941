// The Secure Boot start-up of both drivers, the notifications they pass on, the private
// SystemAccess interface of the front end and the front end's virtual-address change.
#include <cstddef>
#include <cstring>

#include "crypto/crypto_heap.h"
#include "crypto/hash.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/bds.h"
#include "variables/auth_signature_list.h"
#include "variables/secure_boot.h"
#include "variables/secure_boot_internal.h"

namespace variables {
namespace {

// SMM notifications carry no context: the SMM instance's state is found here.
SecureBootState *&SmmInstance() {
  // Set by SecureBootSmmModeInit before it registers any notification and cleared by
  // SecureBootStop. The handlers therefore test it for null before use.
  static SecureBootState *state = nullptr;
  return state;
}

void Remember(SecureBootState &state, EFI_EVENT event) {
  // A null slot is a free one, so the array must be nulled before the first call, as
  // SecureBootModeInit does.
  for (EFI_EVENT &slot : state.events)
    if (slot == nullptr) {
      slot = event;
      return;
    }
}

// A notification closes its own event: the slot must not be closed again.
void CloseOwnEvent(SecureBootState &state, EFI_EVENT event) {
  for (EFI_EVENT &slot : state.events)
    if (slot == event) slot = nullptr;
  if (state.bootServices != nullptr) state.bootServices->CloseEvent(event);
}

// Without it an append that merges is refused; everything else still works.
void TakeMergeBuffer(SecureBootState &state, EFI_STATUS(EFIAPI *allocatePool)(EFI_MEMORY_TYPE, UINTN, void **)) {
  // A buffer that is already there is kept along with its mergeBufferFromPool flag, so
  // SecureBootStop frees just what was allocated here.
  if (state.mergeBuffer != nullptr || allocatePool == nullptr) return;
  void *buffer = nullptr;
  // Runtime services data stays mapped after boot services end, and SecureBootVirtualAddressChange
  // converts the pointer for that time.
  if (EFI_ERROR(allocatePool(EfiRuntimeServicesData, kAuthPayloadBufferSize, &buffer)) || buffer == nullptr) return;
  std::memset(buffer, 0, kAuthPayloadBufferSize);
  state.mergeBuffer = static_cast<UINT8 *>(buffer);
  state.mergeBufferSize = kAuthPayloadBufferSize;
  state.mergeBufferFromPool = true;
}

EFI_STATUS PublishPhase(SecureBootState &state, UINT8 phase) {
  // The cached phase changes before anything can fail, so the checks that read state.phase follow
  // the new phase even when the variable cannot be published.
  state.phase = phase;
  if (state.setVariable == nullptr) return EFI_NOT_READY;
  return state.setVariable(kAuthVarPreBootPhaseName, &kSecureBootSetupGuid, kAttrBsRt, 1, &phase);
}

// A stored DeploymentModeNv outside the four modes is read as no mode at all.
bool ReadStoredMode(NvramEngine &engine, UINT8 &mode) {
  // The byte is copied before its range is checked, so mode may hold an invalid value when this
  // returns false. Callers must then set their own default, as both init paths do.
  return ReadByteVariable(engine, kDeploymentModeNvName, kDeploymentModeNvGuid, mode) && mode <= kModeDeployed;
}

// The start of Audit mode removes PK with the firmware's own unsigned descriptor; the pending
// mode 2 makes it count as physically present.
EFI_STATUS DeletePkAtStart(SecureBootState &state) {
  StoredVariable pk;
  if (!FindStored(*state.engine, kPkName, kEfiGlobalVariableGuid, pk)) return EFI_SUCCESS;
  // The 40 bytes are a 16-byte EFI_TIME, an 8-byte WIN_CERTIFICATE header and a 16-byte
  // certificate type GUID. No payload follows, which for a time-based authenticated write means
  // delete.
  UINT8 header[40];
  CreateTimeBasedAuthHeader(state, header);
  return WriteFirmwareVariable(state, kPkName, kEfiGlobalVariableGuid, kAttrNvBsRt | kAttrTimeBased, sizeof(header),
                               header);
}

void UseSignatureService(SecureBootState &state, const QelDigitalSignature *service) {
  // A null service leaves the one in use untouched.
  if (service == nullptr) return;
  if (state.smm) {
    state.signature = service;
    return;
  }
  // The front end keeps its own copy of the members, the one it converts at the address change.
  state.signatureCopy = *service;
  state.signature = &state.signatureCopy;
}

void EFIAPI OnSignatureService(EFI_EVENT event, void *context) {
  auto &state = *static_cast<SecureBootState *>(context);
  void *service = nullptr;
  // Returning without closing the event keeps it armed, so a later signal can try again.
  if (state.bootServices == nullptr ||
      EFI_ERROR(state.bootServices->LocateProtocol(&kQelDigitalSignatureGuid, nullptr, &service)) || service == nullptr)
    return;
  UseSignatureService(state, static_cast<const QelDigitalSignature *>(service));
  CloseOwnEvent(state, event);
}

void EFIAPI OnConnectDrivers(EFI_EVENT event, void *context) {
  auto &state = *static_cast<SecureBootState *>(context);
  // Closed before the work, so a second signal cannot set the phase back to kPhaseConnect after
  // ready to boot has moved it on.
  CloseOwnEvent(state, event);
  SecureBootOnConnectDrivers(state);
}

void EFIAPI OnReadyToBoot(EFI_EVENT event, void *context) {
  auto &state = *static_cast<SecureBootState *>(context);
  CloseOwnEvent(state, event);
  SecureBootOnReadyToBoot(state);
}

// Boot services have ended by the time this event fires, so unlike the other notifications it does
// not close its own event.
void EFIAPI OnVirtualAddressChange(EFI_EVENT, void *context) {
  auto &state = *static_cast<SecureBootState *>(context);
  SecureBootVirtualAddressChange(state, state.convertPointer);
}

void EFIAPI OnEndOfDxe(EFI_EVENT event, void *context) {
  auto &state = *static_cast<SecureBootState *>(context);
  CloseOwnEvent(state, event);
  // The front end asks for the key to be handed over here, while the SMM notification passes false
  // because SMM is the receiving side.
  SecureBootOnEndOfDxe(state, true);
}

EFI_STATUS EFIAPI OnSmmSignatureService(const EFI_GUID *, void *interface, EFI_HANDLE) {
  if (SmmInstance() != nullptr) UseSignatureService(*SmmInstance(), static_cast<const QelDigitalSignature *>(interface));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnSmmReadyToBoot(const EFI_GUID *, void *, EFI_HANDLE) {
  if (SmmInstance() != nullptr) SecureBootOnReadyToBoot(*SmmInstance());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnSmmEndOfDxe(const EFI_GUID *, void *, EFI_HANDLE) {
  if (SmmInstance() != nullptr) SecureBootOnEndOfDxe(*SmmInstance(), false);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI OnSmmReadyToLock(const EFI_GUID *, void *, EFI_HANDLE) {
  if (SmmInstance() != nullptr) SecureBootOnSmmReadyToLock(*SmmInstance());
  return EFI_SUCCESS;
}

EFI_STATUS NotifyOnProtocol(EFI_BOOT_SERVICES *bs, const EFI_GUID &protocol, EFI_EVENT_NOTIFY notify,
                            SecureBootState &state) {
  EFI_EVENT event = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &state, &event);
  if (EFI_ERROR(status)) return status;
  void *registration = nullptr;
  status = bs->RegisterProtocolNotify(&protocol, event, &registration);
  // An event that could not be registered is closed at once. It was not remembered, so
  // SecureBootStop would not find it.
  if (EFI_ERROR(status)) bs->CloseEvent(event);
  else Remember(state, event);
  return status;
}

EFI_STATUS NotifyOnGroup(EFI_BOOT_SERVICES *bs, const EFI_GUID &group, EFI_EVENT_NOTIFY notify, SecureBootState &state) {
  EFI_EVENT event = nullptr;
  const EFI_STATUS status = bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &state, &group, &event);
  if (!EFI_ERROR(status)) Remember(state, event);
  return status;
}

// The slot keeps the address of the GUID for SecureBootStop to unregister with, so pass a constant
// that outlives the state, not a temporary. A failed registration leaves protocol null and the
// slot free.
EFI_STATUS SmmNotify(SecureBootState &state, const EFI_GUID &protocol, EFI_SMM_NOTIFY_FN notify) {
  for (auto &slot : state.smmNotifications) {
    if (slot.protocol != nullptr) continue;
    const EFI_STATUS status = state.smst->SmmRegisterProtocolNotify(&protocol, notify, &slot.registration);
    if (!EFI_ERROR(status)) slot.protocol = &protocol;
    return status;
  }
  return EFI_OUT_OF_RESOURCES;
}

// The end of the start: the signature service and the notifications.
EFI_STATUS RegisterFrontEndEvents(SecureBootState &state) {
  EFI_BOOT_SERVICES *bs = state.bootServices;
  // Without boot services there is nothing to register and that is not an error; the phase changes
  // must then come through the public SecureBootOn functions.
  if (bs == nullptr) return EFI_SUCCESS;
  void *service = nullptr;
  // The service is looked up first because a protocol notification is not signalled for an
  // interface that was installed before the registration.
  if (!EFI_ERROR(bs->LocateProtocol(&kQelDigitalSignatureGuid, nullptr, &service)) && service != nullptr) {
    UseSignatureService(state, static_cast<const QelDigitalSignature *>(service));
  } else {
    EFI_STATUS status = NotifyOnProtocol(bs, kQelDigitalSignatureGuid, OnSignatureService, state);
    if (EFI_ERROR(status)) return status;
  }
  EFI_STATUS status = NotifyOnProtocol(bs, kQelBdsConnectDriversGuid, OnConnectDrivers, state);
  if (!EFI_ERROR(status)) status = NotifyOnGroup(bs, kEfiEventReadyToBootGuid, OnReadyToBoot, state);
  if (!EFI_ERROR(status)) status = NotifyOnGroup(bs, kEfiEndOfDxeEventGroupGuid, OnEndOfDxe, state);
  if (!EFI_ERROR(status) && state.convertPointer != nullptr) {
    EFI_EVENT event = nullptr;
    status = bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, OnVirtualAddressChange, &state, &event);
    if (!EFI_ERROR(status)) Remember(state, event);
  }
  if (EFI_ERROR(status)) return status;
  // The interface goes out last, so it is not offered when a registration above has failed. The
  // null handle makes InstallProtocolInterface create a new one, which is kept for the uninstall.
  state.accessInterface.SetSystemAccess = SetSystemAccess;
  state.accessHandle = nullptr;
  return bs->InstallProtocolInterface(&state.accessHandle, &kQelSystemAccessGuid, EFI_NATIVE_INTERFACE,
                                      &state.accessInterface);
}

EFI_STATUS PublishStartState(SecureBootState &state);

}  // namespace

EFI_STATUS SecureBootModeInit(SecureBootState &state, const SecureBootFrontEndInit &init) {
  state.engine = init.engine;
  state.smm = false;
  state.bootServices = init.bootServices;
  // The slots are cleared without closing what they held, so a state that is already running must
  // go through SecureBootStop before it is initialised again.
  for (EFI_EVENT &event : state.events) event = nullptr;
  state.getTime = init.getTime;
  state.setVariable = init.setVariable;
  state.pendingMode = kNoPendingMode;
  // Must be set before PublishStartState: with a leftover kPhaseBoot, IsPhysicalPresenceAsserted
  // would answer false during the PK delete at the start of Audit mode.
  state.phase = kPhaseStart;
  state.endOfDxe = false;
  state.keyBindingClosed = true;  // the front end's key is its own, never handed in
  state.accessKeyBound = init.accessKey != nullptr;
  if (init.accessKey != nullptr) std::memcpy(state.accessKey, init.accessKey, kSystemAccessKeySize);
  state.convertPointer = init.convertPointer;
  if (state.bootServices != nullptr) TakeMergeBuffer(state, state.bootServices->AllocatePool);
  const EFI_STATUS published = PublishStartState(state);
  // The phase must still reach 0 and the service be found when a write above failed.
  const EFI_STATUS registered = RegisterFrontEndEvents(state);
  // Both steps have run by now; when both fail, the error of the first is the one reported.
  return EFI_ERROR(published) ? published : registered;
}

namespace {

// The start's writes, in order; the first failed write ends them.
EFI_STATUS PublishStartState(SecureBootState &state) {
  NvramEngine &engine = *state.engine;

  bool pkPresent = PkPresent(engine);
  UINT8 stored = 0;
  const bool haveStored = ReadStoredMode(engine, stored);
  // The stored mode is a wish that must fit the PK actually present. Stored Deployed without PK
  // becomes Setup, and stored Setup with PK becomes User. With no valid stored mode, PK alone
  // decides between User and Setup.
  state.mode = haveStored ? stored : (pkPresent ? kModeUser : kModeSetup);
  if (!pkPresent) {
    if (state.mode == kModeUser || state.mode == kModeDeployed) state.mode = kModeSetup;
  } else if (state.mode == kModeSetup) {
    state.mode = kModeUser;
  } else if (state.mode == kModeAudit) {
    // This completes a change from User to Audit asked for in an earlier boot:
    // SecureBootModeTransition stored Audit and left PK in place. With mode and pendingMode both
    // Audit, IsPhysicalPresenceAsserted answers true for the delete.
    state.pendingMode = kModeAudit;
    // If the delete fails PK is still there, so the mode falls back to User and the block below
    // stores that instead of Audit.
    if (EFI_ERROR(DeletePkAtStart(state))) state.mode = kModeUser;
    else pkPresent = false;
    // The exception lasts for that one write: left set, it would keep physical presence
    // asserted in Audit mode until ready to boot.
    state.pendingMode = kNoPendingMode;
  }

  EFI_STATUS status = EFI_SUCCESS;
  // Writes the mode only when it was missing, invalid or changed, so an ordinary start adds no
  // non-volatile write.
  if (!haveStored || state.mode != stored) {
    status = WriteFirmwareVariable(state, kDeploymentModeNvName, kDeploymentModeNvGuid, kAttrNvBsRt, 1, &state.mode);
    if (EFI_ERROR(status)) return status;
  }
  const ModeRow &row = kModeTable[state.mode];
  status = SetModeVariable(state, kAuditModeName, row.auditMode);
  if (!EFI_ERROR(status)) status = SetModeVariable(state, kDeployedModeName, row.deployedMode);
  if (!EFI_ERROR(status)) status = SetModeVariable(state, kSetupModeName, row.setupMode);
  if (EFI_ERROR(status)) return status;

  state.phase = kPhaseStart;
  status = WriteFirmwareVariable(state, kAuthVarPreBootPhaseName, kSecureBootSetupGuid, kAttrBsRt, 1, &state.phase);
  if (EFI_ERROR(status)) return status;
  // The defaults go in first because ReloadSecureBootSetup leaves the cache alone when the
  // variable is missing or has the wrong size.
  std::memcpy(state.setup, kSecureBootSetupDefault, kSecureBootSetupSize);
  ReloadSecureBootSetup(state);

  // Uses pkPresent as updated above: after the Audit delete it is false, so SecureBoot is
  // published as 0 even with setup[0] at 1.
  const UINT8 secureBoot = pkPresent && state.setup[0] == 1 ? 1 : 0;
  status = WriteFirmwareVariable(state, kSecureBootName, kEfiGlobalVariableGuid, kAttrBsRt, 1, &secureBoot);
  if (EFI_ERROR(status)) return status;
  UINT8 support[kSignatureSupportSize];
  SignatureSupportValue(support);
  status = WriteFirmwareVariable(state, kSignatureSupportName, kEfiGlobalVariableGuid, kAttrBsRt, sizeof(support), support);
  if (EFI_ERROR(status)) return status;

  // A missing flag, or one that is not a single byte, is taken as 1 and stored so. From then on
  // KeyVariableWriteHook may clear it to 0, and later starts read that 0 back.
  UINT8 vendorKeys = 1;
  if (!ReadByteVariable(engine, kVendorKeysNvName, kVendorKeysNvGuid, vendorKeys)) {
    vendorKeys = 1;
    status = WriteFirmwareVariable(state, kVendorKeysNvName, kVendorKeysNvGuid, kAttrNvBs, 1, &vendorKeys);
    if (EFI_ERROR(status)) return status;
  }
  state.vendorKeys = vendorKeys;
  status = WriteFirmwareVariable(state, kVendorKeysName, kEfiGlobalVariableGuid, kAttrBsRt, 1, &vendorKeys);
  if (EFI_ERROR(status)) return status;
  return EFI_SUCCESS;
}

}  // namespace

// Only reads the store to fill its state and writes no variables, unlike the front end's start.
EFI_STATUS SecureBootSmmModeInit(SecureBootState &state, const SecureBootSmmInit &init) {
  state.engine = init.engine;
  state.smm = true;
  state.setVariable = init.setVariable;
  state.bootServices = nullptr;
  for (auto &slot : state.smmNotifications) slot = {};
  state.pendingMode = kNoPendingMode;
  state.phase = kPhaseStart;
  state.endOfDxe = false;
  // Left open so that SystemAccessWriteHook can accept one key; SecureBootOnSmmReadyToLock closes
  // it.
  state.keyBindingClosed = false;
  state.accessKeyBound = false;
  // Must come before the registrations below, whose handlers find the state through this.
  SmmInstance() = &state;
  NvramEngine &engine = *state.engine;
  // The assignment also replaces an out-of-range byte that ReadStoredMode may have left in
  // state.mode.
  if (!ReadStoredMode(engine, state.mode)) state.mode = kModeUser;
  UINT8 vendorKeys = 1;
  const bool haveVendorKeys = ReadByteVariable(engine, kVendorKeysNvName, kVendorKeysNvGuid, vendorKeys);
  state.vendorKeys = haveVendorKeys ? vendorKeys : 1;
  std::memcpy(state.setup, kSecureBootSetupDefault, kSecureBootSetupSize);
  ReloadSecureBootSetup(state);

  EFI_SMM_SYSTEM_TABLE2 *smst = init.smst;
  state.smst = smst;
  // Without the SMM system table the state is usable, but no notification will move its phase or
  // close its key binding.
  if (smst == nullptr) return EFI_SUCCESS;
  TakeMergeBuffer(state, smst->SmmAllocatePool);
  // The phase must reach 0 and the SystemAccess rules must close whatever else failed, or
  // physical presence would outlive the boot.
  EFI_STATUS status = SmmNotify(state, kEdkiiSmmReadyToBootProtocolGuid, OnSmmReadyToBoot);
  if (!EFI_ERROR(status)) status = SmmNotify(state, kEfiSmmEndOfDxeProtocolGuid, OnSmmEndOfDxe);
  if (!EFI_ERROR(status)) status = SmmNotify(state, kEfiSmmReadyToLockProtocolGuid, OnSmmReadyToLock);
  if (EFI_ERROR(status) || !haveVendorKeys) return status;
  void *service = nullptr;
  if (!EFI_ERROR(smst->SmmLocateProtocol(&kQelSmmDigitalSignatureGuid, nullptr, &service)) && service != nullptr) {
    UseSignatureService(state, static_cast<const QelDigitalSignature *>(service));
    return EFI_SUCCESS;
  }
  return SmmNotify(state, kQelSmmDigitalSignatureGuid, OnSmmSignatureService);
}

void SecureBootStop(SecureBootState &state) {
  // Events go first, so no handler is called on a state that is being taken apart. Slots already
  // emptied by CloseOwnEvent are skipped.
  for (EFI_EVENT &event : state.events) {
    if (event != nullptr && state.bootServices != nullptr) state.bootServices->CloseEvent(event);
    event = nullptr;
  }
  if (state.bootServices != nullptr && state.accessHandle != nullptr)
    state.bootServices->UninstallProtocolInterface(state.accessHandle, &kQelSystemAccessGuid, &state.accessInterface);
  state.accessHandle = nullptr;
  for (auto &slot : state.smmNotifications) {
    // A null notify function with the saved registration is how the SMM table cancels a
    // notification.
    if (slot.protocol != nullptr && state.smst != nullptr)
      state.smst->SmmRegisterProtocolNotify(slot.protocol, nullptr, &slot.registration);
    slot = {};
  }
  if (state.mergeBuffer != nullptr && state.mergeBufferFromPool) {
    // The buffer must go back to the allocator it came from. The SMM init sets bootServices to
    // null, so a pool buffer of that instance reaches SmmFreePool.
    if (state.bootServices != nullptr) state.bootServices->FreePool(state.mergeBuffer);
    else if (state.smst != nullptr) state.smst->SmmFreePool(state.mergeBuffer);
    state.mergeBuffer = nullptr;
    state.mergeBufferSize = 0;
    state.mergeBufferFromPool = false;
  }
  // Stopping a front-end state must not unhook an SMM state, so the pointer is cleared only when
  // it is this one.
  if (SmmInstance() == &state) SmmInstance() = nullptr;
  state.engine = nullptr;
}

void SecureBootOnConnectDrivers(SecureBootState &state) { PublishPhase(state, kPhaseConnect); }

// After this, IsPhysicalPresenceAsserted answers false and writes to SecureBootSetup and to the
// pending key copy are refused.
void SecureBootOnReadyToBoot(SecureBootState &state) { PublishPhase(state, kPhaseBoot); }

void SecureBootOnEndOfDxe(SecureBootState &state, bool handKeyOver) {
  // From here on SystemAccessWriteHook refuses plain SystemAccess writes, and SetSystemAccess
  // switches to the keyed form.
  state.endOfDxe = true;
  if (state.engine != nullptr) NvramEndOfDxe(*state.engine);
  if (state.smm) return;
  // SMM takes the key once, before its lock; a front end still writing locally refuses it.
  if (handKeyOver && state.accessKeyBound && state.setVariable != nullptr)
    state.setVariable(kSystemAccessKeyName, &kSystemAccessGuid, kAttrBsOnly, kSystemAccessKeySize, state.accessKey);
  // Taken away so that later code cannot locate the interface. Nulling the handle keeps
  // SecureBootStop from uninstalling it a second time.
  if (state.bootServices != nullptr && state.accessHandle != nullptr) {
    state.bootServices->UninstallProtocolInterface(state.accessHandle, &kQelSystemAccessGuid, &state.accessInterface);
    state.accessHandle = nullptr;
  }
}

// A key that is already bound goes on working; this only stops a new one from being accepted.
void SecureBootOnSmmReadyToLock(SecureBootState &state) { state.keyBindingClosed = true; }

void SecureBootSetSignatureService(SecureBootState &state, const QelDigitalSignature *service) {
  UseSignatureService(state, service);
}

void SecureBootVirtualAddressChange(SecureBootState &state, ConvertPointerFunction convert) {
  if (convert == nullptr) return;
  // Converts the members only when the front end's own copy is in use, so the service's shared
  // structure is not altered.
  if (state.signature == &state.signatureCopy) {
    void **members[] = {reinterpret_cast<void **>(&state.signatureCopy.VerifyRsaSignature),
                        reinterpret_cast<void **>(&state.signatureCopy.ProcessPkcs7),
                        reinterpret_cast<void **>(&state.signatureCopy.ComputeHash),
                        reinterpret_cast<void **>(&state.signatureCopy.GetPlatformKey),
                        reinterpret_cast<void **>(&state.signatureCopy.MatchPlatformKey)};
    for (void **member : members) convert(0, member);
  }
  // These three may be null, and EFI_OPTIONAL_PTR lets ConvertPointer accept that.
  convert(EFI_OPTIONAL_PTR, reinterpret_cast<void **>(&state.getTime));
  convert(EFI_OPTIONAL_PTR, reinterpret_cast<void **>(&state.mergeBuffer));
  convert(EFI_OPTIONAL_PTR, reinterpret_cast<void **>(&state.setVariable));
  // The heap's header holds absolute addresses: the block is rebuilt where it now appears.
  crypto::CryptoHeap &heap = crypto::ImageCryptoHeap();
  if (heap.block != nullptr) {
    void *block = heap.block;
    // A local copy is converted and the heap is left as it is, because the new addresses do not
    // work until this event is over. PrepareCryptoHeap does the rebuild later from heapBlock and
    // heapSize.
    if (!EFI_ERROR(convert(0, &block))) {
      state.heapBlock = block;
      state.heapSize = heap.size;
      state.heapRebuildPending = true;
    }
  }
  // Makes the null checks elsewhere skip boot services calls, such as those in SecureBootStop.
  state.bootServices = nullptr;
}

EFI_STATUS EFIAPI SetSystemAccess(QelSystemAccess *This, UINT32 Attributes, UINT8 Value) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Steps back from the embedded interface to the state around it, so This must be the
  // accessInterface member of a SecureBootState and not a copy.
  auto *state = reinterpret_cast<SecureBootState *>(reinterpret_cast<UINT8 *>(This) -
                                                    offsetof(SecureBootState, accessInterface));
  if (state->setVariable == nullptr) return EFI_NOT_READY;
  // Before the end of DXE SetVariable's own rules allow it, and SMM has no key yet to check.
  if (!state->endOfDxe)
    return state->setVariable(kSystemAccessName, &kSystemAccessGuid, Attributes, Attributes != 0 ? 1 : 0,
                              Attributes != 0 ? &Value : nullptr);
  // After the end of DXE a plain write would be refused, so without a key there is nothing useful
  // to send.
  if (!state->accessKeyBound) return EFI_NOT_READY;
  SystemAccessKeyedWrite keyed;
  keyed.value = Value;
  std::memcpy(keyed.key, state->accessKey, kSystemAccessKeySize);
  // The full size is sent even when Attributes is 0, since SystemAccessWriteHook recognises the
  // keyed form by its size and does the delete itself.
  return state->setVariable(kSystemAccessName, &kSystemAccessGuid, Attributes, sizeof(keyed), &keyed);
}

// The key is the leading kSystemAccessKeySize bytes of the SHA-256 digest, so that size must not
// exceed 32. The same entropy gives the same key.
void DeriveSystemAccessKey(const void *entropy, UINTN size, UINT8 (&key)[kSystemAccessKeySize]) {
  UINT8 digest[crypto::kSha256DigestSize];
  crypto::Sha256Context context;
  crypto::Sha256Init(context);
  crypto::Sha256Update(context, static_cast<const UINT8 *>(entropy), size);
  crypto::Sha256Final(context, digest);
  std::memcpy(key, digest, kSystemAccessKeySize);
}

}  // namespace variables
