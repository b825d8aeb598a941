// PspNvEraseSmm on a platform with the board's PSP directory in flash, the SMM PSP flash service,
// the PCD tokens and HOB the earlier phases leave, and SmmCoreServices' buffer check: which
// regions one request erases, that only one request is served, that none is after ready-to-boot,
// and what the flash holds afterwards.
#include "smm/psp_nv_erase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "host/devices/psp_model.h"
#include "host/flash/flash_part.h"
#include "host/pcd/pcd_store.h"
#include "host/platform.h"
#include "lib/psp_directory.h"
#include "lib/uefi_lib.h"
#include "smm/smm_core_services.h"

namespace smmtest {
namespace {

// Both are addresses in the memory-mapped flash window. Indexing the flash image itself takes the
// plain offset, so Erased subtracts the flash base again.
constexpr UINT64 kNv = host::kFlashBase + host::psp::kNvDataOffset;
constexpr UINT64 kFtpm = host::kFlashBase + host::psp::kFtpmNvOffset;

// The defaults describe a boot with a pending prompt whose HOB asks for the PSP's own region only.
// A test names just the fields in which its boot differs.
struct Earlier {
  bool pending = true;                // PCD 0x10000 names a buffer
  // Three situations are kept apart: nullopt adds no HOB at all, an empty vector adds a HOB
  // without data, and otherwise byte 0 is the flag.
  std::optional<std::vector<UINT8>> hob = std::vector<UINT8>{1};
  bool bothRegions = false;           // PCD 122
  bool nvEntry = true, ftpmEntry = true;
  bool pspFlash = true;
};

// One boot of a board with a pending prompt, as the earlier phases left it.
class EraseBoard {
 public:
  // The work is in Start because gtest's ASSERT macros return from the enclosing function, which a
  // constructor does not allow. A failed ASSERT leaves ok false, so callers check it before
  // relying on the board.
  explicit EraseBoard(const Earlier &setup) { Start(setup); }
  void Start(const Earlier &setup) {
    smm::State() = smm::SmmCoreServices{};
    host::PspModel::LayDown(flash);
    if (!setup.nvEntry || !setup.ftpmEntry) DropEntries(setup);
    platform.Io().MapMmio(host::kFlashBase, host::kFlashSize, &flash.Mmio());
    image = platform.CreateTestImage("PspNvEraseSmm");
    ASSERT_EQ(PlatformLibInit(image, platform.SystemTable()), EFI_SUCCESS);
    buffer = Allocate(64);
    // The PCD holds 32 bits, so the buffer's address has to fit below 4 GB. Without a pending
    // prompt the token still exists, with the value 0.
    pcd.Define(&kAmdPspTokenSpaceGuid, kPcdPspNvEraseBuffer, host::PcdType::U32, setup.pending ? reinterpret_cast<UINTN>(buffer) : 0);
    pcd.Define(&kAmdPspTokenSpaceGuid, kPcdPspNvEraseBufferSize, host::PcdType::U32, kPspNvEraseRequestSize);
    pcd.Define(nullptr, kPcdPspNvEraseBothRegions, host::PcdType::Bool, setup.bothRegions);
    ASSERT_EQ(pcd.Install(platform.BootServices()), EFI_SUCCESS);
    if (setup.hob) {
      ASSERT_EQ(platform.Hobs().AddGuid(kPspNvEraseHobGuid, *setup.hob), EFI_SUCCESS);
    }
    if (setup.pspFlash) {
      ASSERT_EQ(psp.InstallSmm(platform.Smm()), EFI_SUCCESS);
    }
    // The core services start before the erase driver because its handler depends on their buffer
    // check. The PCDs, the HOB and the flash service are in place by now too.
    ASSERT_EQ(platform.Smm().EnterSmm([&] { return smm::SmmCoreServicesStart(platform.SystemTable(), platform.Smm().Smst()); }), EFI_SUCCESS);
    ASSERT_EQ(platform.Smm().EnterSmm([&] { return smm::PspNvEraseSmmEntry(image, platform.SystemTable(), platform.Smm().Smst()); }), EFI_SUCCESS);
    // Taken after DropEntries has rewritten the directory, so that later comparisons show only
    // what a request changed.
    before.assign(flash.Image().begin(), flash.Image().end());
    ok = true;
  }
  bool ok = false;
  // The destructor's body runs before the members are destroyed, so the global states let go of
  // this board while its platform still exists. It also gives the next board in the same process a
  // fresh start.
  ~EraseBoard() {
    smm::EraseState() = smm::PspNvEraseState{};
    smm::State() = smm::SmmCoreServices{};
    PlatformLibRelease();
  }
  EraseBoard(const EraseBoard &) = delete;
  EraseBoard &operator=(const EraseBoard &) = delete;

