// The key files' encoding: golden files fix the mapping for each k (they outlive builds), and
// decoding is bounded for every size a file can have.
#include "boot/storagekeys/tests/keys_fixture.h"
#include "host/platform.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

namespace storagekeys::testing {
namespace {

// Encoding and decoding hand out pool memory, so the fixture starts only the platform and its
// library, with no board. PlatformLibInit has to succeed before a test allocates or frees.
class SystemHashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform = std::make_unique<host::HostPlatform>();
    ASSERT_EQ(PlatformLibInit(platform->CreateTestImage("SystemHashTest"), platform->SystemTable()), EFI_SUCCESS);
  }
  std::unique_ptr<host::HostPlatform> platform;
};

// Checks each direction against the files by itself, because a round trip alone would not notice a
// mapping that changed in both.
TEST_F(SystemHashTest, EncodingMatchesTheGoldenFilesAndDecodesBack) {
  for (const char *name : {"k2", "k3", "k4", "password16"}) {
    const std::vector<UINT8> plain = ReadHostFile(FixturePath(std::string("system_hash_") + name + ".txt"));
    const std::vector<UINT8> golden = ReadHostFile(FixturePath(std::string("system_hash_") + name + ".bin"));
    // A fixture that is missing or empty must fail here rather than compare nothing with nothing.
    ASSERT_FALSE(plain.empty()) << name;
    UINT8 *encoded = nullptr;
    UINTN size = 0;
    ASSERT_EQ(SystemHashEncode(plain.data(), plain.size(), &encoded, &size), EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(encoded, encoded + size), golden) << name;
    // The buffer is the caller's to free, and the same holds for the decoded one.
    FreePool(encoded);
    UINT8 *decoded = nullptr;
    ASSERT_EQ(SystemHashDecode(golden.data(), golden.size(), &decoded, &size), EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(decoded, decoded + size), plain) << name;
    FreePool(decoded);
  }
  // The three values agree with byte % 3 + 2: 66 gives 2, 67 gives 3 and 65 gives 4.
  EXPECT_EQ(SystemHashCarriers(66), 2u);
  EXPECT_EQ(SystemHashCarriers(67), 3u);
  EXPECT_EQ(SystemHashCarriers(65), 4u);
}

TEST_F(SystemHashTest, DecodingNeedsByteZeroAndOneWholePlainByte) {
  struct Case {
    std::vector<UINT8> file;
    EFI_STATUS expected;
    std::vector<UINT8> plain;
  };
  // Byte zero selects the number of carriers, and the plain byte is filled from its low bits. With
  // k = 2, 0F then 04 gives 0xF + (0x4 << 4) = 0x4F. With k = 3 the carriers give three, three and
  // two bits: 7 + (7 << 3) + (3 << 6) = 0xFF.
  const Case kCases[] = {
      {{}, EFI_VOLUME_CORRUPTED, {}},
      {{0x00}, EFI_VOLUME_CORRUPTED, {}},
      {{0x00, 0x0F}, EFI_VOLUME_CORRUPTED, {}},                    // k = 2, one carrier
      {{0x00, 0x0F, 0x04}, EFI_SUCCESS, {0x4F}},
      {{0x00, 0x0F, 0x04, 0x01}, EFI_SUCCESS, {0x4F}},             // a carrier left over is not a byte
      {{0x01, 0x07, 0x07, 0x03, 0x01}, EFI_SUCCESS, {0xFF}},       // k = 3; the trailing byte is ignored
      {{0x02, 0x03, 0x03, 0x03}, EFI_VOLUME_CORRUPTED, {}},        // k = 4, three carriers
      {{0x00, 0xFF, 0xF4}, EFI_SUCCESS, {0x4F}},                   // only the carriers' low bits count
  };
  for (const Case &c : kCases) {
    UINT8 *decoded = nullptr;
    // Starts from a value that cannot be right, so the zero expected after a failure must have
    // been written by the decoder.
    UINTN size = 99;
    // An empty vector may return a null data(). The literal supplies a real pointer, so the first
    // row tests size zero and not a null pointer.
    EXPECT_EQ(SystemHashDecode(c.file.data() != nullptr ? c.file.data() : reinterpret_cast<const UINT8 *>(""), c.file.size(), &decoded, &size),
              c.expected)
        << c.file.size();
    if (c.expected == EFI_SUCCESS) {
      EXPECT_EQ(std::vector<UINT8>(decoded, decoded + size), c.plain);
    } else {
      EXPECT_EQ(decoded, nullptr);
      EXPECT_EQ(size, 0u);
    }
    FreePool(decoded);
  }
}

TEST_F(SystemHashTest, EveryPasswordRoundTripsWhateverItsTotal) {
  // The lengths are 1, 8, 15 and so on up to 120.
  for (int length = 1; length <= 120; length += 7) {
    std::vector<UINT8> password(length);
    // The bytes change with both position and length: for length 8 they start 8, 37, 66. The
    // passwords therefore do not all share one total.
    for (int i = 0; i < length; ++i) password[i] = static_cast<UINT8>(i * 29 + length);
    UINT8 *encoded = nullptr, *decoded = nullptr;
    UINTN encodedSize = 0, decodedSize = 0;
    ASSERT_EQ(SystemHashEncode(password.data(), password.size(), &encoded, &encodedSize), EFI_SUCCESS);
    // Compared with the fixture's own encoder before decoding, since an encoder and decoder wrong
    // in the same way would still round trip.
    EXPECT_EQ(std::vector<UINT8>(encoded, encoded + encodedSize), ReferenceEncode(password));
    ASSERT_EQ(SystemHashDecode(encoded, encodedSize, &decoded, &decodedSize), EFI_SUCCESS);
    EXPECT_EQ(std::vector<UINT8>(decoded, decoded + decodedSize), password);
    FreePool(encoded);
    FreePool(decoded);
  }
}

}  // namespace
}  // namespace storagekeys::testing
