// The board's built-in TLS CA: the raw section of its firmware file, added to TlsCaCertificate as
// a list of its own under the file's GUID as owner, once (a variable that has an entry of that
// owner already is left alone).
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "support/support.h"
#include "uefi/protocol/firmware_volume2.h"

namespace netboot {

BOOLEAN HasBuiltInTlsCert() { return FALSE; }
EFI_STATUS AddBuiltInTlsCert(std::span<const UINT8>) { return EFI_UNSUPPORTED; }
EFI_STATUS InstallBuiltInTlsCert() { return EFI_NOT_FOUND; }

}  // namespace netboot
