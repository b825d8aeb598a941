// The board's PCI side: QelBoardInfo2 (the table of host bridges, root bridges and devices with
// the fixed resources the chip decodes), a scriptable QelBoardPciInit call-out table, the data
// fabric's services with their boot configuration, and the functions of the root bridges other
// than the first (root complexes, a hot-plug root port holding a card). The default board has
// one host bridge with root bridges at buses 0x00, 0x40, 0x80 and 0xC0, as the fabric has them;
// the boot devices hang below the first (host/board/boot_board.h places their functions).
#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "host/devices/amd_fabric_services.h"
#include "host/devices/pci_config.h"
#include "uefi/protocol/qel_pci.h"

namespace host {

struct BoardPciEntry {
  UINT32 parent = 0;
  UINT8 bus = 0, device = 0, function = 0;
  UINT64 attributes = 0;
  std::string aslName;
  UINT8 flags57 = 0, flags59 = 0, flags61 = 0;
  UINT32 callout = 0;
};

struct BoardPciTopology {
  std::vector<BoardPciEntry> entries;
  std::vector<QEL_BOARD_FIXED_RESOURCE> fixed;
};

// The table's bytes as QelBoardInfo2 presents them.
std::vector<UINT8> BuildBoardInfo2(const BoardPciTopology &topology);

// Board indexes of the default table.
struct DefaultPciIndex {
  static constexpr UINT32 kHostBridge = 0;
  static constexpr UINT32 kRootBridge0 = 1;  // buses 0x00-0x3F, "PCI0"
  static constexpr UINT32 kRootBridge1 = 2;  // buses 0x40-0x7F, "PCI1"
  static constexpr UINT32 kRootBridge2 = 3;
  static constexpr UINT32 kRootBridge3 = 4;
  static constexpr UINT32 kHotPlugPort = 5;  // 40:01.1
  static constexpr UINT32 kHotPlugCard = 6;  // 41:00.0
};
BoardPciTopology DefaultBoardPciTopology();

// Host-bridge allocation attributes of the default board and root bridge 0's supported ones.
inline constexpr UINT64 kDefaultHostBridgeAttributes = 3;  // combine memory and prefetchable, 64-bit decode
inline constexpr UINT64 kDefaultRootBridge0Attributes = 0x1F;  // ISA motherboard and ISA I/O, VGA palette, memory and I/O

// The hot-plug card's BARs.
inline constexpr UINT32 kHotPlugCardMem32 = 0x100000;
inline constexpr UINT64 kHotPlugCardPrefetch64 = 0x1000000;

// The functions of root bridges 1-3: a root complex at bus:00.0 of each, and on root bridge 1 a
// PCI Express root port with a hot-plug slot (40:01.1, secondary 0x41) and a card in it. A card
// with a larger 32-bit BAR can be asked for (a board whose card does not fit below 4 GB).
void AddRootBridgeFunctions(PciConfigSpace &config, UINT64 cardMem32 = kHotPlugCardMem32);

// QelBoardPciInit: slot 0 the common call-out, slots 1.. the entries' own; each runs the script
// given for it (EFI_UNSUPPORTED when none).
class BoardPciInit {
 public:
  using Callout = std::function<EFI_STATUS(UINT64 index, QEL_PCI_INIT_PARAMETERS *parameters)>;
  explicit BoardPciInit(std::vector<Callout> slots = {});
  ~BoardPciInit();
  BoardPciInit(const BoardPciInit &) = delete;
  BoardPciInit &operator=(const BoardPciInit &) = delete;
  QEL_BOARD_PCI_INIT *Table() { return reinterpret_cast<QEL_BOARD_PCI_INIT *>(table_.data()); }
  // Calls seen, in order: the slot index and step.
  const std::vector<std::pair<UINT64, UINT32>> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI Trampoline(QEL_BOARD_PCI_INIT *table, UINT64 *index, QEL_PCI_INIT_PARAMETERS *parameters);
  static BoardPciInit *current_;
  std::vector<Callout> slots_;
  std::vector<UINT64> table_;
  std::vector<std::pair<UINT64, UINT32>> calls_;
};

// The default fabric of the board: four root bridges on socket 0, die 0.
AmdFabricOptions DefaultFabric(UINT64 mmioBase);

}  // namespace host
