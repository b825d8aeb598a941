// Device paths as text for the names in the image execution information table, in the usual
// UEFI text forms; a node this driver has no form for is shown by type, subtype and bytes.
#include <cstdarg>

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "security/image_auth.h"
#include "support/path_walk.h"

namespace security {

using support::PathNode;
using support::PathWalker;
namespace {

// Longer paths are cut; the name only has to tell images apart in a report.
constexpr UINTN kMaxTextLength = 1024;

// Collects one text in a zeroed pool buffer of fixed size, 1024 characters and a terminator.
// length_ counts the characters without the terminator and stays at or below kMaxTextLength, so
// index length_ has room for the terminator. What no longer fits is dropped and the text so far is
// kept.
class TextBuilder {
 public:
  TextBuilder() : text_(static_cast<CHAR16 *>(AllocateZeroPool((kMaxTextLength + 1) * sizeof(CHAR16)))) {}
  ~TextBuilder() { FreePool(text_); }

  // The print call is given the room left in bytes, terminator included, and returns the
  // characters written without it, so the next call starts on top of the old terminator. With
  // length_ at 1000 the room is 25 CHAR16, 50 bytes, enough for 24 more characters.
  void Append(const CHAR8 *format, ...) {
    if (text_ == nullptr || length_ >= kMaxTextLength) return;
    va_list marker;
    va_start(marker, format);
    length_ += UnicodeVSPrintAsciiFormat(text_ + length_, (kMaxTextLength + 1 - length_) * sizeof(CHAR16), format, marker);
    va_end(marker);
  }
  // Takes little-endian UTF-16 up to its first zero or the end of the bytes; an odd last byte is
  // left out. Characters are joined from single bytes, since a name inside a node need not be
  // aligned, and they bypass the formatter, so a percent sign in a name stays a plain character.
  void AppendChars(std::span<const UINT8> utf16) {
    for (UINTN i = 0; i + 1 < utf16.size() && length_ < kMaxTextLength; i += 2) {
      const CHAR16 c = CHAR16(utf16[i] | (utf16[i + 1] << 8));
      if (c == 0) break;
      text_[length_++] = c;
    }
    if (text_ != nullptr) text_[length_] = 0;
  }
  void AppendBytes(std::span<const UINT8> bytes) {
    for (UINT8 b : bytes) Append("%02x", b);
  }
  // Hands the buffer over to the caller; clearing text_ keeps the destructor from freeing it as
  // well.
  CHAR16 *Release() {
    CHAR16 *out = text_;
    text_ = nullptr;
    return out;
  }

