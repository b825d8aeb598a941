/*
 * Builds the tables, call-outs and configuration functions that make up the board's PCI side.
 * DefaultBoardPciTopology lists bridges, devices and fixed resources, and BuildBoardInfo2 packs
 * such a list into one block of bytes. AddRootBridgeFunctions puts the matching functions into
 * configuration space, so bus numbers there and in the topology must change together. BoardPciInit
 * hands out a table of function pointers that lead to one static function, which finds the live
 * object through current_.
 */
#include "host/board/pci_board.h"

#include <cstring>
#include <stdexcept>

#include "host/memory/address_map.h"
#include "host/pci/pci_io_device.h"
#include "uefi/dxe_services.h"
#include "uefi/system_table.h"

namespace host {

namespace {
constexpr UINT16 kAmd = 0x1022;
}

// Header, entries and fixed resources follow each other without gaps. The buffer is sized from the
// kQel constants but filled in steps of sizeof, so each constant must equal the size of its
// structure.
std::vector<UINT8> BuildBoardInfo2(const BoardPciTopology &t) {
  const size_t size = kQelBoardTableHeaderSize + t.entries.size() * kQelBoardEntrySize + t.fixed.size() * kQelBoardFixedResourceSize;
  std::vector<UINT8> bytes(size);
  QEL_BOARD_INFO2_HEADER header{};
  header.Signature = kQelBoardInfo2Signature;
  header.Revision = 2;
  header.TableSize = static_cast<UINT32>(size);
  header.DeviceCount = static_cast<UINT32>(t.entries.size());
  header.FixedResourceCount = static_cast<UINT32>(t.fixed.size());
  std::memcpy(bytes.data(), &header, sizeof(header));
  UINT8 *at = bytes.data() + kQelBoardTableHeaderSize;
  for (const BoardPciEntry &e : t.entries) {
    QEL_BOARD_PCI_ENTRY r{};
    r.ParentIndex = e.parent;
    r.Bus = e.bus;
    r.Device = e.device;
    r.Function = e.function;
    r.Attributes = e.attributes;
    // At most one byte less than the field is copied, so a long name is cut and the zeroed record
    // still terminates it.
    std::memcpy(r.AslName, e.aslName.data(), std::min(e.aslName.size(), sizeof(r.AslName) - 1));
    r.Flags57 = e.flags57;
    r.Flags59 = e.flags59;
    r.Flags61 = e.flags61;
    r.CalloutIndex = e.callout;
    std::memcpy(at, &r, sizeof(r));
    at += sizeof(r);
  }
  for (const QEL_BOARD_FIXED_RESOURCE &f : t.fixed) {
    std::memcpy(at, &f, sizeof(f));
    at += sizeof(f);
  }
  return bytes;
}

BoardPciTopology DefaultBoardPciTopology() {
  BoardPciTopology t;
  // An entry's position is its board index, which children name as parent, so these first seven
  // must stay in the order of DefaultPciIndex. The host bridge at index 0 names itself.
  t.entries.push_back({0, 0, 0, 0, kDefaultHostBridgeAttributes, "HB0", kQelBoardHostBridge, 0, 0, 0});
  t.entries.push_back({0, 0x00, 0, 0, kDefaultRootBridge0Attributes, "PCI0", kQelBoardRootBridge, 0, 0, 0});
  t.entries.push_back({0, 0x40, 0, 0, 0, "PCI1", kQelBoardRootBridge, 0, 0, 0});
  t.entries.push_back({0, 0x80, 0, 0, 0, "PCI2", kQelBoardRootBridge, 0, 0, 0});
  t.entries.push_back({0, 0xC0, 0, 0, 0, "PCI3", kQelBoardRootBridge, 0, 0, 0});
  t.entries.push_back({DefaultPciIndex::kRootBridge1, 0x40, 1, 1, 0, "", kQelBoardHotPlugCapable, kQelBoardSlot, kQelBoardHasDevSetup, 0});
  t.entries.push_back({DefaultPciIndex::kHotPlugPort, 0x41, 0, 0, 0, "", 0, 0, 0, 0});
  // Root bridge 0's root ports and the boot devices behind them.
  struct Port {
    UINT8 device, function, secondary, endpointFunction;
  };
  constexpr Port kPorts[] = {{0x01, 1, 0x01, 0}, {0x03, 1, 0x21, 1}, {0x08, 1, 0x04, 3}, {0x08, 2, 0x05, 0}};
  for (const Port &p : kPorts) {
    // The index is taken before the port is added, so that the endpoint can name it as parent: the
    // first port becomes 7 and its endpoint 8.
    const UINT32 port = static_cast<UINT32>(t.entries.size());
    t.entries.push_back({DefaultPciIndex::kRootBridge0, 0x00, p.device, p.function, 0, "", 0, 0, 0, 0});
    t.entries.push_back({port, p.secondary, 0, p.endpointFunction, 0, "", 0, 0, 0, 0});
  }
  constexpr UINT64 kUc = EFI_MEMORY_UC;
  t.fixed.push_back({kPciEcamBase, kPciEcamSize, EfiGcdMemoryTypeMemoryMappedIo, kUc, {}});
  t.fixed.push_back({kChipMmioBase, kFlashBase - kChipMmioBase, EfiGcdMemoryTypeMemoryMappedIo, kUc, {}});
  t.fixed.push_back({kFlashBase, kFlashSize, EfiGcdMemoryTypeMemoryMappedIo, kUc, {}});
  t.fixed.push_back({0, 0x1000, EfiGcdIoTypeIo, ~UINT64{0}, {}});
  return t;
}

void AddRootBridgeFunctions(PciConfigSpace &config, UINT64 cardMem32) {
  for (UINT8 bus : {UINT8(0x40), UINT8(0x80), UINT8(0xC0)})
    config.Add(bus, 0, 0, PciFunctionInfo{.vendorId = kAmd, .deviceId = 0x1480, .classCode = 0x060000});
  // A PCI Express root port whose slot is hot-plug capable.
  config.Add(0x40, 1, 0, PciFunctionInfo{.vendorId = kAmd, .deviceId = 0x1482, .classCode = 0x060000});
  AddPciBridge(config, 0x40, 1, 1, 0x41);
  PciFunction *port = config.Find(0x40, 1, 1);
  // The capability's body without its two-byte ID and link header, so the slot capabilities at
  // offset 0x14 land at index 18.
  std::array<UINT8, 58> express{};
  express[0] = 0x42;  // version 2, root port
  express[1] = 0x01;  // slot implemented
  express[18] = 0x60;  // slot capabilities: hot-plug surprise and capable
  port->AddCapability(0x10, express);
  PciFunctionInfo card{.vendorId = 0x15B3, .deviceId = 0x1017, .classCode = 0x020000, .interruptPin = 1};
  card.bars[0] = PciBar::Mem32(static_cast<UINT32>(cardMem32));
  card.bars[2] = PciBar::Mem64(kHotPlugCardPrefetch64, true);
  config.Add(0x41, 0, 0, card);
}

BoardPciInit *BoardPciInit::current_ = nullptr;

BoardPciInit::BoardPciInit(std::vector<Callout> slots) : slots_(std::move(slots)) {
  if (slots_.empty()) slots_.push_back(nullptr);
  // Two words of header, then one pointer for each slot: a single slot gives three words.
  table_.assign(2 + slots_.size(), 0);
  table_[0] = kQelPciInitSignature;
  table_[1] = slots_.size();
  for (size_t i = 0; i < slots_.size(); ++i) {
    QEL_PCI_INIT_CALLOUT fn = Trampoline;
    std::memcpy(&table_[2 + i], &fn, sizeof(fn));
  }
  current_ = this;
}

BoardPciInit::~BoardPciInit() {
  // A newer object may have taken over current_, and it must go on being served.
  if (current_ == this) current_ = nullptr;
}

EFI_STATUS EFIAPI BoardPciInit::Trampoline(QEL_BOARD_PCI_INIT *table, UINT64 *index, QEL_PCI_INIT_PARAMETERS *parameters) {
  BoardPciInit *self = current_;
  // The table must be the current object's own, so a call through an older object's table is
  // turned down. The index is checked before it selects a slot.
  if (self == nullptr || table != self->Table() || index == nullptr || *index >= self->slots_.size()) return EFI_INVALID_PARAMETER;
  // Recorded before the script is looked up, so a slot without one shows in Calls() too.
  self->calls_.emplace_back(*index, parameters != nullptr ? parameters->Step : 0);
  const Callout &c = self->slots_[*index];
  return c ? c(*index, parameters) : EFI_UNSUPPORTED;
}

AmdFabricOptions DefaultFabric(UINT64 mmioBase) {
  AmdFabricOptions o;
  const UINT8 buses[] = {0x00, 0x40, 0x80, 0xC0};
  // Each bridge takes 0x40 buses, the last 0xC0 to 0xFF, so the four leave no gap.
  for (UINT32 i = 0; i < 4; ++i) o.rootBridges.push_back({0, 0, buses[i], static_cast<UINT8>(buses[i] + 0x3F), 0x20 + i});
  o.mmioBase = mmioBase;
  return o;
}

}  // namespace host
