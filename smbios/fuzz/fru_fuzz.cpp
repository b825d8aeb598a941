// The FRU format's decoders and the shared FRU reader over hostile bytes. The input is a FRU image:
// its header, every area's fields and the multi-record list are decoded within it; then the same
// bytes, cut into answers (a length byte and that many bytes each), are what a BMC answers the
// reader. Nothing may be read or written outside the bytes given, a field's text stays within its
// buffer, and the reader ends with at most what it asked for.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "smbios/fru_format.h"
#include "smbios/fru_reader.h"

namespace {

using Bytes = std::vector<UINT8>;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

std::deque<Bytes> gAnswers;
UINTN gRequests = 0;

EFI_STATUS Answer(UINT8, UINT8, UINT8 *, UINT8, UINT8 *response, UINT8 *responseSize) {
  ++gRequests;
  if (gAnswers.empty()) return EFI_DEVICE_ERROR;
  const Bytes a = gAnswers.front();
  gAnswers.pop_front();
  const UINTN n = a.size() < *responseSize ? a.size() : *responseSize;
  if (n != 0) std::memcpy(response, a.data(), n);
  *responseSize = static_cast<UINT8>(n);
  return EFI_SUCCESS;
}

void DecodeImage(std::span<const UINT8> image) {
  smbios::FruCommonHeader header{};
  if (!smbios::ParseFruCommonHeader(image, &header)) return;
  const struct {
    UINTN start, first;
  } areas[] = {{header.chassisArea, smbios::kFruChassisFirstField}, {header.boardArea, smbios::kFruBoardFirstField}, {header.productArea, smbios::kFruProductFirstField}};
  for (const auto &a : areas) {
    if (a.start == 0 || a.start + 2 > image.size()) continue;
    const UINTN size = static_cast<UINTN>(image[a.start + 1]) * 8;
    auto area = image.subspan(a.start, size < image.size() - a.start ? size : image.size() - a.start);
    (void)smbios::FruChecksumOk(area);
    for (UINTN i = 0; i < 12; ++i) {
      smbios::FruText t;
      if (smbios::FruAreaField(area, a.first, i, &t) == EFI_SUCCESS) Check(t.length <= smbios::kFruMaxFieldText && t.text[t.length] == 0);
    }
  }
  if (header.multiRecordArea < image.size()) {
    UINT8 uuid[16];
    (void)smbios::FindFruSystemUuid(image.subspan(header.multiRecordArea), uuid);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const UINT8> input(data, size);
  DecodeImage(input);
  UINT8 uuid[16];
  (void)smbios::FindFruSystemUuid(input, uuid);

  gAnswers.clear();
  for (size_t at = 0; at < size;) {
    const size_t n = data[at++];
    const size_t take = n < size - at ? n : size - at;
    gAnswers.emplace_back(data + at, data + at + take);
    at += take;
  }
  gRequests = 0;
  const UINTN answers = gAnswers.size();
  Bytes out(64 + 1, 0xA5);
  UINTN got = 1234;
  const EFI_STATUS status = smbios::ReadFruData(Answer, 0, 0, 64, out.data(), &got, smbios::FruBusyRule{3, size % 2 == 0, 0, EFI_NOT_READY});
  Check(EFI_ERROR(status) ? got == 0 : got == 64);
  Check(out[64] == 0xA5);
  Check(gRequests <= answers + 1);
  return 0;
}
