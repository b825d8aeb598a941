// The board's built-in TLS CA: the raw section of its firmware file, added to TlsCaCertificate as
// a list of its own under the file's GUID as owner, once (a variable that has an entry of that
// owner already is left alone). The variable goes through the one TlsCaCertificate library: a
// stored chain that breaks the list rules is neither read past nor added to.
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "netboot/tls_ca_list.h"
#include "support/support.h"
#include "uefi/protocol/firmware_volume2.h"
#include "uefi/tls_ca.h"

namespace netboot {

namespace {

// The certificate of the first volume that has the file; EFI_NOT_FOUND when none has it. A volume
// that knows the file but cannot hand it over ends the search too, without a certificate.
EFI_STATUS ReadBuiltInCert(void **certificate, UINTN *size) {
  support::ProtocolHandles volumes(kEfiFirmwareVolume2ProtocolGuid);
  for (EFI_HANDLE handle : volumes) {
    auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(support::HandleInterface(handle, kEfiFirmwareVolume2ProtocolGuid));
    if (fv == nullptr) continue;
    void *buffer = nullptr;
    UINTN bufferSize = 0;
    UINT32 authentication = 0;
    const EFI_STATUS status = fv->ReadSection(fv, &kBuiltInTlsCaFileGuid, EFI_SECTION_RAW, 0, &buffer, &bufferSize, &authentication);
    if (status == EFI_SUCCESS && buffer != nullptr) {
      *certificate = buffer;
      *size = bufferSize;
      return EFI_SUCCESS;
    }
    if (buffer != nullptr) FreePool(buffer);
    if (status == EFI_BUFFER_TOO_SMALL || status == EFI_WARN_BUFFER_TOO_SMALL) return EFI_NOT_FOUND;
  }
  return EFI_NOT_FOUND;
}

}  // namespace

BOOLEAN HasBuiltInTlsCert() {
  void *data = nullptr;
  UINTN size = 0;
  UINT32 attributes = 0;
  if (EFI_ERROR(ReadTlsCaCertificates(&data, &size, &attributes))) return FALSE;
  PoolPtr<UINT8> owned(static_cast<UINT8 *>(data));
  bool present = false;
  // A chain that does not hold together counts as holding it: it is not to be added to.
  if (TlsCaHasOwner({owned.Get(), size}, kBuiltInTlsCaFileGuid, present) == EFI_VOLUME_CORRUPTED) return TRUE;
  return present ? TRUE : FALSE;
}

EFI_STATUS AddBuiltInTlsCert(std::span<const UINT8> certificate) { return AppendTlsCaCertificate(certificate, kBuiltInTlsCaFileGuid); }

EFI_STATUS InstallBuiltInTlsCert() {
  void *certificate = nullptr;
  UINTN size = 0;
  EFI_STATUS status = ReadBuiltInCert(&certificate, &size);
  if (EFI_ERROR(status)) return status;
  PoolPtr<UINT8> owned(static_cast<UINT8 *>(certificate));
  if (HasBuiltInTlsCert()) return EFI_SUCCESS;
  return AddBuiltInTlsCert({owned.Get(), size});
}

}  // namespace netboot
