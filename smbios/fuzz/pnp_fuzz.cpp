// SmbiosSmm's software-SMI handler over a fuzzed table, fuzzed DMI-edit variables and sequences of
// fuzzed requests, as an operating system would raise them: the caller block through a stand-in
// of the mailbox's protocol, blocks and requests in firmware memory (some pointing into SMRAM or
// cut short). After each request the table still walks inside its capacity whenever it did before,
// and after each change made both entry points sum to zero and describe it. At the end the next
// start replays what was recorded on the same table, and keeps it whole.
//
// Input: u16 table length, the table; u16 DmiArray length (at most 1280), its bytes; then requests
// {u8 function (P Q R X Y Z by value % 6), u8 flags (bit 0 Control, bit 1 a pointer into SMRAM,
// bit 2 the block cut one byte short), u16 handle, u8 command, u8 field offset, u32 mask, u32
// value, u16 length, the structure header and what follows it (DataLength: all of it for an
// addition, what follows the header otherwise)}.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "host/smm/smm_core.h"
#include "smbios/dmi_edits.h"
#include "smbios/fuzz/fuzz_rig.h"
#include "smbios/smbios_core.h"
#include "smbios/smbios_smm.h"
#include "smbios/tests/table_check.h"
#include "uefi/smbios_pnp.h"

namespace {

using namespace smbios;

constexpr UINT16 kCapacity = 0x1000;
constexpr UINTN kAreaSize = 0x12000;

using dmifuzz::Check;

struct Rig {
  dmifuzz::VariablesRig base{"SmbiosCoreDxe"};
  host::HostPlatform &platform = base.platform;
  UINT8 *area = nullptr;
  EFI_SMM_SW_CONTEXT *context = nullptr;  // the dispatcher's, in SMRAM
  UINT8 callerBlock[kQelSmmCallerBlockSize] = {};
  QelSmmCommunication communication{};
  SmmBufferCheck check{};

