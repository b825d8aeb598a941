// The TPM 2.0 commands of the TPM key source, sent through EfiTcg2's SubmitCommand: the NV index
// that holds the drive password, its locks, random numbers and the shut-down of the lockout rule.
// Every answer is read through the bounded reader before anything in it is used.
#include "boot/storagekeys/kestrune.h"
#include "lib/base_lib.h"
#include "lib/io.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "uefi/tpm20.h"

namespace storagekeys {

namespace {

// Builds TPM commands byte by byte, sends them through the TCG2 protocol and turns the TPM's
// answers into EFI statuses. A Command collects the bytes, Submit sends them, ParseTpmResponse
// checks the sizes, and Answer maps the response code for the command at hand. Random numbers and
// the shutdown skip Answer, so they never start the lockout reset. The protocol pointer is the
// shared state, cached in State().tpm.
constexpr UINTN kNvReadOutput = 1173;
constexpr UINTN kNvOutput = 147;
constexpr UINTN kShutdownOutput = 10;
constexpr UINT16 kNvReadMax = 1024;
constexpr UINT32 kPasswordSessionSize = 9;  // handle, empty nonce, attributes 0, empty password

UINT16 Be16(const UINT8 *p) { return static_cast<UINT16>((p[0] << 8) | p[1]); }
// Each byte is widened before its shift, because a byte of 0x80 or more shifted left by 24 would
// not fit a signed int.
UINT32 Be32(const UINT8 *p) { return (UINT32(p[0]) << 24) | (UINT32(p[1]) << 16) | (UINT32(p[2]) << 8) | p[3]; }

// A command being built, big-endian, in a buffer of its own (wiped when it goes: it may carry the
// password).
class Command {
 public:
  Command(UINT16 tag, UINT32 code) {
    U16(tag);
    // Holds the place of the total size at offsets 2 to 5, which Finish fills in once the length
    // is known.
    U32(0);
    U32(code);
  }
  ~Command() { Wipe(bytes_, sizeof(bytes_)); }
  void U8(UINT8 v) {
    // Bytes beyond the 512 are dropped and the flag stays set, so callers need no check per field;
    // Finish reports the overflow once.
    if (used_ < sizeof(bytes_)) bytes_[used_++] = v;
    else overflow_ = true;
  }
  void U16(UINT16 v) {
    U8(static_cast<UINT8>(v >> 8));
    U8(static_cast<UINT8>(v));
  }
  void U32(UINT32 v) {
    U16(static_cast<UINT16>(v >> 16));
    U16(static_cast<UINT16>(v));
  }
  void Bytes(const UINT8 *data, UINTN length) {
    for (UINTN i = 0; i < length; ++i) U8(data[i]);
  }
  // The owner's password session: the handle, then the authorization area.
  void OwnerAuthorization() {
    // The size counts only what follows it: 4 + 2 + 1 + 2 = 9 bytes. Change it together with the
    // fields below.
    U32(kPasswordSessionSize);
    U32(TPM_RS_PW);
    U16(0);
    U8(0);
    U16(0);
  }
  // Fills in the size; NULL when the command did not fit.
  UINT8 *Finish(UINT32 &size) {
    size = used_;
    bytes_[2] = static_cast<UINT8>(size >> 24);
    bytes_[3] = static_cast<UINT8>(size >> 16);
    bytes_[4] = static_cast<UINT8>(size >> 8);
    bytes_[5] = static_cast<UINT8>(size);
    // The pointer leads into this object, so the Command has to outlive the send.
    return overflow_ ? nullptr : bytes_;
  }

