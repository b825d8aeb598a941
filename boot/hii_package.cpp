// The driver's own strings and the package list that carries them. On a board the loader finds an
// image's packages in its resource section and installs the package-list protocol on the image's
// handle; here the image does that for itself at its entry, before anything asks for a string.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

namespace boot {

// Builds one pool block in the HII layout (list header, string package, end package) and puts it
// on the image's handle as a protocol. The install walks this table twice, once to size the block
// and once to fill it, so both loops must count the same bytes. The block belongs to the installed
// protocol until the uninstall takes it off and frees it. String ids follow the order here,
// counting from 1, so moving or inserting a text changes the ids.
const CHAR16 *const kBootStrings[kBootStringCount] = {
    u"English",        u"Built-in EFI Shell", u"Removable Drive", u"Hard Drive", u"CD/DVD Drive", u"PCMCIA Device",
    u"USB",            u"Network Card",       u"BEV Device",      u"Unknown Device", u"ATAPI",    u"SCSI",
    u"UEFI: ",         u"IPv4: ",             u"IPv6: ",          u"Partition",  u"HTTP ",        u"PXE ",
};

namespace {

constexpr EFI_GUID kBootManagerPackageListGuid = {0x3D7F0B62, 0x58C1, 0x4E2A, {0x9B, 0x04, 0x6E, 0x1F, 0xA3, 0x27, 0xC9, 0x58}};
constexpr CHAR8 kLanguage[] = "en-US";
constexpr UINTN kStringHeaderSize = sizeof(EFI_HII_STRING_PACKAGE_HDR) + sizeof(kLanguage);
constexpr UINTN kPackageHeaderSize = sizeof(EFI_HII_PACKAGE_HEADER);

// The length takes the low 24 bits and the type the top 8, so a length of 2^24 or more would spill
// into the type.
void PutPackageHeader(UINT8 *at, UINTN length, UINT8 type) { WriteUnaligned32(at, static_cast<UINT32>(length) | static_cast<UINT32>(type) << 24); }

}  // namespace

EFI_STATUS InstallDriverPackageList() {
  UINTN blocks = 1;  // the end block
  // A string block is one type byte plus the text with its terminating zero: u"USB" needs 1 + 8 =
  // 9 bytes.
  for (const CHAR16 *text : kBootStrings) blocks += 1 + StrSize(text);
  const UINTN stringPackage = kStringHeaderSize + blocks;
  const UINTN total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + stringPackage + kPackageHeaderSize;

  auto *list = static_cast<UINT8 *>(AllocateZeroPool(total));
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  CopyMem(list, &kBootManagerPackageListGuid, sizeof(EFI_GUID));
  WriteUnaligned32(list + sizeof(EFI_GUID), static_cast<UINT32>(total));

  UINT8 *package = list + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  PutPackageHeader(package, stringPackage, EFI_HII_PACKAGE_STRINGS);
  WriteUnaligned32(package + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), kStringHeaderSize);
  WriteUnaligned32(package + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), kStringHeaderSize);
  WriteUnaligned16(package + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), kStrEnglish);
  CopyMem(package + sizeof(EFI_HII_STRING_PACKAGE_HDR), kLanguage, sizeof(kLanguage));
  UINT8 *at = package + kStringHeaderSize;
  for (const CHAR16 *text : kBootStrings) {
    *at++ = EFI_HII_SIBT_STRING_UCS2;
    CopyMem(at, text, StrSize(text));
    at += StrSize(text);
  }
  *at++ = EFI_HII_SIBT_END;
  PutPackageHeader(at, kPackageHeaderSize, EFI_HII_PACKAGE_END);

  // The install call takes a pointer to a handle and may write through it, so it gets a copy and
  // gImageHandle stays as it is.
  EFI_HANDLE handle = gImageHandle;
  const EFI_STATUS status = gBS->InstallProtocolInterface(&handle, &kEfiHiiPackageListProtocolGuid, EFI_NATIVE_INTERFACE, list);
  if (EFI_ERROR(status)) FreePool(list);
  return status;
}

void UninstallDriverPackageList() {
  void *list = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gImageHandle, &kEfiHiiPackageListProtocolGuid, &list)) || list == nullptr) return;
  // The block is freed only once the protocol is off the handle; after a failed uninstall the
  // handle would still point to it.
  if (!EFI_ERROR(gBS->UninstallProtocolInterface(gImageHandle, &kEfiHiiPackageListProtocolGuid, list))) FreePool(list);
}

}  // namespace boot
