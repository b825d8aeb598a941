// ProcessPkcs7 over arbitrary PKCS#7, anchor and content. The input is
//   operation (1), anchor length (2, little-endian), content length (2), anchor, content, PKCS#7
// and every operation reads it the way the service's callers hand it over.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/digital_signature.h"
#include "crypto/fuzz/fuzz_heap.h"

using namespace crypto;

namespace {

EFI_STATUS EFIAPI FuzzPool(EFI_MEMORY_TYPE, UINTN size, void **buffer) {
  *buffer = std::malloc(size != 0 ? size : 1);
  return *buffer != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 5) return 0;
  fuzz::AttachFuzzHeap();
  DigitalSignatureService &service = SignatureService();
  service.allocatePool = FuzzPool;
  const UINT8 operation = data[0];
  const size_t anchorLength = data[1] | (size_t(data[2]) << 8);
  const size_t contentLength = data[3] | (size_t(data[4]) << 8);
  size_t at = 5;
  if (anchorLength > size - at) return 0;
  // Exact copies, so a read past any of the three is caught.
  std::vector<UINT8> anchor(data + at, data + at + anchorLength);
  at += anchorLength;
  if (contentLength > size - at) return 0;
  // The content buffer is what operations 6, 9 and 19 write into: at least as large as it says.
  std::vector<UINT8> content(data + at, data + at + contentLength);
  at += contentLength;
  std::vector<UINT8> p7(data + at, data + size);
  if (p7.empty()) return 0;

  void *out = content.empty() ? nullptr : content.data();
  UINTN outSize = content.size();
  const EFI_STATUS status = service.protocol.ProcessPkcs7(&service.protocol, p7.data(), p7.size(),
                                                          anchor.empty() ? nullptr : anchor.data(), anchor.size(), &out,
                                                          &outSize, UINT8(operation % 21), 0);
  const UINT8 op = operation % 21;
  if (status == EFI_SUCCESS && (op == kPkcs7GetChainList || op == kPkcs7GetOthersList)) std::free(out);
  return 0;
}