 private:
  UINT8 bytes_[512] = {};
  UINT32 used_ = 0;
  bool overflow_ = false;
};

// Sends the command; the response lands in `response` (`capacity` bytes) and is parsed.
EFI_STATUS Submit(Command &command, UINT8 *response, UINTN capacity, bool nvReadData, TpmResponse &parsed) {
  EFI_TCG2_PROTOCOL *tcg2 = LocateTcg2();
  if (tcg2 == nullptr) return EFI_NOT_FOUND;
  UINT32 size = 0;
  UINT8 *bytes = command.Finish(size);
  if (bytes == nullptr) return EFI_BAD_BUFFER_SIZE;
  // Clearing first means that an answer that never arrived reads as size 0 and is refused, instead
  // of leftover memory being parsed.
  ZeroMem(response, capacity);
  EFI_STATUS status = tcg2->SubmitCommand(tcg2, size, bytes, static_cast<UINT32>(capacity), response);
  if (EFI_ERROR(status)) return status;
  // The whole capacity is passed because SubmitCommand does not report how much arrived; the size
  // in the response header narrows it.
  return ParseTpmResponse(std::span<const UINT8>(response, capacity), nvReadData, parsed);
}

// The lockout rule: the TPM is shut down and the board reset (made cold by the reset hook).
[[noreturn]] void LockedOut() {
  // The shutdown has to come before the reset. It goes straight to Submit, so another lockout
  // answer cannot lead back here.
  Tpm2Shutdown();
  gRT->ResetSystem(EfiResetWarm, EFI_SECURITY_VIOLATION, 0, nullptr);
  CpuDeadLoop();
}

EFI_STATUS Answer(TpmCommand command, EFI_STATUS submitted, const TpmResponse &response) {
  // After a failed submission the response holds no usable code, so this status goes first.
  if (EFI_ERROR(submitted)) return submitted;
  // Does not return on lockout. The lock commands are exempt and report it as EFI_DEVICE_ERROR.
  if (response.code == TPM_RC_LOCKOUT && command != TpmCommand::Lock) LockedOut();
  return TpmResponseStatus(command, response.code);
}

// Read, Write, DefineSpace, UndefineSpace; a response code missing from a column gives
// EFI_DEVICE_ERROR.
struct ResponseRow {
  UINT32 code;
  EFI_STATUS read, write, define, undefine;
};
// A code that has no meaning for a command thus ends the same way as a code with no row at all.
constexpr EFI_STATUS kNone = EFI_DEVICE_ERROR;
// Callers act on these differences: for a read, 0x28B gives EFI_NOT_FOUND, after which the index
// is defined and written, while 0x14A gives EFI_NOT_READY, after which it is only written.
// Changing such a cell changes what happens to the stored password.
constexpr ResponseRow kResponses[] = {
    {0x000, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS},
    {0x12F, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, kNone, kNone},
    {0x184, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER},
    {0x18B, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, kNone, EFI_INVALID_PARAMETER},
    {0x182, kNone, kNone, EFI_INVALID_PARAMETER, kNone},
    {0x2C4, kNone, kNone, EFI_INVALID_PARAMETER, kNone},
    {0x284, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, kNone, EFI_INVALID_PARAMETER},
    {0x98E, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, kNone, kNone},
    {0x9A2, EFI_INVALID_PARAMETER, EFI_INVALID_PARAMETER, kNone, kNone},
    {0x28B, EFI_NOT_FOUND, EFI_NOT_FOUND, kNone, EFI_NOT_FOUND},
    {0x146, EFI_BAD_BUFFER_SIZE, EFI_BAD_BUFFER_SIZE, kNone, kNone},
    {0x1D5, kNone, kNone, EFI_BAD_BUFFER_SIZE, kNone},
    {0x2D5, kNone, kNone, EFI_BAD_BUFFER_SIZE, kNone},
    {0x148, EFI_ACCESS_DENIED, EFI_ACCESS_DENIED, kNone, kNone},
    {0x149, EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION, kNone, EFI_SECURITY_VIOLATION},
    {0x14A, EFI_NOT_READY, kNone, kNone, kNone},
    {0x14B, kNone, kNone, EFI_OUT_OF_RESOURCES, kNone},
    {0x14C, kNone, kNone, EFI_ALREADY_STARTED, kNone},
    {0x082, kNone, EFI_UNSUPPORTED, EFI_UNSUPPORTED, EFI_UNSUPPORTED},
    {0x982, EFI_UNSUPPORTED, EFI_UNSUPPORTED, kNone, kNone},
    {0x2C2, kNone, kNone, EFI_UNSUPPORTED, kNone},
    {0x282, kNone, kNone, kNone, EFI_UNSUPPORTED},
};

}  // namespace

EFI_TCG2_PROTOCOL *LocateTcg2() {
  TpmState &tpm = State().tpm;
  // Only a successful lookup is remembered, so a protocol installed later is still found by the
  // next call.
  if (tpm.tcg2 == nullptr) {
    void *interface = nullptr;
    if (!EFI_ERROR(gBS->LocateProtocol(&kEfiTcg2ProtocolGuid, nullptr, &interface))) tpm.tcg2 = static_cast<EFI_TCG2_PROTOCOL *>(interface);
  }
  return tpm.tcg2;
}

EFI_STATUS TpmResponseStatus(TpmCommand command, UINT32 responseCode) {
  // The locks do not use the table: 0 is success and any other code is a device error.
  if (command == TpmCommand::Lock) return responseCode == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  for (const ResponseRow &row : kResponses) {
    if (row.code != responseCode) continue;
    switch (command) {
      case TpmCommand::Read: return row.read;
      case TpmCommand::Write: return row.write;
      case TpmCommand::DefineSpace: return row.define;
      case TpmCommand::UndefineSpace: return row.undefine;
      case TpmCommand::Lock: break;
    }
  }
  return EFI_DEVICE_ERROR;
}

// EFI_SUCCESS means only that the response is well formed. The TPM may still have refused the
// command, so callers must look at out.code.
EFI_STATUS ParseTpmResponse(std::span<const UINT8> response, bool nvReadData, TpmResponse &out) {
  out = TpmResponse{};
  const ByteReader in(response);
  std::span<const UINT8> header;
  if (!in.Bytes(0, kTpmHeaderSize, header)) return EFI_DEVICE_ERROR;
  out.size = Be32(header.data() + 2);
  // A response of a header or less carries no answer; one larger than what arrived is not read.
  if (out.size < kTpmHeaderSize || out.size > response.size()) return EFI_DEVICE_ERROR;
  out.code = Be32(header.data() + 6);
  // An error response has no data to parse, so it returns with out.data empty.
  if (!nvReadData || out.code != TPM_RC_SUCCESS) return EFI_SUCCESS;
  // parameterSize, then TPM2B_MAX_NV_BUFFER: both inside the response and each other.
  const ByteReader body(response.first(out.size));
  std::span<const UINT8> field;
  // Four bytes of parameter size and two of data length.
  if (!body.Bytes(kTpmHeaderSize, 6, field)) return EFI_DEVICE_ERROR;
  const UINT32 parameters = Be32(field.data());
  const UINT16 length = Be16(field.data() + 4);
  // The data and its 2-byte length must fit the parameters, and those must fit the response. With
  // 1024 data bytes, parameters must be at least 1026, and that many bytes must follow the
  // parameter size field.
  if (length > kNvReadMax || UINT64(length) + 2 > parameters || !body.Has(kTpmHeaderSize + 4, parameters)) return EFI_DEVICE_ERROR;
  // out.data is a view into the response buffer, not a copy, so it must be used before that buffer
  // is wiped or freed.
  if (!body.Bytes(kTpmHeaderSize + 6, length, out.data)) return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

// With data null this is a probe: the index is read and only the status comes back, which is how
// callers learn whether it exists, was written or is locked.
EFI_STATUS Tpm2NvRead(UINT8 *data, UINTN capacity, UINTN *length) {
  Command command(TPM_ST_SESSIONS, TPM_CC_NV_Read);
  command.U32(TPM_RH_OWNER);
  command.U32(kTpmKeyIndex);
  command.OwnerAuthorization();
  command.U16(kTpmKeyIndexSize);
  command.U16(0);
  PoolPtr<UINT8> response(static_cast<UINT8 *>(AllocateZeroPool(kNvReadOutput)));
  if (!response) return EFI_OUT_OF_RESOURCES;
  TpmResponse parsed;
  const EFI_STATUS submitted = Submit(command, response.Get(), kNvReadOutput, true, parsed);
  EFI_STATUS status = Answer(TpmCommand::Read, submitted, parsed);
  if (!EFI_ERROR(status) && data != nullptr) {
    if (parsed.data.size() > capacity) {
      // Nothing is copied and *length stays as it was.
      status = EFI_BUFFER_TOO_SMALL;
    } else {
      CopyMem(data, parsed.data.data(), parsed.data.size());
      if (length != nullptr) *length = parsed.data.size();
    }
  }
  // The response holds the password even for a probe, so it is wiped on success and failure alike.
  Wipe(response.Get(), kNvReadOutput);
  return status;
}

EFI_STATUS Tpm2NvWrite(const UINT8 *data, UINT16 length) {
  // Null is accepted with length 0, since Bytes then reads nothing.
  if (data == nullptr && length != 0) return EFI_INVALID_PARAMETER;
  if (length > kTpmKeyIndexSize) return EFI_BAD_BUFFER_SIZE;
  Command command(TPM_ST_SESSIONS, TPM_CC_NV_Write);
  command.U32(TPM_RH_OWNER);
  command.U32(kTpmKeyIndex);
  command.OwnerAuthorization();
  command.U16(length);
  command.Bytes(data, length);
  // The offset, which follows the data here: writing starts at the beginning of the index.
  command.U16(0);
  UINT8 response[kNvOutput];
  TpmResponse parsed;
  const EFI_STATUS submitted = Submit(command, response, sizeof(response), false, parsed);
  // ParseTpmResponse gives EFI_DEVICE_ERROR for a response that is too short, so that status is
  // looked at too. The other early failures in Submit can leave the response buffer unset.
  if (!EFI_ERROR(submitted) || submitted == EFI_DEVICE_ERROR) {
    const UINT32 size = Be32(response + 2);
    // Prints a diagnostic only; the returned status still comes from Answer.
    if (size <= 9 && gST->ConOut != nullptr) {
      CHAR16 line[64];
      UnicodeSPrintAsciiFormat(line, sizeof(line), "Tpm2NvWrite - RecvBufferSize Error - %x\n", size);
      gST->ConOut->OutputString(gST->ConOut, line);
    }
  }
  return Answer(TpmCommand::Write, submitted, parsed);
}

namespace {

// Serves the commands that take just the two handles and the authorization. The kind decides how
// the code is mapped and whether a lockout resets the board.
EFI_STATUS IndexCommand(UINT32 code, TpmCommand kind) {
  Command command(TPM_ST_SESSIONS, code);
  command.U32(TPM_RH_OWNER);
  command.U32(kTpmKeyIndex);
  command.OwnerAuthorization();
  UINT8 response[kNvOutput];
  TpmResponse parsed;
  const EFI_STATUS submitted = Submit(command, response, sizeof(response), false, parsed);
  return Answer(kind, submitted, parsed);
}

}  // namespace

EFI_STATUS Tpm2NvReadLock() { return IndexCommand(TPM_CC_NV_ReadLock, TpmCommand::Lock); }
EFI_STATUS Tpm2NvWriteLock() { return IndexCommand(TPM_CC_NV_WriteLock, TpmCommand::Lock); }
EFI_STATUS Tpm2NvUndefineSpace() { return IndexCommand(TPM_CC_NV_UndefineSpace, TpmCommand::UndefineSpace); }

EFI_STATUS Tpm2NvDefineSpace() {
  Command command(TPM_ST_SESSIONS, TPM_CC_NV_DefineSpace);
  command.U32(TPM_RH_OWNER);
  // Only the owner handle comes before the authorization: the index does not exist yet, so its
  // number travels in the public area below.
  command.OwnerAuthorization();
  command.U16(0);  // the index's own authorization value: empty
  // Size of the public area: index 4, algorithm 2, attributes 4, policy size 2 and data size 2
  // make 14.
  command.U16(14);
  command.U32(kTpmKeyIndex);
  command.U16(TPM_ALG_SHA256);
  command.U32(kTpmKeyIndexAttributes);
  command.U16(0);  // no policy
  command.U16(kTpmKeyIndexSize);
  UINT8 response[kNvOutput];
  TpmResponse parsed;
  const EFI_STATUS submitted = Submit(command, response, sizeof(response), false, parsed);
  return Answer(TpmCommand::DefineSpace, submitted, parsed);
}

// The result is dropped because LockedOut resets the board whether or not the TPM accepted the
// shutdown.
void Tpm2Shutdown() {
  Command command(TPM_ST_NO_SESSIONS, TPM_CC_Shutdown);
  command.U16(TPM_SU_CLEAR);
  UINT8 response[kShutdownOutput];
  TpmResponse parsed;
  Submit(command, response, sizeof(response), false, parsed);
}

// Asks for at most 32 bytes at a time and goes on until the buffer is full: 70 bytes take requests
// of 32, 32 and 6 if each is fully answered. On an error the buffer may be partly filled, so its
// contents must not be used.
EFI_STATUS Tpm2GetRandom(UINT8 *buffer, UINTN size) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  constexpr UINT16 kChunk = 32;
  UINTN done = 0;
  while (done < size) {
    const UINT16 want = static_cast<UINT16>(size - done < kChunk ? size - done : kChunk);
    Command command(TPM_ST_NO_SESSIONS, TPM_CC_GetRandom);
    command.U16(want);
    UINT8 response[kTpmHeaderSize + 2 + kChunk + 16];
    TpmResponse parsed;
    EFI_STATUS status = Submit(command, response, sizeof(response), false, parsed);
    if (EFI_ERROR(status)) return status;
    if (parsed.code != TPM_RC_SUCCESS) return EFI_DEVICE_ERROR;
    // Bounded by the size the TPM declared, which ParseTpmResponse has already checked against
    // this buffer.
    const ByteReader in(std::span<const UINT8>(response, parsed.size));
    UINT16 got = 0;
    std::span<const UINT8> bytes;
    std::span<const UINT8> sizeField;
    if (!in.Bytes(kTpmHeaderSize, 2, sizeField)) return EFI_DEVICE_ERROR;
    // The count is checked before use: zero would keep the loop running forever, and more than was
    // asked could write past the caller's buffer.
    got = Be16(sizeField.data());
    // A TPM may give fewer bytes than asked, never more, and never none.
    if (got == 0 || got > want || !in.Bytes(kTpmHeaderSize + 2, got, bytes)) return EFI_DEVICE_ERROR;
    CopyMem(buffer + done, bytes.data(), got);
    // These bytes may become the drive password, so no copy is left on the stack.
    Wipe(response, sizeof(response));
    done += got;
  }
  return EFI_SUCCESS;
}

}  // namespace storagekeys
