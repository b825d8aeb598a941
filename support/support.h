// The driver support library: what every DXE driver of ours links for device-path arithmetic,
// variables read into pool buffers, configuration tables and GUID HOBs, protocol notifications,
// controller names and HII strings in the platform language.
//
// Nothing here has an entry point or installs anything. The library works through the tables the
// image was started with (gST, gBS, gRT, gImageHandle) and keeps its few caches in one State().
// Buffers it returns come from the boot-services pool; the caller frees them with FreePool.
#pragma once

#include <span>

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/dxe_services.h"
#include "uefi/hob.h"
#include "uefi/protocol/hii.h"
#include "uefi/system_table.h"

namespace support {

// ---- Device paths ---------------------------------------------------------------------------

// Bytes up to and including the first END_ENTIRE node; END_INSTANCE nodes are counted and passed.
// NULL gives 0. A node of type 0 or length 0 stops the walk, and the bytes before it are the
// answer. For paths built in memory; a path that came from outside goes through the bounded form.
UINTN DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path);

// The same walk, never reading past maxSize bytes: a node header that does not fit in what is
// left, or a node longer than what is left, is EFI_INVALID_PARAMETER (and so is NULL).
EFI_STATUS DevicePathSizeBounded(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxSize, UINTN *size);

// EFI_SUCCESS when, within maxSize bytes, the walk reaches END_ENTIRE, every node is at least a
// header long with a type of 1 to 5 or 0x7F, and the nodes before the end add up to at most
// 0x10000 bytes. Anything else, NULL included, is EFI_INVALID_PARAMETER.
EFI_STATUS ValidateDevicePath(const EFI_DEVICE_PATH_PROTOCOL *path, UINTN maxSize);
EFI_STATUS ValidateDevicePath(std::span<const UINT8> bytes);

inline constexpr UINTN kMaxDevicePathBodySize = 0x10000;

// A pool copy of DevicePathSize(path) bytes; NULL for NULL, an empty path or no memory.
EFI_DEVICE_PATH_PROTOCOL *DevicePathDuplicate(const EFI_DEVICE_PATH_PROTOCOL *path);

// path without its end, then node, then END_ENTIRE. A NULL node copies the path (a lone END node
// when the path is NULL too); a NULL path gives the node followed by END. A node shorter than its
// own header is refused (NULL).
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendNode(const EFI_DEVICE_PATH_PROTOCOL *path, const EFI_DEVICE_PATH_PROTOCOL *node);

// path1 ended by END_INSTANCE, then path2 ended by END_ENTIRE. With one of them NULL, a copy of
// the other; NULL when both are.
EFI_DEVICE_PATH_PROTOCOL *DevicePathAppendInstance(const EFI_DEVICE_PATH_PROTOCOL *path1, const EFI_DEVICE_PATH_PROTOCOL *path2);

// The last node before the first END node of either kind; NULL for NULL or a path that is only an
// END node.
const EFI_DEVICE_PATH_PROTOCOL *DevicePathLastNode(const EFI_DEVICE_PATH_PROTOCOL *path);
EFI_DEVICE_PATH_PROTOCOL *DevicePathLastNode(EFI_DEVICE_PATH_PROTOCOL *path);

// ---- Variables ------------------------------------------------------------------------------

// GetVariable into *buffer, growing it when the variable does not fit: the old buffer is freed
// and a pool buffer of the reported size takes its place. A NULL *buffer counts as size 0. The
// caller frees *buffer, or passes it back for the next read together with its true size.
// EFI_OUT_OF_RESOURCES when the larger buffer cannot be had; the caller's buffer is then kept.
EFI_STATUS ReadVariableAlloc(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void **buffer);

