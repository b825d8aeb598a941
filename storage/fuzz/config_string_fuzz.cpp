// Any UCS-2 text as a configuration string: the header parser stops inside the text and never
// takes a name over 80 characters; the host's conversions never write outside their block.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/hii/config_routing.h"
#include "lib/base_lib.h"
#include "lib/hii_lib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::u16string text(size / 2, u'\0');
  std::memcpy(text.data(), data, text.size() * 2);
  for (char16_t &c : text)
    if (c == 0) c = u'&';
  ConfigHeader header;
  const CHAR16 *errorAt = nullptr;
  const auto *begin = reinterpret_cast<const CHAR16 *>(text.c_str());
  const EFI_STATUS status = ConfigParseHeader(begin, &header, &errorAt);
  if (errorAt < begin || errorAt > begin + text.size()) std::abort();
  if (status == EFI_SUCCESS) {
    if (StrLen(header.name) > kConfigNameMaxChars) std::abort();
    if (header.rest < begin || header.rest > begin + text.size()) std::abort();
    ConfigFindOffset(header.rest);
  }
  std::vector<UINT8> block(64, 0xA5);
  size_t needed = 0, progress = 0;
  std::span<UINT8> inner(block.data() + 16, 32);
  const EFI_STATUS toBlock = host::hii::ConfigToBlock(text, inner, needed, progress);
  for (size_t i = 0; i < 16; ++i)
    if (block[i] != 0xA5 || block[48 + i] != 0xA5) std::abort();
  if (toBlock == EFI_SUCCESS && needed > inner.size()) std::abort();
  std::u16string config;
  host::hii::BlockToConfig(text, inner, config, progress);
  if (progress > text.size()) std::abort();
  return 0;
}