  // A directory without the entries the setup leaves out (its type changed, the checksum kept right).
  void DropEntries(const Earlier &setup) {
    std::vector<UINT8> directory(flash.Image().begin() + host::psp::kDirectoryOffset, flash.Image().begin() + host::psp::kDirectoryOffset + 64);
    for (size_t at = sizeof(PspDirectoryHeader); at < directory.size(); at += sizeof(PspDirectoryEntry)) {
      // The first byte of an entry is its type. Changing it in place keeps the entry count and the
      // other entries' positions, so the directory stays well formed and only the lookup of that
      // type fails.
      if ((directory[at] == kPspEntryPspNvData && !setup.nvEntry) || (directory[at] == kPspEntryFtpmNvData && !setup.ftpmEntry)) directory[at] = 0x7E;
    }
    // The checksum covers everything from byte 8 on, which leaves out the cookie and the
    // checksum's own four bytes at offset 4. It has to be computed after the types have changed.
    const UINT32 sum = PspDirectoryChecksum(std::span<const UINT8>(directory).subspan(8));
    std::memcpy(&directory[4], &sum, 4);
    flash.Program(host::psp::kDirectoryOffset, directory);
  }
  UINT8 *Allocate(UINTN size, EFI_MEMORY_TYPE type = EfiRuntimeServicesData) {
    void *p = nullptr;
    EXPECT_EQ(platform.BootServices()->AllocatePool(type, size, &p), EFI_SUCCESS);
    return static_cast<UINT8 *>(p);
  }
  // Goes the whole way through the communicate path: a header naming the request GUID with a
  // message length of 1, then the answer byte directly behind it. EFI_NOT_FOUND comes back when no
  // handler is registered for the GUID.
  EFI_STATUS Send(UINT8 answer) {
    EFI_MM_COMMUNICATE_HEADER header{kPspNvEraseRequestGuid, 1};
    std::memcpy(buffer, &header, sizeof header);
    buffer[sizeof header] = answer;
    UINTN size = kPspNvEraseRequestSize;
    return platform.Smm().Communicate(buffer, &size);
  }
  // Takes a mapped address, not an offset. Erased flash reads 0xFF, so a single other byte means
  // the region was not, or not fully, erased.
  bool Erased(UINT64 address, UINT32 size) const {
    for (UINT64 i = 0; i < size; ++i)
      if (flash.Image()[address - host::kFlashBase + i] != 0xFF) return false;
    return true;
  }
  // Every byte outside the erased regions is as it was.
  bool RestUnchanged(bool nv, bool ftpm) const {
    const auto now = flash.Image();
    // Compares the half-open range [from, to). The image is cut into five pieces: before, between
    // and after the two regions are compared in any case, the regions themselves only when they
    // are not expected to be erased. This needs the PSP's own region to lie below the fTPM's.
    auto same = [&](UINT64 from, UINT64 to) { return std::equal(now.begin() + from, now.begin() + to, before.begin() + from); };
    const UINT64 nvAt = host::psp::kNvDataOffset, ftpmAt = host::psp::kFtpmNvOffset;
    return same(0, nvAt) && (nv || same(nvAt, nvAt + host::psp::kNvDataSize)) && same(nvAt + host::psp::kNvDataSize, ftpmAt) &&
           (ftpm || same(ftpmAt, ftpmAt + host::psp::kFtpmNvSize)) && same(ftpmAt + host::psp::kFtpmNvSize, now.size());
  }

