// Time stamps of time-based authenticated variables: EFI_TIME to seconds since 1970 and the empty
// 40-byte descriptor the firmware puts in front of the writes it makes itself.
#pragma once

#include "uefi/base.h"
#include "uefi/system_table.h"
#include "uefi/variable.h"

namespace variables {

inline constexpr UINTN kTimeBasedAuthHeaderSize = sizeof(EFI_VARIABLE_AUTHENTICATION_2);  // 40

// Seconds since 1970-01-01 00:00:00 by the Gregorian calendar. Year below 1970, Month outside
// 1-12, Day outside 1-31, Hour above 23, Minute above 59 or Second above 60 is invalid-parameter.
// The other fields are not read.
EFI_STATUS EfiTimeToSeconds(const EFI_TIME &time, UINT64 &seconds);

// The stamp used when the clock cannot be read: a fixed time in the past.
inline constexpr EFI_TIME kFallbackAuthTime = {2024, 4, 26, 9, 20, 29, 0, 0, 0, 0, 0};

// An EFI_VARIABLE_AUTHENTICATION_2 with no certificate data: the current time from getTime (with
// Pad1, Nanosecond, TimeZone, Daylight and Pad2 zeroed; kFallbackAuthTime when getTime is null or
// fails), dwLength 24, revision 0x0200, type WIN_CERT_TYPE_EFI_GUID, CertType PKCS#7.
void CreateTimeBasedAuthHeader(EFI_STATUS(EFIAPI *getTime)(EFI_TIME *, EFI_TIME_CAPABILITIES *),
                               UINT8 (&out)[kTimeBasedAuthHeaderSize]);

}  // namespace variables
