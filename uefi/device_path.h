// Device-path nodes as the UEFI specification lays them out (all packed, byte aligned).
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)

// Overlays for walking and building device paths held as a byte stream of variable-length nodes.
// Each layout begins with this four-byte header: Type and SubType together select the struct to
// cast to, and Length gives the node's whole size, header included, so adding it to the node's
// address reaches the next node. DevicePathNodeLength and SetDevicePathNodeLength read and write
// that size. A walk ends at the end-entire node, and a length below four must stop it, since a
// zero would never advance.
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
};
// Four is also the complete length of an end node, which carries no data after its header.
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);

inline constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
inline constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
inline constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 BBS_DEVICE_PATH = 0x05;
// Shared by both end nodes, so the subtype has to be checked before a walk stops.
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;

inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
// Closes one instance of a multi-instance path, such as a console variable listing several
// devices; another instance follows directly after it.
inline constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// Hardware subtypes.
inline constexpr UINT8 HW_PCI_DP = 0x01;
// Subtype numbers are reused between types: 0x02 is a PC Card here, ACPI_EXTENDED_DP under ACPI
// and MSG_SCSI_DP under messaging. Compare Type first.
inline constexpr UINT8 HW_PCCARD_DP = 0x02;
inline constexpr UINT8 HW_MEMMAP_DP = 0x03;
inline constexpr UINT8 HW_VENDOR_DP = 0x04;
inline constexpr UINT8 HW_CONTROLLER_DP = 0x05;
// ACPI subtypes.
inline constexpr UINT8 ACPI_DP = 0x01;
inline constexpr UINT8 ACPI_EXTENDED_DP = 0x02;
inline constexpr UINT8 ACPI_ADR_DP = 0x03;
// Messaging subtypes.
inline constexpr UINT8 MSG_ATAPI_DP = 0x01;
inline constexpr UINT8 MSG_SCSI_DP = 0x02;
inline constexpr UINT8 MSG_USB_DP = 0x05;
inline constexpr UINT8 MSG_USB_CLASS_DP = 0x0F;
inline constexpr UINT8 MSG_USB_WWID_DP = 0x10;
inline constexpr UINT8 MSG_DEVICE_LOGICAL_UNIT_DP = 0x11;
inline constexpr UINT8 MSG_SATA_DP = 0x12;
inline constexpr UINT8 MSG_MAC_ADDR_DP = 0x0B;
inline constexpr UINT8 MSG_IPv4_DP = 0x0C;
inline constexpr UINT8 MSG_IPv6_DP = 0x0D;
inline constexpr UINT8 MSG_VENDOR_DP = 0x0A;
inline constexpr UINT8 MSG_NVME_NAMESPACE_DP = 0x17;
inline constexpr UINT8 MSG_URI_DP = 0x18;
inline constexpr UINT8 MSG_UART_DP = 0x0E;
// Media subtypes.
inline constexpr UINT8 MEDIA_HARDDRIVE_DP = 0x01;
inline constexpr UINT8 MEDIA_CDROM_DP = 0x02;
inline constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 MEDIA_PROTOCOL_DP = 0x05;
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
inline constexpr UINT8 MEDIA_PIWG_FW_VOL_DP = 0x07;
inline constexpr UINT8 MEDIA_RELATIVE_OFFSET_RANGE_DP = 0x08;
inline constexpr UINT8 MEDIA_RAM_DISK_DP = 0x09;
// BBS subtypes.
inline constexpr UINT8 BBS_BBS_DP = 0x01;

// Function precedes Device, the reverse of the usual device.function notation: 1F.2 is stored as
// the bytes 02 1F. The bus is not stored, because bus numbers can change; it follows from the
// parent nodes.
struct PCI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 Function;
  UINT8 Device;
};
static_assert(sizeof(PCI_DEVICE_PATH) == 6);

struct CONTROLLER_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Tells apart the children of one controller, for example the ports of a multi-port serial card.
  UINT32 ControllerNumber;
};
static_assert(sizeof(CONTROLLER_DEVICE_PATH) == 8);

struct MEMMAP_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 MemoryType;
  EFI_PHYSICAL_ADDRESS StartingAddress;
  EFI_PHYSICAL_ADDRESS EndingAddress;
};
static_assert(sizeof(MEMMAP_DEVICE_PATH) == 24);

struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20);

struct ACPI_HID_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A compressed EISA id as EISA_PNP_ID builds it: 0x0A03 becomes 0x0A0341D0, with the product
  // number in the upper half.
  UINT32 HID;
  // Separates devices with the same HID, such as several PCI root bridges.
  UINT32 UID;
};
static_assert(sizeof(ACPI_HID_DEVICE_PATH) == 12);

// EISA ids as ACPI device paths encode them ("PNP0A03" -> EISA_PNP_ID(0x0A03)).
constexpr UINT32 EISA_PNP_ID(UINT32 id) { return (id << 16) | 0x41D0; }

struct ACPI_ADR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 ADR;
};
static_assert(sizeof(ACPI_ADR_DEVICE_PATH) == 8);

struct ATAPI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 PrimarySecondary;
  UINT8 SlaveMaster;
  UINT16 Lun;
};
static_assert(sizeof(ATAPI_DEVICE_PATH) == 8);

struct SCSI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 Pun;
  UINT16 Lun;
};
static_assert(sizeof(SCSI_DEVICE_PATH) == 8);

struct USB_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT8 ParentPortNumber;
  UINT8 InterfaceNumber;
};
static_assert(sizeof(USB_DEVICE_PATH) == 6);

struct USB_CLASS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // In this class node 0xFFFF matches any vendor or product, and 0xFF in the class, subclass and
  // protocol bytes matches any value, so one short path can cover many devices.
  UINT16 VendorId;
  UINT16 ProductId;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
};
static_assert(sizeof(USB_CLASS_DEVICE_PATH) == 11);

struct SATA_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 HBAPortNumber;
  UINT16 PortMultiplierPortNumber;
  UINT16 Lun;
};
static_assert(sizeof(SATA_DEVICE_PATH) == 10);

struct NVME_NAMESPACE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Counts from 1, as NVMe namespace ids do.
  UINT32 NamespaceId;
  UINT64 NamespaceUuid;
};
static_assert(sizeof(NVME_NAMESPACE_DEVICE_PATH) == 16);

struct EFI_MAC_ADDRESS {
  // Sized for the longest hardware address; an Ethernet address occupies the first six bytes.
  // Comparing all 32 requires the unused tail to be zeroed consistently.
  UINT8 Addr[32];
};

struct EFI_IPv4_ADDRESS {
  UINT8 Addr[4];
};

struct EFI_IPv6_ADDRESS {
  UINT8 Addr[16];
};

struct MAC_ADDR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_MAC_ADDRESS MacAddress;
  UINT8 IfType;
};
static_assert(sizeof(MAC_ADDR_DEVICE_PATH) == 37);

// Packing matters here: StaticIpAddress is one byte at offset 22, so GatewayIpAddress begins at
// the odd offset 23 and the node ends at 27.
struct IPv4_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv4_ADDRESS LocalIpAddress;
  EFI_IPv4_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  // False means the local address comes from DHCP, true that it was configured by hand.
  BOOLEAN StaticIpAddress;
  EFI_IPv4_ADDRESS GatewayIpAddress;
  EFI_IPv4_ADDRESS SubnetMask;
};
static_assert(sizeof(IPv4_DEVICE_PATH) == 27);

struct IPv6_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_IPv6_ADDRESS LocalIpAddress;
  EFI_IPv6_ADDRESS RemoteIpAddress;
  UINT16 LocalPort;
  UINT16 RemotePort;
  UINT16 Protocol;
  // 0 is a manual address, 1 stateless and 2 stateful autoconfiguration.
  UINT8 IpAddressOrigin;
  UINT8 PrefixLength;
  EFI_IPv6_ADDRESS GatewayIpAddress;
};
static_assert(sizeof(IPv6_DEVICE_PATH) == 60);

struct URI_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR8 Uri[] follows, not NUL-terminated; its length comes from the header.
};

