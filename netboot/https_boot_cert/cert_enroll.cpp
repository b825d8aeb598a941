// What the out-of-band hook does with the writes it is handed: uploads of file id 3 become
// `TlsCaCertificate` entries, a delete request removes every certificate but the built-in one.
#include "crypto/crypto_heap.h"
#include "crypto/x509.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/https_boot_cert/https_boot_cert.h"
#include "netboot/tls_ca_list.h"
#include "security/oob_files.h"

namespace netboot {
namespace {

// The certificates one upload may carry as PEM blocks.
constexpr UINTN kMaxUploadCertificates = 16;
constexpr EFI_GUID kUploadOwner{};

constexpr char kBegin[] = "-----BEGIN ";
constexpr char kBeginCertificate[] = "-----BEGIN CERTIFICATE-----";
constexpr char kEndCertificate[] = "-----END CERTIFICATE-----";

bool At(std::span<const UINT8> file, UINTN offset, const char *text) {
  const UINTN length = AsciiStrLen(text);
  if (offset > file.size() || file.size() - offset < length) return false;
  return CompareMem(file.data() + offset, text, length) == 0;
}

// The offset of text at or after `from`, or file.size().
UINTN Find(std::span<const UINT8> file, UINTN from, const char *text) {
  for (UINTN i = from; i < file.size(); ++i)
    if (At(file, i, text)) return i;
  return file.size();
}

int Base64Value(UINT8 c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsSpace(UINT8 c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The base64 body between a block's markers into out. False for any other character, anything
// after the padding, padding where none may be, a group left open or no room in out.
bool DecodeBase64(std::span<const UINT8> body, std::span<UINT8> out, UINTN &written) {
  written = 0;
  UINT32 group = 0;
  UINTN chars = 0, padding = 0;
  for (UINT8 c : body) {
    if (IsSpace(c)) continue;
    if (c == '=') {
      if (chars % 4 < 2 || ++padding > 2) return false;
      group <<= 6;
    } else {
      const int value = Base64Value(c);
      if (value < 0 || padding != 0) return false;
      group = group << 6 | UINT32(value);
    }
    if (++chars % 4 != 0) continue;
    const UINTN bytes = 3 - padding;
    if (written + bytes > out.size()) return false;
    for (UINTN i = 0; i < bytes; ++i) out[written++] = UINT8(group >> (16 - 8 * i));
    group = 0;
  }
  return chars % 4 == 0;
}

}  // namespace

bool IsX509Certificate(std::span<const UINT8> der) {
  if (der.empty()) return false;
  crypto::CryptoHeapSession session;
  if (EFI_ERROR(session.Status())) return false;
  crypto::X509Certificate *certificate = crypto::ParseX509Certificate(der.data(), der.size());
  const bool whole = certificate != nullptr && certificate->derLength == der.size();
  if (certificate != nullptr) crypto::FreeX509Certificate(certificate);
  return whole;
}

EFI_STATUS UploadToDer(std::span<const UINT8> file, std::span<UINT8> out, UINTN *ends, UINTN maxCertificates, UINTN &count) {
  count = 0;
  if (file.empty() || out.size() < file.size()) return EFI_UNSUPPORTED;
  if (Find(file, 0, kBegin) == file.size()) {
    // Not PEM: the file is taken as one DER certificate.
    if (maxCertificates == 0) return EFI_UNSUPPORTED;
    CopyMem(out.data(), file.data(), file.size());
    ends[count++] = file.size();
    return EFI_SUCCESS;
  }
  UINTN at = 0, written = 0;
  for (;;) {
    const UINTN begin = Find(file, at, kBegin);
    if (begin == file.size()) break;
    // Every block must be a certificate: a key or a request is not something to trust.
    if (!At(file, begin, kBeginCertificate) || count == maxCertificates) return EFI_UNSUPPORTED;
    const UINTN body = begin + AsciiStrLen(kBeginCertificate);
    const UINTN end = Find(file, body, kEndCertificate);
    if (end == file.size()) return EFI_UNSUPPORTED;
    UINTN decoded = 0;
    if (!DecodeBase64(file.subspan(body, end - body), out.subspan(written), decoded) || decoded == 0) return EFI_UNSUPPORTED;
    written += decoded;
    ends[count++] = written;
    at = end + AsciiStrLen(kEndCertificate);
  }
  return count == 0 ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EnrollTlsCaCertificate(const void *Certificate, UINTN Size) {
  if (Certificate == nullptr || Size == 0) return EFI_INVALID_PARAMETER;
  const std::span<const UINT8> file(static_cast<const UINT8 *>(Certificate), Size);
  // A DER certificate is taken as it is, whatever text its fields hold.
  if (IsX509Certificate(file)) return AppendTlsCaCertificate(file, kUploadOwner);
  PoolPtr<UINT8> der(static_cast<UINT8 *>(AllocatePool(Size)));
  if (!der) return EFI_OUT_OF_RESOURCES;
  UINTN ends[kMaxUploadCertificates];
  UINTN count = 0;
  EFI_STATUS status = UploadToDer(file, std::span<UINT8>(der.Get(), Size), ends, kMaxUploadCertificates, count);
  if (EFI_ERROR(status)) return status;
  // Every certificate of the file is checked before the first is added, so a file is enrolled
  // whole or not at all.
  for (UINTN i = 0, start = 0; i < count; start = ends[i++])
    if (!IsX509Certificate(std::span<const UINT8>(der.Get() + start, ends[i] - start))) return EFI_UNSUPPORTED;
  for (UINTN i = 0, start = 0; i < count; start = ends[i++]) {
    status = AppendTlsCaCertificate(std::span<const UINT8>(der.Get() + start, ends[i] - start), kUploadOwner);
    if (EFI_ERROR(status)) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS DeleteTlsCaCertificates() { return RemoveTlsCaCertificatesExcept(kBuiltInTlsCaFileGuid); }

EFI_STATUS EFIAPI OnOobCertWrite(HvxOobUpdatePlatformVariable *, CHAR16 *VariableName, EFI_GUID *VendorGuid, void *Data, UINTN DataSize) {
  HttpsBootCertState &s = CertState();
  if (security::IsVeqFilesWrite(VariableName, VendorGuid)) {
    security::OobFileWalk walk(Data, Data != nullptr ? DataSize : 0);
    security::OobFile file;
    while (walk.Next(file)) {
      if (file.id != kHttpsBootCertFileId || s.deletePending || file.contents.empty()) continue;
      // A copy of our own: the caller's buffer may change under us.
      PoolPtr<void> copy(AllocateCopyPool(file.contents.size(), file.contents.data()));
      if (copy) EnrollTlsCaCertificate(copy.Get(), file.contents.size());
    }
    return EFI_SUCCESS;
  }
  if (VariableName == nullptr || VendorGuid == nullptr || !CompareGuid(VendorGuid, &kHttpsBootCertVarStoreGuid)) return EFI_SUCCESS;
  // The name with its terminator, read no further than that.
  if (StrnCmp(VariableName, kHvxHttpBootOobCfgName, sizeof(kHvxHttpBootOobCfgName) / sizeof(CHAR16)) != 0) return EFI_SUCCESS;
  // A short write cannot say what was chosen: it changes nothing and says so.
  if (Data == nullptr || DataSize < kHvxHttpBootOobCfgSize) return EFI_BAD_BUFFER_SIZE;
  if (static_cast<const UINT8 *>(Data)[kHttpBootOobCfgDelete] == kHttpBootOobCfgDeleteAll) {
    s.deletePending = true;
    DeleteTlsCaCertificates();
  } else {
    s.deletePending = false;
  }
  return EFI_SUCCESS;
}

}  // namespace netboot
