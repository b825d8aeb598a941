/*
 * Converts between a store's bytes and configuration strings of "&OFFSET=&WIDTH=&VALUE=" elements
 * behind a "GUID=" header, and passes extract and route requests on to the driver that owns the
 * string's PATH. The protocol entry points first copy the caller's string with ReadDriverString,
 * then parse the copy by index and turn the index back into a pointer into the caller's own text.
 * Install has to run first, since both pool allocation and the handle search go through the boot
 * services it stores.
 */
#include "host/hii/config_routing.h"

#include <cstring>

#include "uefi/protocol/loaded_image.h"

namespace host::hii {

namespace {

constexpr char16_t kHexDigits[] = u"0123456789abcdef";

// The -1 for a character that is no digit has to be tested before the result is shifted or stored.
int Hex(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A remainder shorter than `word` compares as different, so no length test is needed first. `at`
// may equal the text's size but not exceed it, or compare throws.
bool At(const std::u16string &text, size_t at, const char16_t *word) {
  const size_t length = std::char_traits<char16_t>::length(word);
  return text.compare(at, length, word) == 0;
}

// Hexadecimal digits from `at` up to '&' or the end: at least one, at most 16.
bool Number(const std::u16string &text, size_t &at, UINT64 &value) {
  value = 0;
  size_t digits = 0;
  while (at < text.size() && text[at] != u'&') {
    const int d = Hex(text[at]);
    // Sixteen digits fill 64 bits, so the shift below never drops one; leading zeros count towards
    // the limit. "1F" gives 1, then 1 << 4 | 15 = 31.
    if (d < 0 || ++digits > 16) return false;
    value = value << 4 | static_cast<UINT64>(d);
    ++at;
  }
  return digits != 0;
}

// The element "&OFFSET=x&WIDTH=y" at `at`; `at` moves past it.
bool Element(const std::u16string &text, size_t &at, UINT64 &offset, UINT64 &width, size_t &errorAt) {
  // `errorAt` marks the start of the part being parsed, while `at` may already have run into its
  // digits when a number fails.
  errorAt = at;
  if (!At(text, at, u"&OFFSET=")) return false;
  at += 8;
  errorAt = at;
  if (!Number(text, at, offset)) return false;
  errorAt = at;
  if (!At(text, at, u"&WIDTH=")) return false;
  at += 7;
  errorAt = at;
  // A zero width is refused, so an accepted element covers at least one byte.
  if (!Number(text, at, width) || width == 0) return false;
  return true;
}

// The header: "GUID=" ... up to the first "&OFFSET=".
bool Header(const std::u16string &text, size_t &end) {
  if (!At(text, 0, u"GUID=")) return false;
  // `end` lands on the '&' that opens the first element, where the element loops start. A header
  // with no element after it fails.
  end = text.find(u"&OFFSET=");
  return end != std::u16string::npos;
}

}  // namespace

bool ReadDriverString(const CHAR16 *text, std::u16string &out, size_t maxChars) {
  out.clear();
  if (text == nullptr) return false;
  // The bound is inclusive because the NUL may sit at index `maxChars`: with a limit of 3, "abc"
  // is accepted on the fourth read. When no NUL turns up, `out` still holds the characters read.
  for (size_t i = 0; i <= maxChars; ++i) {
    if (text[i] == 0) return true;
    out.push_back(text[i]);
  }
  return false;
}

std::u16string ConfigHeader(const EFI_GUID &guid, const std::u16string &name, std::span<const UINT8> devicePath) {
  std::u16string out = u"GUID=";
  const auto *g = reinterpret_cast<const UINT8 *>(&guid);
  // The GUID is written in memory order, not in its usual text form: on a little-endian machine a
  // Data1 of 0x12345678 comes out as "78563412".
  for (size_t i = 0; i < sizeof(EFI_GUID); ++i) out += {kHexDigits[g[i] >> 4], kHexDigits[g[i] & 0xF]};
  out += u"&NAME=";
  // Each character of the name becomes four digits, high nibble first, so 'A' is "0041".
  for (char16_t c : name)
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(c >> shift) & 0xF];
  out += u"&PATH=";
  for (UINT8 b : devicePath) out += {kHexDigits[b >> 4], kHexDigits[b & 0xF]};
  return out;
}

EFI_STATUS BlockToConfig(const std::u16string &request, std::span<const UINT8> block, std::u16string &config, size_t &progress) {
  progress = 0;
  size_t at = 0;
  if (!Header(request, at)) return EFI_INVALID_PARAMETER;
  config = request.substr(0, at);
  while (at < request.size()) {
    const size_t start = at;
    UINT64 offset = 0, width = 0;
    size_t errorAt = at;
    if (!Element(request, at, offset, width, errorAt)) {
      progress = errorAt;
      return EFI_INVALID_PARAMETER;
    }
    // The offset is tested first so that the subtraction cannot wrap; adding two parsed 64-bit
    // numbers could.
    if (offset > block.size() || width > block.size() - offset) {
      progress = start;
      return EFI_DEVICE_ERROR;
    }
    // The element is copied as the request spelled it, keeping its letter case and leading zeros.
    config += request.substr(start, at - start);
    config += u"&VALUE=";
    // The value runs from the last byte to the first, so the bytes 34 12 become "1234". Counting
    // from `width` down to 1 keeps the unsigned index from passing below zero.
    for (UINT64 i = width; i > 0; --i) {
      const UINT8 b = block[offset + i - 1];
      config += {kHexDigits[b >> 4], kHexDigits[b & 0xF]};
    }
  }
  progress = request.size();
  return EFI_SUCCESS;
}

EFI_STATUS ConfigToBlock(const std::u16string &response, std::span<UINT8> block, size_t &needed, size_t &progress) {
  progress = 0;
  needed = 0;
  size_t at = 0;
  if (!Header(response, at)) return EFI_INVALID_PARAMETER;
  // Elements are collected here and written after the whole response has parsed and fits, so an
  // error in the last one leaves the block as it was. `value` is the index of the first digit in
  // the response.
  struct Write {
    UINT64 offset, width;
    size_t value, digits;
  };
  std::vector<Write> writes;
  while (at < response.size()) {
    UINT64 offset = 0, width = 0;
    size_t errorAt = at;
    if (!Element(response, at, offset, width, errorAt) || !At(response, at, u"&VALUE=")) {
      // A zero width is the case that reports `errorAt`: parsing has already reached "&VALUE=", so
      // the start of the width's digits is the useful place. Otherwise `at` is where the text
      // stopped fitting.
      progress = errorAt == at || !At(response, at, u"&VALUE=") ? at : errorAt;
      return EFI_INVALID_PARAMETER;
    }
    at += 7;
    const size_t value = at;
    while (at < response.size() && response[at] != u'&') {
      if (Hex(response[at]) < 0) {
        progress = at;
        return EFI_INVALID_PARAMETER;
      }
      ++at;
    }
    const size_t digits = at - value;
    // The 1 MiB limit on the width bounds the temporary buffer below and keeps `width * 2` from
    // overflowing. Fewer digits than the width allows are accepted, more are not.
    if (digits == 0 || width > (1u << 20) || digits > width * 2) {
      progress = value;
      return EFI_INVALID_PARAMETER;
    }
    // With the offset at most 2^32 and the width at most 2^20, their 64-bit sum cannot wrap.
    if (offset > (UINT64{1} << 32)) {
      progress = value;
      return EFI_INVALID_PARAMETER;
    }
    // Elements covering bytes 0 to 1 and 8 to 11 give a needed size of 12, whatever their order.
    needed = std::max<size_t>(needed, static_cast<size_t>(offset + width));
    writes.push_back({offset, width, value, digits});
  }
  progress = response.size();
  if (needed > block.size()) return EFI_DEVICE_ERROR;
  for (const Write &w : writes) {
    // The digits name the bytes from the last to the first; missing leading digits are zeros.
    std::vector<UINT8> bytes(w.width, 0);
    // With width 2, "123" puts 1 in the low half of bytes[1], 2 in the high half of bytes[0] and 3
    // in its low half, giving 23 01.
    for (size_t d = 0; d < w.digits; ++d) {
      const size_t fromEnd = w.digits - 1 - d;  // nibble index counted from the least significant
      const int v = Hex(response[w.value + d]);
      bytes[fromEnd / 2] |= static_cast<UINT8>(v << ((fromEnd % 2) * 4));
    }
    // Writes follow the string's order, so where elements overlap the later one wins.
    std::memcpy(block.data() + w.offset, bytes.data(), w.width);
  }
  return EFI_SUCCESS;
}

HiiConfigRouting::HiiConfigRouting() {
  // The wrapper points back at this object, so the object must stay at its address while the
  // protocol is in use.
  wrapper_.owner = this;
  wrapper_.protocol = {ExtractConfig, ExportConfig, RouteConfig, BlockToConfigThunk, ConfigToBlockThunk, GetAltConfig};
}

EFI_STATUS HiiConfigRouting::Install(EFI_BOOT_SERVICES *bootServices) {
  bs_ = bootServices;
  // The null handle makes the boot services create a new one. They keep a pointer to `wrapper_`,
  // so this object has to outlive the installed protocol.
  EFI_HANDLE handle = nullptr;
  return bs_->InstallProtocolInterface(&handle, &kEfiHiiConfigRoutingProtocolGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

HiiConfigRouting *HiiConfigRouting::Of(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self) {
  // The cast holds because `protocol` is the first member of Wrapper; moving it would break every
  // callback that looks up its owner.
  return self == nullptr ? nullptr : reinterpret_cast<const Wrapper *>(self)->owner;
}

namespace {

// A copy in the boot-services pool, which the driver frees.
CHAR16 *PoolString(EFI_BOOT_SERVICES *bs, const std::u16string &text) {
  void *buffer = nullptr;
  if (bs == nullptr || bs->AllocatePool(EfiBootServicesData, (text.size() + 1) * sizeof(CHAR16), &buffer) != EFI_SUCCESS) return nullptr;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(CHAR16));
  return static_cast<CHAR16 *>(buffer);
}

}  // namespace

EFI_STATUS EFIAPI HiiConfigRouting::BlockToConfigThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, const CHAR16 *request, const UINT8 *block,
                                                       UINTN blockSize, CHAR16 **config, const CHAR16 **progress) {
  HiiConfigRouting *routing = Of(self);
  if (routing == nullptr || request == nullptr || progress == nullptr || config == nullptr) return EFI_INVALID_PARAMETER;
  *progress = request;
  *config = nullptr;
  std::u16string text, out;
  if (!ReadDriverString(request, text) || block == nullptr) return EFI_INVALID_PARAMETER;
  size_t at = 0;
  // The copy matches the caller's string character for character, so `at` is valid as an offset
  // into `request`.
  const EFI_STATUS status = host::hii::BlockToConfig(text, {block, blockSize}, out, at);
  *progress = request + at;
  if (status != EFI_SUCCESS) return status;
  *config = PoolString(routing->bs_, out);
  return *config == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiConfigRouting::ConfigToBlockThunk(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, const CHAR16 *response, UINT8 *block,
                                                       UINTN *blockSize, const CHAR16 **progress) {
  if (Of(self) == nullptr || response == nullptr || progress == nullptr || blockSize == nullptr) return EFI_INVALID_PARAMETER;
  *progress = response;
  std::u16string text;
  if (!ReadDriverString(response, text)) return EFI_INVALID_PARAMETER;
  size_t needed = 0, at = 0;
  // A null block becomes an empty span. Since a valid element needs at least one byte, a
  // well-formed response then ends in EFI_DEVICE_ERROR with the needed size, which serves as a
  // size query.
  const EFI_STATUS status = host::hii::ConfigToBlock(text, block == nullptr ? std::span<UINT8>() : std::span<UINT8>(block, *blockSize), needed, at);
  *progress = response + at;
  if (status == EFI_DEVICE_ERROR) {
    *blockSize = needed;
    // Both cases hand back the needed size; the status tells a missing block from one that is too
    // small.
    return block == nullptr ? EFI_INVALID_PARAMETER : EFI_DEVICE_ERROR;
  }
  return status;
}

const EFI_HII_CONFIG_ACCESS_PROTOCOL *HiiConfigRouting::Route(const std::u16string &text) {
  const size_t path = text.find(u"&PATH=");
  if (path == std::u16string::npos || bs_ == nullptr) return nullptr;
  std::vector<UINT8> bytes;
  size_t at = path + 6;
  for (; at + 1 < text.size() && text[at] != u'&'; at += 2) {
    // Two digits make one byte; a digit paired with '&' fails the lookup.
    const int high = Hex(text[at]), low = Hex(text[at + 1]);
    if (high < 0 || low < 0) return nullptr;
    bytes.push_back(static_cast<UINT8>(high << 4 | low));
  }
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // The handle buffer is pool memory freed after the loop, so the loop has to end through its
  // condition, not by returning.
  if (bs_->LocateHandleBuffer(ByProtocol, &kEfiHiiConfigAccessProtocolGuid, nullptr, &count, &handles) != EFI_SUCCESS) return nullptr;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *found = nullptr;
  for (UINTN i = 0; i < count && found == nullptr; ++i) {
    void *devicePath = nullptr, *access = nullptr;
    if (bs_->HandleProtocol(handles[i], &kEfiDevicePathProtocolGuid, &devicePath) != EFI_SUCCESS || devicePath == nullptr) continue;
    // Fewer than four bytes cannot hold a device path node's header. The comparison covers as many
    // bytes as PATH supplies, and the first matching handle wins.
    if (bytes.size() < 4 || std::memcmp(devicePath, bytes.data(), bytes.size()) != 0) continue;
    if (bs_->HandleProtocol(handles[i], &kEfiHiiConfigAccessProtocolGuid, &access) == EFI_SUCCESS) found = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL *>(access);
  }
  bs_->FreePool(handles);
  return found;
}

EFI_STATUS EFIAPI HiiConfigRouting::ExtractConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, const CHAR16 *request, const CHAR16 **progress, CHAR16 **results) {
  HiiConfigRouting *routing = Of(self);
  if (routing == nullptr || request == nullptr || progress == nullptr || results == nullptr) return EFI_INVALID_PARAMETER;
  *progress = request;
  std::u16string text;
  if (!ReadDriverString(request, text)) return EFI_INVALID_PARAMETER;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = routing->Route(text);
  if (access == nullptr) return EFI_NOT_FOUND;
  // The driver gets the caller's pointer, not the local copy, so the progress it reports points
  // into the caller's string.
  return access->ExtractConfig(access, request, progress, results);
}

EFI_STATUS EFIAPI HiiConfigRouting::ExportConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, CHAR16 **) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI HiiConfigRouting::RouteConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *self, const CHAR16 *configuration, const CHAR16 **progress) {
  HiiConfigRouting *routing = Of(self);
  if (routing == nullptr || configuration == nullptr || progress == nullptr) return EFI_INVALID_PARAMETER;
  *progress = configuration;
  std::u16string text;
  if (!ReadDriverString(configuration, text)) return EFI_INVALID_PARAMETER;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = routing->Route(text);
  if (access == nullptr) return EFI_NOT_FOUND;
  // As in ExtractConfig, the copy serves to find the driver and the original string is what it
  // receives.
  return access->RouteConfig(access, configuration, progress);
}

EFI_STATUS EFIAPI HiiConfigRouting::GetAltConfig(const EFI_HII_CONFIG_ROUTING_PROTOCOL *, const CHAR16 *, const EFI_GUID *, const CHAR16 *,
                                                 const EFI_DEVICE_PATH_PROTOCOL *, const UINT16 *, CHAR16 **) {
  return EFI_NOT_FOUND;
}

}  // namespace host::hii
