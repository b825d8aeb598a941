// The VEQ_FILES walk, the upload mark and the watch for HvxOobDataReady.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "host/platform.h"
#include "lib/uefi_lib.h"
#include "security/oob_files.h"
#include "support/support.h"

namespace security {
namespace {

using Bytes = std::vector<UINT8>;

// The length field goes low byte first, so 0x1234 bytes of contents give the header id, 0x34,
// 0x12. It has 16 bits, so the contents must stay below 0x10000 bytes or the record would announce
// fewer than it carries.
Bytes Record(UINT8 id, const Bytes &contents) {
  Bytes out = {id, UINT8(contents.size()), UINT8(contents.size() >> 8)};
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}
// Joins without padding, because the walk expects the next header right after the last content
// byte.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The records list holds what must be visited before the walk ends, truncated whether the data ran
// out inside a record. Ending exactly on a record's last byte, or having no data, is not
// truncation.
struct WalkCase {
  const char *what;
  Bytes data;
  std::vector<std::pair<UINT8, UINTN>> records;  // id, length
  bool truncated;
};

TEST(OobFileWalkTest, VisitsWholeRecordsInOrderAndStopsAtTheFirstTruncatedOne) {
  // The two length bytes differ, so a reader that swaps them gets 0x3412, more than the buffer
  // holds, and fails the case.
  const Bytes big(0x1234, 0xAB);
  const WalkCase cases[] = {
      {"empty", {}, {}, false},
      {"one record", Record(6, {1, 2, 3}), {{6, 3}}, false},
      {"several, unknown ids kept", Cat({Record(7, Bytes(48, 1)), Record(0xEE, {9}), Record(6, Bytes(300, 2))}), {{7, 48}, {0xEE, 1}, {6, 300}}, false},
      {"length above 255, little-endian", Record(4, big), {{4, 0x1234}}, false},
      {"zero-length record", Cat({Record(5, {}), Record(6, {1})}), {{5, 0}, {6, 1}}, false},
      {"one byte of header", {4}, {}, true},
      {"two bytes of header", {4, 1}, {}, true},
      {"contents short by one", Cat({Record(4, {1, 2}), Bytes{6, 3, 0, 1, 2}}), {{4, 2}}, true},
      {"length past the end", Cat({Record(6, {1}), Bytes{7, 0xFF, 0xFF, 0}}), {{6, 1}}, true},
      {"record after a truncated one is not read", Cat({Bytes{6, 10, 0, 1}, Record(7, {1})}), {}, true},
  };
  for (const WalkCase &c : cases) {
    SCOPED_TRACE(c.what);
    OobFileWalk walk(c.data.data(), c.data.size());
    std::vector<std::pair<UINT8, UINTN>> seen;
    OobFile file;
    // An offset names a record's header, not its contents. With contents of 48, 1 and 300 bytes
    // the headers lie at 0, 51 and 55.
    UINTN expectOffset = 0;
    while (walk.Next(file)) {
      EXPECT_EQ(file.offset, expectOffset);
      // Fatal, unlike the other checks in the loop: after a view that leaves the buffer the later
      // positions mean nothing. The next check shows that contents points into the caller's buffer
      // and is no copy.
      ASSERT_LE(file.contents.data() + file.contents.size(), c.data.data() + c.data.size());
      EXPECT_EQ(file.contents.data(), c.data.data() + file.offset + 3);
      expectOffset += 3 + file.contents.size();
      seen.emplace_back(file.id, file.contents.size());
    }
    EXPECT_EQ(seen, c.records);
    EXPECT_EQ(walk.Truncated(), c.truncated);
    EXPECT_FALSE(walk.Next(file));  // stays at its end
  }
  // Null data counts as empty whatever length comes with it; trusting the 10 would read a header
  // through null.
  OobFileWalk none(nullptr, 10);
  OobFile file;
  EXPECT_FALSE(none.Next(file));
  EXPECT_FALSE(none.Truncated());
}

TEST(OobFileWalkTest, OnlyTheUploadVariableItselfIsAnUpload) {
  EFI_GUID other = kVeqFilesGuid;
  // One flipped bit in the last byte shows that the whole GUID is compared. The names one
  // character longer and shorter rule out a prefix match.
  other.Data4[7] ^= 1;
  EXPECT_TRUE(IsVeqFilesWrite(u"VEQ_FILES", &kVeqFilesGuid));
  EXPECT_FALSE(IsVeqFilesWrite(u"VEQ_FILES", &other));
  EXPECT_FALSE(IsVeqFilesWrite(u"VEQ_FILESX", &kVeqFilesGuid));
  EXPECT_FALSE(IsVeqFilesWrite(u"VEQ_FILE", &kVeqFilesGuid));
  EXPECT_FALSE(IsVeqFilesWrite(u"veq_files", &kVeqFilesGuid));
  EXPECT_FALSE(IsVeqFilesWrite(nullptr, &kVeqFilesGuid));
  EXPECT_FALSE(IsVeqFilesWrite(u"VEQ_FILES", nullptr));
}

// A mark needs exactly two decimal digits and the closing dollar sign; text after it is ignored.
// 99 passes, so only the form is checked here.
TEST(OobFileWalkTest, UploadMarks) {
  const struct {
    const char16_t *text;
    bool mark;
    UINT8 id;
  } cases[] = {
      {u"$HVXFU04$Insert PK for Secure-Boot", true, 4}, {u"$HVXFU09$", true, 9}, {u"$HVXFU03$x", true, 3}, {u"$HVXFU99$", true, 99},
      {u"$HVXFU4$", false, 0},  {u"$HVXFU0A$", false, 0}, {u"$HVXFU04", false, 0}, {u"$hvxfu04$", false, 0},
      {u"Insert PK", false, 0}, {u"", false, 0},          {u"$HVX", false, 0},
  };
  for (const auto &c : cases) {
    // No mark in the table yields 0xFF, so a parser that answers true without setting the id is
    // caught.
    UINT8 id = 0xFF;
    EXPECT_EQ(ParseOobUploadMark(c.text, id), c.mark);
    if (c.mark) {
      EXPECT_EQ(id, c.id);
    }
  }
  UINT8 id = 0;
  EXPECT_FALSE(ParseOobUploadMark(nullptr, id));
}

class OobDataReadyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform_ = std::make_unique<host::HostPlatform>();
    image_ = platform_->CreateTestImage("OobDataReadyTest");
    ASSERT_EQ(PlatformLibInit(image_, platform_->SystemTable()), EFI_SUCCESS);
  }
  // The library goes first, as it was initialised with the platform's system table.
  void TearDown() override {
    PlatformLibRelease();
    platform_.reset();
  }
  // Closing the event from inside its own notification is what limits the callback to one run.
  static void EFIAPI Notify(EFI_EVENT event, void *context) {
    ++*static_cast<int *>(context);
    gBS->CloseEvent(event);
  }
  // The null handle makes each call create a new one, so a second install succeeds and signals
  // again. The GUID's presence is the whole message; the interface is null.
  void InstallReady() {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kHvxOobDataReadyGuid, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  }
  std::unique_ptr<host::HostPlatform> platform_;
  EFI_HANDLE image_ = nullptr;
};

TEST_F(OobDataReadyTest, RunsOnceWhenTheDeliveryEnds) {
  int calls = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(WatchOobDataReady(Notify, &calls, &event), EFI_SUCCESS);
  EXPECT_EQ(calls, 0);
  InstallReady();
  EXPECT_EQ(calls, 1);
  InstallReady();  // the event is closed: a second signal reaches nobody
  EXPECT_EQ(calls, 1);
}

TEST_F(OobDataReadyTest, RunsAtOnceWhenTheDeliveryIsAlreadyOver) {
  InstallReady();
  int calls = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(WatchOobDataReady(Notify, &calls, &event), EFI_SUCCESS);
  // Nothing was installed after the watch began, so it must also look for an interface that is
  // already there.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(WatchOobDataReady(nullptr, &calls, &event), EFI_INVALID_PARAMETER);
  EXPECT_EQ(WatchOobDataReady(Notify, &calls, nullptr), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace security
