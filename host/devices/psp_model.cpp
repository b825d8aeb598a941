/*
 * Keeps the PSP's data in the flash image and judges it against the processor the model is built
 * with. LayDown prepares a new flash; at boot, Start asks NvState for the verdict and turns it
 * into the buffer, HOB and tokens that tell the firmware an erase is pending. InstallSmm publishes
 * a protocol whose calls reach EraseRegion, which finds the model through the owner pointer stored
 * beside the protocol. NvState keeps no result, so each call judges the flash as it then stands.
 */
#include "host/devices/psp_model.h"

#include <cstdio>
#include <cstring>

#include "lib/psp_directory.h"

namespace host {

namespace {

constexpr UINT32 kNvMagic = 0x4E505350;    // "PSPN"
constexpr UINT32 kFtpmMagic = 0x4D505446;  // "FTPM"

void Put32(std::vector<UINT8> &b, size_t at, UINT32 v) { std::memcpy(&b[at], &v, 4); }
void Put64(std::vector<UINT8> &b, size_t at, UINT64 v) { std::memcpy(&b[at], &v, 8); }

// A region's contents: its magic, the processor it is stamped for, then data that stands for the
// PSP's and the firmware TPM's state.
std::vector<UINT8> Region(UINT32 size, UINT32 magic, UINT64 processor) {
  std::vector<UINT8> bytes(size, 0xFF);
  Put32(bytes, 0, magic);
  Put64(bytes, 8, processor);
  // Bytes 4 to 7 stay 0xFF, and so does everything from 0x400 on; the pattern starts at 16, clear
  // of the magic and the 8-byte stamp.
  for (UINT32 i = 16; i < 0x400; ++i) bytes[i] = static_cast<UINT8>(i * 7 + (magic & 0xFF));
  return bytes;
}

std::string Hex(UINT64 v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

void PspModel::LayDown(FlashPart &flash, UINT64 processor) {
  const auto image = flash.Image();
  UINT32 signature = 0;
  std::memcpy(&signature, &image[psp::kEmbeddedFirmwareOffset], sizeof signature);
  // The signature marks a flash already laid out; going on would write over the state it has
  // gathered.
  if (signature == kEmbeddedFirmwareSignature) return;

  std::vector<UINT8> efs(0x100, 0xFF);
  Put32(efs, 0, kEmbeddedFirmwareSignature);
  Put32(efs, kEmbeddedFirmwarePspDirectoryOffset, static_cast<UINT32>(flash.Base() + psp::kDirectoryOffset));
  const PspDirectoryEntry entries[] = {
      {psp::kEntryPublicKey, 0, 0, psp::kPublicKeySize, flash.Base() + psp::kPublicKeyOffset},
      {kPspEntryPspNvData, 0, 0, psp::kNvDataSize, flash.Base() + psp::kNvDataOffset},
      {kPspEntryFtpmNvData, 0, 0, psp::kFtpmNvSize, flash.Base() + psp::kFtpmNvOffset},
  };
  std::vector<UINT8> directory(sizeof(PspDirectoryHeader) + sizeof entries);
  PspDirectoryHeader header{kPspDirectoryCookie, 0, static_cast<UINT32>(std::size(entries)), 0};
  std::memcpy(directory.data(), &header, sizeof header);
  std::memcpy(directory.data() + sizeof header, entries, sizeof entries);
  // The checksum runs from Count through the last entry, so all of that must be in place first.
  // The header is then copied again, now with its checksum.
  header.Checksum = PspDirectoryChecksum(std::span<const UINT8>(directory).subspan(offsetof(PspDirectoryHeader, Count)));
  std::memcpy(directory.data(), &header, sizeof header);
  std::vector<UINT8> key(psp::kPublicKeySize, 0);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<UINT8>(0xA5 ^ i);

  flash.Program(psp::kEmbeddedFirmwareOffset, efs);
  flash.Program(psp::kDirectoryOffset, directory);
  flash.Program(psp::kPublicKeyOffset, key);
  flash.Program(psp::kNvDataOffset, Region(psp::kNvDataSize, kNvMagic, processor));
  flash.Program(psp::kFtpmNvOffset, Region(psp::kFtpmNvSize, kFtpmMagic, processor));
}

PspModel::PspModel(FlashPart &flash, UINT64 processor, PspEarlierPhases phases) : flash_(flash), processor_(processor), phases_(phases) {}
PspModel::~PspModel() = default;

PspNvState PspModel::NvState() const {
  const auto nv = flash_.Image().subspan(psp::kNvDataOffset, psp::kNvDataSize);
  bool erased = true;
  for (UINT8 b : nv) erased = erased && b == 0xFF;
  // Erased flash has no magic either, so this test has to come first or it would count as
  // corrupted.
  if (erased) return PspNvState::Erased;
  UINT32 magic = 0;
  UINT64 stamped = 0;
  std::memcpy(&magic, nv.data(), sizeof magic);
  std::memcpy(&stamped, nv.data() + 8, sizeof stamped);
  if (magic != kNvMagic) return PspNvState::Corrupted;
  // Data laid down for kBoardProcessor and met by a model built with kOtherProcessor gives
  // NewProcessor.
  return stamped == processor_ ? PspNvState::Matches : PspNvState::NewProcessor;
}

EFI_STATUS PspModel::Start(EFI_BOOT_SERVICES *bootServices, PcdStore &pcd, HobBuilder &hobs) {
  const PspNvState state = NvState();
  // Erased data needs no prompt. With phases_.buffer off nothing is pending at all, so the HOB and
  // the both-regions token are withheld too.
  const bool pending = (state == PspNvState::NewProcessor || state == PspNvState::Corrupted) && phases_.buffer;
  UINT32 address = 0;
  if (pending) {
    // The pool is never smaller than a full request, even when the size token is set to announce a
    // smaller buffer.
    if (EFI_ERROR(bootServices->AllocatePool(phases_.bufferType, phases_.bufferSize < kPspNvEraseRequestSize ? kPspNvEraseRequestSize : phases_.bufferSize, &buffer_)))
      return EFI_OUT_OF_RESOURCES;
    address = static_cast<UINT32>(reinterpret_cast<UINTN>(buffer_));
    log_.push_back(std::string("PSP: the non-volatile data ") + (state == PspNvState::Corrupted ? "is corrupted" : "was made for another processor") +
                   ": the erase prompt is pending, buffer " + Hex(address));
    if (phases_.hob) {
      const UINT8 byte = phases_.hobByte;
      const EFI_STATUS status = hobs.AddGuid(kPspNvEraseHobGuid, std::span<const UINT8>(&byte, 1));
      if (EFI_ERROR(status)) return status;
    }
  }
  // The tokens are defined in either case, so that with nothing pending they read 0.
  pcd.Define(&kAmdPspTokenSpaceGuid, kPcdPspNvEraseBuffer, PcdType::U32, address);
  pcd.Define(&kAmdPspTokenSpaceGuid, kPcdPspNvEraseBufferSize, PcdType::U32, pending ? phases_.bufferSize : 0);
  pcd.Define(nullptr, kPcdPspNvEraseBothRegions, PcdType::Bool, pending && phases_.bothRegions ? 1 : 0);
  return EFI_SUCCESS;
}

EFI_STATUS PspModel::InstallSmm(SmmCore &smm) {
  // The SMM services are called from inside SMM. The interface keeps a plain pointer to this
  // model, which must therefore outlive it.
  return smm.EnterSmm([&]() -> EFI_STATUS {
    void *memory = nullptr;
    EFI_STATUS status = smm.Smst()->SmmAllocatePool(EfiRuntimeServicesData, sizeof(Interface), &memory);
    if (EFI_ERROR(status)) return status;
    auto *interface = static_cast<Interface *>(memory);
    interface->protocol = QelPspFlash{nullptr, EraseRegion};
    interface->owner = this;
    EFI_HANDLE handle = nullptr;
    status = smm.Smst()->SmmInstallProtocolInterface(&handle, &kQelPspFlashGuid, EFI_NATIVE_INTERFACE, &interface->protocol);
    if (EFI_ERROR(status)) smm.Smst()->SmmFreePool(memory);
    return status;
  });
}

// Erases exactly the region: whole blocks of the flash, with writes enabled only for the time of
// the erase (and left as they were found).
EFI_STATUS EFIAPI PspModel::EraseRegion(UINT64 address, UINT32 size, QelPspFlash *self) {
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // The protocol is Interface's first member, so the pointer the caller holds is also the address
  // of the whole Interface.
  PspModel &model = *reinterpret_cast<Interface *>(self)->owner;
  FlashPart &flash = model.flash_;
  const bool wasEnabled = flash.WriteEnabled();
  if (!wasEnabled) flash.Enable();
  const EFI_STATUS status = flash.Erase(address, size);
  if (!wasEnabled) flash.Disable();
  model.erases_.push_back({address, size, status});
  model.log_.push_back("PSP flash: erase " + Hex(address) + " +" + Hex(size) + (EFI_ERROR(status) ? ": failed" : ""));
  return status;
}

}  // namespace host
