/*
 * Exercises FlashPart through its public calls, mostly on a 64 KiB part, and compares the image,
 * the returned status, the counters and the recorded violations. The in-memory tests cover the bit
 * rules, address ranges, write enable, scripted failures and the virtual base. Most file-backed
 * ones cut the power at a chosen point, catch the reset, then open the file again, as a new part
 * or as raw bytes, to see what the next boot would find.
 */
#include "host/flash/flash_part.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "host/core/reset.h"

namespace host {
namespace {

constexpr UINT64 kBase = kFlashBase;
constexpr UINT32 kBlock = 0x1000;

// A small part (64 KiB) so sweeps and files stay cheap; the default one is the board's 16 MiB.
FlashOptions Small(std::string file = {}) {
  FlashOptions options;
  options.size = 16 * kBlock;
  options.file = std::move(file);
  return options;
}

// Gives each test its own directory, removed before and after it. The name joins process id and
// test name, so tests run in parallel processes do not share files.
class FlashFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("flash_test_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const char *name = "flash.bin") const { return (dir_ / name).string(); }
  std::vector<UINT8> FileBytes(const std::string &path) const {
    // Reads the file without going through FlashPart, so a test sees what was really written. The
    // stream-buffer iterator skips no bytes, whitespace values included; a missing file gives an
    // empty vector.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::filesystem::path dir_;
};

TEST(FlashPart, NewPartIsErased) {
  FlashPart part;
  EXPECT_EQ(part.Size(), kFlashSize);
  EXPECT_EQ(part.Base(), kFlashBase);
  EXPECT_EQ(part.BlockSize(), 0x1000u);
  for (UINT8 b : part.Image().first(64)) EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(part.Image().back(), 0xFF);
}

// after is had AND program, and violation is expected when program has a bit that had lacks.
struct BitCase {
  UINT8 had, program;
  EFI_STATUS status;
  UINT8 after;
  bool violation;
};
constexpr BitCase kBits[] = {
    {0xFF, 0x00, EFI_SUCCESS, 0x00, false},
    {0xFF, 0xA5, EFI_SUCCESS, 0xA5, false},
    {0xA5, 0x05, EFI_SUCCESS, 0x05, false},       // clears more bits
    {0xA5, 0xA5, EFI_SUCCESS, 0xA5, false},       // programs the same value again
    {0x00, 0x00, EFI_SUCCESS, 0x00, false},
    {0x0F, 0xF0, EFI_DEVICE_ERROR, 0x00, true},   // every bit it wants set stays clear
    {0x00, 0x01, EFI_DEVICE_ERROR, 0x00, true},
    {0xFE, 0xFF, EFI_DEVICE_ERROR, 0xFE, true},   // "writing erased" does not erase
    {0xF0, 0x7F, EFI_DEVICE_ERROR, 0x70, true},
};

TEST(FlashPart, ProgramOnlyClearsBits) {
  for (const auto &c : kBits) {
    // A new part per case, so the violation count starts at zero.
    FlashPart part(Small());
    part.Program(0x10, std::array<UINT8, 1>{c.had});
    ASSERT_EQ(part.Enable(), EFI_SUCCESS);
    // The unary plus turns a byte into an int, so the message shows a number and not a character.
    EXPECT_EQ(part.Write(kBase + 0x10, 1, &c.program), c.status) << std::hex << +c.had << "->" << +c.program;
    EXPECT_EQ(part.Image()[0x10], c.after) << std::hex << +c.had << "->" << +c.program;
    EXPECT_EQ(part.Violations().size(), c.violation ? 1u : 0u) << std::hex << +c.had << "->" << +c.program;
    if (c.violation) {
      EXPECT_EQ(part.Violations()[0].kind, FlashViolation::Kind::SetBit);
      EXPECT_EQ(part.Violations()[0].address, kBase + 0x10);
    }
  }
}

TEST(FlashPart, EraseWorksOnWholeBlocksOnly) {
  FlashPart part(Small());
  std::vector<UINT8> zeros(4 * kBlock, 0);
  // Zeros make the erased block stand out from its neighbours.
  part.Program(0, zeros);
  ASSERT_EQ(part.Enable(), EFI_SUCCESS);
  EXPECT_EQ(part.Erase(kBase + kBlock, kBlock), EFI_SUCCESS);
  EXPECT_EQ(part.Image()[kBlock - 1], 0x00) << "the block before is untouched";
  EXPECT_EQ(part.Image()[kBlock], 0xFF);
  EXPECT_EQ(part.Image()[2 * kBlock - 1], 0xFF);
  EXPECT_EQ(part.Image()[2 * kBlock], 0x00) << "the block after is untouched";
  EXPECT_EQ(part.BlocksErased(), 1u);

  struct Case {
    UINT64 address, size;
  };
  // In turn: a start one byte off, a length one byte over, half a block, and a whole block's
  // length starting mid-block.
  const Case bad[] = {{kBase + 1, kBlock}, {kBase, kBlock + 1}, {kBase, kBlock / 2}, {kBase + kBlock / 2, kBlock}};
  for (const auto &c : bad) {
    EXPECT_EQ(part.Erase(c.address, c.size), EFI_INVALID_PARAMETER) << std::hex << c.address << "+" << c.size;
  }
  EXPECT_EQ(part.Image()[0], 0x00) << "a refused erase changes nothing";
  EXPECT_EQ(part.BlocksErased(), 1u);
  // An aligned empty range passes the checks and erases no block.
  EXPECT_EQ(part.Erase(kBase, 0), EFI_SUCCESS);
}

TEST(FlashPart, AddressesOutsideThePartAreRefused) {
  FlashPart part(Small());
  ASSERT_EQ(part.Enable(), EFI_SUCCESS);
  UINT8 buffer[16] = {};
  const UINT64 end = kBase + part.Size();
  struct Case {
    UINT64 address, size;
    bool ok;
  };
  const Case cases[] = {
      {kBase, 16, true},
      {end - 16, 16, true},
      {end - 15, 16, false},       // runs one byte past the end
      {end, 0, true},              // an empty range at the very end
      {end, 1, false},
      {kBase - 1, 1, false},
      {0, 16, false},
      {~0ull - 4, 16, false},      // the sum would wrap
      {kBase + 8, ~0ull - 4, false},
  };
  // The two wrapping cases are caught by different tests in Translate: the first because its start
  // lies past the part's size, the second because its length exceeds the bytes left after offset
  // 8.
  for (const auto &c : cases) {
    EFI_STATUS want = c.ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    EXPECT_EQ(part.Read(c.address, c.size, buffer), want) << std::hex << c.address << "+" << c.size;
    // The buffer is all zeros, which only clears bits, so an accepted write cannot fail with a
    // set-bit error.
    EXPECT_EQ(part.Write(c.address, c.size, buffer), c.ok ? EFI_SUCCESS : EFI_INVALID_PARAMETER) << std::hex << c.address;
  }
  EXPECT_EQ(part.Read(kBase, 1, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(part.Write(kBase, 1, nullptr), EFI_INVALID_PARAMETER);
}

TEST(FlashPart, WritesNeedEnable) {
  FlashPart part(Small());
  const UINT8 data[4] = {1, 2, 3, 4};
  EXPECT_FALSE(part.WriteEnabled());
  EXPECT_EQ(part.Write(kBase, 4, data), EFI_WRITE_PROTECTED);
  EXPECT_EQ(part.Erase(kBase, kBlock), EFI_WRITE_PROTECTED);
  EXPECT_EQ(part.Image()[0], 0xFF);
  // One for the write and one for the erase, each refused before its call was counted.
  EXPECT_EQ(part.Violations().size(), 2u);
  EXPECT_EQ(part.Violations()[0].kind, FlashViolation::Kind::WriteDisabled);
  ASSERT_EQ(part.Enable(), EFI_SUCCESS);
  EXPECT_EQ(part.Write(kBase, 4, data), EFI_SUCCESS);
  ASSERT_EQ(part.Disable(), EFI_SUCCESS);
  EXPECT_EQ(part.Erase(kBase, kBlock), EFI_WRITE_PROTECTED);
  UINT8 back[4] = {};
  EXPECT_EQ(part.Read(kBase, 4, back), EFI_SUCCESS) << "reads never need enable";
  EXPECT_EQ(back[3], 4);
  EXPECT_EQ(part.WriteCalls(), 1u) << "refused calls do not count";
}

TEST(FlashPart, ScriptedFailuresHitTheNthCallAfterPartOfIt) {
  FlashPart part(Small());
  ASSERT_EQ(part.Enable(), EFI_SUCCESS);
  const UINT8 data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  // No write has been made yet, so this is stored for write number 2.
  part.FailCall(FlashOp::Write, 2, 3);
  EXPECT_EQ(part.Write(kBase, 8, data), EFI_SUCCESS);
  EXPECT_EQ(part.Write(kBase + 0x100, 8, data), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Image()[0x102], 2) << "three bytes went in before the failure";
  EXPECT_EQ(part.Image()[0x103], 0xFF);
  EXPECT_EQ(part.BytesProgrammed(), 11u);
  EXPECT_EQ(part.Write(kBase + 0x200, 8, data), EFI_SUCCESS) << "a failure hits one call only";

  std::vector<UINT8> zeros(3 * kBlock, 0);
  // Program leaves the erase count alone, so the failure below still hits the first erase.
  part.Program(4 * kBlock, zeros);
  part.FailCall(FlashOp::Erase, 1, 1);
  EXPECT_EQ(part.Erase(kBase + 4 * kBlock, 3 * kBlock), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Image()[4 * kBlock], 0xFF) << "the first block was erased";
  EXPECT_EQ(part.Image()[5 * kBlock], 0x00) << "the second was not";
  EXPECT_EQ(part.BlocksErased(), 1u);

  // One erase has been counted, the failed one included, so this is stored for number 2.
  part.FailCall(FlashOp::Erase, 1, 0);
  EXPECT_EQ(part.Erase(kBase + 5 * kBlock, kBlock), EFI_DEVICE_ERROR);
  EXPECT_EQ(part.Image()[5 * kBlock], 0x00) << "failing before the first unit changes nothing";
}

TEST(FlashPart, ReadsByAddressAndRefusesWritesByAddress) {
  FlashPart part(Small());
  const UINT8 bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  part.Program(0x40, bytes);
  IoDevice &mmio = part.Mmio();
  EXPECT_EQ(mmio.Read(0x40, 1), 0x11u);
  EXPECT_EQ(mmio.Read(0x40, 2), 0x2211u);
  EXPECT_EQ(mmio.Read(0x40, 4), 0x44332211u);
  EXPECT_EQ(mmio.Read(0x40, 8), 0x8877665544332211ull);
  // Two bytes remain there and four are wanted, so the whole read answers all ones, not just the
  // missing half.
  EXPECT_EQ(mmio.Read(part.Size() - 2, 4), ~0ull) << "a read across the end floats high";
  mmio.Write(0x40, 4, 0);
  EXPECT_EQ(part.Image()[0x40], 0x11);
  ASSERT_EQ(part.Violations().size(), 1u);
  EXPECT_EQ(part.Violations()[0].kind, FlashViolation::Kind::WriteByAddress);
  EXPECT_EQ(part.Violations()[0].address, kBase + 0x40);
}

TEST(FlashPart, VirtualBaseAnswersToo) {
  FlashPart part(Small());
  constexpr UINT64 kVirtual = kFlashBase + kVirtualOffset;
  UINT8 byte = 0;
  EXPECT_EQ(part.Read(kVirtual, 1, &byte), EFI_INVALID_PARAMETER);
  part.SetVirtualBase(kVirtual);
  EXPECT_EQ(part.Read(kVirtual + 5, 1, &byte), EFI_SUCCESS);
  EXPECT_EQ(part.Read(kBase + 5, 1, &byte), EFI_SUCCESS) << "the physical address still works";
  EXPECT_EQ(part.Read(kVirtual + part.Size(), 1, &byte), EFI_INVALID_PARAMETER);
}

// Runs op on a fresh file-backed part with the power cut after `cut` units; true when it reset.
template <typename Op>
bool RunWithCut(const std::string &path, const std::vector<UINT8> &start, UINT64 cut, Op op) {
  // The old file must go first, or the new part would load it and ignore start.
  std::filesystem::remove(path);
  FlashOptions options = Small(path);
  options.initialImage = start;
  FlashPart part(options);
  // Enable spends no unit, so the count starts with op's first byte or block.
  part.CutPowerAfter(cut);
  EXPECT_EQ(part.Enable(), EFI_SUCCESS);
  try {
    op(part);
  } catch (const ResetException &reset) {
    EXPECT_EQ(reset.cause, ResetCause::PowerCut);
    EXPECT_FALSE(part.WriteEnabled()) << "a part that lost power comes back write-disabled";
    // part is destroyed on return, so the file is closed before the caller opens it again.
    return true;
  }
  return false;
}

TEST_F(FlashFile, PowerCutSweepOverEveryProgrammedByte) {
  std::vector<UINT8> data(24);
  // Values run from 0x80 to 0x97, never 0xFF, so a programmed byte cannot be mistaken for an
  // erased one.
  for (UINTN i = 0; i < data.size(); ++i) data[i] = static_cast<UINT8>(0x80 + i);
  auto program = [&](FlashPart &part) { EXPECT_EQ(part.Write(kBase + 0x300, data.size(), data.data()), EFI_SUCCESS); };

  // Once without a cut, to count the points.
  UINT64 points;
  {
    FlashPart part(Small());
    ASSERT_EQ(part.Enable(), EFI_SUCCESS);
    program(part);
    points = part.Units();
  }
  ASSERT_EQ(points, data.size());
  // Runs one past the last cut that bites: with 24 units, a budget of 23 stops the last byte and
  // 24 lets the write finish.
  for (UINT64 cut = 0; cut <= points; ++cut) {
    bool reset = RunWithCut(Path(), {}, cut, program);
    EXPECT_EQ(reset, cut < points) << "cut " << cut;
    // What the next boot finds is what the file holds.
    FlashPart after(Small(Path()));
    // With cut 5, bytes 0 to 4 are new and 5 onwards still erased: the interrupted byte keeps its
    // old value.
    for (UINT64 i = 0; i < data.size(); ++i)
      ASSERT_EQ(after.Image()[0x300 + i], i < cut ? data[i] : 0xFF) << "cut " << cut << " byte " << i;
  }
}

TEST_F(FlashFile, PowerCutSweepOverEveryErasedBlock) {
  // All zeros, so that erased and untouched bytes can be told apart.
  std::vector<UINT8> start(16 * kBlock, 0x00);
  auto erase = [](FlashPart &part) { EXPECT_EQ(part.Erase(kBase + 2 * kBlock, 3 * kBlock), EFI_SUCCESS); };
  for (UINT64 cut = 0; cut <= 3; ++cut) {
    bool reset = RunWithCut(Path(), start, cut, erase);
    EXPECT_EQ(reset, cut < 3) << "cut " << cut;
    FlashPart after(Small(Path()));
    auto image = after.Image();
    // For cut 1, the first block is erased whole, the second to its middle, and the third not at
    // all.
    for (UINT64 block = 0; block < 3; ++block) {
      UINT64 at = (2 + block) * kBlock;
      UINT8 first = image[at], last = image[at + kBlock - 1];
      if (block < cut) {
        EXPECT_EQ(first, 0xFF) << "cut " << cut << " block " << block;
        EXPECT_EQ(last, 0xFF) << "cut " << cut << " block " << block;
      } else if (block == cut) {
        // The block the power failed in: first half erased, second half as it was.
        EXPECT_EQ(image[at + kBlock / 2 - 1], 0xFF) << "cut " << cut;
        EXPECT_EQ(image[at + kBlock / 2], 0x00) << "cut " << cut;
      } else {
        EXPECT_EQ(first, 0x00) << "cut " << cut << " block " << block;
      }
    }
    // The last byte of block 1 and the first of block 5, on either side of erased blocks 2 to 4.
    EXPECT_EQ(image[2 * kBlock - 1], 0x00) << "outside the range nothing changed";
    EXPECT_EQ(image[5 * kBlock], 0x00);
  }
}

// The runner's --power-cut: the nth operation of either kind loses power halfway through it, and
// the file keeps what the part held at that moment.
TEST_F(FlashFile, PowerCutInTheNthOperationStopsItHalfway) {
  // Three places in separate blocks, so no operation disturbs the bytes another is judged by.
  constexpr UINT64 kFirst = 0x100, kBlockB = 4 * kBlock, kLast = 8 * kBlock + 0x10;
  const std::vector<UINT8> zeros(8, 0x00);
  // Only three operations run, so nth 4 is the control: the cut stays pending and no reset comes.
  for (UINT64 nth = 1; nth <= 4; ++nth) {
    std::filesystem::remove(Path());
    FlashOptions options = Small(Path());
    options.initialImage.assign(16 * kBlock, 0xFF);
    // The block to erase starts as zeros so its erase shows; the rest stays 0xFF for the writes.
    std::fill_n(options.initialImage.begin() + kBlockB, kBlock, 0x00);
    bool reset = false;
    {
      FlashPart part(options);
      part.CutPowerInCall(nth);
      ASSERT_EQ(part.Enable(), EFI_SUCCESS);
      try {
        EXPECT_EQ(part.Write(kBase + kFirst, zeros.size(), zeros.data()), EFI_SUCCESS);
        EXPECT_EQ(part.Erase(kBase + kBlockB, kBlock), EFI_SUCCESS);
        EXPECT_EQ(part.Write(kBase + kLast, zeros.size(), zeros.data()), EFI_SUCCESS);
      } catch (const ResetException &cut) {
        EXPECT_EQ(cut.cause, ResetCause::PowerCut);
        reset = true;
      }
    }
    EXPECT_EQ(reset, nth <= 3) << "operation " << nth;
    const std::vector<UINT8> image = FileBytes(Path());
    ASSERT_EQ(image.size(), 16 * kBlock);
    // Each operation before the cut is whole, the cut one half done, the ones after it not begun.
    auto expect = [&](UINT64 at, UINT8 value, const char *what) { EXPECT_EQ(image[at], value) << what << ", cut in operation " << nth; };
    expect(kFirst + 3, 0x00, "first write, first half");
    // Eight bytes halved give a budget of 4: offsets 0 to 3 are programmed and offset 4 is the
    // first one lost.
    expect(kFirst + 4, nth == 1 ? 0xFF : 0x00, "first write, second half");
    expect(kBlockB, nth == 1 ? 0x00 : 0xFF, "erase, first half");
    // One block halved gives a budget of 0, so the cut falls in the block itself: for nth 2 its
    // first byte reads 0xFF and its last stays 0x00.
    expect(kBlockB + kBlock - 1, nth <= 2 ? 0x00 : 0xFF, "erase, second half");
    expect(kLast, nth <= 2 ? 0xFF : 0x00, "last write, first half");
    expect(kLast + 4, nth <= 3 ? 0xFF : 0x00, "last write, second half");
  }
}

TEST_F(FlashFile, ImagePersistsAcrossParts) {
  std::vector<UINT8> initial = {0xDE, 0xAD};
  {
    FlashOptions options = Small(Path());
    options.initialImage = initial;
    FlashPart part(options);
    EXPECT_EQ(part.Image()[0], 0xDE) << "a new file starts from the given image";
    EXPECT_EQ(part.Image()[2], 0xFF) << "padded with erased bytes";
    ASSERT_EQ(part.Enable(), EFI_SUCCESS);
    const UINT8 byte = 0x12;
    ASSERT_EQ(part.Write(kBase + 0x1234, 1, &byte), EFI_SUCCESS);
    // Flushed at once: the file already holds it while the part is alive.
    EXPECT_EQ(FileBytes(Path())[0x1234], 0x12);
  }
  EXPECT_EQ(FileBytes(Path()).size(), 16 * kBlock);
  FlashOptions options = Small(Path());
  // Zeros would show at offset 0 if this image were used.
  options.initialImage = {0x00, 0x00};
  FlashPart again(options);
  EXPECT_EQ(again.Image()[0], 0xDE) << "an existing file wins over the initial image";
  EXPECT_EQ(again.Image()[0x1234], 0x12);
}

TEST_F(FlashFile, AFileOfAnotherSizeIsRefusedAndKept) {
  {
    std::ofstream out(Path(), std::ios::binary);
    // Two bytes, not none: an empty file would count as new and be filled.
    out.write("\x01\x02", 2);
  }
  EXPECT_THROW(FlashPart part(Small(Path())), std::runtime_error);
  EXPECT_EQ(FileBytes(Path()), (std::vector<UINT8>{1, 2})) << "someone else's image must not be cut or padded";
}

}  // namespace
}  // namespace host