  host::FlashPart flash;
  host::HostPlatform platform;
  host::PcdStore pcd;
  // Refers to flash, so it must stay declared after it: members are destroyed in reverse order.
  host::PspModel psp{flash, host::psp::kOtherProcessor};
  EFI_HANDLE image = nullptr;
  UINT8 *buffer = nullptr;
  std::vector<UINT8> before;
};

TEST(PspErase, OneRequestErasesWhatTheEarlierPhasesAskedFor) {
  // nv and ftpm are the regions expected to be erased. With both asked for but the PSP's own entry
  // missing, for instance, that region is passed over and the fTPM's still goes.
  struct Case {
    const char *what;
    Earlier setup;
    UINT8 answer;
    bool nv, ftpm;
  } cases[] = {
      {"the answer is keep", {}, 0, false, false},
      {"no HOB flag and PCD 122 FALSE: the mask is 0", {.hob = std::nullopt}, 1, false, false},
      {"the HOB's byte 0", {.hob = std::vector<UINT8>{0}}, 1, false, false},
      {"a HOB without data", {.hob = std::vector<UINT8>{}}, 1, false, false},
      {"the HOB asks for the PSP's own region", {}, 1, true, false},
      {"PCD 122 asks for both", {.hob = std::nullopt, .bothRegions = true}, 1, true, true},
      {"both asked, the PSP's own entry missing", {.bothRegions = true, .nvEntry = false}, 1, false, true},
      {"no SMM PSP flash service", {.bothRegions = true, .pspFlash = false}, 1, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own board, since one request uses up the handler. The old board's
    // destructor resets the global states at the end of each pass.
    EraseBoard b(c.setup);
    ASSERT_TRUE(b.ok);
    // The status is EFI_SUCCESS even in the cases that erase nothing, so only the flash contents
    // tell the cases apart.
    EXPECT_EQ(b.Send(c.answer), EFI_SUCCESS);
    EXPECT_EQ(b.Erased(kNv, host::psp::kNvDataSize), c.nv);
    EXPECT_EQ(b.Erased(kFtpm, host::psp::kFtpmNvSize), c.ftpm);
    EXPECT_TRUE(b.RestUnchanged(c.nv, c.ftpm)) << "the two regions and nothing else";
    // The second request always says erase. In the first case it shows that even the answer keep
    // used up the handler.
    EXPECT_EQ(b.Send(1), EFI_NOT_FOUND) << "the handler went with the first request";
    EXPECT_EQ(b.Erased(kNv, host::psp::kNvDataSize), c.nv) << "and the second erased nothing";
  }
}

TEST(PspErase, WithoutAPendingPromptNoHandlerIsRegistered) {
  // Both regions are asked for, so the missing prompt is the only reason left for the flash to
  // stay as it was.
  EraseBoard b({.pending = false, .bothRegions = true});
  EXPECT_EQ(smm::EraseState().handler, nullptr);
  EXPECT_EQ(b.Send(1), EFI_NOT_FOUND);
  EXPECT_FALSE(b.Erased(kNv, host::psp::kNvDataSize));
}

TEST(PspErase, APendingPromptWithoutTheSmmTableIsAnError) {
  EraseBoard b({});
  // Starting the board has already registered a handler. Clearing the state first lets the null
  // check below show that the failed entry stored none.
  smm::EraseState() = smm::PspNvEraseState{};
  EXPECT_EQ(smm::PspNvEraseSmmEntry(b.image, b.platform.SystemTable(), nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(smm::EraseState().handler, nullptr);
}

TEST(PspErase, AfterReadyToBootTheOperatingSystemCannotEraseThroughSmm) {
  EraseBoard b({.bothRegions = true});
  b.platform.Smm().SignalReadyToBoot();
  EXPECT_EQ(b.Send(1), EFI_NOT_FOUND);
  EXPECT_FALSE(b.Erased(kNv, host::psp::kNvDataSize));
  EXPECT_FALSE(b.Erased(kFtpm, host::psp::kFtpmNvSize));
}

TEST(PspErase, ABufferTheCheckRefusesLeavesTheHandlerForAnotherTry) {
  EraseBoard b({.bothRegions = true});
  host::HostPlatform &platform = b.platform;
  UINT8 *buffer = b.buffer;
  UINTN one = 1, none = 0;
  // The handler is called directly, inside SMM, so that the test can choose the data pointer and
  // size that Communicate would otherwise derive from the message.
  const EFI_STATUS inSmram = platform.Smm().EnterSmm([&] {
    void *smram = nullptr;
    platform.Smm().Smst()->SmmAllocatePool(EfiRuntimeServicesData, 8, &smram);
    *static_cast<UINT8 *>(smram) = 1;
    return smm::PspNvEraseHandler(smm::EraseState().handler, nullptr, smram, &one);
  });
  EXPECT_EQ(inSmram, EFI_ACCESS_DENIED) << "a data byte in SMRAM";
  // The data starts at byte 24, behind the header's 16-byte GUID and 8-byte length. The pointer is
  // good here; only the size of 0 is refused.
  EXPECT_EQ(platform.Smm().EnterSmm([&] { return smm::PspNvEraseHandler(smm::EraseState().handler, nullptr, buffer + 24, &none); }),
            EFI_INVALID_PARAMETER)
      << "a message too short to hold the byte";
  EXPECT_EQ(platform.Smm().EnterSmm([&] { return smm::PspNvEraseHandler(smm::EraseState().handler, nullptr, nullptr, &one); }), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(b.Erased(kNv, host::psp::kNvDataSize));
  EXPECT_EQ(b.Send(1), EFI_SUCCESS) << "the handler is still there";
  EXPECT_TRUE(b.Erased(kNv, host::psp::kNvDataSize));
  EXPECT_TRUE(b.Erased(kFtpm, host::psp::kFtpmNvSize));
}

TEST(PspErase, TheFirstEraseErrorIsTheAnswerAndTheSecondRegionStillGoes) {
  EraseBoard b({.bothRegions = true});
  host::HostPlatform &platform = b.platform;
  UINT8 *buffer = b.buffer;
  // The PSP's own region is erased first, so the failing first call hits that one and the fTPM's
  // erase is the second.
  b.flash.FailCall(host::FlashOp::Erase, 1);
  const EFI_STATUS status = platform.Smm().EnterSmm([&] {
    UINTN one = 1;
    buffer[24] = 1;
    return smm::PspNvEraseHandler(smm::EraseState().handler, nullptr, buffer + 24, &one);
  });
  EXPECT_EQ(status, EFI_DEVICE_ERROR);
  EXPECT_FALSE(b.Erased(kNv, host::psp::kNvDataSize));
  EXPECT_TRUE(b.Erased(kFtpm, host::psp::kFtpmNvSize));
  EXPECT_EQ(smm::EraseState().handler, nullptr) << "gone whatever the erase did";
  // An ASSERT, because the next line indexes the list. Two entries show that the failure did not
  // end the loop over the regions.
  ASSERT_EQ(b.psp.Erases().size(), 2u);
  EXPECT_EQ(b.psp.Erases()[0].status, EFI_DEVICE_ERROR);
}

TEST(PspDirectory, EntriesAreFoundOnlyInADirectoryThatHoldsTogether) {
  host::FlashPart flash;
  host::PspModel::LayDown(flash);
  const auto image = flash.Image();
  const std::vector<UINT8> good(image.begin() + host::psp::kDirectoryOffset, image.begin() + host::psp::kDirectoryOffset + 64);
  PspRegion region;
  ASSERT_EQ(PspDirectoryFindInBytes(good, kPspEntryFtpmNvData, region), EFI_SUCCESS);
  EXPECT_EQ(region.address, kFtpm);
  EXPECT_EQ(region.size, host::psp::kFtpmNvSize);
  EXPECT_EQ(PspDirectoryFindInBytes(good, 0x33, region), EFI_NOT_FOUND);
  // Changes one 32-bit field and recomputes the checksum, so that a refusal comes from the field
  // and not from a stale sum. A change at offset 4 is the checksum itself and is left wrong.
  auto with = [&](size_t at, UINT32 value) {
    std::vector<UINT8> d = good;
    std::memcpy(&d[at], &value, 4);
    const UINT32 sum = PspDirectoryChecksum(std::span<const UINT8>(d).subspan(8));
    if (at != 4) std::memcpy(&d[4], &sum, 4);
    return d;
  };
  // The header takes 16 bytes and each entry 16, so these 64 bytes hold three entries; a count of
  // 9 would need 160. The fTPM entry is the third, at offset 48, with its size at +4 and its
  // address at +8. Damage to the directory as a whole gives EFI_VOLUME_CORRUPTED, an unusable
  // region in a sound directory EFI_NOT_FOUND.
  struct Case {
    const char *what;
    std::vector<UINT8> directory;
    EFI_STATUS expected;
  } cases[] = {
      {"a wrong checksum", with(4, 0x12345678), EFI_VOLUME_CORRUPTED},
      {"a wrong cookie", with(0, 0x44535024), EFI_VOLUME_CORRUPTED},
      {"more entries than the bytes hold", with(8, 9), EFI_VOLUME_CORRUPTED},
      {"more entries than a directory may have", with(8, 65), EFI_VOLUME_CORRUPTED},
      {"a region past the flash's end", with(16 * 3 + 8 + 4, 0x00FFF000 + 0x10000), EFI_NOT_FOUND},
      {"a region below the flash", with(16 * 3 + 8, 0x1000), EFI_NOT_FOUND},
      {"an empty region", with(16 * 3 + 4, 0), EFI_NOT_FOUND},
      {"too short for its header", std::vector<UINT8>(good.begin(), good.begin() + 12), EFI_VOLUME_CORRUPTED},
  };
  for (const Case &c : cases) EXPECT_EQ(PspDirectoryFindInBytes(c.directory, kPspEntryFtpmNvData, region), c.expected) << c.what;
}

}  // namespace
}  // namespace smmtest
