// The serial I/O protocol a UART driver installs on its UART child, and the simple pointer
// protocol of a mouse: what the console drivers of the board sit on.
#pragma once

#include "uefi/base.h"

// Declares the call tables for a serial port and a mouse, with no logic of its own. A serial user
// sets the line through SetAttributes, moves bytes with Write and Read, and finds the current
// settings through Mode. A mouse user waits on WaitForInput, then calls GetState.
enum EFI_PARITY_TYPE : UINT32 { DefaultParity, NoParity, EvenParity, OddParity, MarkParity, SpaceParity };
enum EFI_STOP_BITS_TYPE : UINT32 { DefaultStopBits, OneStopBit, OneFiveStopBits, TwoStopBits };

// Parity and StopBits hold the enum values above as plain UINT32. SetAttributes takes the FIFO
// depth before the timeout, the reverse of the order here; both are UINT32, so swapped arguments
// still compile.
struct SERIAL_IO_MODE {
  UINT32 ControlMask;
  UINT32 Timeout;
  UINT64 BaudRate;
  UINT32 ReceiveFifoDepth;
  UINT32 DataBits;
  UINT32 Parity;
  UINT32 StopBits;
};

struct EFI_SERIAL_IO_PROTOCOL {
  UINT32 Revision;
  EFI_STATUS(EFIAPI *Reset)(EFI_SERIAL_IO_PROTOCOL *This);
  EFI_STATUS(EFIAPI *SetAttributes)(EFI_SERIAL_IO_PROTOCOL *This, UINT64 BaudRate, UINT32 ReceiveFifoDepth, UINT32 Timeout, EFI_PARITY_TYPE Parity,
                                    UINT8 DataBits, EFI_STOP_BITS_TYPE StopBits);
  EFI_STATUS(EFIAPI *SetControl)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 Control);
  EFI_STATUS(EFIAPI *GetControl)(EFI_SERIAL_IO_PROTOCOL *This, UINT32 *Control);
  // BufferSize goes in as the bytes wanted and comes back as the bytes moved, fewer if the call
  // times out.
  EFI_STATUS(EFIAPI *Write)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
  EFI_STATUS(EFIAPI *Read)(EFI_SERIAL_IO_PROTOCOL *This, UINTN *BufferSize, void *Buffer);
  SERIAL_IO_MODE *Mode;
};
inline constexpr UINT32 EFI_SERIAL_IO_PROTOCOL_REVISION = 0x00010000;
inline constexpr EFI_GUID kEfiSerialIoProtocolGuid = {0xBB25CF6F, 0xF1D4, 0x11D2, {0x9A, 0x0C, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0xFD}};

struct EFI_SIMPLE_POINTER_STATE {
  INT32 RelativeMovementX, RelativeMovementY, RelativeMovementZ;
  BOOLEAN LeftButton, RightButton;
};
struct EFI_SIMPLE_POINTER_MODE {
  UINT64 ResolutionX, ResolutionY, ResolutionZ;
  BOOLEAN LeftButton, RightButton;
};
struct EFI_SIMPLE_POINTER_PROTOCOL {
  EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_POINTER_PROTOCOL *This, BOOLEAN ExtendedVerification);
  // Movement is relative to the previous GetState; with no change since then the call returns
  // EFI_NOT_READY.
  EFI_STATUS(EFIAPI *GetState)(EFI_SIMPLE_POINTER_PROTOCOL *This, EFI_SIMPLE_POINTER_STATE *State);
  EFI_EVENT WaitForInput;
  EFI_SIMPLE_POINTER_MODE *Mode;
};
inline constexpr EFI_GUID kEfiSimplePointerProtocolGuid = {0x31878C87, 0x0B75, 0x11D5, {0x9A, 0x4F, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
