// The DXE services table: the global coherency domain and the dispatcher.
#include "host/core/dxe_core.h"
#include "host/core/service_tables.h"

namespace host {

namespace {

// The table holds plain C function pointers with no context argument, so a service finds its core
// through DxeCore::Current() at the time of the call. No reference is kept between calls.
DxeCore &Core(const char *service) {
  DxeCore &core = DxeCore::Current();
  // The check comes before the core is handed out, so no service here reaches the GCD or the
  // dispatcher until it has passed. The name tells the check which service was called.
  core.RequireBootServices(service);
  return core;
}

EFI_STATUS EFIAPI AddMemorySpace(EFI_GCD_MEMORY_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  return Core("AddMemorySpace").Gcd().AddMemorySpace(type, base, length, capabilities);
}
// base is both input and output: Gcd reads a fixed address or an upper limit from it for some
// allocate types, and writes the result there only on success.
EFI_STATUS EFIAPI AllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_MEMORY_TYPE type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle) {
  return Core("AllocateMemorySpace").Gcd().AllocateMemorySpace(allocateType, type, alignment, length, base, imageHandle, deviceHandle);
}
EFI_STATUS EFIAPI FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Core("FreeMemorySpace").Gcd().FreeMemorySpace(base, length); }
EFI_STATUS EFIAPI RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Core("RemoveMemorySpace").Gcd().RemoveMemorySpace(base, length); }
// base may lie anywhere inside a segment. The descriptor covers that whole segment, so its start
// can be lower than base.
EFI_STATUS EFIAPI GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR *descriptor) {
  return Core("GetMemorySpaceDescriptor").Gcd().GetMemorySpaceDescriptor(base, descriptor);
}
EFI_STATUS EFIAPI SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  return Core("SetMemorySpaceAttributes").Gcd().SetMemorySpaceAttributes(base, length, attributes);
}
// The map is a snapshot in a buffer that Gcd takes from its allocator; later changes to the memory
// space don't show up in it.
EFI_STATUS EFIAPI GetMemorySpaceMap(UINTN *numberOfDescriptors, EFI_GCD_MEMORY_SPACE_DESCRIPTOR **memorySpaceMap) {
  return Core("GetMemorySpaceMap").Gcd().GetMemorySpaceMap(numberOfDescriptors, memorySpaceMap);
}
// I/O space uses the same segment code in Gcd as memory, but on a map of its own and without
// capabilities.
EFI_STATUS EFIAPI AddIoSpace(EFI_GCD_IO_TYPE type, EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Core("AddIoSpace").Gcd().AddIoSpace(type, base, length); }
EFI_STATUS EFIAPI AllocateIoSpace(EFI_GCD_ALLOCATE_TYPE allocateType, EFI_GCD_IO_TYPE type, UINTN alignment, UINT64 length, EFI_PHYSICAL_ADDRESS *base, EFI_HANDLE imageHandle, EFI_HANDLE deviceHandle) {
  return Core("AllocateIoSpace").Gcd().AllocateIoSpace(allocateType, type, alignment, length, base, imageHandle, deviceHandle);
}
EFI_STATUS EFIAPI FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Core("FreeIoSpace").Gcd().FreeIoSpace(base, length); }
EFI_STATUS EFIAPI RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Core("RemoveIoSpace").Gcd().RemoveIoSpace(base, length); }
EFI_STATUS EFIAPI GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR *descriptor) {
  return Core("GetIoSpaceDescriptor").Gcd().GetIoSpaceDescriptor(base, descriptor);
}
EFI_STATUS EFIAPI GetIoSpaceMap(UINTN *numberOfDescriptors, EFI_GCD_IO_SPACE_DESCRIPTOR **ioSpaceMap) {
  return Core("GetIoSpaceMap").Gcd().GetIoSpaceMap(numberOfDescriptors, ioSpaceMap);
}
EFI_STATUS EFIAPI Dispatch() { return Core("Dispatch").Images().Dispatch(); }
// The platform's volume is dispatched whole: nothing waits on a schedule or a trust decision.
EFI_STATUS EFIAPI Schedule(EFI_HANDLE, const EFI_GUID *) { return Core("Schedule"), EFI_NOT_FOUND; }
// The comma operator runs Core() for its check alone and drops the result. The parameters are
// unnamed because the answer doesn't depend on them.
EFI_STATUS EFIAPI Trust(EFI_HANDLE, const EFI_GUID *) { return Core("Trust"), EFI_NOT_FOUND; }
// The handle output is left unwritten, so a caller has to look at the status before using it.
EFI_STATUS EFIAPI ProcessFirmwareVolume(const void *, UINTN, EFI_HANDLE *) { return Core("ProcessFirmwareVolume"), EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  return Core("SetMemorySpaceCapabilities").Gcd().SetMemorySpaceCapabilities(base, length, capabilities);
}

}  // namespace

// Writes the function pointers and nothing else: the table's header stays as the caller left it,
// and a checksum over the table has to be computed after this call. t must not be null.
void FillDxeServices(DXE_SERVICES *t) {
  t->AddMemorySpace = &AddMemorySpace;
  t->AllocateMemorySpace = &AllocateMemorySpace;
  t->FreeMemorySpace = &FreeMemorySpace;
  t->RemoveMemorySpace = &RemoveMemorySpace;
  t->GetMemorySpaceDescriptor = &GetMemorySpaceDescriptor;
  t->SetMemorySpaceAttributes = &SetMemorySpaceAttributes;
  t->GetMemorySpaceMap = &GetMemorySpaceMap;
  t->AddIoSpace = &AddIoSpace;
  t->AllocateIoSpace = &AllocateIoSpace;
  t->FreeIoSpace = &FreeIoSpace;
  t->RemoveIoSpace = &RemoveIoSpace;
  t->GetIoSpaceDescriptor = &GetIoSpaceDescriptor;
  t->GetIoSpaceMap = &GetIoSpaceMap;
  t->Dispatch = &Dispatch;
  t->Schedule = &Schedule;
  t->Trust = &Trust;
  t->ProcessFirmwareVolume = &ProcessFirmwareVolume;
  t->SetMemorySpaceCapabilities = &SetMemorySpaceCapabilities;
}

}  // namespace host
