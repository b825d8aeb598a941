// SMART in the SATA drive model: READ DATA and READ THRESHOLDS in the ACS-3 layout, RETURN STATUS
// (0x4F/0xC2 when good, 0xF4/0x2C once a pre-failure attribute is at or below its threshold),
// ENABLE and DISABLE OPERATIONS, ATTRIBUTE AUTOSAVE, EXECUTE OFF-LINE IMMEDIATE with a self-test
// that moves on the virtual clock (short, extended, abort), READ LOG and WRITE LOG (the
// directory, the self-test log, and the host logs 0x80-0x9F).
#include <algorithm>

#include "host/disk/sata_drive.h"

namespace host {

namespace {

constexpr UINT64 kMinuteNs = 60ull * 1000000000ull;
constexpr UINT8 kReadData = 0xD0, kReadThresholds = 0xD1, kAutosave = 0xD2, kOfflineImmediate = 0xD4, kReadLog = 0xD5, kWriteLog = 0xD6,
                kEnable = 0xD8, kDisable = 0xD9, kReturnStatus = 0xDA;

void Checksum(std::vector<UINT8> &block) {
  UINT8 sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<UINT8>(sum + block[i]);
  block[511] = static_cast<UINT8>(0x100 - sum);
}

}  // namespace

std::vector<SataDrive::SmartAttribute> SataDrive::SmartAttributes() const {
  const bool failing = config_.smartFailing;
  // Pre-failure attributes have flag bit 0 set; a failing drive has run out of spare sectors.
  return {
      {1, 0x002F, 100, 100, 0, 50},
      {5, 0x0033, static_cast<UINT8>(failing ? 5 : 100), static_cast<UINT8>(failing ? 5 : 100), failing ? 1984u : 0u, 10},
      {9, 0x0032, 100, 100, 1234, 0},
      {12, 0x0032, 100, 100, 42, 0},
      {194, 0x0022, 67, 55, 33, 0},
      {197, 0x0032, 100, 100, failing ? 87u : 0u, 0},
  };
}

bool SataDrive::SmartThresholdExceeded() const {
  for (const SmartAttribute &a : SmartAttributes())
    if ((a.flags & 1) != 0 && a.threshold != 0 && a.value <= a.threshold) return true;
  return false;
}

UINT8 SataDrive::SelfTestStatus(UINT64 nowNs) const {
  if (selfTestKind_ == 0) return 0;
  if (selfTestAborted_) return selfTestEndStatus_;
  const UINT64 minutes = selfTestKind_ == 2 ? config_.extendedSelfTestMinutes : config_.shortSelfTestMinutes;
  const UINT64 total = std::max<UINT64>(minutes, 1) * kMinuteNs, elapsed = nowNs - selfTestStartNs_;
  if (elapsed >= total) return 0x00;
  // The low nibble counts the tenths left, rounded up (9 just after the start).
  const UINT64 left = ((total - elapsed) * 10 + total - 1) / total;
  return static_cast<UINT8>(0xF0 | std::min<UINT64>(left, 9));
}

std::vector<UINT8> SataDrive::SmartData(UINT64 nowNs) const {
  std::vector<UINT8> d(512, 0);
  d[0] = 0x10;  // revision
  size_t at = 2;
  for (const SmartAttribute &a : SmartAttributes()) {
    d[at] = a.id;
    d[at + 1] = static_cast<UINT8>(a.flags);
    d[at + 2] = static_cast<UINT8>(a.flags >> 8);
    d[at + 3] = a.value;
    d[at + 4] = a.worst;
    for (int i = 0; i < 6; ++i) d[at + 5 + i] = static_cast<UINT8>(a.raw >> (8 * i));
    at += 12;
  }
  d[362] = 0x82;  // off-line data collection completed
  d[363] = SelfTestStatus(nowNs);
  d[364] = 30;  // seconds of off-line data collection
  d[367] = 0x5B;  // off-line immediate, abort, off-line read scanning, short and extended self-test
  d[368] = 0x03;  // saves data before power saving; autosave after an event
  d[370] = 0x01;  // error logging
  d[372] = config_.shortSelfTestMinutes;
  if (config_.extendedSelfTestMinutes > 254) {
    d[373] = 0xFF;
    d[375] = static_cast<UINT8>(config_.extendedSelfTestMinutes);
    d[376] = static_cast<UINT8>(config_.extendedSelfTestMinutes >> 8);
  } else {
    d[373] = static_cast<UINT8>(config_.extendedSelfTestMinutes);
  }
  Checksum(d);
  return d;
}

std::vector<UINT8> SataDrive::SmartThresholds() const {
  std::vector<UINT8> d(512, 0);
  d[0] = 0x10;
  size_t at = 2;
  for (const SmartAttribute &a : SmartAttributes()) {
    d[at] = a.id;
    d[at + 1] = a.threshold;
    at += 12;
  }
  Checksum(d);
  return d;
}

AtaCompletion SataDrive::Smart(const AtaTaskFile &command, std::span<const UINT8> data, UINT64 nowNs) {
  if (command.lbaMid != 0x4F || command.lbaHigh != 0xC2 || !config_.smartSupported || config_.atapi) return Abort();
  // Only ENABLE OPERATIONS is taken while SMART is off.
  if (!smartEnabled_ && command.features != kEnable) return Abort();
  AtaCompletion c;
  const size_t sectors = command.count == 0 ? 1 : command.count;
  switch (command.features) {
    case kReadData: c.dataIn = SmartData(nowNs); break;
    case kReadThresholds: c.dataIn = SmartThresholds(); break;
    case kAutosave:
      if (command.count != 0xF1 && command.count != 0x00) return Abort();
      autosave_ = command.count == 0xF1;
      break;
    case kOfflineImmediate:
      if (command.lbaLow == 1 || command.lbaLow == 2) {
        selfTestKind_ = command.lbaLow;
        selfTestStartNs_ = nowNs;
        selfTestAborted_ = false;
      } else if (command.lbaLow == 0x7F) {
        if (selfTestKind_ != 0 && (SelfTestStatus(nowNs) & 0xF0) == 0xF0) {
          selfTestAborted_ = true;
          selfTestEndStatus_ = 0x10;  // aborted by the host
        }
      } else if (command.lbaLow != 0) {
        return Abort();
      }
      break;
    case kReadLog: {
      c.dataIn.assign(sectors * 512, 0);
      if (command.lbaLow == 0x00) {
        c.dataIn[0] = 0x01;  // log directory version
        c.dataIn[2 * 0x06] = 1;
        for (UINT8 log = 0x80; log <= 0x9F; ++log) c.dataIn[2 * log] = 16;
      } else if (command.lbaLow == 0x06) {
        c.dataIn[0] = 0x01;
        c.dataIn[2] = selfTestKind_;
        c.dataIn[3] = SelfTestStatus(nowNs);
      } else if (command.lbaLow >= 0x80 && command.lbaLow <= 0x9F) {
        const std::vector<UINT8> &log = hostLogs_[command.lbaLow - 0x80];
        std::copy_n(log.begin(), std::min(log.size(), c.dataIn.size()), c.dataIn.begin());
      } else {
        return Abort();
      }
      break;
    }
    case kWriteLog:
      if (command.lbaLow < 0x80 || command.lbaLow > 0x9F || sectors > 16) return Abort();
      hostLogs_[command.lbaLow - 0x80].assign(data.begin(), data.end());
      break;
    case kEnable: smartEnabled_ = true; break;
    case kDisable: smartEnabled_ = false; break;
    case kReturnStatus:
      c.registers.lbaMid = SmartThresholdExceeded() ? 0xF4 : 0x4F;
      c.registers.lbaHigh = SmartThresholdExceeded() ? 0x2C : 0xC2;
      break;
    default: return Abort();
  }
  if (c.registers.lbaMid == 0 && command.features != kReturnStatus) {
    c.registers.lbaMid = command.lbaMid;
    c.registers.lbaHigh = command.lbaHigh;
  }
  return c;
}

}  // namespace host
