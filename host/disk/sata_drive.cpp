/*
 * Models the drive's side of each ATA command against an in-memory media array and a small
 * non-volatile record. Plan works out the data phase and length from the registers without
 * changing state; Complete then runs the command, repeats the access checks itself and stamps the
 * time the answer is due. Time moves only through the nowNs values passed in: an erase merely sets
 * a deadline, and the drive stays busy until Advance is called at or after it. The passwords and
 * their flags sit in nv_, while lock, freeze, attempt count and erase preparation are volatile,
 * and ComeUp and PowerOn decide which of those a reset clears.
 */
#include "host/disk/sata_drive.h"

#include <algorithm>
#include <cstring>

namespace host {

namespace {

constexpr UINT64 kTwoMinutesNs = 120ull * 1000000000ull;
constexpr UINT8 kSignature[8] = {'Q', 'S', 'A', 'T', 'A', 'N', 'V', '1'};
// Signature, four flag bytes, master revision, user password, master password: 78 bytes. SaveState
// and LoadState both depend on this layout, so a change to one must be made in all three places.
constexpr size_t kRecordSize = 8 + 4 + 2 + 32 + 32;

// Security commands.
constexpr UINT8 kSetPassword = 0xF1, kUnlock = 0xF2, kErasePrepare = 0xF3, kEraseUnit = 0xF4, kFreezeLock = 0xF5, kDisablePassword = 0xF6;

// IDENTIFY data is little-endian by word, so word 1 = 0x3FFF lands as 0xFF in byte 2 and 0x3F in
// byte 3. The caller must have sized the vector already.
void PutWord(std::vector<UINT8> &data, size_t word, UINT16 value) {
  data[word * 2] = static_cast<UINT8>(value);
  data[word * 2 + 1] = static_cast<UINT8>(value >> 8);
}

// An ATA string: space padded, the two characters of each word the other way round.
void PutString(std::vector<UINT8> &data, size_t firstWord, size_t words, const std::string &text) {
  // Longer text is cut and shorter text padded, so the field is always filled. The firmware
  // "QEL1.00" in 4 words becomes "QEL1.00 " and is stored as "EQ1L0. 0".
  std::string padded = text.substr(0, words * 2);
  padded.resize(words * 2, ' ');
  for (size_t i = 0; i < words; ++i) {
    data[(firstWord + i) * 2] = static_cast<UINT8>(padded[i * 2 + 1]);
    data[(firstWord + i) * 2 + 1] = static_cast<UINT8>(padded[i * 2]);
  }
}

// Must run after every other word is written, because the checksum covers bytes 0-510, the 0xA5
// marker included. It makes all 512 bytes add up to 0 modulo 256: with nothing but the marker set,
// the sum is 0xA5 and byte 511 becomes 0x5B.
void Seal(std::vector<UINT8> &data) {
  data[510] = 0xA5;
  UINT8 sum = 0;
  for (size_t i = 0; i < 511; ++i) sum = static_cast<UINT8>(sum + data[i]);
  data[511] = static_cast<UINT8>(-sum);
}

// Text shorter than 32 bytes is padded with zeros and longer text is cut. Passwords are compared
// over all 32 bytes, so a host must send the same padding to match one stored this way.
std::array<UINT8, 32> PasswordBytes(const std::string &text) {
  std::array<UINT8, 32> out{};
  std::memcpy(out.data(), text.data(), std::min<size_t>(text.size(), 32));
  return out;
}

}  // namespace

UINT64 AtaTaskFile::Lba48() const {
  // Each byte is widened before its shift; a plain UINT8 would be promoted to int and lose the
  // bits shifted past 31.
  return UINT64(lbaLow) | UINT64(lbaMid) << 8 | UINT64(lbaHigh) << 16 | UINT64(lbaLowExp) << 24 | UINT64(lbaMidExp) << 32 | UINT64(lbaHighExp) << 40;
}

// Bits 24-27 come from the low nibble of the device register; its high nibble is masked off.
// Device 0xE1 with lbaHigh 0x02 and the rest zero gives 0x1020000.
UINT32 AtaTaskFile::Lba28() const { return UINT32(lbaLow) | UINT32(lbaMid) << 8 | UINT32(lbaHigh) << 16 | UINT32(device & 0x0F) << 24; }

SataDrive::SataDrive(SataDriveConfig config, std::vector<UINT8> media) : config_(std::move(config)), media_(std::move(media)) {
  const UINT64 size = config_.sectors * config_.logicalSectorSize;
  // Media handed in is fitted to the configured capacity: a shorter image is extended with zeros,
  // a longer one is cut. Later offset arithmetic relies on this exact size.
  media_.resize(size, 0);
  smartEnabled_ = config_.smartEnabled;
  nv_.masterRevision = config_.masterPasswordRevision;
  nv_.master = PasswordBytes(config_.factoryMasterPassword);
}

// ---- Power and resets ---------------------------------------------------------------------

void SataDrive::ComeUp(UINT64 nowNs, bool keepSettings) {
  powered_ = true;
  prepared_ = false;
  // An erase is cut short: the media and the password stay as they were.
  eraseDeadline_ = 0;
  // What stands above the next test happens on every reset, whatever is preserved: the erase
  // preparation is lost, a running erase is dropped and BSY holds for readyNs.
  readyAt_ = nowNs + config_.readyNs;
  if (keepSettings) return;
  frozen_ = false;
  // A password set while the drive was running takes hold here: the drive stays unlocked until the
  // first reset that does not keep settings.
  locked_ = nv_.enabled;
  // SSP comes back on by default where supported, so a host that turned it off has to do so again
  // after such a reset.
  sspEnabled_ = config_.sspSupported;
}

void SataDrive::PowerOn(UINT64 nowNs) {
  // The only place the attempt count is refilled. HardwareReset leaves it alone, so an expired
  // drive stays expired through a COMRESET even without SSP.
  attempts_ = 5;
  ComeUp(nowNs, false);
  if (trusted_ != nullptr) trusted_->OnReset(TrustedCommandHandler::Reset::PowerOn);
}

void SataDrive::PowerOff() {
  powered_ = false;
  // Clearing the deadline here keeps a later Advance from finishing an erase that lost power.
  eraseDeadline_ = 0;
}

void SataDrive::HardwareReset(UINT64 nowNs) {
  if (!powered_) return;
  // The current SSP setting is read before ComeUp may overwrite it, and it alone decides whether
  // lock and freeze survive.
  ComeUp(nowNs, sspEnabled_);
  if (trusted_ != nullptr) trusted_->OnReset(TrustedCommandHandler::Reset::Hardware);
}

bool SataDrive::Busy(UINT64 nowNs) const {
  if (!powered_ || faults_.busyForever) return true;
  // The erase test looks at whether a deadline is set, not at whether it has passed, so the drive
  // reads as busy until Advance has applied the result.
  return nowNs < readyAt_ || eraseDeadline_ != 0;
}

// Does nothing without a running erase or before its deadline, so it may be called as often as
// wanted. On completion the media is overwritten and the user password removed together, which
// leaves the drive unlocked with security off. The master password, its revision and the attempt
// count are untouched.
void SataDrive::Advance(UINT64 nowNs) {
  if (eraseDeadline_ == 0 || nowNs < eraseDeadline_) return;
  std::fill(media_.begin(), media_.end(), eraseEnhanced_ ? 0x5A : 0x00);
  eraseDeadline_ = 0;
  nv_.enabled = false;
  nv_.maximum = false;
  nv_.user = {};
  nv_.erased = true;
  locked_ = false;
}

UINT64 SataDrive::EraseNs(bool enhanced) const {
  if (config_.eraseDurationNs != 0) return config_.eraseDurationNs;
  const UINT16 word = enhanced ? config_.enhancedEraseTimeWord : config_.eraseTimeWord;
  // With bit 15 set the time is the low 15 bits, otherwise only the low 8. 0x8100 means 256 units,
  // or 512 minutes, while 0x0001 means 2 minutes. A count of 0 is raised to one unit below, so the
  // deadline lies after the start of the erase.
  const UINT32 units = (word & 0x8000) ? (word & 0x7FFF) : (word & 0xFF);
  return std::max<UINT64>(units, 1) * kTwoMinutesNs;
}

// ---- IDENTIFY -----------------------------------------------------------------------------

std::vector<UINT8> SataDrive::Identify() const {
  // Every word not written below reads as zero. The answer is built afresh on each call, so the
  // security, SSP and SMART words show the state at that moment.
  std::vector<UINT8> d(512, 0);
  if (config_.atapi) {
    PutWord(d, 0, 0x85C0);  // ATAPI, CD-ROM, removable, 12-byte packets
    PutString(d, 10, 10, config_.serial);
    PutString(d, 23, 4, config_.firmware);
    PutString(d, 27, 20, config_.model);
    PutWord(d, 49, 0x0F00);
    PutWord(d, 80, 0x07E0);
    Seal(d);
    return d;
  }
  const UINT64 sectors = config_.sectors;
  const bool big = config_.logicalSectorSize > 512;
  PutWord(d, 0, 0x0040);
  PutWord(d, 1, 16383);
  PutWord(d, 3, 16);
  PutWord(d, 6, 63);
  PutString(d, 10, 10, config_.serial);
  PutString(d, 23, 4, config_.firmware);
  PutString(d, 27, 20, config_.model);
  PutWord(d, 47, 0x8010);
  PutWord(d, 48, static_cast<UINT16>(0x4000 | (trusted_ != nullptr ? 1 : 0)));
  PutWord(d, 49, 0x2F00);  // LBA, DMA, IORDY, standby timer
  PutWord(d, 50, 0x4000);
  PutWord(d, 53, 0x0007);
  PutWord(d, 54, 16383);
  PutWord(d, 55, 16);
  PutWord(d, 56, 63);
  PutWord(d, 59, 0x0110);
  // The 28-bit capacity stops at 0x0FFFFFFF sectors; words 100-103 carry the full count. The
  // default 16384 sectors give word 60 = 0x4000 and word 61 = 0.
  const UINT32 lba28 = static_cast<UINT32>(std::min<UINT64>(sectors, 0x0FFFFFFF));
  PutWord(d, 60, static_cast<UINT16>(lba28));
  PutWord(d, 61, static_cast<UINT16>(lba28 >> 16));
  PutWord(d, 63, 0x0407);
  PutWord(d, 64, 0x0003);
  for (size_t w = 65; w <= 68; ++w) PutWord(d, w, 120);
  PutWord(d, 75, 0x001F);
  PutWord(d, 76, 0x010E);  // 1.5, 3 and 6 Gb/s, NCQ
  PutWord(d, 78, config_.sspSupported ? 0x0040 : 0);
  // Word 78 says SSP can be used, word 79 that it is on now. Words 82 and 85 split support and
  // current state in the same way for security and SMART.
  PutWord(d, 79, sspEnabled_ && config_.sspSupported ? 0x0040 : 0);
  PutWord(d, 80, 0x07E0);  // ATA-5 to ACS-3
  const UINT16 security = config_.securitySupported ? 0x0002 : 0;
  const UINT16 smart = config_.smartSupported ? 0x0001 : 0;
  PutWord(d, 82, static_cast<UINT16>(0x7468 | security | smart));
  PutWord(d, 83, 0x7400);
  PutWord(d, 84, static_cast<UINT16>(0x4000 | (smart << 1)));  // SMART self-test
  PutWord(d, 85, static_cast<UINT16>(0x7468 | (nv_.enabled ? 0x0002 : 0) | (smart && smartEnabled_ ? 0x0001 : 0)));
  PutWord(d, 86, 0x3400);
  PutWord(d, 87, static_cast<UINT16>(0x4000 | (smart << 1)));
  PutWord(d, 88, 0x407F);
  if (config_.securitySupported) {
    PutWord(d, 89, config_.eraseTimeWord);
    PutWord(d, 90, config_.enhancedEraseSupported ? config_.enhancedEraseTimeWord : 0);
    PutWord(d, 92, nv_.masterRevision);
  }
  PutWord(d, 93, 0);
  for (size_t i = 0; i < 4; ++i) PutWord(d, 100 + i, static_cast<UINT16>(sectors >> (16 * i)));
  // Bit 12 announces a logical sector larger than 512 bytes, whose size then follows in words
  // 117-118, counted in 16-bit words: 4096 bytes give 2048, so word 117 = 0x0800 and word 118 = 0.
  PutWord(d, 106, static_cast<UINT16>(big ? 0x5000 : 0x4000));
  if (big) {
    const UINT32 words = config_.logicalSectorSize / 2;
    PutWord(d, 117, static_cast<UINT16>(words));
    PutWord(d, 118, static_cast<UINT16>(words >> 16));
  }
  PutWord(d, 119, 0x4000);
  PutWord(d, 120, 0x4000);
  if (config_.securitySupported) {
    // The live security state, one bit per condition. A locked drive at high level with enhanced
    // erase reads 0x0001 + 0x0002 + 0x0004 + 0x0020 = 0x0027.
    UINT16 w128 = 0x0001;
    if (nv_.enabled) w128 |= 0x0002;
    if (locked_) w128 |= 0x0004;
    if (frozen_) w128 |= 0x0008;
    if (attempts_ == 0) w128 |= 0x0010;
    if (config_.enhancedEraseSupported) w128 |= 0x0020;
    if (nv_.maximum) w128 |= 0x0100;
    PutWord(d, 128, w128);
  }
  Seal(d);
  return d;
}

// The order of the tests matters: power first, then password, then lock. Locked and frozen never
// hold together, since FREEZE LOCK is refused while locked and a reset that locks also clears the
// freeze.
int SataDrive::SecurityState() const {
  if (!powered_) return nv_.enabled ? 3 : 0;
  if (!nv_.enabled) return frozen_ ? 2 : 1;
  if (locked_) return 4;
  return frozen_ ? 6 : 5;
}

std::string SataDrive::Describe() const {
  std::string out = "SEC" + std::to_string(SecurityState()) + ": ";
  if (!config_.securitySupported) return out + "security not supported";
  out += "security supported, ";
  out += nv_.enabled ? "enabled, " : "not enabled, ";
  out += locked_ ? "locked, " : "not locked, ";
  out += frozen_ ? "frozen, " : "not frozen, ";
  out += attempts_ == 0 ? "expired, " : "not expired, ";
  out += nv_.maximum ? "level maximum" : "level high";
  if (Erasing()) out += ", erasing";
  if (nv_.erased) out += ", media erased";
  return out;
}

void SataDrive::PresetUserPassword(const std::string &password, bool maximum) {
  nv_.user = PasswordBytes(password);
  nv_.enabled = true;
  nv_.maximum = maximum;
  // A powered drive stays usable after this; the password first locks it at the next reset that
  // does not keep settings.
  if (powered_) locked_ = false;
}

// ---- Commands -----------------------------------------------------------------------------

AtaCompletion SataDrive::Abort(UINT8 error) const {
  AtaCompletion c;
  c.status = ata::kStatusDrdy | ata::kStatusErr;
  c.error = error;
  return c;
}

// Refuses up front only what is settled by opcode, configuration, lock state or an injected fault.
// Frozen state, passwords, LBA range and unknown opcodes are judged in Complete, after any data
// has moved. The abort fault is only looked at here; Complete counts it down, so planning a
// command first does not use one up.
AtaCommandPlan SataDrive::Plan(const AtaTaskFile &command, UINT64 nowNs) {
  (void)nowNs;
  AtaCommandPlan plan;
  const bool ext = command.command == 0x24 || command.command == 0x25 || command.command == 0x34 || command.command == 0x35;
  const UINT32 count = ext ? (command.count | command.countExp << 8) : command.count;
  // A count of 0 stands for the largest transfer: 256 sectors for the 28-bit commands, 65536 for
  // the 48-bit ones. Media repeats this rule and must stay in step with it.
  const UINT64 sectors = count == 0 ? (ext ? 65536 : 256) : count;
  // Trusted commands hold their length in 512-byte blocks, with the high byte in lbaLow: count 2
  // and lbaLow 1 make 258 blocks, 132096 bytes. Here 0 means no data, and the logical sector size
  // plays no part.
  const UINT32 blocks = command.count | UINT32(command.lbaLow) << 8;
  switch (command.command) {
    case 0xEC:
      plan = {AtaDataPhase::PioIn, 512, config_.atapi};
      break;
    case 0xA1:
      plan = {AtaDataPhase::PioIn, 512, !config_.atapi};
      break;
    case kSetPassword:
    case kUnlock:
    case kEraseUnit:
    case kDisablePassword:
      plan = {AtaDataPhase::PioOut, 512, !config_.securitySupported || config_.atapi};
      break;
    case 0x20:
    case 0x24:
      plan = {AtaDataPhase::PioIn, sectors * config_.logicalSectorSize, locked_ || config_.atapi};
      break;
    case 0x30:
    case 0x34:
      plan = {AtaDataPhase::PioOut, sectors * config_.logicalSectorSize, locked_ || config_.atapi};
      break;
    case 0xC8:
    case 0x25:
      plan = {AtaDataPhase::DmaIn, sectors * config_.logicalSectorSize, locked_ || config_.atapi};
      break;
    case 0xCA:
    case 0x35:
      plan = {AtaDataPhase::DmaOut, sectors * config_.logicalSectorSize, locked_ || config_.atapi};
      break;
    case 0x5C:
      plan = {AtaDataPhase::PioIn, UINT64(blocks) * 512, trusted_ == nullptr};
      break;
    case 0x5D:
      plan = {AtaDataPhase::DmaIn, UINT64(blocks) * 512, trusted_ == nullptr};
      break;
    case 0x5E:
      plan = {AtaDataPhase::PioOut, UINT64(blocks) * 512, trusted_ == nullptr};
      break;
    case 0x5F:
      plan = {AtaDataPhase::DmaOut, UINT64(blocks) * 512, trusted_ == nullptr};
      break;
    case 0xB0: {
      // SMART commands need 0x4F and 0xC2 in LBA mid and high; without that key each subcommand is
      // refused.
      const bool key = command.lbaMid == 0x4F && command.lbaHigh == 0xC2 && config_.smartSupported && !config_.atapi;
      const UINT64 logSectors = command.count == 0 ? 1 : command.count;
      if (command.features == 0xD0 || command.features == 0xD1)
        plan = {AtaDataPhase::PioIn, 512, !key};
      else if (command.features == 0xD5)
        plan = {AtaDataPhase::PioIn, logSectors * 512, !key};
      else if (command.features == 0xD6)
        plan = {AtaDataPhase::PioOut, logSectors * 512, !key};
      else
        plan = {AtaDataPhase::None, 0, !key};
      break;
    }
    default:
      plan = {AtaDataPhase::None, 0, false};
      break;
  }
  if (faults_.abortCommand != 0 && faults_.abortCommand == command.command) plan.refused = true;
  // A refused command must not announce a data phase, so whatever its case worked out is cleared.
  if (plan.refused) {
    plan.phase = AtaDataPhase::None;
    plan.bytes = 0;
  }
  return plan;
}

AtaCompletion SataDrive::Complete(const AtaTaskFile &command, std::span<const UINT8> dataOut, UINT64 nowNs) {
  // Recorded before anything is checked, so aborted and unknown commands show up in the list too.
  commands_.push_back(command.command);
  // Anything but ERASE UNIT between ERASE PREPARE and it spoils the preparation.
  const bool prepared = prepared_;
  // Cleared before the dispatch so that ERASE PREPARE can set it again, while ERASE UNIT gets the
  // old value as an argument. A command aborted by a fault spoils the preparation as well.
  prepared_ = false;
  AtaCompletion c;
  if (faults_.abortCommand != 0 && faults_.abortCommand == command.command) {
    c = Abort();
    // With abortTimes 0 the fault lasts until it is removed; otherwise the last counted abort
    // switches it off.
    if (faults_.abortTimes != 0 && --faults_.abortTimes == 0) faults_.abortCommand = 0;
  } else {
    switch (command.command) {
      case 0xEC:
        if (config_.atapi) {
          c = Abort();
          // The signature of a packet device, in LBA mid and high.
          c.registers.lbaMid = 0x14;
          c.registers.lbaHigh = 0xEB;
        } else {
          c.dataIn = Identify();
        }
        break;
      case 0xA1:
        if (config_.atapi)
          c.dataIn = Identify();
        else
          c = Abort();
        break;
      case 0xEF:
        c = SetFeatures(command);
        break;
      case 0xE7:
      case 0xEA:
        // Writes go straight into the media array, so a cache flush has nothing to do and succeeds
        // with the default completion.
        if (config_.atapi) c = Abort();
        break;
      case kErasePrepare:
      case kSetPassword:
      case kUnlock:
      case kEraseUnit:
      case kFreezeLock:
      case kDisablePassword:
        c = Security(command, dataOut, nowNs, prepared);
        break;
      case 0x20:
      case 0x24:
      case 0x30:
      case 0x34:
      case 0xC8:
      case 0x25:
      case 0xCA:
      case 0x35:
        c = Media(command, dataOut);
        break;
      case 0x5B:
      case 0x5C:
      case 0x5D:
      case 0x5E:
      case 0x5F:
        c = Trusted(command, dataOut);
        break;
      case 0xB0:
        c = Smart(command, dataOut, nowNs);
        break;
      default:
        c = Abort();
        break;
    }
  }
  // A started erase brings its own finish time; everything that left 0 gets the ordinary command
  // duration.
  if (c.doneNs == 0) c.doneNs = nowNs + config_.commandNs;
  return c;
}

AtaCompletion SataDrive::SetFeatures(const AtaTaskFile &command) {
  switch (command.features) {
    case 0x10:
    case 0x90:
      // Features 0x10 and 0x90 turn a SATA feature on and off, and count names it; 6 is SSP. The
      // new setting matters only at the next COMRESET.
      if (command.count != 6) return AtaCompletion{};  // other SATA features: accepted, nothing modelled
      if (!config_.sspSupported || (faults_.sspLockedWhileFrozen && frozen_)) return Abort();
      if (!faults_.sspIgnored) sspEnabled_ = command.features == 0x10;
      return AtaCompletion{};
    case 0x02:
    case 0x03:
    case 0x05:
    case 0x55:
    case 0x66:
    case 0x82:
    case 0x85:
    case 0xAA:
    case 0xCC:
      return AtaCompletion{};
    default:
      return Abort();
  }
}

// The block starts with a control word whose bit 0 picks the master password, followed by the 32
// password bytes. A block under 34 bytes fails without writing *master, so callers must initialise
// it.
bool SataDrive::Matches(std::span<const UINT8> block, bool *master) const {
  if (block.size() < 34) return false;
  *master = (block[0] & 0x01) != 0;
  const auto &stored = *master ? nv_.master : nv_.user;
  return std::memcmp(block.data() + 2, stored.data(), 32) == 0;
}

void SataDrive::CountFailure() {
  if (attempts_ > 0) --attempts_;
}

AtaCompletion SataDrive::Security(const AtaTaskFile &command, std::span<const UINT8> data, UINT64 nowNs, bool prepared) {
  if (!config_.securitySupported) return Abort();
  bool master = false;
  switch (command.command) {
    case kSetPassword: {
      // 36 bytes reach past the password to the master revision in bytes 34-35.
      if (frozen_ || locked_ || data.size() < 36) return Abort();
      std::array<UINT8, 32> password{};
      std::memcpy(password.data(), data.data() + 2, 32);
      if (data[0] & 0x01) {
        nv_.master = password;
        const UINT16 revision = static_cast<UINT16>(data[34] | data[35] << 8);
        // Revisions 0 and 0xFFFF keep the old number, though the master password itself has
        // already been replaced. Setting the master does not turn security on.
        if (revision != 0xFFFF && revision != 0) nv_.masterRevision = revision;
      } else {
        nv_.user = password;
        nv_.enabled = true;
        nv_.maximum = (data[1] & 0x01) != 0;
        locked_ = false;
      }
      return AtaCompletion{};
    }
    case kUnlock:
      if (frozen_ || !nv_.enabled || attempts_ == 0) return Abort();
      // At maximum level even the right master password is refused, and it costs an attempt like a
      // wrong one. A successful unlock does not give attempts back: after three failures and a
      // success, two remain until power-on.
      if (!Matches(data, &master) || (master && nv_.maximum)) {
        CountFailure();
        return Abort();
      }
      locked_ = false;
      return AtaCompletion{};
    case kDisablePassword:
      if (frozen_ || locked_ || !nv_.enabled) return Abort();
      if (!Matches(data, &master) || (master && nv_.maximum)) return Abort();
      nv_.enabled = false;
      nv_.maximum = false;
      nv_.user = {};
      return AtaCompletion{};
    case kErasePrepare:
      if (frozen_) return Abort();
      prepared_ = true;
      return AtaCompletion{};
    case kEraseUnit: {
      // The lock state is deliberately absent from these conditions: a locked drive can still be
      // erased by someone who has either password. None of these refusals costs an attempt.
      if (frozen_ || !prepared || !nv_.enabled || attempts_ == 0) return Abort();
      const bool enhanced = data.size() >= 2 && (data[0] & 0x02) != 0;
      if (enhanced && !config_.enhancedEraseSupported) return Abort();
      // The master password erases in either level.
      if (!Matches(data, &master)) {
        CountFailure();
        return Abort();
      }
      eraseEnhanced_ = enhanced;
      // Only the deadline is set here; media and password stay intact until Advance reaches it,
      // which is why a reset in between can cancel the erase.
      eraseDeadline_ = nowNs + EraseNs(enhanced);
      AtaCompletion c;
      c.doneNs = eraseDeadline_;
      return c;
    }
    case kFreezeLock:
      // No password is needed to freeze, so this also takes a drive without one from SEC1 to SEC2.
      if (locked_) return Abort();
      frozen_ = true;
      return AtaCompletion{};
    default:
      return Abort();
  }
}

AtaCompletion SataDrive::Media(const AtaTaskFile &command, std::span<const UINT8> data) {
  if (locked_ || config_.atapi) return Abort();
  const bool ext = command.command == 0x24 || command.command == 0x25 || command.command == 0x34 || command.command == 0x35;
  const bool write = command.command == 0x30 || command.command == 0x34 || command.command == 0xCA || command.command == 0x35;
  const UINT64 lba = ext ? command.Lba48() : command.Lba28();
  const UINT32 count = ext ? (command.count | command.countExp << 8) : command.count;
  const UINT64 sectors = count == 0 ? (ext ? 65536 : 256) : count;
  // Subtracting instead of adding keeps the test free of overflow, and the first half guarantees
  // lba is below the capacity. On 16384 sectors, LBA 16380 with 8 sectors fails because 8 > 4,
  // while 4 sectors just fit.
  if (lba >= config_.sectors || sectors > config_.sectors - lba) return Abort(ata::kErrorIdnf | ata::kErrorAbrt);
  const UINT64 offset = lba * config_.logicalSectorSize;
  const UINT64 bytes = sectors * config_.logicalSectorSize;
  // Asked only after the range test, so the handler sees ranges that lie within the drive.
  if (trusted_ != nullptr && !trusted_->MediaAccessAllowed(lba, sectors, write)) return Abort();
  AtaCompletion c;
  if (write) {
    // If the host sent less than the command's length, only those bytes are written and the rest
    // of the range keeps its content.
    std::memcpy(media_.data() + offset, data.data(), std::min<UINT64>(bytes, data.size()));
  } else {
    c.dataIn.assign(media_.begin() + static_cast<long>(offset), media_.begin() + static_cast<long>(offset + bytes));
  }
  return c;
}

AtaCompletion SataDrive::Trusted(const AtaTaskFile &command, std::span<const UINT8> data) {
  if (trusted_ == nullptr) return Abort();
  TrustedCommand t;
  t.securityProtocol = command.features;
  t.protocolSpecific = static_cast<UINT16>(command.lbaHigh << 8 | command.lbaMid);
  const UINT32 blocks = command.count | UINT32(command.lbaLow) << 8;
  std::vector<UINT8> buffer;
  switch (command.command) {
    case 0x5B:
      t.direction = TrustedCommand::Direction::NonData;
      break;
    case 0x5C:
    case 0x5D:
      t.direction = TrustedCommand::Direction::Receive;
      // The answer starts as zeros at the full requested length.
      buffer.assign(UINT64(blocks) * 512, 0);
      t.buffer = buffer;
      break;
    default:
      t.direction = TrustedCommand::Direction::Send;
      buffer.assign(data.begin(), data.end());
      t.buffer = buffer;
      break;
  }
  const TrustedResult result = trusted_->Trusted(t);
  if (!result.ok) return Abort(result.error);
  AtaCompletion c;
  if (t.direction == TrustedCommand::Direction::Receive) {
    c.dataIn = std::move(buffer);
    // The fault lengthens the answer past the request with 0xEE: one block and 4 extra bytes give
    // 516.
    c.dataIn.resize(c.dataIn.size() + faults_.extraReceiveBytes, 0xEE);
  }
  return c;
}

// ---- Media access for the board ------------------------------------------------------------

EFI_STATUS SataDrive::MediaAccess(UINT64 byteOffset, UINT64 bytes, bool write) const {
  if (!powered_ || locked_ || eraseDeadline_ != 0 || config_.atapi) return EFI_DEVICE_ERROR;
  // An empty access skips the handler, as the last-byte calculation below needs at least one byte.
  if (trusted_ != nullptr && bytes != 0) {
    const UINT64 size = config_.logicalSectorSize;
    const UINT64 first = byteOffset / size;
    // Rounds outward to whole sectors, so a partly touched sector counts: offset 510 and 4 bytes
    // at 512 per sector cover sectors 0 and 1, which makes 2.
    const UINT64 last = (byteOffset + bytes - 1) / size;
    if (!trusted_->MediaAccessAllowed(first, last - first + 1, write)) return EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// ---- The non-volatile record ---------------------------------------------------------------

std::vector<UINT8> SataDrive::SaveState() const {
  // Lock, freeze, SSP and the attempt count are left out, as power-on sets them anew.
  std::vector<UINT8> out(kSignature, kSignature + 8);
  out.push_back(nv_.enabled ? 1 : 0);
  out.push_back(nv_.maximum ? 1 : 0);
  out.push_back(nv_.erased ? 1 : 0);
  out.push_back(0);
  out.push_back(static_cast<UINT8>(nv_.masterRevision));
  out.push_back(static_cast<UINT8>(nv_.masterRevision >> 8));
  out.insert(out.end(), nv_.user.begin(), nv_.user.end());
  out.insert(out.end(), nv_.master.begin(), nv_.master.end());
  return out;
}

bool SataDrive::LoadState(std::span<const UINT8> record) {
  if (record.size() != kRecordSize || std::memcmp(record.data(), kSignature, 8) != 0) return false;
  // All checks come before the first assignment, so a rejected record changes nothing.
  if (record[8] > 1 || record[9] > 1 || record[10] > 1) return false;
  // locked_ is not touched, so a restored password locks the drive only when it next comes up;
  // load the record before PowerOn.
  nv_.enabled = record[8] != 0;
  nv_.maximum = record[9] != 0;
  nv_.erased = record[10] != 0;
  nv_.masterRevision = static_cast<UINT16>(record[12] | record[13] << 8);
  std::memcpy(nv_.user.data(), record.data() + 14, 32);
  std::memcpy(nv_.master.data(), record.data() + 46, 32);
  if (nv_.erased) std::fill(media_.begin(), media_.end(), 0);
  return true;
}

}  // namespace host
