// The PE/COFF field values the writer, the reader and the loader share.
#pragma once

#include "uefi/base.h"

namespace host::pe {

inline constexpr UINT16 kMachineX64 = 0x8664;
inline constexpr UINT16 kMachineIa32 = 0x014C;
inline constexpr UINT16 kMagicPe32 = 0x010B;
inline constexpr UINT16 kMagicPe32Plus = 0x020B;

inline constexpr UINT16 kSubsystemEfiApplication = 10;
inline constexpr UINT16 kSubsystemEfiBootServiceDriver = 11;
inline constexpr UINT16 kSubsystemEfiRuntimeDriver = 12;

inline constexpr UINT32 kSectionCode = 0x00000020;
inline constexpr UINT32 kSectionInitializedData = 0x00000040;
inline constexpr UINT32 kSectionDiscardable = 0x02000000;
inline constexpr UINT32 kSectionExecute = 0x20000000;
inline constexpr UINT32 kSectionRead = 0x40000000;
inline constexpr UINT32 kSectionWrite = 0x80000000;

inline constexpr UINT32 kDirectoryCount = 16;
inline constexpr UINT32 kDirectoryBaseRelocation = 5;
inline constexpr UINT32 kDirectorySecurity = 4;

// The section whose contents name the host program an application stands for: the program's name
// in ASCII, NUL-terminated.
inline constexpr char kHostProgramSection[] = ".qhost";
inline constexpr UINTN kMaxHostProgramName = 64;

}  // namespace host::pe
