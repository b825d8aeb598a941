// The fixed boot order's tests: the boot board with its fixed-boot-order driver, and helpers that
// lay out the fixed boot order's variables, read them back, and stand up media of any size (a
// block device, optionally with a partition carrying a file system) without backing bytes.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "boot/groups/fixed_boot_order.h"
#include "boot/boot_manager.h"
#include "boot/steps.h"
#include "boot/tests/boot_fixture.h"
#include "host/disk/device_paths.h"

namespace boot::testing {

// FixedBootPriorities as a test writes it: each list its entries, then 0x00FF to its end.
struct Priorities {
  UINT8 mode = 1;
  std::vector<UINT16> legacy, uefi, dual;
  bool operator==(const Priorities &) const = default;
};
std::vector<UINT8> PrioritiesBytes(const Priorities &p);
// The lists up to their first 0x00FF.
Priorities ParsePriorities(const std::vector<UINT8> &bytes);
// 0, 1, ..., n - 1.
std::vector<UINT16> Rows(UINT16 n);

// Device-order records: {type, entries}; UINT32 entries for UefiDevOrder, UINT16 ones for the
// legacy orders (their low 16 bits), and setup-order records.
struct Record {
  UINT32 type;
  std::vector<UINT32> entries;
  bool operator==(const Record &) const = default;
};
std::vector<UINT8> UefiOrderBytes(const std::vector<Record> &records);
std::vector<UINT8> LegacyOrderBytes(const std::vector<Record> &records);
std::vector<UINT8> SceOrderBytes(const std::vector<Record> &records);
std::vector<Record> ParseUefiOrder(const std::vector<UINT8> &bytes);
std::vector<Record> ParseLegacyOrder(const std::vector<UINT8> &bytes);
std::vector<Record> ParseSceOrder(const std::vector<UINT8> &bytes);

// Block devices of a given size behind a path, installed on the test's boot services.
class FakeMedia {
 public:
  FakeMedia();
  ~FakeMedia();
  // A whole disk; with a partition, a child at path/HD(1) with a file system on it, else the file
  // system on the disk itself (a medium without a partition table). Returns the disk's handle.
  EFI_HANDLE AddDisk(const std::vector<UINT8> &path, UINT64 bytes, bool partition = true);
  EFI_HANDLE Partition(EFI_HANDLE disk) const;
  // The partition's path (path/HD(1,...)).
  std::vector<UINT8> PartitionPath(EFI_HANDLE disk) const;
  // Block I/O media of an odd shape.
  void SetMedia(EFI_HANDLE disk, UINT64 lastBlock, UINT32 blockSize);

 private:
  struct Device;
  std::vector<std::unique_ptr<Device>> devices_;
};

class FboTest : public BootTest {
 protected:
  void SetUp() override { Start(StepBoard()); }
  void TearDown() override {
    media.reset();
    Stop();
  }

  EFI_STATUS SetFbo(const std::u16string &name, const std::vector<UINT8> &data, UINT32 attributes = 7) {
    return SetVariable(name, data, attributes, &kFixedBootOrderGuid);
  }
  std::optional<std::vector<UINT8>> GetFbo(const std::u16string &name, UINT32 *attributes = nullptr) {
    return GetVariable(name, attributes, &kFixedBootOrderGuid);
  }
  void SetPriorities(const Priorities &p) { ASSERT_EQ(SetFbo(u"FixedBootPriorities", PrioritiesBytes(p)), EFI_SUCCESS); }
  Priorities GetPriorities() {
    auto bytes = GetFbo(u"FixedBootPriorities");
    return bytes ? ParsePriorities(*bytes) : Priorities{0xEE};
  }
  // The built-in tables' default priorities: BootMode 1, each list its rows.
  static Priorities DefaultPriorities() { return {1, Rows(8), Rows(9), Rows(17)}; }
  // The board with the operating system's loader on its ESP and the driver's strings published, for
  // boots of the board's own options.
  void StartWithLoader() {
    host::BootBoardOptions options = StepBoard();
    options.espLoader = true;
    Start(options);
    PublishStrings();
  }
  // One boot's option work: steps 55 to 103 in their order, on a boot manager state of its own
  // (BeforeSteps adds what the boot needs, such as a BMC).
  void RunOptionSteps() {
    ResetState();
    State().imageHandle = image;
    BeforeSteps();
    for (UINTN step = 55; step <= 103; ++step) BdsControlFlow[step]();
  }
  virtual void BeforeSteps() {}
  // Steps 55 and 59 as the control flow runs them.
  void PrepareMaps() {
    InitFixedBootOrder();
    PrepareFixedBootOrder();
  }

  std::unique_ptr<FakeMedia> media = std::make_unique<FakeMedia>();
};

// Priorities and attributes of the options in list order.
std::vector<UINT32> PrioritiesOfList();
std::vector<UINT32> AttributesOfList();
BootOption *FindOption(UINT16 number);

}  // namespace boot::testing
