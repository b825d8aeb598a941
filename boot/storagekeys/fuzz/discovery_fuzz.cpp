// Any bytes as what a drive answers during discovery: the first 512 as its Level 0 answer, the
// rest, 512 at a time, as its replies to the MSID read (and Enterprise's range read). The record
// never holds more MSID than its 40 bytes, and a drive without a Locking descriptor is not usable.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "boot/storagekeys/fuzz/fuzz_platform.h"
#include "boot/storagekeys/kestrune.h"
#include "lib/memory_lib.h"

namespace {

struct Drive {
  const uint8_t *data;
  size_t size;
  size_t at;
};
Drive gDrive;

EFI_STATUS EFIAPI Receive(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8, UINT16, UINTN size, void *buffer, UINTN *transferred) {
  std::memset(buffer, 0, size);
  if (gDrive.at >= gDrive.size) return EFI_DEVICE_ERROR;
  const size_t n = std::min<size_t>(size, std::min<size_t>(512, gDrive.size - gDrive.at));
  std::memcpy(buffer, gDrive.data + gDrive.at, n);
  gDrive.at += 512;
  *transferred = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Send(EFI_STORAGE_SECURITY_COMMAND_PROTOCOL *, UINT32, UINT64, UINT8, UINT16, UINTN, void *) { return EFI_SUCCESS; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  StorageKeysFuzzPlatform();
  gDrive = {data, size, 0};
  storagekeys::KestruneDrive drive{};
  drive.Transport.ReceiveData = Receive;
  drive.Transport.SendData = Send;
  const EFI_STATUS status = storagekeys::DiscoverKestruneDrive(&drive);
  if (drive.MsidLength > storagekeys::kMsidSize) std::abort();
  if (status == EFI_SUCCESS && drive.LockingFeature == nullptr) std::abort();
  FreePool(drive.LockingFeature);
  return 0;
}
