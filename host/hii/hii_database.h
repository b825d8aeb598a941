// The host's HII database and HII string protocols over one store of package lists.
//
// A driver hands NewPackageList a package list in its own memory; the database copies and parses
// it, so nothing the driver does to its buffer later reaches the store. HII handles are opaque:
// one that the database did not give out (or has removed) is refused, never followed.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "host/hii/package_list.h"
#include "uefi/protocol/hii.h"
#include "uefi/system_table.h"

namespace host::hii {

class HiiDatabase {
 public:
  // bootServices lets NewPackageList look up a driver handle's device path; it may be NULL.
  explicit HiiDatabase(EFI_BOOT_SERVICES *bootServices = nullptr);
  ~HiiDatabase();
  HiiDatabase(const HiiDatabase &) = delete;
  HiiDatabase &operator=(const HiiDatabase &) = delete;

  // Installs the database and string protocols together on a new handle.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);
  EFI_STATUS Uninstall();
  EFI_HANDLE Handle() const { return handle_; }

  EFI_HII_DATABASE_PROTOCOL *Database() { return &database_.protocol; }
  EFI_HII_STRING_PROTOCOL *Strings() { return &strings_.protocol; }

  // What the protocols do, also callable by host code and tests.
  EFI_STATUS NewPackageList(std::span<const UINT8> bytes, EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle);
  EFI_STATUS RemovePackageList(EFI_HII_HANDLE handle);
  EFI_STATUS UpdatePackageList(EFI_HII_HANDLE handle, std::span<const UINT8> bytes);
  const PackageList *Find(EFI_HII_HANDLE handle) const;
  std::vector<EFI_HII_HANDLE> Handles() const;

 private:
  struct Entry {
    PackageList list;
    EFI_HANDLE driverHandle = nullptr;
  };
  struct DatabaseInterface {
    EFI_HII_DATABASE_PROTOCOL protocol;
    HiiDatabase *owner;
  };
  struct StringInterface {
    EFI_HII_STRING_PROTOCOL protocol;
    HiiDatabase *owner;
  };

  Entry *Lookup(EFI_HII_HANDLE handle) const;
  static HiiDatabase *From(const EFI_HII_DATABASE_PROTOCOL *self);
  static HiiDatabase *From(const EFI_HII_STRING_PROTOCOL *self);
  void AddDevicePathPackage(EFI_HANDLE driverHandle, PackageList &list);

  static EFI_STATUS EFIAPI NewPackageListThunk(const EFI_HII_DATABASE_PROTOCOL *self, const EFI_HII_PACKAGE_LIST_HEADER *packageList, EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle);
  static EFI_STATUS EFIAPI RemovePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle);
  static EFI_STATUS EFIAPI UpdatePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER *packageList);
  static EFI_STATUS EFIAPI ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *self, UINT8 packageType, const EFI_GUID *packageGuid, UINTN *handleBufferLength, EFI_HII_HANDLE *handle);
  static EFI_STATUS EFIAPI ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle, UINTN *bufferSize, EFI_HII_PACKAGE_LIST_HEADER *buffer);
  static EFI_STATUS EFIAPI RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *self, UINT8 packageType, const EFI_GUID *packageGuid, EFI_HII_DATABASE_NOTIFY packageNotifyFn, EFI_HII_DATABASE_NOTIFY_TYPE notifyType, EFI_HANDLE *notifyHandle);
  static EFI_STATUS EFIAPI UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HANDLE notificationHandle);
  static EFI_STATUS EFIAPI FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *self, UINT16 *keyGuidBufferLength, EFI_GUID *keyGuidBuffer);
  static EFI_STATUS EFIAPI GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *self, const EFI_GUID *keyGuid, UINT16 *keyboardLayoutLength, EFI_HII_KEYBOARD_LAYOUT *keyboardLayout);
  static EFI_STATUS EFIAPI SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *self, const EFI_GUID *keyGuid);
  static EFI_STATUS EFIAPI GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE packageListHandle, EFI_HANDLE *driverHandle);

  static EFI_STATUS EFIAPI NewString(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, EFI_STRING_ID *stringId, const CHAR8 *language, const CHAR16 *languageName, const CHAR16 *string, const EFI_FONT_INFO *stringFontInfo);
  static EFI_STATUS EFIAPI GetString(const EFI_HII_STRING_PROTOCOL *self, const CHAR8 *language, EFI_HII_HANDLE packageList, EFI_STRING_ID stringId, CHAR16 *string, UINTN *stringSize, EFI_FONT_INFO **stringFontInfo);
  static EFI_STATUS EFIAPI SetString(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, EFI_STRING_ID stringId, const CHAR8 *language, const CHAR16 *string, const EFI_FONT_INFO *stringFontInfo);
  static EFI_STATUS EFIAPI GetLanguages(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, CHAR8 *languages, UINTN *languagesSize);
  static EFI_STATUS EFIAPI GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, const CHAR8 *primaryLanguage, CHAR8 *secondaryLanguages, UINTN *secondaryLanguagesSize);

  EFI_BOOT_SERVICES *bootServices_;
  EFI_HANDLE handle_ = nullptr;
  DatabaseInterface database_;
  StringInterface strings_;
  std::vector<std::unique_ptr<Entry>> entries_;  // in registration order
};

// Puts the package-list protocol on an image handle, as the image loader does for an image that
// carries HII packages: the bytes are copied into boot-services pool, which *installed (when not
// NULL) receives. The copy lives as long as the image handle does.
EFI_STATUS InstallImagePackageList(EFI_BOOT_SERVICES *bootServices, EFI_HANDLE imageHandle, std::span<const UINT8> packageList, void **installed);

}  // namespace host::hii