 private:
  CHAR16 *text_;
  UINTN length_ = 0;
};

// In these readers the offset counts from the start of the node, its 4-byte header included, so
// the first field is at 4. A field that does not fit reads as 0. Nodes are packed, hence the
// unaligned reads.
UINT32 U32(const PathNode &n, UINTN at) { return at + 4 <= n.bytes.size() ? ReadUnaligned32(n.bytes.data() + at) : 0; }
UINT64 U64(const PathNode &n, UINTN at) { return at + 8 <= n.bytes.size() ? ReadUnaligned64(n.bytes.data() + at) : 0; }
UINT16 U16(const PathNode &n, UINTN at) { return at + 2 <= n.bytes.size() ? ReadUnaligned16(n.bytes.data() + at) : 0; }
UINT8 U8(const PathNode &n, UINTN at) { return at < n.bytes.size() ? n.bytes[at] : 0; }
EFI_GUID Guid(const PathNode &n, UINTN at) {
  EFI_GUID guid{};
  if (at + sizeof(guid) <= n.bytes.size()) CopyMem(&guid, n.bytes.data() + at, sizeof(guid));
  return guid;
}

// The size test of a branch covers the fixed offsets and subspans used in it. A node too short for
// its own type therefore ends up in the generic form at the bottom.
void NodeText(TextBuilder &out, const PathNode &n) {
  const UINTN size = n.bytes.size();
  if (n.Is(HARDWARE_DEVICE_PATH, HW_PCI_DP) && size >= sizeof(PCI_DEVICE_PATH)) {
    // The node stores the function at 4 and the device at 5, while the text puts the device first:
    // bytes 00 1f give Pci(0x1f,0x0).
    out.Append("Pci(0x%x,0x%x)", U8(n, 5), U8(n, 4));
  } else if (n.Is(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) && size >= sizeof(MEMMAP_DEVICE_PATH)) {
    out.Append("MemoryMapped(0x%x,0x%lx,0x%lx)", U32(n, 4), U64(n, 8), U64(n, 16));
  } else if (n.Is(HARDWARE_DEVICE_PATH, HW_VENDOR_DP) && size >= sizeof(VENDOR_DEVICE_PATH)) {
    const EFI_GUID g = Guid(n, 4);
    out.Append("VenHw(%g)", &g);
  } else if (n.Is(HARDWARE_DEVICE_PATH, HW_CONTROLLER_DP) && size >= sizeof(CONTROLLER_DEVICE_PATH)) {
    out.Append("Ctrl(0x%x)", U32(n, 4));
  } else if (n.Is(ACPI_DEVICE_PATH, ACPI_DP) && size >= sizeof(ACPI_HID_DEVICE_PATH)) {
    const UINT32 hid = U32(n, 4), uid = U32(n, 8);
    if (hid == EISA_PNP_ID(0x0A03))
      out.Append("PciRoot(0x%x)", uid);
    else if (hid == EISA_PNP_ID(0x0A08))
      out.Append("PcieRoot(0x%x)", uid);
    else
      out.Append("Acpi(0x%08x,0x%x)", hid, uid);
  } else if (n.Is(MESSAGING_DEVICE_PATH, MSG_SATA_DP) && size >= sizeof(SATA_DEVICE_PATH)) {
    out.Append("Sata(0x%x,0x%x,0x%x)", U16(n, 4), U16(n, 6), U16(n, 8));
  } else if (n.Is(MESSAGING_DEVICE_PATH, MSG_NVME_NAMESPACE_DP) && size >= sizeof(NVME_NAMESPACE_DEVICE_PATH)) {
    out.Append("NVMe(0x%x,", U32(n, 4));
    out.AppendBytes(n.bytes.subspan(8, 8));
    out.Append(")");
  } else if (n.Is(MESSAGING_DEVICE_PATH, MSG_USB_DP) && size >= sizeof(USB_DEVICE_PATH)) {
    out.Append("USB(0x%x,0x%x)", U8(n, 4), U8(n, 5));
  } else if (n.Is(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP) && size >= sizeof(MAC_ADDR_DEVICE_PATH)) {
    const UINT8 ifType = U8(n, 36);
    out.Append("MAC(");
    // The address field takes 32 bytes whatever the interface; types 0 and 1 use just the first 6.
    out.AppendBytes(n.bytes.subspan(4, ifType == 0 || ifType == 1 ? 6 : 32));
    out.Append(",0x%x)", ifType);
  } else if (n.Is(MESSAGING_DEVICE_PATH, MSG_IPv4_DP) && size >= sizeof(IPv4_DEVICE_PATH)) {
    // The local address is at 4; the text shows the remote one, at 8.
    out.Append("IPv4(%d.%d.%d.%d)", U8(n, 8), U8(n, 9), U8(n, 10), U8(n, 11));
  } else if (n.Is(MESSAGING_DEVICE_PATH, MSG_IPv6_DP) && size >= sizeof(IPv6_DEVICE_PATH)) {
    out.Append("IPv6(");
    out.AppendBytes(n.bytes.subspan(20, 16));
    out.Append(")");
  } else if (n.Is(MESSAGING_DEVICE_PATH, MSG_URI_DP)) {
    out.Append("Uri(");
    // The URI has no terminator, so the node size bounds it, and a node of nothing but its header
    // gives Uri().
    for (UINTN i = 4; i < size; ++i) out.Append("%c", n.bytes[i] >= 0x20 && n.bytes[i] < 0x7F ? n.bytes[i] : '?');
    out.Append(")");
  } else if (n.Is(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP) && size >= sizeof(HARDDRIVE_DEVICE_PATH)) {
    // The signature type decides how the 16 bytes at 24 are read: whole as a GUID, or the first
    // four as an MBR disk signature.
    const UINT8 kind = U8(n, 41);
    out.Append("HD(%d,", U32(n, 4));
    if (kind == SIGNATURE_TYPE_GUID) {
      const EFI_GUID g = Guid(n, 24);
      out.Append("GPT,%g,", &g);
    } else if (kind == SIGNATURE_TYPE_MBR) {
      out.Append("MBR,0x%08x,", U32(n, 24));
    } else {
      out.Append("%d,0,", kind);
    }
    out.Append("0x%lx,0x%lx)", U64(n, 8), U64(n, 16));
  } else if (n.Is(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP) && size >= sizeof(CDROM_DEVICE_PATH)) {
    out.Append("CDROM(0x%x,0x%lx,0x%lx)", U32(n, 4), U64(n, 8), U64(n, 16));
  } else if (n.Is(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP) && size >= sizeof(VENDOR_DEVICE_PATH)) {
    const EFI_GUID g = Guid(n, 4);
    out.Append("VenMedia(%g)", &g);
  } else if (n.Is(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP)) {
    out.AppendChars(n.bytes.subspan(4));
  } else if (n.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) && size >= sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH)) {
    const EFI_GUID g = Guid(n, 4);
    out.Append("FvFile(%g)", &g);
  } else if (n.Is(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP) && size >= sizeof(MEDIA_FW_VOL_DEVICE_PATH)) {
    const EFI_GUID g = Guid(n, 4);
    out.Append("Fv(%g)", &g);
  } else if (n.Is(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP) && size >= sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH)) {
    out.Append("Offset(0x%lx,0x%lx)", U64(n, 8), U64(n, 16));
  } else {
    out.Append("Path(%d,%d,", n.type, n.subType);
    out.AppendBytes(n.bytes.subspan(4));
    out.Append(")");
  }
}

}  // namespace

CHAR16 *DevicePathToText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return nullptr;
  TextBuilder out;
  const PathWalker walk(support::DevicePathBytes(path));
  PathNode node;
  bool first = true;
  for (bool more = walk.NodeAt(0, node); more && !node.IsEnd(); more = walk.After(node, node)) {
    // An END node that does not close the whole path separates two instances: a comma goes between
    // them, and the next node starts without a slash.
    if (node.type == END_DEVICE_PATH_TYPE) {
      out.Append(",");
      first = true;
      continue;
    }
    if (!first) out.Append("/");
    first = false;
    NodeText(out, node);
  }
  return out.Release();
}

}  // namespace security
