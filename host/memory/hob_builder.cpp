/*
 * Lays out a HOB list in one page allocation whose addresses are used directly as pointers. The
 * constructor writes the PHIT, and the typed Add functions fill a HOB structure and pass what
 * follows its header to Append, which writes the header, body and padding over the old end HOB.
 * WriteEnd then closes the list again and updates the PHIT, so the list is complete after each
 * successful call. A failed reservation stays in status_ and makes later additions and Publish
 * return that error.
 */
#include "host/memory/hob_builder.h"

#include <cstring>

namespace host {
namespace {

constexpr UINTN kEndHobSize = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr UINTN kMaxHobLength = 0xFFF8;  // the largest 8-byte multiple a UINT16 length can hold

// Rounds up to the next multiple of 8: 29 becomes 32, and 32 stays 32.
constexpr UINTN Align8(UINTN value) { return (value + 7) & ~UINTN(7); }

}  // namespace

HobBuilder::HobBuilder(PhysicalMemory &memory, EFI_BOOT_MODE bootMode, UINTN capacity) : memory_(memory) {
  capacity_ = Align8(capacity);
  // The smallest list is a PHIT and an end HOB. This minimum also keeps the room calculation in
  // Append from going below zero.
  if (capacity_ < sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + kEndHobSize) {
    status_ = EFI_BAD_BUFFER_SIZE;
    return;
  }
  EFI_PHYSICAL_ADDRESS at = 0;
  status_ = memory_.AllocatePages(AllocateAnyPages, EfiBootServicesData, EFI_SIZE_TO_PAGES(capacity_), &at);
  if (status_ != EFI_SUCCESS) return;
  start_ = at;
  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
  phit.Header.HobLength = sizeof phit;
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = bootMode;
  phit.EfiMemoryBottom = memory_.Base();
  phit.EfiMemoryTop = memory_.Base() + memory_.Size();
  phit.EfiFreeMemoryTop = start_ + capacity_;
  std::memcpy(reinterpret_cast<void *>(start_), &phit, sizeof phit);
  // WriteEnd places the end HOB at start_ + used_, so used_ must already count the PHIT or the end
  // HOB would overwrite it.
  used_ = sizeof phit;
  WriteEnd();
}

// The end HOB is not counted in used_, so the next HOB takes its place. With a 56-byte PHIT at
// 0x1000, the end HOB lies at 0x1038 and free memory starts at 0x1040.
void HobBuilder::WriteEnd() {
  const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, kEndHobSize, 0};
  std::memcpy(reinterpret_cast<void *>(start_ + used_), &end, sizeof end);
  auto *phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(start_);
  phit->EfiEndOfHobList = start_ + used_;
  phit->EfiFreeMemoryBottom = start_ + used_ + kEndHobSize;
}

void HobBuilder::SetBootMode(EFI_BOOT_MODE bootMode) {
  // Patches the PHIT in place; after a failed reservation start_ points to no list, so nothing is
  // written.
  if (status_ == EFI_SUCCESS) reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(start_)->BootMode = bootMode;
}

// The space taken comes from bodySize, while hobLength only goes into the header; AddRaw relies on
// this to store a length that differs from the bytes written. A 5-byte body takes 8 + 5 = 13
// bytes, rounded up to 16. When the room is too small, the list stays unchanged.
EFI_STATUS HobBuilder::Append(UINT16 hobType, UINT16 hobLength, const void *body, UINTN bodySize, void **bodyInList) {
  if (status_ != EFI_SUCCESS) return status_;
  const UINTN total = Align8(sizeof(EFI_HOB_GENERIC_HEADER) + bodySize);
  // The end HOB's 8 bytes are held back, so WriteEnd has room after every accepted HOB.
  if (total > capacity_ - used_ - kEndHobSize) return EFI_OUT_OF_RESOURCES;
  auto *at = reinterpret_cast<UINT8 *>(start_ + used_);
  // Clears the old end HOB and leaves the padding after the body zero.
  std::memset(at, 0, total);
  const EFI_HOB_GENERIC_HEADER header{hobType, hobLength, 0};
  std::memcpy(at, &header, sizeof header);
  if (bodySize != 0) std::memcpy(at + sizeof header, body, bodySize);
  if (bodyInList) *bodyInList = at + sizeof header;
  used_ += total;
  WriteEnd();
  return EFI_SUCCESS;
}

