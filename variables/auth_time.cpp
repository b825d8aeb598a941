#include "variables/auth_time.h"

#include <cstring>

namespace variables {
namespace {

constexpr bool IsLeapYear(UINT32 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

constexpr UINT32 kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

}  // namespace

EFI_STATUS EfiTimeToSeconds(const EFI_TIME &time, UINT64 &seconds) {
  if (time.Year < 1970 || time.Month < 1 || time.Month > 12 || time.Day < 1 || time.Day > 31 || time.Hour > 23 ||
      time.Minute > 59 || time.Second > 60)
    return EFI_INVALID_PARAMETER;
  // Whole years as 365 days plus one per leap year before this one (1970 itself is not one).
  const UINT64 years = UINT64(time.Year) - 1970;
  const auto leapsBefore = [](UINT64 year) { return year / 4 - year / 100 + year / 400; };
  UINT64 days = years * 365 + (leapsBefore(UINT64(time.Year) - 1) - leapsBefore(1969));
  days += kDaysBeforeMonth[time.Month - 1];
  if (time.Month > 2 && IsLeapYear(time.Year)) ++days;
  days += UINT64(time.Day) - 1;
  seconds = ((days * 24 + time.Hour) * 60 + time.Minute) * 60 + time.Second;
  return EFI_SUCCESS;
}

void CreateTimeBasedAuthHeader(EFI_STATUS(EFIAPI *getTime)(EFI_TIME *, EFI_TIME_CAPABILITIES *),
                               UINT8 (&out)[kTimeBasedAuthHeaderSize]) {
  EFI_VARIABLE_AUTHENTICATION_2 header{};
  EFI_TIME now{};
  if (getTime == nullptr || EFI_ERROR(getTime(&now, nullptr))) now = kFallbackAuthTime;
  // Only the calendar fields are signed over by anyone; the rest must read as zero for a write
  // that is not an append to pass the time check.
  now.Pad1 = 0;
  now.Nanosecond = 0;
  now.TimeZone = 0;
  now.Daylight = 0;
  now.Pad2 = 0;
  header.TimeStamp = now;
  header.AuthInfo.Hdr.dwLength = sizeof(WIN_CERTIFICATE_UEFI_GUID);
  header.AuthInfo.Hdr.wRevision = WIN_CERT_REVISION;
  header.AuthInfo.Hdr.wCertificateType = WIN_CERT_TYPE_EFI_GUID;
  header.AuthInfo.CertType = kEfiCertTypePkcs7Guid;
  std::memcpy(out, &header, sizeof(header));
}

}  // namespace variables