// `prefix` and then `number` in four hexadecimal digits ("Boot" and 0x1A make "Boot001A"), the
// way numbered variables are named; lower-case digits with `lowerCase`. False, with an empty name
// (when there is room for one), when the name and its terminator do not fit `capacity`
// characters. The same text UnicodeSPrint makes of "%04X" or "%04x", for names made per option.
constexpr bool NumberedVariableName(const CHAR16 *prefix, UINT16 number, CHAR16 *name, UINTN capacity, bool lowerCase = false) {
  UINTN length = 0;
  while (prefix[length] != 0) ++length;
  if (capacity < length + 5) {
    if (capacity != 0) name[0] = 0;
    return false;
  }
  for (UINTN i = 0; i < length; ++i) name[i] = prefix[i];
  const char *digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  for (UINTN i = 0; i < 4; ++i) name[length + i] = static_cast<CHAR16>(digits[(number >> (12 - 4 * i)) & 0xF]);
  name[length + 4] = 0;
  return true;
}

// ---- Configuration tables and HOBs ----------------------------------------------------------

// The table published under guid, or NULL.
void *FindConfigurationTable(const EFI_SYSTEM_TABLE *systemTable, const EFI_GUID *guid);

// The DXE services table, looked up once; EFI_NOT_AVAILABLE_YET while it is not published.
EFI_STATUS GetDxeServicesTable(DXE_SERVICES **table);

// The HOB list starting at `list` as bytes: from its hand-off header to the end of the end HOB
// that header's EfiEndOfHobList names. Empty for NULL, for a list that does not start with a
// hand-off header, or for an end that lies before the header's own end.
std::span<const UINT8> HobListBytes(const void *list);
// The HOB list published in the system table, as HobListBytes reads it.
std::span<const UINT8> HobList(const EFI_SYSTEM_TABLE *systemTable);

// One HOB of a list: where it starts and its bytes, header included. The default names the HOB at
// the list's start, which a walk steps over.
struct HobRef {
  UINTN offset = 0;
  std::span<const UINT8> bytes;
};

// The HOB after `hob` in `list`. Every HOB is checked to lie wholly inside the list: the end HOB,
// a HOB shorter than its own header or one running past the list ends the walk (false).
bool NextHob(std::span<const UINT8> list, HobRef &hob);

// Steps past `hob` (that one is never matched) to the next GUID-extension HOB named guid, walking
// as NextHob does. Call again with the answer to enumerate every instance. EFI_NOT_FOUND at the
// end of the walk, with `hob` left as it was.
EFI_STATUS FindGuidHob(std::span<const UINT8> list, const EFI_GUID &guid, HobRef &hob);
// The data of a GUID HOB FindGuidHob found: what follows its name.
inline std::span<const UINT8> GuidHobData(const HobRef &hob) { return hob.bytes.subspan(sizeof(EFI_HOB_GUID_TYPE)); }
// The data of the first GUID HOB named guid in the system table's HOB list; empty without one.
std::span<const UINT8> FirstGuidHobData(const EFI_SYSTEM_TABLE *systemTable, const EFI_GUID &guid);
// The boot mode of the hand-off information table (the HOB list's first block), or
// BOOT_WITH_FULL_CONFIGURATION when there is none.
UINT32 GetBootMode();

// ---- Protocol notifications -----------------------------------------------------------------

// A TPL_CALLBACK notify event registered for installs of protocol. It is not signalled now, so
// instances already installed do not trigger it: locate the protocol first.
EFI_STATUS RegisterProtocolNotifyEvent(const EFI_GUID *protocol, EFI_EVENT_NOTIFY notify, EFI_EVENT *event, void **registration);

// ---- Handles and their protocols ------------------------------------------------------------

// The interface of protocol on handle through bs (the image's boot services when NULL); NULL when
// the handle is NULL or does not carry the protocol.
void *HandleInterface(EFI_HANDLE handle, const EFI_GUID &protocol, EFI_BOOT_SERVICES *bs = nullptr);

// The handles that carry a protocol, as LocateHandleBuffer lists them; the list goes with the
// object. Empty when no handle carries it or the handles cannot be listed.
class ProtocolHandles {
 public:
  explicit ProtocolHandles(const EFI_GUID &protocol, EFI_BOOT_SERVICES *bs = nullptr);
  ~ProtocolHandles();
  ProtocolHandles(const ProtocolHandles &) = delete;
  ProtocolHandles &operator=(const ProtocolHandles &) = delete;

