/*
 * Turns binary device paths into text and serves that through the UEFI text protocol.
 * DevicePathText walks the nodes by their length fields and hands each one to DeviceNodeText,
 * which picks a form by type and subtype and falls back to a hex dump. The protocol entry points
 * wrap these two and copy the result into pool memory as UTF-16. They share one static boot
 * services pointer, so Install has to run before they can return text.
 */
#include "host/disk/device_path_text.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "uefi/device_path.h"

namespace host {

// Static because the protocol's functions receive no pointer to their own interface. A later
// Install replaces it for all instances.
EFI_BOOT_SERVICES *DevicePathToText::bs_ = nullptr;

namespace {

// These readers assemble little-endian values byte by byte, so a field may sit at an unaligned
// address, and they return 0 for a field that doesn't fit in the node.
UINT16 U16(std::span<const UINT8> n, size_t at) { return at + 2 <= n.size() ? static_cast<UINT16>(n[at] | n[at + 1] << 8) : 0; }
UINT32 U32(std::span<const UINT8> n, size_t at) { return at + 4 <= n.size() ? static_cast<UINT32>(U16(n, at) | U16(n, at + 2) << 16) : 0; }
UINT64 U64(std::span<const UINT8> n, size_t at) { return at + 8 <= n.size() ? U32(n, at) | UINT64{U32(n, at + 4)} << 32 : 0; }

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Output is cut at 255 characters, so parts of unbounded length, such as hex dumps and file names,
// are joined as strings outside it.
std::string Format(const char *format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// The first three fields are little-endian numbers and the last eight bytes are printed in stored
// order: bytes 28 73 2A C1 at the start read C12A7328.
std::string Guid(std::span<const UINT8> n, size_t at) {
  if (at + 16 > n.size()) return "?";
  return Format("%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", U32(n, at), U16(n, at + 4), U16(n, at + 6), n[at + 8], n[at + 9], n[at + 10], n[at + 11],
                n[at + 12], n[at + 13], n[at + 14], n[at + 15]);
}

std::string Hex(std::span<const UINT8> n, size_t from) {
  std::string out;
  for (size_t i = from; i < n.size(); ++i) out += Format("%02X", n[i]);
  return out;
}

std::string Acpi(std::span<const UINT8> n) {
  const UINT32 hid = U32(n, 4), uid = U32(n, 8);
  // A low half of 0x41D0 is the compressed EISA form of "PNP", with the product number in the
  // upper half: 0x0A0341D0 gives product 0x0A03 and prints as PciRoot.
  if ((hid & 0xFFFF) == 0x41D0) {
    const UINT32 product = hid >> 16;
    if (product == 0x0A03) return Format("PciRoot(0x%X)", uid);
    if (product == 0x0A08) return Format("PcieRoot(0x%X)", uid);
    return Format("Acpi(PNP%04X,0x%X)", product, uid);
  }
  return Format("Acpi(0x%08X,0x%X)", hid, uid);
}

}  // namespace

// Each form requires the node to be long enough for the fields it reads. A known node that is too
// short leaves the switch and gets the generic form at the end, so its bytes still show.
std::string DeviceNodeText(std::span<const UINT8> n) {
  if (n.size() < 4) return "?";
  const UINT8 type = n[0], sub = n[1];
  switch (type) {
    case HARDWARE_DEVICE_PATH:
      // The node stores the function before the device while the text has the device first: bytes
      // 02 08 after the header print as Pci(0x8,0x2).
      if (sub == HW_PCI_DP && n.size() >= 6) return Format("Pci(0x%X,0x%X)", n[5], n[4]);
      if (sub == HW_CONTROLLER_DP && n.size() >= 8) return Format("Ctrl(0x%X)", U32(n, 4));
      if (sub == HW_VENDOR_DP && n.size() >= 20) return "VenHw(" + Guid(n, 4) + (n.size() > 20 ? "," + Hex(n, 20) : "") + ")";
      break;
    case ACPI_DEVICE_PATH:
      if (sub == ACPI_DP && n.size() >= 12) return Acpi(n);
      break;
    case MESSAGING_DEVICE_PATH:
      if (sub == MSG_SATA_DP && n.size() >= 10) return Format("Sata(0x%X,0x%X,0x%X)", U16(n, 4), U16(n, 6), U16(n, 8));
      if (sub == MSG_NVME_NAMESPACE_DP && n.size() >= 16) {
        std::string eui;
        // The EUI-64 is kept as a little-endian number: its first byte is the last one.
        for (int i = 0; i < 8; ++i) eui += Format(i == 0 ? "%02X" : "-%02X", n[15 - i]);
        return Format("NVMe(0x%X,", U32(n, 4)) + eui + ")";
      }
      if (sub == MSG_USB_DP && n.size() >= 6) return Format("USB(0x%X,0x%X)", n[4], n[5]);
      if (sub == MSG_SCSI_DP && n.size() >= 8) return Format("Scsi(0x%X,0x%X)", U16(n, 4), U16(n, 6));
      if (sub == MSG_MAC_ADDR_DP && n.size() >= 37) {
        std::string mac;
        // The address field is 32 bytes wide with the interface type after it at offset 36. Types
        // 0 and 1 use just the first 6 bytes; for other types the whole field is printed.
        const size_t length = n[36] == 0x01 || n[36] == 0x00 ? 6 : 32;
        for (size_t i = 0; i < length; ++i) mac += Format("%02X", n[4 + i]);
        return "MAC(" + mac + Format(",0x%X)", n[36]);
      }
      if (sub == MSG_VENDOR_DP && n.size() >= 20) return "VenMsg(" + Guid(n, 4) + (n.size() > 20 ? "," + Hex(n, 20) : "") + ")";
      break;
    case MEDIA_DEVICE_PATH:
      if (sub == MEDIA_HARDDRIVE_DP && n.size() >= 42) {
        const UINT32 number = U32(n, 4);
        const UINT64 start = U64(n, 8), size = U64(n, 16);
        // Byte 41 tells how to read the 16-byte signature at offset 24: as a GUID, or as a 32-bit
        // MBR disk signature in its first four bytes. Other values print a 0 in its place.
        if (n[41] == SIGNATURE_TYPE_GUID) return Format("HD(%u,GPT,", number) + Guid(n, 24) + Format(",0x%llX,0x%llX)", (unsigned long long)start, (unsigned long long)size);
        if (n[41] == SIGNATURE_TYPE_MBR) return Format("HD(%u,MBR,0x%08X,0x%llX,0x%llX)", number, U32(n, 24), (unsigned long long)start, (unsigned long long)size);
        return Format("HD(%u,%u,0,0x%llX,0x%llX)", number, n[41], (unsigned long long)start, (unsigned long long)size);
      }
      if (sub == MEDIA_FILEPATH_DP) {
        std::string path;
        // Stops at the terminator or the end of the node, so a name without one is still bounded,
        // and an odd last byte is ignored. Each UTF-16 unit beyond ASCII becomes one '?', so a
        // surrogate pair gives two.
        for (size_t i = 4; i + 1 < n.size(); i += 2) {
          const UINT16 c = U16(n, i);
          if (c == 0) break;
          path.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        return path;
      }
      if (sub == MEDIA_VENDOR_DP && n.size() >= 20) return "VenMedia(" + Guid(n, 4) + (n.size() > 20 ? "," + Hex(n, 20) : "") + ")";
      if (sub == MEDIA_PIWG_FW_FILE_DP && n.size() >= 20) return "FvFile(" + Guid(n, 4) + ")";
      if (sub == MEDIA_PIWG_FW_VOL_DP && n.size() >= 20) return "Fv(" + Guid(n, 4) + ")";
      break;
    default: break;
  }
  return Format("Path(%u,%u,", type, sub) + Hex(n, 4) + ")";
}

std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path, size_t maxBytes) {
  if (path == nullptr) return {};
  const auto *bytes = reinterpret_cast<const UINT8 *>(path);
  std::string out;
  bool first = true;
  for (size_t at = 0; at + 4 <= maxBytes;) {
    const size_t length = static_cast<size_t>(bytes[at + 2] | bytes[at + 3] << 8);
    // A length below 4 would not get past the header and, at 0, would loop forever. Comparing with
    // maxBytes - at keeps the node inside the limit; on failure the text gathered so far is
    // returned.
    if (length < 4 || length > maxBytes - at) break;
    if (bytes[at] == END_DEVICE_PATH_TYPE) {
      if (bytes[at + 1] != END_INSTANCE_DEVICE_PATH_SUBTYPE) break;
      out += ",";
      // Suppresses the '/' before the first node of the next instance, giving "A/B,C" and not
      // "A/B,/C".
      first = true;
      at += length;
      continue;
    }
    if (!first) out += "/";
    out += DeviceNodeText({bytes + at, length});
    first = false;
    at += length;
  }
  return out;
}

namespace {
// Returns NULL when there are no boot services yet or the allocation fails. The buffer comes from
// the pool, and by UEFI convention the caller frees it. Going through unsigned char keeps bytes
// above 0x7F from being sign-extended into the wide character.
CHAR16 *PoolText(EFI_BOOT_SERVICES *bs, const std::string &text) {
  void *buffer = nullptr;
  if (bs == nullptr || bs->AllocatePool(EfiBootServicesData, (text.size() + 1) * sizeof(CHAR16), &buffer) != EFI_SUCCESS) return nullptr;
  auto *out = static_cast<CHAR16 *>(buffer);
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[text.size()] = 0;
  return out;
}
}  // namespace

DevicePathToText::DevicePathToText() { protocol_ = {NodeToText, PathToText}; }

// The protocol is registered by the address of protocol_, so this object has to outlive its use by
// drivers. The null handle makes the firmware create a new one.
EFI_STATUS DevicePathToText::Install(EFI_BOOT_SERVICES *bootServices) {
  bs_ = bootServices;
  EFI_HANDLE handle = nullptr;
  return bootServices->InstallProtocolInterface(&handle, &kEfiDevicePathToTextProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
}

// The only bound is the node's own length field, so the caller must supply that many readable
// bytes. Both display flags are ignored: one text form serves all requests.
CHAR16 *EFIAPI DevicePathToText::NodeToText(const EFI_DEVICE_PATH_PROTOCOL *node, BOOLEAN, BOOLEAN) {
  if (node == nullptr) return nullptr;
  const auto *bytes = reinterpret_cast<const UINT8 *>(node);
  const size_t length = static_cast<size_t>(bytes[2] | bytes[3] << 8);
  if (length < 4) return nullptr;
  return PoolText(bs_, DeviceNodeText({bytes, length}));
}

CHAR16 *EFIAPI DevicePathToText::PathToText(const EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN, BOOLEAN) {
  if (path == nullptr) return nullptr;
  return PoolText(bs_, DevicePathText(path));
}

}  // namespace host