  static Rig *current;
  // What the operating system may hand in: its area and what the firmware published.
  std::vector<std::pair<UINT64, UINT64>> shared;
  static EFI_STATUS EFIAPI Memory(EFI_PHYSICAL_ADDRESS at, UINT64 length) {
    if (current->platform.Smm().OverlapsSmram(at, length)) return EFI_ACCESS_DENIED;
    for (const auto &[base, size] : current->shared)
      if (at >= base && at - base <= size && length <= size - (at - base)) return EFI_SUCCESS;
    return EFI_ACCESS_DENIED;
  }
  static EFI_STATUS EFIAPI Smram(EFI_PHYSICAL_ADDRESS at, UINT64 length) { return current->platform.Smm().OverlapsSmram(at, length) ? EFI_SUCCESS : EFI_ACCESS_DENIED; }
  static EFI_STATUS EFIAPI GetCallerBlock(QelSmmCommunication *, UINT32, void *block) {
    if (block != nullptr) std::memcpy(block, current->callerBlock, sizeof current->callerBlock);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI SetCallerBlock(QelSmmCommunication *, UINT32, void *block) {
    std::memcpy(current->callerBlock, block, sizeof current->callerBlock);
    return EFI_SUCCESS;
  }

  Rig() {
    current = this;
    EFI_PHYSICAL_ADDRESS pages = 0;
    Check(gBS->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, EFI_SIZE_TO_PAGES(kAreaSize), &pages) == EFI_SUCCESS);
    area = reinterpret_cast<UINT8 *>(pages);
    check = SmmBufferCheck{Memory, Memory, Smram};
    communication = QelSmmCommunication{kQelSmmCommunicationRevision, nullptr, GetCallerBlock, SetCallerBlock};
    platform.Smm().EnterSmm([&] {
      void *p = nullptr;
      Check(platform.Smm().Smst()->SmmAllocatePool(EfiRuntimeServicesData, sizeof(EFI_SMM_SW_CONTEXT), &p) == EFI_SUCCESS);
      context = static_cast<EFI_SMM_SW_CONTEXT *>(p);
      EFI_HANDLE handle = nullptr;
      Check(platform.Smm().Smst()->SmmInstallProtocolInterface(&handle, &kQelSmmCommunicationGuid, EFI_NATIVE_INTERFACE, &communication) == EFI_SUCCESS);
    });
  }
};
Rig *Rig::current = nullptr;

bool SumsToZero(const void *bytes, UINTN length) { return CalculateCheckSum8(static_cast<const UINT8 *>(bytes), length) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Rig rig;
  Rig::current = &rig;
  SmbiosCore &core = State();
  SmbiosCoreStop(core);
  core.image = rig.base.image;
  rig.base.Forget();

  ByteReader in(data, size);
  UINT16 tableLength = 0, arrayLength = 0;
  if (!in.Read(tableLength)) return 0;
  std::vector<UINT8> table = dmifuzz::TakeBytes(in, tableLength);
  table.resize(kCapacity, 0xFF);
  if (!in.Read(arrayLength)) return 0;
  std::vector<UINT8> array = dmifuzz::TakeBytes(in, arrayLength > kDmiArraySize ? kDmiArraySize : arrayLength);
  if (!array.empty()) gRT->SetVariable(kDmiArrayName, &kSmbiosVariableGuid, 7, array.size(), array.data());

  // A published table with the view SMM takes at the lock; then the bytes as given (whatever they
  // hold: the operating system can write the live table).
  if (CreateTable(core, {}, kCapacity) != EFI_SUCCESS || CreateEntryPoints(core) != EFI_SUCCESS) return 0;
  PublishSmbiosTable(core);
  rig.shared = {{reinterpret_cast<UINT64>(rig.area), kAreaSize},
                {reinterpret_cast<UINT64>(core.store.table), core.store.capacity},
                {reinterpret_cast<UINT64>(core.entryPoint2), sizeof(SMBIOS_TABLE_ENTRY_POINT)},
                {reinterpret_cast<UINT64>(core.entryPoint3), sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT)},
                {reinterpret_cast<UINT64>(core.scratch), core.store.capacity}};
  SmbiosSmm &s = smbios::SmmState();
  s = SmbiosSmm{};
  s.smst = rig.platform.Smm().Smst();
  s.rt = gRT;
  s.check = &rig.check;
  if (rig.platform.Smm().EnterSmm([&] { return TakeTableView(s); }) != EFI_SUCCESS) return 0;
  std::memcpy(core.store.table, table.data(), kCapacity);