  EFI_STATUS Status() const { return status_; }
  UINTN Count() const { return count_; }
  const EFI_HANDLE *begin() const { return handles_; }
  const EFI_HANDLE *end() const { return handles_ + count_; }

  // The first handle, in list order, whose interface accept(handle, interface) takes; handles whose
  // interface cannot be had (gone since the list was made, or NULL) are passed over. NULL when no
  // handle is taken.
  template <typename Interface, typename Accept>
  EFI_HANDLE Find(Accept accept) const {
    for (EFI_HANDLE handle : *this)
      if (auto *interface = static_cast<Interface *>(HandleInterface(handle, protocol_, bs_)); interface != nullptr && accept(handle, interface))
        return handle;
    return nullptr;
  }

 private:
  EFI_GUID protocol_;
  EFI_BOOT_SERVICES *bs_;
  EFI_STATUS status_ = EFI_NOT_FOUND;
  UINTN count_ = 0;
  EFI_HANDLE *handles_ = nullptr;
};

// ---- Controller names -----------------------------------------------------------------------

// The name the drivers managing controller give it (or give child, when child is not NULL),
// through component-name-2 ("en-US", then "en") and then component-name ("eng"). *childSeen
// tells whether some driver has child open as a child of controller. The name belongs to the
// driver that gave it.
BOOLEAN GetControllerNameFromDrivers(EFI_HANDLE controller, EFI_HANDLE child, CHAR16 **name, BOOLEAN *childSeen);

// The name of handle from its own drivers, or else from the driver of the nearest parent on its
// device path that has handle as a child.
BOOLEAN GetDeviceName(EFI_HANDLE handle, CHAR16 **name);

// ---- Languages and HII strings --------------------------------------------------------------

// PlatformLang as read now, or "en-US" when it cannot be read. The library owns the string.
const CHAR8 *GetPlatformLanguage();

// The whole supported entry that the first matching candidate selects (a pool copy), or NULL.
// The candidates end with a NULL.
CHAR8 *SelectLanguage(const CHAR8 *supported, ...);
CHAR8 *SelectLanguageFrom(const CHAR8 *supported, std::span<const CHAR8 *const> candidates);

// The ';'-separated languages of an HII package list (a pool string), or NULL.
CHAR8 *GetPackageLanguages(EFI_HII_HANDLE handle);

// GetString in each language of the ';'-separated list in turn while the answer is
// EFI_INVALID_LANGUAGE; the first other answer is the result.
EFI_STATUS GetStringInAnyLanguage(CHAR8 *languages, EFI_HII_HANDLE handle, EFI_STRING_ID id, CHAR16 *buffer, UINTN *size);

// String id of this driver's own package list in the platform language, falling back to
// "en-US" and then to the first language the package has. *size is in bytes; a short buffer
// gives EFI_BUFFER_TOO_SMALL with the size needed.
EFI_STATUS GetHiiString(EFI_STRING_ID id, UINTN *size, CHAR16 *buffer);

// Adds the package list this image carries to the HII database and keeps its HII handle.
EFI_STATUS RegisterHiiPackages();

// ---- The library's caches -------------------------------------------------------------------

struct SupportState {
  DXE_SERVICES *dxeServices = nullptr;        // first successful lookup
  EFI_HII_STRING_PROTOCOL *hiiString = nullptr;  // first successful lookup
  EFI_HII_HANDLE hiiHandle = nullptr;         // set by RegisterHiiPackages
  CHAR8 *platformLanguage = nullptr;          // re-read on every call, buffer reused
  UINTN platformLanguageCapacity = 0;
};

// One per image.
SupportState &State();

// Frees what the caches own and forgets them; a test calls it while the platform that handed out
// the memory is still alive.
void ResetState();

}  // namespace support
