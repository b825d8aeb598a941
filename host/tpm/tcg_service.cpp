/*
 * Measures boot images, actions and partition tables into TPM PCRs and keeps an event log of them,
 * offered to callers as two protocol tables. The entry points are static functions, so they reach
 * the live service through current_, which Install sets once the banks are chosen and the log
 * buffer exists. A measurement hashes its input once for each bank in banks_ and hands the digests
 * to LogExtend, which extends the TPM, then appends to events_, then has PublishLog rebuild the
 * firmware-memory copy that GetEventLog points at.
 */
#include "host/tpm/tcg_service.h"

#include <algorithm>
#include <cstring>

#include "host/core/refusal.h"
#include "host/tpm/pe_digest.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/loaded_image.h"

namespace host {

TcgService *TcgService::current_ = nullptr;

namespace {

constexpr UINTN kLogCapacity = 256 * 1024;
constexpr UINT32 kMaxCommand = 4096;
constexpr UINT32 kPcrDrivers = 2, kPcrApplications = 4, kPcrGpt = 5;
constexpr UINT16 kSubsystemApplication = 10, kSubsystemDriver = 11, kSubsystemRuntimeDriver = 12;
constexpr UINTN kGptHeaderSize = 92;
// A usual table, 128 entries of 128 bytes, is 16384 bytes; the cap keeps a disk's own numbers from
// deciding how much is allocated.
constexpr UINT64 kMaxGptEntryBytes = 1024 * 1024;
constexpr UINTN kMaxDevicePath = 0x10000;

void Le16(std::vector<UINT8> &out, UINT16 v) { out.insert(out.end(), {UINT8(v), UINT8(v >> 8)}); }
void Le32(std::vector<UINT8> &out, UINT32 v) { out.insert(out.end(), {UINT8(v), UINT8(v >> 8), UINT8(v >> 16), UINT8(v >> 24)}); }
void Le64(std::vector<UINT8> &out, UINT64 v) {
  for (int i = 0; i < 8; ++i) out.push_back(UINT8(v >> (8 * i)));
}

// Turns a TPM algorithm number into its bit in the TCG2 bitmaps. An unknown algorithm gives 0 and
// so drops out of the OR in BankBitmap; SHA-1 with SHA-256 gives 0x3.
UINT32 BankBit(UINT16 algorithm) {
  switch (algorithm) {
    case TPM_ALG_SHA1: return 0x1;
    case TPM_ALG_SHA256: return 0x2;
    case 0x000C: return 0x4;
    case 0x000D: return 0x8;
    default: return 0;
  }
}

}  // namespace

TcgService::TcgService(EFI_BOOT_SERVICES *bootServices, ProtocolDb &db, TpmDevice *tpm, std::vector<UINT16> banks)
    : bs_(bootServices), db_(db), tpm_(tpm), banks_(std::move(banks)) {
  // No driver of this system changes the active banks.
  tcg2_ = {GetCapability, GetEventLog, HashLogExtendEvent, SubmitCommand, GetActivePcrBanks, Refuse<decltype(tcg2_.SetActivePcrBanks)>(),
           Refuse<decltype(tcg2_.GetResultOfSetActivePcrBanks)>()};
  platform_ = {MeasurePeImage, MeasureAction, MeasureGpt};
}

TcgService::~TcgService() {
  if (current_ == this) current_ = nullptr;
}

// A failed bank query is not an error: the constructor's banks then stay. What the entry points
// use is made ready before the protocols are installed, because a caller can find them from that
// moment on.
EFI_STATUS TcgService::Install() {
  if (tpm_ != nullptr) {
    std::vector<UINT8> reply;
    if (tpm_->Execute(Tpm2GetPcrBanksCommand(), reply)) {
      std::vector<UINT16> allocated = ParsePcrBanks(reply);
      // The banks the host can hash, of those the TPM has.
      std::erase_if(allocated, [](UINT16 a) { return TpmDigestSize(a) == 0; });
      if (!allocated.empty()) banks_ = allocated;
    }
  }
  logCapacity_ = kLogCapacity;
  void *buffer = nullptr;
  if (EFI_ERROR(bs_->AllocatePool(EfiBootServicesData, logCapacity_, &buffer))) return EFI_OUT_OF_RESOURCES;
  logCopy_ = static_cast<UINT8 *>(buffer);
  PublishLog();
  current_ = this;
  const ProtocolDb::ProtocolInterface list[] = {{&kEfiTcg2ProtocolGuid, &tcg2_}, {&kEfiTcgPlatformProtocolGuid, &platform_}};
  return db_.InstallMultipleProtocolInterfaces(&handle_, list);
}

UINT32 TcgService::BankBitmap() const {
  UINT32 bits = 0;
  for (UINT16 bank : banks_) bits |= BankBit(bank);
  return bits;
}

// One digest per bank, in the order of banks_, which is also the order the Spec ID event lists. An
// empty digest is not caught here but in LogExtend.
std::vector<TpmDigest> TcgService::DigestsOf(std::span<const UINT8> bytes) const {
  std::vector<TpmDigest> digests;
  for (UINT16 bank : banks_) digests.push_back({bank, TpmHash(bytes, bank)});
  return digests;
}

std::vector<UINT8> TcgService::EventLog() const {
  std::vector<UINT8> log;
  // The Spec ID event, in the SHA-1 form every reader understands, names the banks that follow.
  std::vector<UINT8> spec(reinterpret_cast<const UINT8 *>("Spec ID Event03"), reinterpret_cast<const UINT8 *>("Spec ID Event03") + 16);
  Le32(spec, 0);     // platform class: client
  spec.push_back(0);  // version 2.0, errata 0
  spec.push_back(2);
  spec.push_back(0);
  spec.push_back(2);  // UINTN is 8 bytes
  // This table of algorithms and digest sizes lets a reader step over the digests in the later
  // events, which carry no lengths of their own.
  Le32(spec, static_cast<UINT32>(banks_.size()));
  for (UINT16 bank : banks_) {
    Le16(spec, bank);
    Le16(spec, TpmDigestSize(bank));
  }
  spec.push_back(0);  // no vendor information
  Le32(log, 0);
  Le32(log, EV_NO_ACTION);
  log.insert(log.end(), 20, 0);
  // For two banks the body is 16 + 4 + 4 + 4 + 2 * 4 + 1 = 37 bytes, and the whole record 4 + 4 +
  // 20 + 4 + 37 = 69.
  Le32(log, static_cast<UINT32>(spec.size()));
  log.insert(log.end(), spec.begin(), spec.end());
  for (const Event &e : events_) {
    Le32(log, e.pcr);
    Le32(log, e.type);
    Le32(log, static_cast<UINT32>(e.digests.size()));
    for (const TpmDigest &d : e.digests) {
      Le16(log, d.algorithm);
      log.insert(log.end(), d.bytes.begin(), d.bytes.end());
    }
    Le32(log, static_cast<UINT32>(e.data.size()));
    log.insert(log.end(), e.data.begin(), e.data.end());
  }
  return log;
}

void TcgService::PublishLog() {
  if (logCopy_ == nullptr) return;
  const std::vector<UINT8> log = EventLog();
  // A log that no longer fits leaves the last copy that did, with its lastEventOffset_, untouched;
  // truncated_ is not cleared again.
  if (log.size() > logCapacity_) {
    truncated_ = true;
    return;
  }
  // The buffer keeps its address, so a location handed out earlier shows the new events too.
  std::memcpy(logCopy_, log.data(), log.size());
  // The last event starts where the log before it ended.
  lastEventOffset_ = 0;
  if (!events_.empty()) {
    const Event &e = events_.back();
    // The four fixed fields are PCR, type, digest count and data size. With SHA-1 and SHA-256
    // digests and 10 bytes of data the event is 16 + 22 + 34 + 10 = 82 bytes; as the first event
    // it ends the log at 151 and starts at 69.
    UINTN size = 4 + 4 + 4 + 4 + e.data.size();
    for (const TpmDigest &d : e.digests) size += 2 + d.bytes.size();
    lastEventOffset_ = log.size() - size;
  }
}

// The checks come first, so an event they refuse leaves PCRs, log and lastExtend_ as they were.
// The extend precedes the log entry: an event the TPM did not take must not be logged, or
// replaying the log would no longer give the PCR values.
EFI_STATUS TcgService::LogExtend(UINT32 pcr, UINT32 type, std::vector<TpmDigest> digests, std::vector<UINT8> data, bool log) {
  if (pcr > 23) return EFI_INVALID_PARAMETER;
  for (const TpmDigest &d : digests)
    if (d.bytes.empty()) return EFI_UNSUPPORTED;
  lastExtend_ = EFI_SUCCESS;
  if (tpm_ != nullptr) {
    std::vector<UINT8> reply;
    lastExtend_ = tpm_->Execute(Tpm2PcrExtendCommand(pcr, digests), reply) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    // Execute only tells that an answer came; the TPM's own refusal is in the response code.
    if (!EFI_ERROR(lastExtend_) && SwtpmClient::ResponseCode(reply) != 0) lastExtend_ = EFI_DEVICE_ERROR;
    if (EFI_ERROR(lastExtend_)) return lastExtend_;
  }
  if (log) {
    events_.push_back({pcr, type, std::move(digests), std::move(data)});
    PublishLog();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcgService::GetCapability(EFI_TCG2_PROTOCOL *, EFI_TCG2_BOOT_SERVICE_CAPABILITY *capability) {
  if (current_ == nullptr || capability == nullptr || capability->Size < sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY)) return EFI_INVALID_PARAMETER;
  EFI_TCG2_BOOT_SERVICE_CAPABILITY c{};
  c.Size = sizeof(c);
  c.StructureVersion = {1, 1};
  c.ProtocolVersion = {1, 1};
  c.HashAlgorithmBitmap = current_->BankBitmap();
  c.SupportedEventLogs = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
  c.TPMPresentFlag = current_->tpm_ != nullptr ? TRUE : FALSE;
  c.MaxCommandSize = kMaxCommand;
  c.MaxResponseSize = kMaxCommand;
  c.ManufacturerID = 0x49424D00;  // "IBM", as swtpm reports itself
  c.NumberOfPCRBanks = static_cast<UINT32>(current_->banks_.size());
  c.ActivePcrBanks = current_->BankBitmap();
  std::memcpy(capability, &c, sizeof(c));
  return EFI_SUCCESS;
}

// Hands out the address of the published copy, not a new one. With no events `lastEntry` is 0,
// although the Spec ID event is there.
EFI_STATUS EFIAPI TcgService::GetEventLog(EFI_TCG2_PROTOCOL *, UINT32 format, EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *lastEntry,
                                          BOOLEAN *truncated) {
  if (current_ == nullptr || location == nullptr || lastEntry == nullptr || truncated == nullptr) return EFI_INVALID_PARAMETER;
  if (format != EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) return EFI_INVALID_PARAMETER;
  *location = reinterpret_cast<UINTN>(current_->logCopy_);
  *lastEntry = current_->events_.empty() ? 0 : *location + current_->lastEventOffset_;
  *truncated = current_->truncated_ ? TRUE : FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcgService::HashLogExtendEvent(EFI_TCG2_PROTOCOL *, UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length, EFI_TCG2_EVENT *event) {
  if (current_ == nullptr || event == nullptr || (data == 0 && length != 0)) return EFI_INVALID_PARAMETER;
  EFI_TCG2_EVENT header;
  std::memcpy(&header, event, sizeof(header));
  // The order matters: Size is tested against the header first, as the unsigned subtraction below
  // would wrap for a smaller one.
  if (header.Size < sizeof(header) || header.Header.HeaderSize != sizeof(EFI_TCG2_EVENT_HEADER) || header.Header.PCRIndex > 23 ||
      header.Size - sizeof(header) > kLogCapacity)
    return EFI_INVALID_PARAMETER;
  const std::span<const UINT8> bytes(reinterpret_cast<const UINT8 *>(static_cast<UINTN>(data)), static_cast<size_t>(length));
  std::vector<TpmDigest> digests;
  if ((flags & PE_COFF_IMAGE) != 0) {
    for (UINT16 bank : current_->banks_) digests.push_back({bank, AuthenticodeDigest(bytes, bank)});
    if (std::any_of(digests.begin(), digests.end(), [](const TpmDigest &d) { return d.bytes.empty(); })) return EFI_UNSUPPORTED;
  } else {
    digests = current_->DigestsOf(bytes);
  }
  const auto *eventData = reinterpret_cast<const UINT8 *>(event) + sizeof(header);
  // What is hashed is `data`; what is logged is the event's own trailing bytes, and the two need
  // not match.
  return current_->LogExtend(header.Header.PCRIndex, header.Header.EventType, std::move(digests),
                             std::vector<UINT8>(eventData, eventData + header.Size - sizeof(header)), (flags & EFI_TCG2_EXTEND_ONLY) == 0);
}

EFI_STATUS EFIAPI TcgService::SubmitCommand(EFI_TCG2_PROTOCOL *, UINT32 inSize, UINT8 *in, UINT32 outSize, UINT8 *out) {
  if (current_ == nullptr || in == nullptr || out == nullptr || inSize < 10 || inSize > kMaxCommand) return EFI_INVALID_PARAMETER;
  if (current_->tpm_ == nullptr) return EFI_DEVICE_ERROR;
  std::vector<UINT8> reply;
  if (!current_->tpm_->Execute({in, inSize}, reply)) return EFI_DEVICE_ERROR;
  // The TPM has carried out the command by now, so a caller that retries with a larger buffer runs
  // it a second time.
  if (reply.size() > outSize) return EFI_BUFFER_TOO_SMALL;
  std::memcpy(out, reply.data(), reply.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TcgService::GetActivePcrBanks(EFI_TCG2_PROTOCOL *, UINT32 *banks) {
  if (current_ == nullptr || banks == nullptr) return EFI_INVALID_PARAMETER;
  *banks = current_->BankBitmap();
  return EFI_SUCCESS;
}


EFI_STATUS EFIAPI TcgService::MeasurePeImage(BOOLEAN, EFI_PHYSICAL_ADDRESS address, UINTN size, UINTN linkTimeBase, UINT16 imageType, EFI_HANDLE,
                                             EFI_DEVICE_PATH_PROTOCOL *filePath) {
  TcgService *me = current_;
  if (me == nullptr || address == 0 || size == 0) return EFI_INVALID_PARAMETER;
  UINT32 pcr = 0, type = 0;
  switch (imageType) {
    case kSubsystemApplication: pcr = kPcrApplications, type = EV_EFI_BOOT_SERVICES_APPLICATION; break;
    case kSubsystemDriver: pcr = kPcrDrivers, type = EV_EFI_BOOT_SERVICES_DRIVER; break;
    case kSubsystemRuntimeDriver: pcr = kPcrDrivers, type = EV_EFI_RUNTIME_SERVICES_DRIVER; break;
    default: return EFI_UNSUPPORTED;
  }
  const std::span<const UINT8> image(reinterpret_cast<const UINT8 *>(static_cast<UINTN>(address)), size);
  std::vector<TpmDigest> digests;
  for (UINT16 bank : me->banks_) {
    digests.push_back({bank, AuthenticodeDigest(image, bank)});
    if (digests.back().bytes.empty()) return EFI_UNSUPPORTED;
  }
  UINTN pathSize = 0;
  // A path that cannot be walked within the limit is logged as absent; the image is measured all
  // the same.
  if (filePath != nullptr && !DevicePathTotalSize(filePath, &pathSize, kMaxDevicePath)) pathSize = 0;
  // UEFI_IMAGE_LOAD_EVENT: where the image lay, its length, its link-time base, its path.
  std::vector<UINT8> data;
  // These four fields take 32 bytes, so a 22-byte path makes 54. They are logged only; the digests
  // cover the image.
  Le64(data, address);
  Le64(data, size);
  Le64(data, linkTimeBase);
  Le64(data, pathSize);
  if (pathSize != 0) data.insert(data.end(), reinterpret_cast<const UINT8 *>(filePath), reinterpret_cast<const UINT8 *>(filePath) + pathSize);
  return me->LogExtend(pcr, type, std::move(digests), std::move(data));
}

EFI_STATUS EFIAPI TcgService::MeasureAction(const CHAR8 *text) {
  if (current_ == nullptr || text == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<UINT8> data(text, text + strnlen(text, 1024));
  return current_->LogExtend(kPcrApplications, EV_EFI_ACTION, current_->DigestsOf(data), data);
}

EFI_STATUS EFIAPI TcgService::MeasureGpt(EFI_DEVICE_PATH_PROTOCOL *devicePath) {
  TcgService *me = current_;
  if (me == nullptr || devicePath == nullptr) return EFI_INVALID_PARAMETER;
  EFI_DEVICE_PATH_PROTOCOL *rest = devicePath;
  EFI_HANDLE disk = nullptr;
  if (me->db_.LocateDevicePath(&kEfiBlockIoProtocolGuid, &rest, &disk) != EFI_SUCCESS) return EFI_NOT_FOUND;
  // Once a boot per disk, as the platform firmware profile has it.
  if (me->gptMeasured_.count(disk) != 0) return EFI_SUCCESS;
  auto *blockIo = static_cast<EFI_BLOCK_IO_PROTOCOL *>(me->db_.Interface(disk, kEfiBlockIoProtocolGuid));
  // A partition's Block I/O counts blocks from the partition's start, so block 1 there is not the
  // disk's GPT header.
  if (blockIo == nullptr || blockIo->Media == nullptr || blockIo->Media->LogicalPartition) return EFI_UNSUPPORTED;
  const UINT32 blockSize = blockIo->Media->BlockSize;
  // The lower bound also guarantees that the header fields read below, up to offset 88, lie inside
  // the buffer.
  if (blockSize < 512 || blockSize > 4096) return EFI_UNSUPPORTED;
  std::vector<UINT8> header(blockSize);
  if (EFI_ERROR(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, 1, header.size(), header.data()))) return EFI_DEVICE_ERROR;
  UINT32 headerSize = 0, entryCount = 0, entrySize = 0;
  UINT64 entryLba = 0;
  std::memcpy(&headerSize, header.data() + 12, 4);
  std::memcpy(&entryLba, header.data() + 72, 8);
  std::memcpy(&entryCount, header.data() + 80, 4);
  std::memcpy(&entrySize, header.data() + 84, 4);
  // What the disk says of itself is checked before it is believed.
  if (std::memcmp(header.data(), "EFI PART", 8) != 0 || headerSize < kGptHeaderSize || headerSize > blockSize || entrySize < 128 ||
      entrySize % 8 != 0 || UINT64(entryCount) * entrySize > kMaxGptEntryBytes || entryLba < 2 || entryLba > blockIo->Media->LastBlock)
    return EFI_VOLUME_CORRUPTED;
  const UINT64 bytes = UINT64(entryCount) * entrySize;
  // Reads are in whole blocks, so the size is rounded up: 4 entries of 128 bytes are 512, which
  // becomes 4096 on a disk with 4096-byte blocks.
  std::vector<UINT8> entries((bytes + blockSize - 1) / blockSize * blockSize);
  if (!entries.empty() && EFI_ERROR(blockIo->ReadBlocks(blockIo, blockIo->Media->MediaId, entryLba, entries.size(), entries.data())))
    return EFI_DEVICE_ERROR;
  // UEFI_GPT_DATA: the header, the number of partitions in use, and those entries.
  std::vector<UINT8> data(header.begin(), header.begin() + kGptHeaderSize);
  std::vector<UINT8> used;
  UINT64 count = 0;
  const UINT8 zero[16] = {};
  for (UINT32 i = 0; i < entryCount; ++i) {
    const UINT8 *entry = entries.data() + UINT64(i) * entrySize;
    if (std::memcmp(entry, zero, sizeof(zero)) == 0) continue;
    used.insert(used.end(), entry, entry + entrySize);
    ++count;
  }
  // The count is 64 bits wide here, though the header's is 32. One partition with a 128-byte entry
  // gives 92 + 8 + 128 = 228 bytes.
  Le64(data, count);
  data.insert(data.end(), used.begin(), used.end());
  const EFI_STATUS status = me->LogExtend(kPcrGpt, EV_EFI_GPT_EVENT, me->DigestsOf(data), data);
  // Remembered only on success, so that a failed measurement can be tried again.
  if (!EFI_ERROR(status)) me->gptMeasured_.insert(disk);
  return status;
}

}  // namespace host
