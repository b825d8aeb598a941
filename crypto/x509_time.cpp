// Certificate times to seconds since 1970.
#include "crypto/x509.h"

namespace crypto {
namespace {

bool ReadDigits(const UINT8 *p, UINTN count, UINT32 &value) {
  value = 0;
  for (UINTN i = 0; i < count; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    value = value * 10 + UINT32(p[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (year >= 1970).
UINT64 DaysSinceEpoch(UINT32 year, UINT32 month, UINT32 day) {
  const UINT32 y = month <= 2 ? year - 1 : year;
  const UINT32 era = y / 400;
  const UINT32 yearOfEra = y - era * 400;
  const UINT32 monthIndex = month > 2 ? month - 3 : month + 9;
  const UINT32 dayOfYear = (153 * monthIndex + 2) / 5 + day - 1;
  const UINT32 dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return UINT64(era) * 146097 + dayOfEra - 719468;
}

}  // namespace

INTN ParseX509Time(const UINT8 *content, UINTN length, UINT32 tag, UINT32 &seconds) {
  if (content == nullptr) return kCryptoFail;
  UINT32 year = 0;
  const UINT8 *rest = nullptr;
  if (tag == kDerUtcTime) {
    if (length != 13 || content[12] != 'Z') return kCryptoFail;
    UINT32 yy;
    if (!ReadDigits(content, 2, yy)) return kCryptoFail;
    year = yy < 50 ? 2000 + yy : 1900 + yy;
    rest = content + 2;
  } else if (tag == kDerGeneralizedTime) {
    // YYYYMMDDHHMMSS, optionally a fraction of a second (".d..." as time-stamping authorities
    // write it), then Z. The fraction is checked and dropped: times count whole seconds.
    if (length < 15 || content[length - 1] != 'Z') return kCryptoFail;
    if (length > 15) {
      UINT32 ignored;
      if (length < 17 || content[14] != '.') return kCryptoFail;
      for (UINTN i = 15; i + 1 < length; ++i)
        if (!ReadDigits(content + i, 1, ignored)) return kCryptoFail;
    }
    if (!ReadDigits(content, 4, year)) return kCryptoFail;
    rest = content + 4;
  } else {
    return kCryptoFail;
  }
  UINT32 month, day, hour, minute, second;
  if (!ReadDigits(rest, 2, month) || !ReadDigits(rest + 2, 2, day) || !ReadDigits(rest + 4, 2, hour) ||
      !ReadDigits(rest + 6, 2, minute) || !ReadDigits(rest + 8, 2, second))
    return kCryptoFail;
  if (year < 1970) {
    seconds = 0;
    return kCryptoOk;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return kCryptoFail;
  const UINT64 total = DaysSinceEpoch(year, month, day) * 86400 + UINT64(hour) * 3600 + minute * 60 + second;
  // Certificates that never expire say 9999-12-31; they must not come out as an early date.
  seconds = total > 0xFFFFFFFFull ? 0xFFFFFFFFu : UINT32(total);
  return kCryptoOk;
}

}  // namespace crypto
