// A SATA drive as an AHCI port sees it: its IDENTIFY DEVICE answer, the commands a firmware sends
// before the operating system (IDENTIFY, SET FEATURES, reads and writes, the trusted commands) and
// the ATA security feature set with its states:
//   SEC0 powered off, no password      SEC3 powered off, password set
//   SEC1 no password, not frozen       SEC4 password set, locked
//   SEC2 no password, frozen           SEC5 password set, unlocked, not frozen
//                                      SEC6 password set, unlocked, frozen
// User and master passwords, high and maximum security level, five unlock attempts and then the
// attempt count expired until the next power-on, FREEZE LOCK, ERASE PREPARE right before ERASE
// UNIT, normal and enhanced erase that take the time IDENTIFY words 89 and 90 report and erase
// the media. Software Settings Preservation (SSP) decides what a COMRESET keeps: with SSP enabled
// the security state and the freeze lock stay; without it the drive comes up as from power-on
// (locked when a password is set, not frozen), though the attempt count stays expired.
//
// Where the standard leaves a choice, this drive: aborts UNLOCK and DISABLE PASSWORD when no
// password is set; counts a failed UNLOCK or ERASE UNIT against the five attempts (a failed
// DISABLE PASSWORD is aborted without counting); keeps the SSP setting until power-on or a COMRESET
// that does not preserve settings; writes zeros on a normal erase and 0x5A on an enhanced one.
// An erase cut short by power-on or COMRESET leaves media and password as they were.
//
// What it keeps across power cycles (the non-volatile part) is a small record the board stores
// beside its flash file.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "host/disk/trusted_command.h"
#include "uefi/base.h"

namespace host {

// The registers of a command as a host-to-device register FIS carries them.
struct AtaTaskFile {
  UINT8 command = 0, features = 0, featuresExp = 0;
  UINT8 lbaLow = 0, lbaMid = 0, lbaHigh = 0, lbaLowExp = 0, lbaMidExp = 0, lbaHighExp = 0;
  UINT8 count = 0, countExp = 0, device = 0;
  UINT64 Lba48() const;
  UINT32 Lba28() const;
};

namespace ata {
inline constexpr UINT8 kStatusErr = 0x01;
inline constexpr UINT8 kStatusDrq = 0x08;
inline constexpr UINT8 kStatusDrdy = 0x40;
inline constexpr UINT8 kStatusBsy = 0x80;
inline constexpr UINT8 kErrorAbrt = 0x04;
inline constexpr UINT8 kErrorIdnf = 0x10;
}  // namespace ata

enum class AtaDataPhase { None, PioIn, PioOut, DmaIn, DmaOut };

// How the drive takes a command: its data phase and its length. A command the drive refuses
// before any data moves has phase None and `refused` set.
struct AtaCommandPlan {
  AtaDataPhase phase = AtaDataPhase::None;
  UINT64 bytes = 0;
  bool refused = false;
};

// What the drive answers at the end of a command (the device-to-host register FIS), and when.
struct AtaCompletion {
  UINT8 status = ata::kStatusDrdy;
  UINT8 error = 0;
  AtaTaskFile registers;
  // Data in: the bytes the drive sends (more than planned only when a fault says so).
  std::vector<UINT8> dataIn;
  // The time the drive sends its status (an erase: when it has run its time).
  UINT64 doneNs = 0;
};

struct SataDriveConfig {
  std::string serial = "QEL0000000001";
  std::string model = "Qelvarin SATA SSD";
  std::string firmware = "QEL1.00";
  UINT64 sectors = 16384;
  UINT32 logicalSectorSize = 512;  // 512, or 4096 (reported in words 106 and 117-118)
  bool securitySupported = true;
  bool enhancedEraseSupported = true;
  UINT16 eraseTimeWord = 0x0001;          // IDENTIFY word 89 as reported
  UINT16 enhancedEraseTimeWord = 0x0001;  // word 90
  // How long an erase really takes; 0: the time words 89 and 90 report (2 minutes per unit).
  UINT64 eraseDurationNs = 0;
  UINT16 masterPasswordRevision = 0xFFFE;
  std::string factoryMasterPassword = std::string(32, ' ');
  bool sspSupported = true;
  bool atapi = false;  // an optical drive: answers IDENTIFY PACKET DEVICE only
  // SMART: the feature set, whether it is on at power-on, whether an attribute has fallen to its
  // threshold (the drive then reports its status as bad), and the self-test times it states.
  bool smartSupported = true;
  bool smartEnabled = true;
  bool smartFailing = false;
  UINT8 shortSelfTestMinutes = 2;
  UINT16 extendedSelfTestMinutes = 308;  // above 254: byte 373 reads 0xFF, bytes 375-376 hold it
  UINT64 commandNs = 20000;   // how long an ordinary command keeps the drive busy
  UINT64 readyNs = 2000000;   // from power-on or COMRESET until BSY falls
};

// Faults the drive shows on demand.
struct SataDriveFaults {
  bool busyForever = false;  // BSY never falls after power-on or COMRESET
  // Every command with this opcode (0: none) ends with ERR and ABRT; with abortTimes not 0, only
  // that many of them.
  UINT8 abortCommand = 0;
  UINT32 abortTimes = 0;
  // A trusted receive sends this many bytes more than the host asked for.
  UINT32 extraReceiveBytes = 0;
  // SET FEATURES for SSP is aborted while the drive is frozen.
  bool sspLockedWhileFrozen = false;
  // SET FEATURES for SSP succeeds and changes nothing.
  bool sspIgnored = false;
};

class SataDrive {
 public:
  explicit SataDrive(SataDriveConfig config, std::vector<UINT8> media = {});