// The fields add up to 42 bytes (4 + 4 + 8 + 8 + 16 + 1 + 1). Natural alignment would round this
// to 48 and break both the stored length and byte comparisons of paths.
struct HARDDRIVE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 PartitionNumber;
  // Start and size count logical blocks, not bytes, so converting them needs the disk's block
  // size.
  UINT64 PartitionStart;
  UINT64 PartitionSize;
  // SignatureType decides how to read this: a GUID fills all 16 bytes, while an MBR signature uses
  // the first four and leaves the rest zero.
  UINT8 Signature[16];
  UINT8 MBRType;
  UINT8 SignatureType;
};
static_assert(sizeof(HARDDRIVE_DEVICE_PATH) == 42);

inline constexpr UINT8 MBR_TYPE_PCAT = 0x01;
inline constexpr UINT8 MBR_TYPE_EFI_PARTITION_TABLE_HEADER = 0x02;
inline constexpr UINT8 NO_DISK_SIGNATURE = 0x00;
inline constexpr UINT8 SIGNATURE_TYPE_MBR = 0x01;
inline constexpr UINT8 SIGNATURE_TYPE_GUID = 0x02;

struct CDROM_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Index into the El Torito boot catalog, where 0 is the default entry.
  UINT32 BootEntry;
  UINT64 PartitionStart;
  UINT64 PartitionSize;
};
static_assert(sizeof(CDROM_DEVICE_PATH) == 24);

struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // CHAR16 PathName[] follows, NUL-terminated.
};

// Names a file inside a firmware volume and normally follows the node naming that volume. Its
// bytes are laid out like MEDIA_FW_VOL_DEVICE_PATH, so just the subtype distinguishes file from
// volume.
struct MEDIA_FW_VOL_FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvFileName;
};
static_assert(sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH) == 20);

struct MEDIA_FW_VOL_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID FvName;
};
static_assert(sizeof(MEDIA_FW_VOL_DEVICE_PATH) == 20);

struct MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  UINT64 StartingOffset;
  UINT64 EndingOffset;
};
static_assert(sizeof(MEDIA_RELATIVE_OFFSET_RANGE_DEVICE_PATH) == 24);

struct UART_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT32 Reserved;
  // Zero here, or in the three fields after it, stands for the device's default setting.
  UINT64 BaudRate;
  UINT8 DataBits;
  UINT8 Parity;    // 1 none, 2 even, 3 odd
  UINT8 StopBits;  // 1 one, 2 one and a half, 3 two
};
static_assert(sizeof(UART_DEVICE_PATH) == 19);

// The terminal types of a messaging vendor node after a UART node.
inline constexpr EFI_GUID kEfiVt100Guid = {0xDFA66065, 0xB419, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kEfiPcAnsiGuid = {0xE0C14753, 0xF9BE, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct BBS_BBS_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  UINT16 DeviceType;
  UINT16 StatusFlag;
  // CHAR8 String[] follows, NUL-terminated.
};
static_assert(sizeof(BBS_BBS_DEVICE_PATH) == 8);

inline constexpr UINT16 BBS_TYPE_FLOPPY = 0x01;
inline constexpr UINT16 BBS_TYPE_HARDDRIVE = 0x02;
inline constexpr UINT16 BBS_TYPE_CDROM = 0x03;
inline constexpr UINT16 BBS_TYPE_PCMCIA = 0x04;
inline constexpr UINT16 BBS_TYPE_USB = 0x05;
inline constexpr UINT16 BBS_TYPE_EMBEDDED_NETWORK = 0x06;
inline constexpr UINT16 BBS_TYPE_BEV = 0x80;
inline constexpr UINT16 BBS_TYPE_UNKNOWN = 0xFF;

#pragma pack(pop)

// Length field of a node; the field may sit unaligned.
inline UINT16 DevicePathNodeLength(const EFI_DEVICE_PATH_PROTOCOL *node) {
  // Combining bytes avoids a misaligned 16-bit read. The bytes 2C 01 give 0x2C | 0x100 = 300; the
  // high byte is promoted to int before the shift, so no bits are lost.
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}

// Stores the low 16 bits, low byte first, and drops the rest without an error: 0x10004 would be
// stored as 4. Callers must keep length within 0xFFFF and count the header in it.
inline void SetDevicePathNodeLength(EFI_DEVICE_PATH_PROTOCOL *node, UINTN length) {
  node->Length[0] = static_cast<UINT8>(length);
  node->Length[1] = static_cast<UINT8>(length >> 8);
}
