// What the support library's test image reports after its entry point ran: the status of
// RegisterHiiPackages and of GetHiiString(1), the string, and the HII handle its own caches hold.
#pragma once

#include "uefi/protocol/hii.h"

struct SupportHiiReport {
  EFI_HANDLE image;
  EFI_STATUS registerStatus;
  EFI_STATUS stringStatus;
  EFI_HII_HANDLE hiiHandle;
  CHAR16 text[32];
};

inline constexpr EFI_GUID kSupportHiiReportGuid = {0x9D41E6A2, 0x0B7C, 0x4F35, {0x86, 0x2E, 0x5A, 0x13, 0xC0, 0x7F, 0xB9, 0x41}};
inline constexpr EFI_GUID kSupportHiiImageAFileGuid = {0x9D41E6A2, 0x0B7C, 0x4F35, {0x86, 0x2E, 0x5A, 0x13, 0xC0, 0x7F, 0xB9, 0xA1}};
inline constexpr EFI_GUID kSupportHiiImageBFileGuid = {0x9D41E6A2, 0x0B7C, 0x4F35, {0x86, 0x2E, 0x5A, 0x13, 0xC0, 0x7F, 0xB9, 0xB1}};
