// The host's HII database and HII string protocols.
#include "host/hii/hii_database.h"

#include <algorithm>
#include <cstring>

#include "uefi/protocol/loaded_image.h"

namespace host::hii {
namespace {

// Limits where a device path node may start, so the walk below cannot run on for ever over memory
// that holds no end node.
constexpr UINTN kMaxDevicePathSize = 0x10000;

// The text must be non-null and end in a NUL, since the length is found by scanning. The protocol
// functions reject null pointers before they call this.
std::string AsciiZ(const CHAR8 *text) { return std::string(text); }

// Copies code units up to the first NUL, which is left out, so stored strings carry no terminator
// and GetString has to add one back.
std::u16string Ucs2Z(const CHAR16 *text) {
  std::u16string out;
  while (*text != 0) out.push_back(*text++);
  return out;
}

// Copies text and its terminator to the caller, or reports the size it needs.
EFI_STATUS CopyOut(const void *data, UINTN needed, void *buffer, UINTN *size) {
  // Sizes are in bytes. A short buffer is left untouched and only the required size is stored, so
  // a caller can ask with size 0 and a null buffer, allocate, and call again.
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, data, needed);
  *size = needed;
  return EFI_SUCCESS;
}

// The size of a driver's device path up to its END_ENTIRE node, or 0 when it does not end within
// a sane length.
UINTN BoundedDevicePathSize(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const auto *bytes = reinterpret_cast<const UINT8 *>(path);
  UINTN offset = 0;
  // The limit applies to a node's header, not to its end, so the size returned may pass the limit
  // by part of the last node. Nodes of 12 and 6 bytes followed by a 4-byte end node give 22.
  while (offset + sizeof(EFI_DEVICE_PATH_PROTOCOL) <= kMaxDevicePathSize) {
    const auto *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes + offset);
    const UINTN length = DevicePathNodeLength(node);
    // A length below the header's own size cannot be real, and a length of 0 would keep the loop
    // on the same node for ever.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL)) return 0;
    offset += length;
    // The offset has already moved past this node, so the size includes the end node. An
    // end-of-instance node has another subtype and does not stop the walk, which keeps
    // multi-instance paths whole.
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return offset;
  }
  return 0;
}

// Returns the first package whose primary language matches. The pointer leads into list.strings,
// so it must not be used after a string package is added to the list.
StringPackage *FindLanguage(PackageList &list, const std::string &primary) {
  for (StringPackage &strings : list.strings)
    if (SameLanguage(strings.Primary(), primary)) return &strings;
  return nullptr;
}

}  // namespace

// Fills both protocol tables with static functions and stores this object beside each table. Those
// functions get only the table pointer, and From uses it to reach the owner again. The object must
// therefore stay at one address while anyone holds either table.
HiiDatabase::HiiDatabase(EFI_BOOT_SERVICES *bootServices) : bootServices_(bootServices) {
  database_.owner = this;
  database_.protocol = {NewPackageListThunk, RemovePackageListThunk, UpdatePackageListThunk, ListPackageLists, ExportPackageLists,
                        RegisterPackageNotify, UnregisterPackageNotify, FindKeyboardLayouts, GetKeyboardLayout, SetKeyboardLayout,
                        GetPackageListHandle};
  strings_.owner = this;
  strings_.protocol = {NewString, GetString, SetString, GetLanguages, GetSecondaryLanguages};
}

// Does not take the protocols off their handle. After a successful Install, call Uninstall before
// the object goes away, because the tables and the owner pointers beside them are part of it.
HiiDatabase::~HiiDatabase() = default;

