// A network controller function as the board's adapters have them: PCI VPD behind a VPD
// capability (the 16-bit address register with its flag bit 15, the 32-bit data register after
// it), a vendor-specific capability whose MAC window shows the first port's address once its
// select word holds 0x000F (the Mellanox form), and a memory BAR whose registers hold the MAC at
// 0x1E3B20 and 0x1E3BA0 (the Intel E810 form), mapped on the I/O bus wherever the BAR decodes
// while memory decoding is on.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/devices/pci_config.h"
#include "host/io/io_bus.h"

namespace host {

class NicFunction : public PciFunction {
 public:
  // `mmioBus`: where BAR 0's registers are mapped (null: the BAR decodes nothing).
  explicit NicFunction(const PciFunctionInfo &info, IoBus *mmioBus = nullptr);
  ~NicFunction() override;
  NicFunction(const NicFunction &) = delete;
  NicFunction &operator=(const NicFunction &) = delete;

  // The VPD capability with `image` (addresses past it read 0xFF); a read completes after
  // `pollsToComplete` reads of the address register, never when it is nullopt.
  UINT8 AddVpd(std::vector<UINT8> image, std::optional<UINTN> pollsToComplete = 2);
  // The vendor-specific capability with the MAC window (`mac`: 48 bits, most significant byte
  // first on the wire).
  UINT8 AddMacCapability(UINT64 mac);
  // The MAC in BAR 0's registers.
  void SetBarMac(UINT64 mac) { barMac_ = mac; }

  UINT64 ConfigRead(UINT16 offset, UINT32 width) override;
  void ConfigWrite(UINT16 offset, UINT32 width, UINT64 value) override;

  // VPD reads started (address-register writes without the flag).
  UINTN VpdReads() const { return vpdReads_; }
  // The vendor capability's select word as it is now (the firmware must put it back).
  UINT16 MacSelect() const;

  static constexpr UINT64 kBarMacLow = 0x1E3B20;
  static constexpr UINT64 kBarMacHigh = 0x1E3BA0;
  static constexpr UINT16 kMacSelectShow = 0x000F;

 private:
  struct Registers : IoDevice {
    NicFunction &owner;
    explicit Registers(NicFunction &o) : owner(o) {}
    UINT64 Read(UINT64 offset, UINT32 width) override;
    void Write(UINT64, UINT32, UINT64) override {}
  };
  void FollowBar();
  void UpdateMacWindow();

  IoBus *bus_;
  Registers registers_{*this};
  UINT64 mappedAt_ = 0;
  UINT8 vpdCap_ = 0, macCap_ = 0;
  std::vector<UINT8> vpd_;
  std::optional<UINTN> vpdPolls_;
  UINT16 vpdAddress_ = 0;
  UINT32 vpdData_ = 0;
  bool vpdDone_ = false;
  UINTN vpdPollCount_ = 0;
  UINTN vpdReads_ = 0;
  UINT64 capMac_ = 0, barMac_ = 0;
};

// A VPD image: an identifier string, a VPD-R with `keywords` (name, value) and its RV checksum,
// then the end tag.
std::vector<UINT8> BuildVpdImage(const std::string &identifier, const std::vector<std::pair<std::string, std::string>> &keywords);

}  // namespace host
