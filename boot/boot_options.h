// What the option-list, device, name and loader work of the boot manager share between their
// files: the GUIDs and paths of the stored format, variable helpers, the names, the device lookups
// and path builders, and the answers the fixed boot order gives them.
#pragma once

#include <span>

#include "boot/boot_option_list.h"
#include "boot/path_nodes.h"
#include "uefi/base.h"
#include "uefi/board_variables.h"
#include "uefi/device_path.h"
#include "uefi/protocol/bds.h"
#include "uefi/protocol/hii.h"
#include "uefi/variable.h"

namespace boot {

// ---- The stored format ----------------------------------------------------------------------

inline constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The masking path put in front of an option's real path so that the first path of its list
// leads nowhere: the kMaskingVendorGuid vendor node and END.
inline constexpr UINTN kMaskingDevicePathSize = 24;
extern const UINT8 *const kMaskingDevicePath;

// A pool block kept by a step that builds one value per option (a body, a record) and writes it
// before building the next: it grows when a value does not fit and is freed with the step.
class ScratchBuffer {
 public:
  ScratchBuffer() = default;
  ScratchBuffer(const ScratchBuffer &) = delete;
  ScratchBuffer &operator=(const ScratchBuffer &) = delete;
  ~ScratchBuffer();
  // Room for size bytes (what was in it is not kept when it grows); NULL without memory, the
  // block held so far kept.
  UINT8 *Reserve(UINTN size);
  UINT8 *Data() const { return bytes_; }

 private:
  UINT8 *bytes_ = nullptr;
  UINTN capacity_ = 0;
};

// The load-option head and list of an option, a tag, member blocks for the memberCount options
// that follow it in the list, and its own optional data: the body step 102 writes. A pool buffer.
EFI_STATUS BuildBootOptionBody(const BootOption &option, UINTN memberCount, UINT8 **body, UINTN *size);
// The same body built in `buffer` (at buffer.Data(), *size bytes), for a step that writes one
// option after another.
EFI_STATUS BuildBootOptionBody(const BootOption &option, UINTN memberCount, ScratchBuffer &buffer, UINTN *size);

// A BBS node of a device type with an empty description, then END: the path of a legacy group
// header and of a legacy device.
inline constexpr UINTN kBbsPathSize = 9 + sizeof(EFI_DEVICE_PATH_PROTOCOL);
void BuildBbsPath(UINT16 deviceType, UINT8 (&path)[kBbsPathSize]);

// Puts the masking path in front of the option's path list.
EFI_STATUS MaskOptionPath(BootOption &option);

// ---- Variables ------------------------------------------------------------------------------

// Boot%04X of a number, and when that is not found Boot%04x; the body in a pool buffer and the
// name it was found under.
EFI_STATUS ReadBootVariable(UINT16 number, UINT8 **body, UINTN *size, CHAR16 (&name)[16]);
void BootVariableName(UINT16 number, CHAR16 (&name)[16]);
// ReadBootVariable for a step that looks at the options one after another: the bodies are read
// into one pool buffer kept from one read to the next (grown when a body does not fit), so an
// option costs no allocation of its own. A body read stays valid until the next Read.
class BootVariableReader {
 public:
  BootVariableReader() = default;
  BootVariableReader(const BootVariableReader &) = delete;
  BootVariableReader &operator=(const BootVariableReader &) = delete;
  ~BootVariableReader();
  EFI_STATUS Read(UINT16 number, Bytes &body, CHAR16 (&name)[16]);

