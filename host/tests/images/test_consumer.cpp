// A run-time test image that waits for the producer, may reset the platform, and converts its
// pointers when the operating system moves to virtual addresses.
#include "lib/uefi_lib.h"
#include "host/tests/images/test_protocols.h"

namespace {

// Kept global because the event is created with a null context, so OnVirtualChange finds its data
// here.
struct ConsumerState {
  HostTestConsumed *report = nullptr;
  UINT32 own = 0;
  EFI_RUNTIME_SERVICES *rt = nullptr;
  EFI_EVENT virtualChange = nullptr;
};
ConsumerState gConsumer;

// Converts one pointer into the pool and one into the image's own data, and stores each status in
// the report because a notify function cannot return one.
void EFIAPI OnVirtualChange(EFI_EVENT, void *) {
  HostTestConsumed *report = gConsumer.report;
  report->poolStatus = gConsumer.rt->ConvertPointer(0, &report->pool);
  report->ownStatus = gConsumer.rt->ConvertPointer(0, &report->own);
  ++report->conversions;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI DriverEntry(EFI_HANDLE, EFI_SYSTEM_TABLE *systemTable) {
  EFI_BOOT_SERVICES *bs = systemTable->BootServices;
  gConsumer.rt = systemTable->RuntimeServices;
  HostTestProduced *produced = nullptr;
  if (bs->LocateProtocol(&kHostTestProducedGuid, nullptr, reinterpret_cast<void **>(&produced)) != EFI_SUCCESS) return EFI_NOT_FOUND;
  HostTestControl *control = nullptr;
  // The control protocol is optional; without it the image carries on. The size is in bytes with
  // the terminator: 15 CHAR16 make 30.
  if (bs->LocateProtocol(&kHostTestControlGuid, nullptr, reinterpret_cast<void **>(&control)) == EFI_SUCCESS && control->consumerResets) {
    static constexpr CHAR16 kWhy[] = u"consumer asked";
    gConsumer.rt->ResetSystem(EfiResetWarm, EFI_SUCCESS, sizeof(kWhy), kWhy);
  }
  // Runtime memory, because OnVirtualChange still writes the report after boot services have
  // ended.
  if (bs->AllocatePool(EfiRuntimeServicesData, sizeof(HostTestConsumed), reinterpret_cast<void **>(&gConsumer.report)) != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  // A zeroed status equals EFI_SUCCESS, so only a non-zero conversions count shows that the
  // handler ran.
  bs->SetMem(gConsumer.report, sizeof(HostTestConsumed), 0);
  gConsumer.report->pool = gConsumer.report;
  gConsumer.report->own = &gConsumer.own;
  gConsumer.report->producerBumps = produced->Bump();
  EFI_STATUS status = bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, &OnVirtualChange, nullptr, &gConsumer.virtualChange);
  if (EFI_ERROR(status)) return status;
  EFI_HANDLE handle = nullptr;
  // Published last, once the report is filled in and the event exists; the null handle asks for a
  // new one.
  return bs->InstallProtocolInterface(&handle, &kHostTestConsumedGuid, EFI_NATIVE_INTERFACE, gConsumer.report);
}