  const SataDriveConfig &Config() const { return config_; }
  SataDriveFaults &Faults() { return faults_; }
  // The media, sectors x logical sector size bytes.
  std::vector<UINT8> &Media() { return media_; }

  // ---- Power and resets -------------------------------------------------------------------
  void PowerOn(UINT64 nowNs);
  void PowerOff();
  // A COMRESET on the link.
  void HardwareReset(UINT64 nowNs);
  bool Powered() const { return powered_; }
  // BSY (and DRDY) as the drive shows them now.
  bool Busy(UINT64 nowNs) const;

  // ---- Commands ---------------------------------------------------------------------------
  AtaCommandPlan Plan(const AtaTaskFile &command, UINT64 nowNs);
  // Runs the command once its data phase is done: `dataOut` holds what the host sent.
  AtaCompletion Complete(const AtaTaskFile &command, std::span<const UINT8> dataOut, UINT64 nowNs);
  // Moves time on: an erase that has run its time finishes.
  void Advance(UINT64 nowNs);
  // Opcodes of the commands the drive was sent, in order.
  const std::vector<UINT8> &Commands() const { return commands_; }
  void ClearCommands() { commands_.clear(); }

  // ---- Media access for the board's block device ------------------------------------------
  // EFI_SUCCESS, or EFI_DEVICE_ERROR while the drive is locked, erasing, off or a TPer forbids it.
  EFI_STATUS MediaAccess(UINT64 byteOffset, UINT64 bytes, bool write) const;

  // ---- State ------------------------------------------------------------------------------
  std::vector<UINT8> Identify() const;
  // 0-6 as above.
  int SecurityState() const;
  bool Frozen() const { return frozen_; }
  bool Locked() const { return locked_; }
  bool Enabled() const { return nv_.enabled; }
  bool Expired() const { return attempts_ == 0; }
  bool MaximumLevel() const { return nv_.maximum; }
  bool SspEnabled() const { return sspEnabled_; }
  bool Erasing() const { return eraseDeadline_ != 0; }
  // Set by every finished ERASE UNIT, kept across power cycles: the media holds no data.
  bool Erased() const { return nv_.erased; }
  // "SEC5: security supported, enabled, not locked, not frozen, not expired, level high", with
  // ", media erased" once an ERASE UNIT has finished.
  std::string Describe() const;