  const UINT64 smram = rig.platform.Smm().SmramRanges().front().PhysicalStart;
  const UINT64 areaAddress = reinterpret_cast<UINT64>(rig.area);
  while (true) {
    UINT8 function = 0, flags = 0, command = 0, offset = 0;
    UINT16 handle = 0, length = 0;
    UINT32 mask = 0, value = 0;
    if (!in.Read(function) || !in.Read(flags) || !in.Read(handle) || !in.Read(command) || !in.Read(offset) || !in.Read(mask) || !in.Read(value) ||
        !in.Read(length))
      break;
    std::vector<UINT8> payload = dmifuzz::TakeBytes(in, length);
    if (payload.size() > 0x10000 - 0x20) payload.resize(0x10000 - 0x20);
    static const char kLetters[] = "PQRXYZ";
    const char letter = kLetters[function % 6];
    const bool wide = letter >= 'X';
    std::memset(rig.area, 0, 0x3000);
    // The request at 0x2000, the handle at 0x100, the record buffer at 0x1000, outputs at 0x200.
    DmiDataBufferHeader h{};
    h.Command = command;
    h.FieldOffset = offset;
    h.ChangeMask = mask;
    h.ChangeValue = value;
    // Of an addition the record (header included), else what follows the header.
    h.DataLength = UINT16(command == kDmiAddStructure ? payload.size() : payload.size() >= 4 ? payload.size() - 4 : 0);
    std::memcpy(rig.area + 0x2000, &h, sizeof h);
    // The data from the structure header on: for an addition the whole record starts there.
    if (!payload.empty()) std::memcpy(rig.area + 0x2000 + offsetof(DmiDataBufferHeader, StructureHeader), payload.data(), payload.size());
    std::memcpy(rig.area + 0x2000 + offsetof(DmiDataBufferHeader, StructureHeader) + 2, &handle, 2);
    std::memcpy(rig.area + 0x100, &handle, 2);
    UINT8 block[64] = {};
    block[0] = UINT8(letter);
    auto pointer = [&](UINTN at, UINT64 address) {
      if ((flags & 2) != 0 && at == 2) address = smram;
      if (wide) {
        std::memcpy(block + at, &address, 8);
      } else {
        const UINT32 narrow = UINT32(address);
        std::memcpy(block + at, &narrow, 4);
      }
    };
    UINTN blockSize = 0;
    switch (letter) {
      case 'P':
      case 'X':
        blockSize = wide ? kPnpGetInformation64Block : kPnpGetInformationBlock;
        for (UINTN i = 0; i < 5; ++i) pointer(2 + (wide ? 8 : 4) * i, areaAddress + 0x200 + 0x10 * i);
        break;
      case 'Q':
      case 'Y':
        blockSize = wide ? kPnpGetStructure64Block : kPnpGetStructureBlock;
        pointer(2, areaAddress + 0x100);
        pointer(wide ? 10 : 6, areaAddress + 0x1000);
        break;
      default:
        blockSize = wide ? kPnpSetStructure64Block : kPnpSetStructureBlock;
        pointer(2, areaAddress + 0x2000);
        block[wide ? 18 : 10] = flags & 1;
        break;
    }
    // The block at the very end of firmware memory the area has, or one byte short of it.
    const UINTN cut = (flags & 4) != 0 ? 1 : 0;
    UINT8 *at = rig.area + kAreaSize - (blockSize - cut);
    std::memcpy(at, block, blockSize - cut);
    const UINT8 sw = letter == 'P' ? kPnpGetInformationSmi : letter == 'Q' ? kPnpGetStructureSmi : letter == 'R' ? kPnpSetStructureSmi : kPnpExtendedSmi;
    std::memset(rig.callerBlock, 0, sizeof rig.callerBlock);
    const UINT64 blockAddress = reinterpret_cast<UINT64>(at);
    std::memcpy(rig.callerBlock + kPnpCallerParameterOffset, &blockAddress, 8);

    TableSummary before;
    const bool walked = SummarizeTable(core.store.Area(), &before) == EFI_SUCCESS;
    rig.platform.Smm().EnterSmm([&] {
      rig.context->CommandPort = sw;
      UINTN contextSize = sizeof(EFI_SMM_SW_CONTEXT);
      SmbiosSwSmiHandler(nullptr, nullptr, rig.context, &contextSize);
    });
    UINT64 status = 0;
    std::memcpy(&status, rig.callerBlock + kPnpCallerStatusOffset, 8);
    TableSummary after;
    if (walked) Check(SummarizeTable(core.store.Area(), &after) == EFI_SUCCESS && after.length <= core.store.capacity);
    if (status == kPnpSuccess && letter != 'P' && letter != 'Q' && letter != 'X' && letter != 'Y' && (flags & 1) != 0) {
      Check(SumsToZero(core.entryPoint2, sizeof(SMBIOS_TABLE_ENTRY_POINT)));
      Check(SumsToZero(core.entryPoint3, sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT)));
      Check(core.entryPoint2->TableLength == after.length);
    }
  }
  rig.platform.Smm().EnterSmm([&] {
    s.smst->SmmFreePool(s.work);
    s.smst->SmmFreePool(s.build);
  });
  s = SmbiosSmm{};
  // The next start replays whatever was recorded on the same table, and keeps it whole.
  SmbiosCoreStop(core);
  core.image = rig.base.image;
  std::vector<UINT8> section(sizeof(EFI_GUID), 0);
  section.insert(section.end(), table.begin(), table.end());
  std::span<const UINT8> parsed;
  UINT16 capacity = 0;
  if (ParseTemplate(section, &parsed, &capacity) != EFI_SUCCESS) parsed = {};
  if (CreateTable(core, parsed, capacity) == EFI_SUCCESS && CreateEntryPoints(core) == EFI_SUCCESS) {
    ApplyDmiEdits(core, core.store.capacity, gRT);
    RefreshEntryPoints(core);
    Check(smbios::testing::CheckStore(core).empty());
  }
  return 0;
}
