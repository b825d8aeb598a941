// The certificate walks of network boot from arbitrary bytes. The first byte picks the walk:
// - odd: a stored `TlsCaCertificate` (the rest of the input): the delete's filter never writes
//   past the chain, leaves no entry of another owner in an X.509 list and gives a chain that walks
//   cleanly and still holds the kept owner exactly when the input did;
// - even: an uploaded certificate file: the PEM decoding stays inside its buffer, each decoded
//   certificate ends inside what was written, and the X.509 check reads only what it is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto_heap.h"
#include "crypto/signature_list.h"
#include "netboot/https_boot_cert/https_boot_cert.h"
#include "netboot/tls_ca_list.h"
#include "uefi/tls_ca.h"
#include "uefi/variable.h"

namespace {

void WalkStored(std::span<const UINT8> chain) {
  bool had = false;
  const bool wellFormed = netboot::TlsCaHasOwner(chain, kBuiltInTlsCaFileGuid, had) == EFI_SUCCESS;
  std::vector<UINT8> out(chain.size() + 1, 0xA5);
  UINTN size = 0, removed = 0;
  const EFI_STATUS status = netboot::FilterTlsCaCertificates(chain, kBuiltInTlsCaFileGuid, std::span<UINT8>(out.data(), chain.size()), size, removed);
  if (out[chain.size()] != 0xA5) std::abort();
  if ((status == EFI_SUCCESS) != wellFormed) std::abort();
  if (status != EFI_SUCCESS) return;
  if (size > chain.size()) std::abort();
  const std::span<const UINT8> kept(out.data(), size);
  bool still = false;
  if (netboot::TlsCaHasOwner(kept, kBuiltInTlsCaFileGuid, still) != EFI_SUCCESS || still != had) std::abort();
  crypto::ForEachSignatureList(kept, [&](const crypto::SignatureListView &list) {
    if (list.type != kEfiCertX509Guid) return true;
    for (UINT32 i = 0; i < list.Count(); ++i) {
      EFI_GUID owner;
      std::memcpy(&owner, kept.data() + list.EntryOffset(i), sizeof(owner));
      if (owner != kBuiltInTlsCaFileGuid) std::abort();
    }
    return true;
  });
  // A second pass removes nothing more.
  std::vector<UINT8> again(size);
  UINTN againSize = 0, againRemoved = 0;
  if (netboot::FilterTlsCaCertificates(kept, kBuiltInTlsCaFileGuid, again, againSize, againRemoved) != EFI_SUCCESS || againRemoved != 0 || againSize != size) std::abort();
}

void WalkUpload(std::span<const UINT8> file) {
  std::vector<UINT8> out(file.size() + 1, 0xA5);
  UINTN ends[4];
  UINTN count = 0;
  const EFI_STATUS status = netboot::UploadToDer(file, std::span<UINT8>(out.data(), file.size()), ends, 4, count);
  if (out[file.size()] != 0xA5) std::abort();
  if (status != EFI_SUCCESS) return;
  if (count == 0 || count > 4) std::abort();
  UINTN start = 0;
  for (UINTN i = 0; i < count; start = ends[i++]) {
    if (ends[i] <= start || ends[i] > file.size()) std::abort();
    netboot::IsX509Certificate(std::span<const UINT8>(out.data() + start, ends[i] - start));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::vector<UINT8> heap = [] {
    std::vector<UINT8> block(crypto::kCryptoHeapSize);
    crypto::CryptoHeapAttach(block.data(), block.size());
    return block;
  }();
  if (size == 0) return 0;
  const std::span<const UINT8> rest(data + 1, size - 1);
  if (data[0] & 1) WalkStored(rest);
  else WalkUpload(rest);
  return 0;
}
