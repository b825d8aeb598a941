// The configuration-access library of the storage drivers' setup pages: it publishes an image's
// HII packages on a handle of their own with the configuration access protocol, and answers the
// form browser for the variable stores of the image's form sets (ExtractConfig and RouteConfig,
// through the HII configuration routing protocol's block conversions). SecurityEraseDxe and
// SataPortInfoDxe link it.
//
// Configuration strings come from outside: only the stores the form set itself declares are
// served, a request names its variable in at most 80 characters, and a store is only ever written
// at its declared size (a `Setup` of another size would make the variable services reset every
// variable).
#pragma once

#include "uefi/base.h"
#include "uefi/device_path.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/hii_config.h"

namespace storage {

// One row of a driver's table of forms: its form set, its own configuration-access functions
// (members left NULL are the library's), its class, and the HII handle once published.
struct FormTableEntry {
  EFI_GUID FormsetGuid;
  EFI_HII_CONFIG_ACCESS_PROTOCOL Access;
  UINT16 Class;
  EFI_HII_HANDLE HiiHandle;
  EFI_HANDLE DriverHandle;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
};

// What ExtractConfig looks a configuration access up by.
struct FormConfigNode {
  FormConfigNode *Next;
  EFI_HII_CONFIG_ACCESS_PROTOCOL *Access;
  EFI_HANDLE DriverHandle;
  EFI_HII_HANDLE HiiHandle;
  EFI_GUID FormsetGuid;
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
};

// A variable store of a form set, as its VARSTORE opcode declares it.
struct FormVarStore {
  UINT16 Id;
  EFI_GUID Guid;
  UINT16 Size;
  CHAR16 Name[81];
};
inline constexpr UINTN kMaxFormVarStores = 8;

struct ConfigAccessState {
  FormTableEntry *table = nullptr;
  UINTN tableCount = 0;
  FormConfigNode *nodes = nullptr;
};
ConfigAccessState &ConfigAccess();

// Registers the image's package list (from the package-list protocol on its handle) for the form
// set of its first forms package: InstallFormConfigAccess, then the HII database on the new
// handle. The HII handle lands in the table row.
EFI_STATUS PublishImageHiiPackages(EFI_HANDLE imageHandle, FormTableEntry *table, UINTN tableCount);
// The row for `formsetGuid` filled in (or the library's functions for a form set without a row),
// a device path {the image's device, its file, a vendor node named by the form set} and the
// protocol installed on a new handle.
EFI_STATUS InstallFormConfigAccess(EFI_HANDLE imageHandle, const EFI_GUID *formsetGuid, FormTableEntry **entry);
// Takes back everything published: package lists, protocols, handles, nodes.
void RemovePublishedHiiPackages();

EFI_STATUS EFIAPI VarStoreExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Request, const CHAR16 **Progress, CHAR16 **Results);
EFI_STATUS EFIAPI VarStoreRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, const CHAR16 *Configuration, const CHAR16 **Progress);
EFI_STATUS EFIAPI DefaultFormCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *This, EFI_BROWSER_ACTION Action, UINT16 QuestionId, UINT8 Type,
                                      EFI_IFR_TYPE_VALUE *Value, EFI_BROWSER_ACTION_REQUEST *ActionRequest);

// The stores declared by the form set `formsetGuid` in a package list (read as outside data: a
// damaged opcode ends the walk with EFI_VOLUME_CORRUPTED).
EFI_STATUS FindFormVarStores(const UINT8 *packageList, UINTN size, const EFI_GUID &formsetGuid, FormVarStore *stores, UINTN *count);

}  // namespace storage
