// The USB I/O protocol the USB bus driver puts on each device interface, with the standard
// descriptors it hands out. The system reads only the device descriptor and string descriptors;
// the other members keep their places.
#pragma once

#include "uefi/base.h"

#pragma pack(push, 1)
// The packed layout lets descriptor bytes from the device be read in place. Packing leaves no tail
// padding, so field order and widths must stay as they are.
struct EFI_USB_DEVICE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT16 BcdUSB;
  UINT8 DeviceClass;
  UINT8 DeviceSubClass;
  UINT8 DeviceProtocol;
  UINT8 MaxPacketSize0;
  UINT16 IdVendor;
  UINT16 IdProduct;
  UINT16 BcdDevice;
  // This and the next two fields are string numbers, not text: each goes to UsbGetStringDescriptor
  // as stringId, and 0 means the device has no such string.
  UINT8 StrManufacturer;
  UINT8 StrProduct;
  UINT8 StrSerialNumber;
  UINT8 NumConfigurations;
};
static_assert(sizeof(EFI_USB_DEVICE_DESCRIPTOR) == 18);

struct EFI_USB_CONFIG_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Counts the configuration descriptor together with the interface and endpoint descriptors that
  // follow it on the wire, so it normally exceeds the 9 bytes held here.
  UINT16 TotalLength;
  UINT8 NumInterfaces;
  UINT8 ConfigurationValue;
  UINT8 Configuration;
  UINT8 Attributes;
  UINT8 MaxPower;
};
// The UINT16 would otherwise round the size up to 10.
static_assert(sizeof(EFI_USB_CONFIG_DESCRIPTOR) == 9);

struct EFI_USB_INTERFACE_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  UINT8 InterfaceNumber;
  UINT8 AlternateSetting;
  UINT8 NumEndpoints;
  UINT8 InterfaceClass;
  UINT8 InterfaceSubClass;
  UINT8 InterfaceProtocol;
  UINT8 Interface;
};
static_assert(sizeof(EFI_USB_INTERFACE_DESCRIPTOR) == 9);

struct EFI_USB_ENDPOINT_DESCRIPTOR {
  UINT8 Length;
  UINT8 DescriptorType;
  // Bit 7 is the direction and the low four bits the endpoint number: 0x81 is IN endpoint 1, 0x01
  // is OUT endpoint 1.
  UINT8 EndpointAddress;
  UINT8 Attributes;
  UINT16 MaxPacketSize;
  UINT8 Interval;
};
static_assert(sizeof(EFI_USB_ENDPOINT_DESCRIPTOR) == 7);
#pragma pack(pop)

// Declared outside the packed region, yet free of padding: the two bytes put Value at offset 2,
// and the whole setup packet is 8 bytes.
struct EFI_USB_DEVICE_REQUEST {
  UINT8 RequestType;
  UINT8 Request;
  UINT16 Value;
  UINT16 Index;
  UINT16 Length;
};

enum EFI_USB_DATA_DIRECTION : UINT32 { EfiUsbDataIn, EfiUsbDataOut, EfiUsbNoData };

struct EFI_USB_IO_PROTOCOL;
using EFI_ASYNC_USB_TRANSFER_CALLBACK = EFI_STATUS(EFIAPI *)(void *data, UINTN dataLength, void *context, UINT32 status);

// Callers reach members by slot position, so none may be removed or reordered, even those nothing
// calls.
struct EFI_USB_IO_PROTOCOL {
  EFI_STATUS(EFIAPI *UsbControlTransfer)(EFI_USB_IO_PROTOCOL *self, EFI_USB_DEVICE_REQUEST *request, EFI_USB_DATA_DIRECTION direction,
                                         UINT32 timeout, void *data, UINTN dataLength, UINT32 *status);
  // dataLength is a pointer here, unlike in the control transfer: it carries the buffer size in
  // and the bytes transferred out.
  EFI_STATUS(EFIAPI *UsbBulkTransfer)(EFI_USB_IO_PROTOCOL *self, UINT8 deviceEndpoint, void *data, UINTN *dataLength, UINTN timeout,
                                      UINT32 *status);
  // isNewTransfer TRUE starts the periodic polling; FALSE cancels it for that endpoint.
  EFI_STATUS(EFIAPI *UsbAsyncInterruptTransfer)(EFI_USB_IO_PROTOCOL *self, UINT8 deviceEndpoint, BOOLEAN isNewTransfer,
                                                UINTN pollingInterval, UINTN dataLength, EFI_ASYNC_USB_TRANSFER_CALLBACK callback,
                                                void *context);
  EFI_STATUS(EFIAPI *UsbSyncInterruptTransfer)(EFI_USB_IO_PROTOCOL *self, UINT8 deviceEndpoint, void *data, UINTN *dataLength,
                                               UINTN timeout, UINT32 *status);
  EFI_STATUS(EFIAPI *UsbIsochronousTransfer)(EFI_USB_IO_PROTOCOL *self, UINT8 deviceEndpoint, void *data, UINTN dataLength, UINT32 *status);
  EFI_STATUS(EFIAPI *UsbAsyncIsochronousTransfer)(EFI_USB_IO_PROTOCOL *self, UINT8 deviceEndpoint, void *data, UINTN dataLength,
                                                  EFI_ASYNC_USB_TRANSFER_CALLBACK callback, void *context);
  EFI_STATUS(EFIAPI *UsbGetDeviceDescriptor)(EFI_USB_IO_PROTOCOL *self, EFI_USB_DEVICE_DESCRIPTOR *descriptor);
  EFI_STATUS(EFIAPI *UsbGetConfigDescriptor)(EFI_USB_IO_PROTOCOL *self, EFI_USB_CONFIG_DESCRIPTOR *descriptor);
  EFI_STATUS(EFIAPI *UsbGetInterfaceDescriptor)(EFI_USB_IO_PROTOCOL *self, EFI_USB_INTERFACE_DESCRIPTOR *descriptor);
  // endpointIndex counts from 0 to NumEndpoints - 1; it is not an EndpointAddress.
  EFI_STATUS(EFIAPI *UsbGetEndpointDescriptor)(EFI_USB_IO_PROTOCOL *self, UINT8 endpointIndex, EFI_USB_ENDPOINT_DESCRIPTOR *descriptor);
  // The string is a boot-services pool buffer the caller frees.
  EFI_STATUS(EFIAPI *UsbGetStringDescriptor)(EFI_USB_IO_PROTOCOL *self, UINT16 langId, UINT8 stringId, CHAR16 **string);
  // tableSize is in bytes, so 4 means two language IDs.
  EFI_STATUS(EFIAPI *UsbGetSupportedLanguages)(EFI_USB_IO_PROTOCOL *self, UINT16 **langIdTable, UINT16 *tableSize);
  EFI_STATUS(EFIAPI *UsbPortReset)(EFI_USB_IO_PROTOCOL *self);
};
// Six transfer members come first, which puts this one at byte 48.
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetDeviceDescriptor) == 6 * 8);
static_assert(offsetof(EFI_USB_IO_PROTOCOL, UsbGetStringDescriptor) == 10 * 8);

inline constexpr EFI_GUID kEfiUsbIoProtocolGuid = {0x2B2F68D6, 0x0CD2, 0x44CF, {0x8E, 0x8B, 0xBB, 0xA2, 0x0B, 0x1B, 0x5B, 0x75}};
inline constexpr UINT16 kUsbLanguageEnglishUs = 0x0409;