EFI_STATUS HiiDatabase::Install(EFI_BOOT_SERVICES *bootServices) {
  // A set handle_ means the protocols are already installed, so a second Install is refused until
  // Uninstall succeeds.
  if (bootServices == nullptr || handle_ != nullptr) return EFI_INVALID_PARAMETER;
  bootServices_ = bootServices;
  // Starting from a null handle makes the boot services create a new one for the two protocols. It
  // goes into handle_ only on success, so a failed Install can be tried again.
  EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = bootServices->InstallMultipleProtocolInterfaces(&handle, &kEfiHiiDatabaseProtocolGuid, Database(),
                                                                            &kEfiHiiStringProtocolGuid, Strings(), nullptr);
  if (EFI_ERROR(status)) return status;
  handle_ = handle;
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::Uninstall() {
  if (handle_ == nullptr || bootServices_ == nullptr) return EFI_NOT_STARTED;
  const EFI_STATUS status = bootServices_->UninstallMultipleProtocolInterfaces(handle_, &kEfiHiiDatabaseProtocolGuid, Database(),
                                                                               &kEfiHiiStringProtocolGuid, Strings(), nullptr);
  // If the boot services refuse, the handle is kept, so the object still counts as installed and
  // Uninstall can be repeated.
  if (!EFI_ERROR(status)) handle_ = nullptr;
  return status;
}

// A handle is the address of its Entry. It is only compared with the live entries and never
// dereferenced first, so an unknown or removed handle yields null instead of a read through a bad
// pointer.
HiiDatabase::Entry *HiiDatabase::Lookup(EFI_HII_HANDLE handle) const {
  if (handle == nullptr) return nullptr;
  for (const auto &entry : entries_)
    if (entry.get() == handle) return entry.get();
  return nullptr;
}

// The pointer refers to the list inside the entry: RemovePackageList ends its life, and
// UpdatePackageList changes what it shows.
const PackageList *HiiDatabase::Find(EFI_HII_HANDLE handle) const {
  const Entry *entry = Lookup(handle);
  return entry == nullptr ? nullptr : &entry->list;
}

std::vector<EFI_HII_HANDLE> HiiDatabase::Handles() const {
  std::vector<EFI_HII_HANDLE> handles;
  for (const auto &entry : entries_) handles.push_back(entry.get());
  return handles;
}

// The cast from the table to its wrapper holds only while protocol is the wrapper's first member
// and self is the very pointer this object handed out. A caller's own copy of the table has no
// owner beside it.
HiiDatabase *HiiDatabase::From(const EFI_HII_DATABASE_PROTOCOL *self) {
  return self == nullptr ? nullptr : reinterpret_cast<const DatabaseInterface *>(self)->owner;
}

HiiDatabase *HiiDatabase::From(const EFI_HII_STRING_PROTOCOL *self) {
  return self == nullptr ? nullptr : reinterpret_cast<const StringInterface *>(self)->owner;
}

// Works only once boot services are known, from the constructor or Install. A driver handle
// without a device path is no error: the list is then registered without this package.
void HiiDatabase::AddDevicePathPackage(EFI_HANDLE driverHandle, PackageList &list) {
  if (bootServices_ == nullptr) return;
  void *interface = nullptr;
  if (EFI_ERROR(bootServices_->HandleProtocol(driverHandle, &kEfiDevicePathProtocolGuid, &interface)) || interface == nullptr) return;
  // A path that does not end where it should is left out rather than copied past its end.
  const UINTN pathSize = BoundedDevicePathSize(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(interface));
  if (pathSize == 0) return;
  Package package;
  package.type = EFI_HII_PACKAGE_DEVICE_PATH;
  // A package header is one 32-bit word with the length, header included, in the low 24 bits and
  // the type in the top 8. A 30-byte path gives a length of 34, or 0x22.
  const UINT32 word = static_cast<UINT32>(sizeof(EFI_HII_PACKAGE_HEADER) + pathSize) | (UINT32(EFI_HII_PACKAGE_DEVICE_PATH) << 24);
  package.bytes.resize(sizeof(word));
  std::memcpy(package.bytes.data(), &word, sizeof(word));
  const auto *pathBytes = static_cast<const UINT8 *>(interface);
  package.bytes.insert(package.bytes.end(), pathBytes, pathBytes + pathSize);
  list.packages.push_back(std::move(package));
}

// The entry is stored last, after parsing and the duplicate check, so a failure leaves the
// database and *handle as they were.
EFI_STATUS HiiDatabase::NewPackageList(std::span<const UINT8> bytes, EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle) {
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  auto entry = std::make_unique<Entry>();
  EFI_STATUS status = ParsePackageList(bytes, entry->list);
  if (EFI_ERROR(status)) return status;
  // One list of a GUID per driver: a driver with a form per device (a network card's HTTP boot
  // page on each card) registers the same list once for each device handle.
  for (const auto &other : entries_)
    if (other->list.guid == entry->list.guid && other->driverHandle == driverHandle) return EFI_INVALID_PARAMETER;
  // A list registered for a driver carries that driver's device path, so form browsers can tell
  // whose forms they show.
  if (driverHandle != nullptr && !entry->list.HasType(EFI_HII_PACKAGE_DEVICE_PATH)) AddDevicePathPackage(driverHandle, entry->list);
  entry->driverHandle = driverHandle;
  *handle = entry.get();
  // The move empties the local pointer, which is why the handle is taken from it first. Only
  // ownership moves: the Entry keeps its address, so the handle stays valid as more lists are
  // added.
  entries_.push_back(std::move(entry));
  return EFI_SUCCESS;
}

EFI_STATUS HiiDatabase::RemovePackageList(EFI_HII_HANDLE handle) {
  auto found = std::find_if(entries_.begin(), entries_.end(), [&](const auto &entry) { return entry.get() == handle; });
  if (handle == nullptr || found == entries_.end()) return EFI_NOT_FOUND;
  // Destroys the entry with its packages and strings, so Lookup no longer finds the handle.
  entries_.erase(found);
  return EFI_SUCCESS;
}

// Builds the merged list apart and swaps it in at the end, so bytes that do not parse change
// nothing. The handle and the driver handle stay the same, since only the list inside the entry is
// replaced.
EFI_STATUS HiiDatabase::UpdatePackageList(EFI_HII_HANDLE handle, std::span<const UINT8> bytes) {
  Entry *entry = Lookup(handle);
  if (entry == nullptr) return EFI_NOT_FOUND;
  PackageList update;
  const EFI_STATUS status = ParsePackageList(bytes, update);
  if (EFI_ERROR(status)) return status;

  // Every package of a type the update brings (for GUID packages: of the same GUID) is replaced
  // by the update's packages of that type.
  auto sameKind = [](const Package &a, const Package &b) {
    if (a.type != b.type) return false;
    if (a.type != EFI_HII_PACKAGE_TYPE_GUID) return true;
    // The GUID follows the package header directly, so packages of other GUIDs survive the update.
    return std::memcmp(a.bytes.data() + sizeof(EFI_HII_PACKAGE_HEADER), b.bytes.data() + sizeof(EFI_HII_PACKAGE_HEADER), sizeof(EFI_GUID)) == 0;
  };
  auto replaced = [&](const Package &old) {
    return std::any_of(update.packages.begin(), update.packages.end(), [&](const Package &fresh) { return sameKind(old, fresh); });
  };
  PackageList merged;
  // The list keeps the GUID it was registered with, whatever GUID the update carries.
  merged.guid = entry->list.guid;
  for (const Package &old : entry->list.packages) {
    // One string package in the update drops every old string package, whatever its language, so
    // an update of strings has to bring all languages that should remain. A device path package
    // stays unless the update brings one.
    if (replaced(old)) continue;
    Package kept = old;
    if (old.stringIndex >= 0) {
      // stringIndex is a position in the strings of the package's own list, so it is set anew to
      // where the strings land in the merged list. The index must be taken before the push_back
      // that fills that place.
      kept.stringIndex = static_cast<int>(merged.strings.size());
      merged.strings.push_back(entry->list.strings[static_cast<size_t>(old.stringIndex)]);
    }
    merged.packages.push_back(std::move(kept));
  }
  // New packages go after the kept ones. A list of forms and two string packages, updated with
  // forms alone, becomes the two string packages followed by the new forms.
  for (const Package &fresh : update.packages) {
    Package added = fresh;
    if (fresh.stringIndex >= 0) {
      added.stringIndex = static_cast<int>(merged.strings.size());
      merged.strings.push_back(update.strings[static_cast<size_t>(fresh.stringIndex)]);
    }
    merged.packages.push_back(std::move(added));
  }
  entry->list = std::move(merged);
  return EFI_SUCCESS;
}

// ---- The database protocol ------------------------------------------------------------------

EFI_STATUS EFIAPI HiiDatabase::NewPackageListThunk(const EFI_HII_DATABASE_PROTOCOL *self, const EFI_HII_PACKAGE_LIST_HEADER *packageList, EFI_HANDLE driverHandle, EFI_HII_HANDLE *handle) {
  HiiDatabase *db = From(self);
  if (db == nullptr || packageList == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 length = 0;
  // Copied bytewise because the caller's header may not be aligned for a 32-bit read.
  std::memcpy(&length, &packageList->PackageLength, sizeof(length));
  // PackageLength counts the header too, so a smaller value cannot be right. The value then bounds
  // the span handed to the parser.
  if (length < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_INVALID_PARAMETER;
  return db->NewPackageList(std::span<const UINT8>(reinterpret_cast<const UINT8 *>(packageList), length), driverHandle, handle);
}

EFI_STATUS EFIAPI HiiDatabase::RemovePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle) {
  HiiDatabase *db = From(self);
  if (db == nullptr) return EFI_INVALID_PARAMETER;
  return db->RemovePackageList(handle);
}

EFI_STATUS EFIAPI HiiDatabase::UpdatePackageListThunk(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle, const EFI_HII_PACKAGE_LIST_HEADER *packageList) {
  HiiDatabase *db = From(self);
  if (db == nullptr || packageList == nullptr) return EFI_INVALID_PARAMETER;
  UINT32 length = 0;
  std::memcpy(&length, &packageList->PackageLength, sizeof(length));
  if (length < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_INVALID_PARAMETER;
  return db->UpdatePackageList(handle, std::span<const UINT8>(reinterpret_cast<const UINT8 *>(packageList), length));
}

EFI_STATUS EFIAPI HiiDatabase::ListPackageLists(const EFI_HII_DATABASE_PROTOCOL *self, UINT8 packageType, const EFI_GUID *packageGuid, UINTN *handleBufferLength, EFI_HII_HANDLE *handle) {
  HiiDatabase *db = From(self);
  if (db == nullptr || handleBufferLength == nullptr) return EFI_INVALID_PARAMETER;
  if (*handleBufferLength > 0 && handle == nullptr) return EFI_INVALID_PARAMETER;
  // A GUID must be given exactly when GUID packages are asked for. One passed with another type is
  // an error, not ignored.
  if ((packageType == EFI_HII_PACKAGE_TYPE_GUID) != (packageGuid != nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HII_HANDLE> matching;
  for (const auto &entry : db->entries_) {
    const bool match = packageType == EFI_HII_PACKAGE_TYPE_ALL    ? true
                       : packageType == EFI_HII_PACKAGE_TYPE_GUID ? entry->list.HasGuidPackage(*packageGuid)
                                                                  : entry->list.HasType(packageType);
    if (match) matching.push_back(entry.get());
  }
  // No match is reported before the buffer size is looked at, so a size query may also return
  // EFI_NOT_FOUND. Otherwise the size is in bytes: three matches need 24 with 8-byte handles.
  if (matching.empty()) return EFI_NOT_FOUND;
  return CopyOut(matching.data(), matching.size() * sizeof(EFI_HII_HANDLE), handle, handleBufferLength);
}

EFI_STATUS EFIAPI HiiDatabase::ExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE handle, UINTN *bufferSize, EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  HiiDatabase *db = From(self);
  if (db == nullptr || bufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*bufferSize > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<UINT8> image;
  if (handle != nullptr) {
    const Entry *entry = db->Lookup(handle);
    if (entry == nullptr) return EFI_NOT_FOUND;
    image = SerializePackageList(entry->list);
  } else {
    // A null handle exports every list, back to back in the order of registration. Each begins
    // with its own header, whose length leads to the next.
    for (const auto &entry : db->entries_) {
      const std::vector<UINT8> one = SerializePackageList(entry->list);
      image.insert(image.end(), one.begin(), one.end());
    }
  }
  return CopyOut(image.data(), image.size(), buffer, bufferSize);
}

EFI_STATUS EFIAPI HiiDatabase::RegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE, EFI_HANDLE *) {
  // No notifications are kept, so there is none that UnregisterPackageNotify could find.
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI HiiDatabase::UnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) { return EFI_NOT_FOUND; }

EFI_STATUS EFIAPI HiiDatabase::FindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *) { return EFI_NOT_FOUND; }

EFI_STATUS EFIAPI HiiDatabase::GetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *, EFI_HII_KEYBOARD_LAYOUT *) {
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HiiDatabase::SetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *) { return EFI_NOT_FOUND; }

EFI_STATUS EFIAPI HiiDatabase::GetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *self, EFI_HII_HANDLE packageListHandle, EFI_HANDLE *driverHandle) {
  HiiDatabase *db = From(self);
  if (db == nullptr || driverHandle == nullptr) return EFI_INVALID_PARAMETER;
  const Entry *entry = db->Lookup(packageListHandle);
  // An unknown handle is an invalid parameter here, while the other calls answer EFI_NOT_FOUND.
  // The driver handle returned may be null when the list was registered without one.
  if (entry == nullptr) return EFI_INVALID_PARAMETER;
  *driverHandle = entry->driverHandle;
  return EFI_SUCCESS;
}

// ---- The string protocol --------------------------------------------------------------------

EFI_STATUS EFIAPI HiiDatabase::NewString(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, EFI_STRING_ID *stringId, const CHAR8 *language, const CHAR16 *languageName, const CHAR16 *string, const EFI_FONT_INFO *) {
  HiiDatabase *db = From(self);
  if (db == nullptr || stringId == nullptr || language == nullptr || string == nullptr) return EFI_INVALID_PARAMETER;
  Entry *entry = db->Lookup(packageList);
  if (entry == nullptr) return EFI_NOT_FOUND;
  PackageList &list = entry->list;

  // A new id is reserved in every language of the list; the other languages have no string for
  // it until SetString gives them one.
  UINT32 nextId = 1;
  // The highest nextId of all languages is used, so the new id is free in each. With values of 5
  // and 7 the string gets 7, and both become 8.
  for (const StringPackage &strings : list.strings) nextId = std::max(nextId, strings.nextId);
  StringPackage *target = FindLanguage(list, AsciiZ(language));
  const bool created = target == nullptr;
  // A new language takes one more id for its printable name, when one is given. For a language
  // already in the list, languageName is ignored.
  const UINT32 needed = created && languageName != nullptr ? 2 : 1;
  // Ids are 16 bits wide. At 0xFFFF one more string still fits, but a new language with a name
  // would need 0x10000 and is refused before anything changes.
  if (nextId + needed - 1 > 0xFFFF) return EFI_OUT_OF_RESOURCES;
  if (created) {
    StringPackage fresh;
    fresh.language = AsciiZ(language);
    if (fresh.language.empty()) return EFI_INVALID_PARAMETER;
    if (languageName != nullptr) {
      fresh.languageName = static_cast<EFI_STRING_ID>(nextId);
      fresh.strings[static_cast<EFI_STRING_ID>(nextId)] = Ucs2Z(languageName);
      ++nextId;
    }
    Package package;
    package.type = EFI_HII_PACKAGE_STRINGS;
    package.stringIndex = static_cast<int>(list.strings.size());
    list.strings.push_back(std::move(fresh));
    list.packages.push_back(std::move(package));
    // Taken only after the push_back, which may move the packages and leave earlier pointers into
    // the vector dangling.
    target = &list.strings.back();
  }
  target->strings[static_cast<EFI_STRING_ID>(nextId)] = Ucs2Z(string);
  // Keeps all languages level, the one just created included. If nextId was 7 and a named language
  // was added, its name has 7, the string 8, and every package continues at 9.
  for (StringPackage &strings : list.strings) strings.nextId = nextId + 1;
  *stringId = static_cast<EFI_STRING_ID>(nextId);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiDatabase::GetString(const EFI_HII_STRING_PROTOCOL *self, const CHAR8 *language, EFI_HII_HANDLE packageList, EFI_STRING_ID stringId, CHAR16 *string, UINTN *stringSize, EFI_FONT_INFO **stringFontInfo) {
  HiiDatabase *db = From(self);
  if (db == nullptr || language == nullptr || stringSize == nullptr) return EFI_INVALID_PARAMETER;
  if (string == nullptr && *stringSize != 0) return EFI_INVALID_PARAMETER;
  Entry *entry = db->Lookup(packageList);
  if (entry == nullptr) return EFI_NOT_FOUND;
  StringPackage *strings = FindLanguage(entry->list, AsciiZ(language));
  if (strings == nullptr) return EFI_INVALID_LANGUAGE;
  auto found = strings->strings.find(stringId);
  // An id reserved by NewString in another language ends here until SetString supplies its text in
  // this one.
  if (found == strings->strings.end()) return EFI_NOT_FOUND;
  if (stringFontInfo != nullptr) *stringFontInfo = nullptr;
  std::u16string text = found->second;
  // The terminator is part of the reported size, so a text of four characters needs 10 bytes.
  text.push_back(u'\0');
  return CopyOut(text.data(), text.size() * sizeof(CHAR16), string, stringSize);
}

EFI_STATUS EFIAPI HiiDatabase::SetString(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, EFI_STRING_ID stringId, const CHAR8 *language, const CHAR16 *string, const EFI_FONT_INFO *) {
  HiiDatabase *db = From(self);
  if (db == nullptr || language == nullptr || string == nullptr) return EFI_INVALID_PARAMETER;
  Entry *entry = db->Lookup(packageList);
  if (entry == nullptr) return EFI_NOT_FOUND;
  StringPackage *strings = FindLanguage(entry->list, AsciiZ(language));
  // Any id the package accounts for may be set, skipped ones included: that is how a string made
  // in one language gets its text in the others.
  if (strings == nullptr || stringId == 0 || stringId >= strings->nextId) return EFI_NOT_FOUND;
  // Adds the text or overwrites the earlier one. nextId stays as it is, since the id was already
  // accounted for.
  strings->strings[stringId] = Ucs2Z(string);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI HiiDatabase::GetLanguages(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, CHAR8 *languages, UINTN *languagesSize) {
  HiiDatabase *db = From(self);
  if (db == nullptr || languagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (languages == nullptr && *languagesSize != 0) return EFI_INVALID_PARAMETER;
  const Entry *entry = db->Lookup(packageList);
  if (entry == nullptr || entry->list.strings.empty()) return EFI_NOT_FOUND;
  std::string joined;
  for (const StringPackage &strings : entry->list.strings) {
    if (!joined.empty()) joined.push_back(';');
    joined += strings.Primary();
  }
  // The list is a single NUL-terminated string in package order: "en-US;fr-FR" needs 12 bytes.
  return CopyOut(joined.c_str(), joined.size() + 1, languages, languagesSize);
}

EFI_STATUS EFIAPI HiiDatabase::GetSecondaryLanguages(const EFI_HII_STRING_PROTOCOL *self, EFI_HII_HANDLE packageList, const CHAR8 *primaryLanguage, CHAR8 *secondaryLanguages, UINTN *secondaryLanguagesSize) {
  HiiDatabase *db = From(self);
  if (db == nullptr || primaryLanguage == nullptr || secondaryLanguagesSize == nullptr) return EFI_INVALID_PARAMETER;
  if (secondaryLanguages == nullptr && *secondaryLanguagesSize != 0) return EFI_INVALID_PARAMETER;
  Entry *entry = db->Lookup(packageList);
  if (entry == nullptr) return EFI_NOT_FOUND;
  const StringPackage *strings = FindLanguage(entry->list, AsciiZ(primaryLanguage));
  if (strings == nullptr) return EFI_INVALID_LANGUAGE;
  const std::string secondary = strings->Secondary();
  // A language without secondary ones succeeds with an empty string, which takes one byte for its
  // NUL, while an unknown primary language is an error.
  return CopyOut(secondary.c_str(), secondary.size() + 1, secondaryLanguages, secondaryLanguagesSize);
}

// ---- Image package lists --------------------------------------------------------------------

EFI_STATUS InstallImagePackageList(EFI_BOOT_SERVICES *bootServices, EFI_HANDLE imageHandle, std::span<const UINT8> packageList, void **installed) {
  if (bootServices == nullptr || imageHandle == nullptr || packageList.size() < sizeof(EFI_HII_PACKAGE_LIST_HEADER))
    return EFI_INVALID_PARAMETER;
  void *copy = nullptr;
  // The protocol interface has to outlive the caller's span, so the list is copied to pool memory.
  // Its content is not parsed here; only room for a list header has been checked.
  EFI_STATUS status = bootServices->AllocatePool(EfiBootServicesData, packageList.size(), &copy);
  if (EFI_ERROR(status)) return status;
  std::memcpy(copy, packageList.data(), packageList.size());
  // The boot service takes a pointer to the handle and may write to it. As the value is not null,
  // the protocol is added to the image's own handle and no new one is made.
  EFI_HANDLE handle = imageHandle;
  status = bootServices->InstallProtocolInterface(&handle, &kEfiHiiPackageListProtocolGuid, EFI_NATIVE_INTERFACE, copy);
  if (EFI_ERROR(status)) {
    // Nothing refers to the copy when the installation fails, so it is freed here.
    bootServices->FreePool(copy);
    return status;
  }
  // After success the copy stays in use as the interface. A caller who wants to uninstall the
  // protocol and free the memory later needs this pointer.
  if (installed != nullptr) *installed = copy;
  return EFI_SUCCESS;
}

}  // namespace host::hii