 private:
  static constexpr UINTN kFirstCapacity = 512;
  void *buffer_ = nullptr;
  UINTN capacity_ = 0;
};
// Boot%04x: the lower-case spelling some operating systems write.
void LowerCaseBootVariableName(UINT16 number, CHAR16 (&name)[16]);
// Whether Boot#### (or the lower-case spelling ReadBootVariable also takes) is stored, asked with a
// size probe: the body is not read.
bool BootVariableExists(UINT16 number);
// The UINT16 entries of BootOrder in a pool buffer (count entries; a trailing odd byte ignored).
EFI_STATUS ReadBootOrder(UINT16 **order, UINTN *count);
EFI_STATUS WriteGlobalVariable(const CHAR16 *name, const void *data, UINTN size);
void DeleteGlobalVariable(const CHAR16 *name);

// ---- Names ----------------------------------------------------------------------------------

// The driver's strings (ids of its HII package list).
enum BootString : EFI_STRING_ID {
  kStrEnglish = 1,
  kStrBuiltInShell = 2,
  kStrRemovableDrive = 3,
  kStrHardDrive = 4,
  kStrCdDvdDrive = 5,
  kStrPcmciaDevice = 6,
  kStrUsb = 7,
  kStrNetworkCard = 8,
  kStrBevDevice = 9,
  kStrUnknownDevice = 10,
  kStrAtapi = 11,
  kStrScsi = 12,
  kStrUefiPrefix = 13,
  kStrIpv4 = 14,
  kStrIpv6 = 15,
  kStrPartition = 16,
  kStrHttp = 17,
  kStrPxe = 18,
};
inline constexpr UINTN kBootStringCount = 18;
// The texts of the package list, in id order (id 1 first).
extern const CHAR16 *const kBootStrings[kBootStringCount];

// Builds the package list of the driver's strings in pool and installs the package-list protocol
// on the image's own handle, where a loader puts the packages an image carries; step 56 then adds
// it to the HII database.
EFI_STATUS InstallDriverPackageList();
// Takes it away again (an entry that failed, whose image is about to go).
void UninstallDriverPackageList();

// Names are at most this many characters, terminator excluded.
inline constexpr UINTN kMaxNameLength = 1023;

class PciLocations;
// Sets Description to prefix + main name + suffix (a pool string). With `locations`, the PCI
// locations asked for are kept there for the next option.
EFI_STATUS BuildBootOptionName(BootOption &option, PciLocations *locations = nullptr);
// The first answer of the identity functions for a device, in buffer (capacity characters with
// the terminator); its length, 0 when none answers.
UINTN BuildDeviceIdentityName(const BootDevice &device, CHAR16 *buffer, UINTN capacity);
// The ASCII description of a BBS entry from low memory, widened, trailing blanks removed; its length.
UINTN ReadBbsDescription(const BBS_TABLE &entry, CHAR16 *buffer, UINTN capacity);

// ---- Devices --------------------------------------------------------------------------------

// For a partition: the nearest ancestor whose block I/O media is not a partition; otherwise the
// handle itself.
EFI_HANDLE GetWholeDiskHandle(EFI_HANDLE handle);
// The PCI I/O handle at segment 0 and the entry's bus, device and function; NULL when none.
EFI_HANDLE FindPciHandleOfBbsEntry(const BBS_TABLE &entry);
// How many entries right before this one describe the same function and handle.
UINT8 BbsInstanceNumber(const BBS_TABLE *table, UINT16 count, UINT16 index);
// The BBS table of the legacy BIOS, or false when there is none.
bool GetBbsTable(BBS_TABLE **table, UINT16 *count);
// The handle a BBS entry holds in its IBV fields.
EFI_HANDLE BbsEntryHandle(const BBS_TABLE &entry);

// The path builders: the list of paths that name the option's device (BbsEntry, DeviceHandle),
// one path per builder that answers, in a pool buffer; false when none answers.
bool BuildDevicePaths(const BootOption &option, UINT8 **list, UINTN *length);
// A new option of the device the option holds (DeviceHandle, BbsEntry): tagged, named after it,
// and given the paths the builders make (none when no builder answers).
void NameAndPathNewOption(BootOption &option);

// The device path a handle carries, as bytes; empty when it has none.
Bytes HandlePath(EFI_HANDLE handle);
// The PCI location of the PCI I/O handle a path leads to; false when it leads to none.
bool PciLocationOf(Bytes path, UINTN *bus, UINTN *device, UINTN *function);
// PciLocationOf with its answers kept by the path's bytes (see PathCache), for a step that asks
// about the devices of many options, which mostly share a few.
class PciLocations {
 public:
  bool Of(Bytes path, UINTN *bus, UINTN *device, UINTN *function);

 private:
  struct Location {
    bool found;
    UINTN bus, device, function;
  };
  PathCache<Location> kept_;
};

// The path names the built-in firmware application (its load-file node then END, or a firmware
// file node of its file).
bool IsBuiltInAppPath(Bytes path);
// The node is one of those that name the application.
bool IsBuiltInAppNode(const PathNode &node);

// ---- Operating-system loaders ---------------------------------------------------------------

struct LoaderEntry {
  const CHAR16 *file;
  const CHAR16 *description;
};
struct LoaderPair {
  LoaderEntry first;  // preferred: a shim where the distribution has one
  LoaderEntry second;
};
// One file per entry; the removable-media default loader; pairs of which the first file wins.
inline constexpr UINTN kLoaderTableASize = 5;
inline constexpr UINTN kLoaderTableCSize = 7;
extern const LoaderEntry kLoaderTableA[kLoaderTableASize];
extern const LoaderEntry kLoaderTableB;
extern const LoaderPair kLoaderTableC[kLoaderTableCSize];

// The option's description is one of the loader tables' and its path has a hard-drive node and a
// file-path node.
bool IsLoaderOption(const BootOption &option);
// Both paths have a hard-drive node; the first ones are equal over 42 bytes, each is followed by
// a file-path node and the two files have the same name.
bool SameHardDriveFile(Bytes a, Bytes b);

// ---- What the fixed boot order answers --------------------------------------------------------
// Built in boot/groups/ (fixed_boot_order.h has the rest of it).

// The fixed-boot-order BBS type of a BBS entry (the raw BBS device type when skipped); 0xFF when
// there is none.
UINT16 GetLegacyFboGroup(const BBS_TABLE *entry);
// The name of a legacy group header; 0 characters when skipped.
UINTN GetLegacyGroupOptionName(const BootOption &option, CHAR16 *buffer, UINTN capacity);
// The board's filter of the BMC's virtual network adapters: TRUE removes the device.
BOOLEAN IsBmcVirtualUsbNic(const BootDevice &device);

}  // namespace boot
