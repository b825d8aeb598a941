// Reading variables into pool buffers: growth, reuse, failures that lose nothing, a variable that
// grows between two reads, and the platform language read on every call.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "support/tests/fixture.h"
#include "uefi/variable.h"

namespace support {
namespace {

// Covers ReadVariableAlloc, which reads a variable into a pool buffer that the caller passes in
// and gets back, along with NumberedVariableName and GetPlatformLanguage. The tests store a value,
// call with a buffer and size pair, and compare the bytes, the size and the number of pools still
// allocated. After each call the pair must describe a buffer the caller owns, or be NULL and 0, so
// that it can be passed straight into the next call. Some tests make allocations fail, let the
// variable grow between reads, or count the GetVariable calls.
constexpr EFI_GUID kVendor = {0x6E2B1D40, 0x7C3A, 0x4F19, {0x8D, 0x52, 0x0B, 0x9E, 0x31, 0x64, 0xA7, 0x2C}};
constexpr UINT32 kAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

class VariableReadTest : public testing::SupportTest {
 protected:
  void Set(const CHAR16 *name, const std::vector<UINT8> &data, const EFI_GUID &guid = kVendor) {
    ASSERT_EQ(gRT->SetVariable(name, &guid, kAttributes, data.size(), data.data()), EFI_SUCCESS);
  }
  // Takes the length from the string, so embedded NULs are stored and no terminator is added.
  void SetText(const CHAR16 *name, const std::string &text, const EFI_GUID &guid = kVendor) {
    Set(name, std::vector<UINT8>(text.begin(), text.end()), guid);
  }
  // Consecutive values that wrap past 255: Bytes(3, 255) is 255, 0, 1. A different first byte
  // tells a new value from an old one.
  static std::vector<UINT8> Bytes(size_t count, UINT8 first) {
    std::vector<UINT8> bytes(count);
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<UINT8>(first + i);
    return bytes;
  }
  static std::vector<UINT8> Contents(const void *buffer, UINTN size) {
    const auto *p = static_cast<const UINT8 *>(buffer);
    return std::vector<UINT8>(p, p + size);
  }
};

TEST_F(VariableReadTest, NullBufferGetsOneOfTheVariablesSize) {
  Set(u"Data", Bytes(10, 1));
  void *buffer = nullptr;
  UINTN size = 1234;  // not looked at while the buffer is NULL
  UINT32 attributes = 0;
  ASSERT_EQ(ReadVariableAlloc(u"Data", &kVendor, &attributes, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(attributes, kAttributes);
  EXPECT_EQ(Contents(buffer, size), Bytes(10, 1));
  EXPECT_TRUE(IsPool(buffer, 10));
  FreePool(buffer);
  EXPECT_EQ(OutstandingPools(), 0u);
}

TEST_F(VariableReadTest, ShortBufferIsFreedAndReplaced) {
  Set(u"Data", Bytes(10, 1));
  void *small = AllocatePool(4);
  void *buffer = small;
  UINTN size = 4;
  ASSERT_EQ(ReadVariableAlloc(u"Data", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
  // The old buffer may only go once the new one has been obtained, since a failed allocation must
  // leave it with the caller. Both exist for a moment, so their addresses cannot be equal.
  EXPECT_NE(buffer, small);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(Contents(buffer, size), Bytes(10, 1));
  EXPECT_EQ(OutstandingPools(), 1u) << "the short buffer was freed";
  FreePool(buffer);
}

TEST_F(VariableReadTest, BufferThatFitsIsKeptAndPassedBackAgain) {
  Set(u"Data", Bytes(10, 1));
  void *large = AllocatePool(32);
  void *buffer = large;
  UINTN size = 32;
  ASSERT_EQ(ReadVariableAlloc(u"Data", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(buffer, large);
  // The size now tells the data's length, not the 32 bytes allocated. The next call can count on
  // ten bytes only.
  EXPECT_EQ(size, 10u);

  // The pair passed back as it came out: the variable has grown past the ten bytes.
  Set(u"Data", Bytes(40, 7));
  ASSERT_EQ(ReadVariableAlloc(u"Data", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(Contents(buffer, size), Bytes(40, 7));
  EXPECT_EQ(OutstandingPools(), 1u);
  FreePool(buffer);
}

TEST_F(VariableReadTest, MissingVariableChangesNothing) {
  void *buffer = nullptr;
  UINTN size = 77;
  EXPECT_EQ(ReadVariableAlloc(u"Absent", &kVendor, nullptr, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(size, 0u) << "a NULL buffer has size 0";
  EXPECT_EQ(OutstandingPools(), 0u);

  // With a buffer of the caller's, a failed lookup must leave both the pointer and its size as
  // they were; only a NULL buffer has its size set to 0.
  void *mine = AllocatePool(8);
  buffer = mine;
  size = 8;
  EXPECT_EQ(ReadVariableAlloc(u"Absent", &kVendor, nullptr, &size, &buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, mine);
  EXPECT_EQ(size, 8u);
  FreePool(mine);
}

TEST_F(VariableReadTest, NoMemoryKeepsTheCallersBuffer) {
  Set(u"Data", Bytes(100, 3));
  void *mine = AllocatePool(4);
  std::memcpy(mine, "keep", 4);
  void *buffer = mine;
  UINTN size = 4;
  // Armed after the caller's own AllocatePool and the store, so the allocation that fails is the
  // one inside the read.
  FailNextAllocations(1);
  EXPECT_EQ(ReadVariableAlloc(u"Data", &kVendor, nullptr, &size, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, mine);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::memcmp(buffer, "keep", 4), 0);
  EXPECT_EQ(FreePoolStatus(buffer), EFI_SUCCESS) << "still the caller's live buffer";
  EXPECT_EQ(OutstandingPools(), 0u);

  // Without a buffer of the caller's: a value read at once and one that needs a second read.
  for (const size_t valueSize : {size_t{10}, size_t{600}}) {
    SCOPED_TRACE(valueSize);
    Set(u"Data", Bytes(valueSize, 1));
    buffer = nullptr;
    size = 99;
    FailNextAllocations(1);
    EXPECT_EQ(ReadVariableAlloc(u"Data", &kVendor, nullptr, &size, &buffer), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(OutstandingPools(), 0u);
  }
}

TEST_F(VariableReadTest, VariableThatGrowsBetweenReadsNeverOverrunsTheBuffer) {
  // Too large for the first read, so a second one follows; between the two someone writes a
  // longer value.
  Set(u"Data", Bytes(600, 1));
  GrowOnNextRead(u"Data", &kVendor, Bytes(700, 9));
  void *buffer = nullptr;
  UINTN size = 0;
  // The first read reports 600 and a buffer of that size is allocated; by the second read the
  // value has 700 bytes. The call reports this instead of trying again, and the caller keeps the
  // 600-byte buffer.
  EXPECT_EQ(ReadVariableAlloc(u"Data", &kVendor, nullptr, &size, &buffer), EFI_BUFFER_TOO_SMALL);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 600u) << "the size of the buffer held, not of the data that did not fit";
  EXPECT_TRUE(IsPool(buffer, size));
  // Passed back as it came out, the next read grows it again and succeeds.
  ASSERT_EQ(ReadVariableAlloc(u"Data", &kVendor, nullptr, &size, &buffer), EFI_SUCCESS);
  EXPECT_EQ(Contents(buffer, size), Bytes(700, 9));
  FreePool(buffer);
  EXPECT_EQ(OutstandingPools(), 0u);
}

// GetVariable calls counted while a guard lives.
using GetVariableFunction = decltype(EFI_RUNTIME_SERVICES::GetVariable);
// Patches the runtime services table for as long as the object lives. The count and the forwarding
// pointer are static because the replacement is a plain function with no object to reach. Guards
// must not be nested: the inner one would save Counting as the original, and Counting would then
// call itself.
class CountReads {
 public:
  CountReads() : original_(gRT->GetVariable) {
    Calls() = 0;
    Original() = original_;
    gRT->GetVariable = Counting;
  }
  // Restores from the member, so the table is put back even when an ASSERT leaves the test early.
  ~CountReads() { gRT->GetVariable = original_; }
  static UINTN &Calls() {
    static UINTN calls = 0;
    return calls;
  }

 private:
  static GetVariableFunction &Original() {
    static GetVariableFunction original = nullptr;
    return original;
  }
  static EFI_STATUS EFIAPI Counting(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data) {
    // Counted before forwarding, so a probe that comes back with EFI_BUFFER_TOO_SMALL counts too.
    ++Calls();
    return Original()(name, guid, attributes, size, data);
  }
  GetVariableFunction original_;
};

TEST_F(VariableReadTest, NullBufferReadsASmallValueOnceAndALargeOneAfterAProbe) {
  struct Case {
    size_t size;
    UINTN reads;
  };
  // 512 bytes is the largest value read in one call; from 513 on, the first call yields only the
  // size and a second one fetches the data.
  for (const Case c : {Case{1, 1}, Case{100, 1}, Case{511, 1}, Case{512, 1}, Case{513, 2}, Case{4000, 2}}) {
    SCOPED_TRACE(c.size);
    Set(u"Data", Bytes(c.size, static_cast<UINT8>(c.size)));
    void *buffer = nullptr;
    UINTN size = 0;
    UINT32 attributes = 0;
    // Created after the value is stored and destroyed at the end of each pass, so each size starts
    // from zero.
    CountReads count;
    ASSERT_EQ(ReadVariableAlloc(u"Data", &kVendor, &attributes, &size, &buffer), EFI_SUCCESS);
    EXPECT_EQ(CountReads::Calls(), c.reads);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(attributes, kAttributes);
    EXPECT_EQ(Contents(buffer, size), Bytes(c.size, static_cast<UINT8>(c.size)));
    EXPECT_TRUE(IsPool(buffer, c.size)) ;
    FreePool(buffer);
  }
  EXPECT_EQ(OutstandingPools(), 0u);
}

TEST_F(VariableReadTest, NullOutParametersAreRefused) {
  void *buffer = nullptr;
  UINTN size = 0;
  // No variable is stored here, so EFI_NOT_FOUND would show that the arguments were checked too
  // late.
  EXPECT_EQ(ReadVariableAlloc(u"Data", &kVendor, nullptr, nullptr, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadVariableAlloc(u"Data", &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
}

TEST(NumberedVariableName, SpellsWhatTheFormatterSpells) {
  for (const CHAR16 *prefix : {u"Boot", u"BootInfo", u"HvxUefiOptionName", u""})
    for (const UINT16 number : {0x0000, 0x0001, 0x000A, 0x00FF, 0x0A0B, 0x1234, 0xABCD, 0xFFFE, 0xFFFF})
      for (const bool lowerCase : {false, true}) {
        CHAR16 expected[32] = {};
        CHAR16 format[32] = {};
        // Done in two steps: the first print joins the prefix and the number format into a string
        // such as Boot%04X, and the second fills in the number. UnicodeSPrint takes its size in
        // bytes, while NumberedVariableName takes a count of characters.
        UnicodeSPrint(format, sizeof(format), u"%s%s", prefix, lowerCase ? u"%04x" : u"%04X");
        UnicodeSPrint(expected, sizeof(expected), format, static_cast<UINTN>(number));
        CHAR16 name[32];
        ASSERT_TRUE(NumberedVariableName(prefix, number, name, 32, lowerCase));
        EXPECT_EQ(std::u16string(name), std::u16string(expected)) << number << " " << lowerCase;
      }
}

TEST(NumberedVariableName, ANameThatDoesNotFitIsNotWritten) {
  // Exactly enough for four letters, four digits and the terminator.
  CHAR16 name[9];
  EXPECT_TRUE(NumberedVariableName(u"Boot", 0x12, name, 9));
  EXPECT_EQ(std::u16string(name), u"Boot0012");
  EXPECT_FALSE(NumberedVariableName(u"Boot", 0x12, name, 8)) << "no room for the terminator";
  // The buffer held Boot0012 from the call before. On failure it must become an empty string, so
  // that a caller who ignores the result does not use a stale name.
  EXPECT_EQ(name[0], 0);
  EXPECT_FALSE(NumberedVariableName(u"BootInfo", 0x12, name, 9));
  EXPECT_EQ(name[0], 0);
  // Evaluated by the compiler, so it also holds the function to being usable in constant
  // expressions. Index 4 is the first digit of BEEF and index 7 the last.
  static_assert([] {
    CHAR16 made[9] = {};
    return NumberedVariableName(u"Boot", 0xBEEF, made, 9) && made[4] == u'B' && made[7] == u'F' && made[8] == 0;
  }());
}

TEST_F(VariableReadTest, PlatformLanguageIsReadEveryTime) {
  EXPECT_STREQ(GetPlatformLanguage(), "en-US") << "unset";
  // Six bytes: the five characters and the terminator, unlike the next value.
  SetText(u"PlatformLang", std::string("fr-FR", 6), kEfiGlobalVariableGuid);
  EXPECT_STREQ(GetPlatformLanguage(), "fr-FR");
  SetText(u"PlatformLang", "de-DE", kEfiGlobalVariableGuid);  // stored without a terminator
  EXPECT_STREQ(GetPlatformLanguage(), "de-DE");
  // The value goes on after its NUL; the language ends at the first one.
  SetText(u"PlatformLang", std::string("en\0XX", 5), kEfiGlobalVariableGuid);
  EXPECT_STREQ(GetPlatformLanguage(), "en");
  SetText(u"PlatformLang", std::string("\0", 1), kEfiGlobalVariableGuid);
  EXPECT_STREQ(GetPlatformLanguage(), "en-US") << "an empty value names no language";
  // Setting a variable with no data and no attributes deletes it.
  ASSERT_EQ(gRT->SetVariable(u"PlatformLang", &kEfiGlobalVariableGuid, 0, 0, nullptr), EFI_SUCCESS);
  EXPECT_STREQ(GetPlatformLanguage(), "en-US") << "deleted";
}

TEST_F(VariableReadTest, PlatformLanguageBufferIsReused) {
  SetText(u"PlatformLang", "zh-Hant-TW", kEfiGlobalVariableGuid);
  const CHAR8 *first = GetPlatformLanguage();
  EXPECT_STREQ(first, "zh-Hant-TW");
  SetText(u"PlatformLang", "fr", kEfiGlobalVariableGuid);
  // The pointer returned is the cached buffer itself, so a later call changes the text under
  // anyone still holding it.
  EXPECT_EQ(GetPlatformLanguage(), first) << "a shorter value fits the buffer already held";
  EXPECT_STREQ(first, "fr");
  EXPECT_EQ(OutstandingPools(), 1u);

  // Growing fails: the default, and the buffer kept for the next call.
  SetText(u"PlatformLang", "en-US-x-twelve", kEfiGlobalVariableGuid);
  // The new value has 14 characters and the buffer was allocated for 10, so this call has to
  // allocate and gets nothing.
  FailNextAllocations(1);
  EXPECT_STREQ(GetPlatformLanguage(), "en-US");
  EXPECT_EQ(State().platformLanguage, first);
  // Growing succeeds this time and replaces the cached buffer, so the pointer in first must not be
  // used from here on.
  EXPECT_STREQ(GetPlatformLanguage(), "en-US-x-twelve");
  EXPECT_EQ(OutstandingPools(), 1u);
}

}  // namespace
}  // namespace support