  // Sets a user password without a command, as a board prepared in advance would have.
  void PresetUserPassword(const std::string &password, bool maximum = false);

  // The non-volatile record: passwords, level, master revision, erased. Load refuses a record of
  // another size or signature and leaves the drive as it is.
  std::vector<UINT8> SaveState() const;
  bool LoadState(std::span<const UINT8> record);

  // ---- SMART (ATA command 0xB0) --------------------------------------------------------
  // One attribute row as the drive keeps it: id, flags, normalised value, worst, raw, threshold.
  struct SmartAttribute {
    UINT8 id;
    UINT16 flags;
    UINT8 value, worst;
    UINT64 raw;
    UINT8 threshold;
  };
  std::vector<SmartAttribute> SmartAttributes() const;
  // READ DATA and READ THRESHOLDS as the drive sends them (the ACS-3 layout, checksum in 511).
  std::vector<UINT8> SmartData(UINT64 nowNs) const;
  std::vector<UINT8> SmartThresholds() const;
  // A pre-failure attribute at or below its threshold.
  bool SmartThresholdExceeded() const;
  bool SmartEnabled() const { return smartEnabled_; }
  void SetSmartFailing(bool failing) { config_.smartFailing = failing; }
  // The self-test execution status byte (363) now: 0xF0 | tens of percent left while one runs.
  UINT8 SelfTestStatus(UINT64 nowNs) const;

  void SetTrustedHandler(TrustedCommandHandler *handler) { trusted_ = handler; }
  TrustedCommandHandler *TrustedHandler() const { return trusted_; }

 private:
  struct NonVolatile {
    bool enabled = false;
    bool maximum = false;
    bool erased = false;
    UINT16 masterRevision = 0xFFFE;
    std::array<UINT8, 32> user{};
    std::array<UINT8, 32> master{};
  };
  AtaCompletion Abort(UINT8 error = ata::kErrorAbrt) const;
  AtaCompletion Security(const AtaTaskFile &command, std::span<const UINT8> data, UINT64 nowNs, bool prepared);
  AtaCompletion SetFeatures(const AtaTaskFile &command);
  AtaCompletion Media(const AtaTaskFile &command, std::span<const UINT8> data);
  AtaCompletion Trusted(const AtaTaskFile &command, std::span<const UINT8> data);
  AtaCompletion Smart(const AtaTaskFile &command, std::span<const UINT8> data, UINT64 nowNs);
  bool Matches(std::span<const UINT8> block, bool *master) const;
  void CountFailure();
  void ComeUp(UINT64 nowNs, bool keepSettings);
  UINT64 EraseNs(bool enhanced) const;

  SataDriveConfig config_;
  SataDriveFaults faults_;
  std::vector<UINT8> media_;
  NonVolatile nv_;
  bool powered_ = false;
  bool locked_ = false;
  bool frozen_ = false;
  bool prepared_ = false;
  bool sspEnabled_ = true;
  UINT8 attempts_ = 5;
  UINT64 readyAt_ = 0;
  UINT64 eraseDeadline_ = 0;  // 0: no erase running
  bool eraseEnhanced_ = false;
  std::vector<UINT8> commands_;
  TrustedCommandHandler *trusted_ = nullptr;
  bool smartEnabled_ = true;
  bool autosave_ = false;
  UINT8 selfTestKind_ = 0;      // 1 short, 2 extended; 0: none has run
  UINT64 selfTestStartNs_ = 0;
  UINT8 selfTestEndStatus_ = 0;  // the status once the test is over (0 done, 0x10 aborted)
  bool selfTestAborted_ = false;
  std::vector<std::vector<UINT8>> hostLogs_ = std::vector<std::vector<UINT8>>(0x20);  // logs 0x80-0x9F
};

}  // namespace host