EFI_STATUS HobBuilder::AddGuid(const EFI_GUID &name, std::span<const UINT8> data, void **hobData) {
  // Keeps the rounded length within the 16-bit header field and the GUID plus data within the
  // local buffer. With a 24-byte GUID HOB header the limit is 0xFFE0 bytes of data.
  if (data.size() > kMaxHobLength - sizeof(EFI_HOB_GUID_TYPE)) return EFI_BAD_BUFFER_SIZE;
  const UINTN length = Align8(sizeof(EFI_HOB_GUID_TYPE) + data.size());
  UINT8 body[kMaxHobLength];
  std::memcpy(body, &name, sizeof name);
  if (!data.empty()) std::memcpy(body + sizeof name, data.data(), data.size());
  void *inList = nullptr;
  const EFI_STATUS status = Append(EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), body, sizeof name + data.size(), &inList);
  // The body in the list starts with the GUID, so the data address lies just past it. On failure
  // hobData is left untouched.
  if (status == EFI_SUCCESS && hobData) *hobData = static_cast<UINT8 *>(inList) + sizeof name;
  return status;
}

EFI_STATUS HobBuilder::AddResource(UINT32 resourceType, UINT32 attributes, EFI_PHYSICAL_ADDRESS start, UINT64 length, const EFI_GUID &owner) {
  EFI_HOB_RESOURCE_DESCRIPTOR hob{};
  hob.Owner = owner;
  hob.ResourceType = resourceType;
  hob.ResourceAttribute = attributes;
  hob.PhysicalStart = start;
  hob.ResourceLength = length;
  // Append writes its own header, so the body starts at the first member after it; the length in
  // the header still counts the whole structure.
  return Append(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof hob, &hob.Owner, sizeof hob - sizeof hob.Header);
}

// Only describes the range in the list; it reserves no pages in memory_.
EFI_STATUS HobBuilder::AddMemoryAllocation(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type, const EFI_GUID &name) {
  EFI_HOB_MEMORY_ALLOCATION hob{};
  hob.AllocDescriptor.Name = name;
  hob.AllocDescriptor.MemoryBaseAddress = base;
  hob.AllocDescriptor.MemoryLength = length;
  hob.AllocDescriptor.MemoryType = type;
  return Append(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof hob, &hob.AllocDescriptor, sizeof hob.AllocDescriptor);
}

EFI_STATUS HobBuilder::AddFirmwareVolume(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  EFI_HOB_FIRMWARE_VOLUME hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  return Append(EFI_HOB_TYPE_FV, sizeof hob, &hob.BaseAddress, sizeof hob - sizeof hob.Header);
}

EFI_STATUS HobBuilder::AddCapsule(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  EFI_HOB_UEFI_CAPSULE hob{};
  hob.BaseAddress = base;
  hob.Length = length;
  return Append(EFI_HOB_TYPE_UEFI_CAPSULE, sizeof hob, &hob.BaseAddress, sizeof hob - sizeof hob.Header);
}

EFI_STATUS HobBuilder::AddCpu(UINT8 sizeOfMemorySpace, UINT8 sizeOfIoSpace) {
  EFI_HOB_CPU hob{};
  hob.SizeOfMemorySpace = sizeOfMemorySpace;
  hob.SizeOfIoSpace = sizeOfIoSpace;
  return Append(EFI_HOB_TYPE_CPU, sizeof hob, &hob.SizeOfMemorySpace, sizeof hob - sizeof hob.Header);
}

EFI_STATUS HobBuilder::AddRaw(UINT16 hobType, UINT16 hobLength, std::span<const UINT8> body) {
  // Refuses sizes so large that the rounding in Append could wrap to a small total. The type and
  // length are not checked.
  if (body.size() > capacity_) return EFI_OUT_OF_RESOURCES;
  return Append(hobType, hobLength, body.data(), body.size());
}

EFI_STATUS HobBuilder::Publish(EFI_BOOT_SERVICES *bootServices) const {
  if (status_ != EFI_SUCCESS) return status_;
  if (bootServices == nullptr || bootServices->InstallConfigurationTable == nullptr) return EFI_INVALID_PARAMETER;
  // Passes the address of the list itself rather than a copy.
  return bootServices->InstallConfigurationTable(&kEfiHobListGuid, List());
}

}  // namespace host
