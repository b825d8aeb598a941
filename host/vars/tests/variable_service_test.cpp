/*
 * Checks the variable service against tables of calls and expected results, then with walks,
 * storage arithmetic, authenticated writes and installation into a system table. The two table
 * tests build a new store and service for each row, so rows do not affect one another, while the
 * authenticated steps run in order on one variable. Apply makes the calls and Lookup reads the
 * outcome straight from storage, so a variable that run-time callers can no longer see can still
 * be inspected. ExitBootServices is the turning point: what needs boot-time access is set up
 * before it.
 */
#include "host/vars/variable_service.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "host/core/crc32.h"
#include "uefi/variable.h"

namespace host {
namespace {

constexpr EFI_GUID kVendor = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr EFI_GUID kOther = {0x87654321, 0x4321, 0x8765, {8, 7, 6, 5, 4, 3, 2, 1}};
constexpr EFI_GUID kGlobal = kEfiGlobalVariableGuid;

constexpr UINT32 NV = EFI_VARIABLE_NON_VOLATILE, BS = EFI_VARIABLE_BOOTSERVICE_ACCESS, RT = EFI_VARIABLE_RUNTIME_ACCESS,
                 HR = EFI_VARIABLE_HARDWARE_ERROR_RECORD, AW = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS,
                 TA = EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS, AP = EFI_VARIABLE_APPEND_WRITE,
                 EA = EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;

struct Write {
  const char16_t *name;
  EFI_GUID guid;
  UINT32 attributes;
  std::string data;
};

// Searches the non-volatile store first and the volatile list second, and returns a copy, so the
// result stays valid after further writes. It does not go through GetVariable and so applies no
// visibility rule: a boot-service variable is found here even after ExitBootServices.
std::optional<StoredVariable> Lookup(VariableService &service, const std::u16string &name, const EFI_GUID &guid) {
  if (auto *v = service.Store().Find(name, guid)) return *v;
  for (auto &v : service.Volatile())
    if (v.name == name && v.guid == guid) return v;
  return std::nullopt;
}

// Passes the data length without a terminator. Empty data goes in as size 0 with a null pointer,
// the form in which a caller deletes a variable.
EFI_STATUS Apply(VariableService &service, const Write &w) {
  return service.SetVariable(reinterpret_cast<const CHAR16 *>(w.name), &w.guid, w.attributes, w.data.size(), w.data.empty() ? nullptr : w.data.data());
}

// One row: the writes in before run during boot and must succeed, then boot services end if
// runtime is set, then call is made and its status compared. data and attributes describe the
// variable that call names, whatever the status, so a refused call is also shown to leave the old
// value in place.
struct SetCase {
  const char *what;
  std::vector<Write> before;
  bool runtime;
  Write call;
  EFI_STATUS status;
  const char *data;     // what the variable holds afterwards; nullptr: it does not exist
  UINT32 attributes;    // its attributes afterwards
};

const std::string kBig(0x2000, 'x');

// The size limit counts the name with its terminator: "A" takes 4 bytes, so 0x2000 - 4 bytes of
// data just fit and one more is refused. The append rows expect attributes without AP, since that
// bit asks for a way of writing and is not stored. At run time a visible volatile variable is
// write-protected, while a hidden boot-service one gives an invalid parameter.
const SetCase kSetCases[] = {
    {"create non-volatile", {}, false, {u"A", kVendor, NV | BS | RT, "1"}, EFI_SUCCESS, "1", NV | BS | RT},
    {"create volatile", {}, false, {u"A", kVendor, BS, "1"}, EFI_SUCCESS, "1", BS},
    {"replace keeps attributes", {{u"A", kVendor, NV | BS, "1"}}, false, {u"A", kVendor, NV | BS, "22"}, EFI_SUCCESS, "22", NV | BS},
    {"same name other GUID is another variable", {{u"A", kVendor, NV | BS, "1"}}, false, {u"A", kOther, BS, "2"}, EFI_SUCCESS, "2", BS},
    {"names compare case-sensitively", {{u"A", kVendor, NV | BS, "1"}}, false, {u"a", kVendor, BS, "2"}, EFI_SUCCESS, "2", BS},
    {"delete by size 0", {{u"A", kVendor, NV | BS, "1"}}, false, {u"A", kVendor, NV | BS, ""}, EFI_SUCCESS, nullptr, 0},
    {"delete by attributes 0", {{u"A", kVendor, NV | BS, "1"}}, false, {u"A", kVendor, 0, "ignored"}, EFI_SUCCESS, nullptr, 0},
    {"delete by attributes 0 and size 0", {{u"A", kVendor, BS, "1"}}, false, {u"A", kVendor, 0, ""}, EFI_SUCCESS, nullptr, 0},
    {"delete with other attributes", {{u"A", kVendor, NV | BS, "1"}}, false, {u"A", kVendor, BS, ""}, EFI_INVALID_PARAMETER, "1", NV | BS},
    {"delete what is not there", {}, false, {u"A", kVendor, NV | BS, ""}, EFI_NOT_FOUND, nullptr, 0},
    {"attributes of an existing variable differ", {{u"A", kVendor, NV | BS, "1"}}, false, {u"A", kVendor, NV | BS | RT, "2"},
     EFI_INVALID_PARAMETER, "1", NV | BS},
    {"append adds to the end", {{u"A", kVendor, NV | BS, "ab"}}, false, {u"A", kVendor, NV | BS | AP, "cd"}, EFI_SUCCESS, "abcd", NV | BS},
    {"append creates", {}, false, {u"A", kVendor, BS | AP, "cd"}, EFI_SUCCESS, "cd", BS},
    {"append of nothing changes nothing", {{u"A", kVendor, NV | BS, "ab"}}, false, {u"A", kVendor, NV | BS | AP, ""}, EFI_SUCCESS, "ab",
     NV | BS},
    {"append with other attributes", {{u"A", kVendor, NV | BS, "ab"}}, false, {u"A", kVendor, BS | AP, "cd"}, EFI_INVALID_PARAMETER, "ab",
     NV | BS},
    {"run-time access needs boot-service access", {}, false, {u"A", kVendor, NV | RT, "1"}, EFI_INVALID_PARAMETER, nullptr, 0},
    {"unknown attribute bit", {}, false, {u"A", kVendor, BS | 0x100, "1"}, EFI_INVALID_PARAMETER, nullptr, 0},
    {"count-based authentication is off", {}, false, {u"A", kVendor, NV | BS | AW, "1"}, EFI_UNSUPPORTED, nullptr, 0},
    {"time-based authentication is off", {}, false, {u"A", kVendor, NV | BS | TA, "1"}, EFI_UNSUPPORTED, nullptr, 0},
    {"enhanced authentication", {}, false, {u"A", kVendor, NV | BS | EA, "1"}, EFI_UNSUPPORTED, nullptr, 0},
    {"empty name", {}, false, {u"", kVendor, BS, "1"}, EFI_INVALID_PARAMETER, nullptr, 0},
    {"name and data at the size limit", {}, false, {u"A", kVendor, BS, std::string(0x2000 - 4, 'x')}, EFI_SUCCESS,
     "", BS},
    {"name and data over the size limit", {}, false, {u"A", kVendor, BS, std::string(0x2000 - 3, 'x')}, EFI_INVALID_PARAMETER, nullptr, 0},
    {"hardware error record", {}, false, {u"HwErrRec0001", kEfiHardwareErrorVariableGuid, NV | BS | RT | HR, "e"}, EFI_SUCCESS, "e",
     NV | BS | RT | HR},
    {"hardware error record must be run-time", {}, false, {u"HwErrRec0001", kEfiHardwareErrorVariableGuid, NV | BS | HR, "e"},
     EFI_INVALID_PARAMETER, nullptr, 0},
    {"hardware error record under another GUID", {}, false, {u"HwErrRec0001", kVendor, NV | BS | RT | HR, "e"}, EFI_INVALID_PARAMETER,
     nullptr, 0},
    {"hardware error record with another name", {}, false, {u"HwErrRecX", kEfiHardwareErrorVariableGuid, NV | BS | RT | HR, "e"},
     EFI_INVALID_PARAMETER, nullptr, 0},
    // After ExitBootServices.
    {"run time: write a non-volatile run-time variable", {{u"A", kGlobal, NV | BS | RT, "1"}}, true, {u"A", kGlobal, NV | BS | RT, "2"},
     EFI_SUCCESS, "2", NV | BS | RT},
    {"run time: create a non-volatile run-time variable", {}, true, {u"A", kVendor, NV | BS | RT, "2"}, EFI_SUCCESS, "2", NV | BS | RT},
    {"run time: volatile run-time variables are read-only", {{u"A", kVendor, BS | RT, "1"}}, true, {u"A", kVendor, BS | RT, "2"},
     EFI_WRITE_PROTECTED, "1", BS | RT},
    {"run time: nor can they be deleted", {{u"A", kVendor, BS | RT, "1"}}, true, {u"A", kVendor, 0, ""}, EFI_WRITE_PROTECTED, "1",
     BS | RT},
    {"run time: no new volatile variables", {}, true, {u"A", kVendor, BS | RT, "1"}, EFI_INVALID_PARAMETER, nullptr, 0},
    {"run time: boot-service variables cannot be written", {}, true, {u"A", kVendor, NV | BS, "1"}, EFI_INVALID_PARAMETER, nullptr, 0},
    {"run time: a hidden boot-service variable is not replaced", {{u"A", kVendor, NV | BS, "1"}}, true, {u"A", kVendor, NV | BS | RT, "2"},
     EFI_INVALID_PARAMETER, "1", NV | BS},
    {"run time: nor deleted", {{u"A", kVendor, NV | BS, "1"}}, true, {u"A", kVendor, 0, ""}, EFI_INVALID_PARAMETER, "1", NV | BS},
    {"run time: delete a non-volatile run-time variable", {{u"A", kVendor, NV | BS | RT, "1"}}, true, {u"A", kVendor, NV | BS | RT, ""},
     EFI_SUCCESS, nullptr, 0},
};

TEST(VariableService, SetVariableFollowsTheRules) {
  for (const auto &c : kSetCases) {
    VariableStore store;
    VariableService service(store);
    for (const auto &w : c.before) ASSERT_EQ(Apply(service, w), EFI_SUCCESS) << c.what;
    // Comes after the preparing writes, as some of them create volatile or boot-service variables
    // that could no longer be made at run time.
    if (c.runtime) service.ExitBootServices();
    EXPECT_EQ(Apply(service, c.call), c.status) << c.what;
    auto v = Lookup(service, c.call.name, c.call.guid);
    if (c.data == nullptr) {
      EXPECT_FALSE(v.has_value()) << c.what;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << c.what;
    // An empty expected string means that the variable must exist but its contents are not
    // compared; the row at the size limit uses it.
    if (*c.data != 0) {
      EXPECT_EQ(std::string(v->data.begin(), v->data.end()), c.data) << c.what;
    }
    EXPECT_EQ(v->attributes, c.attributes) << c.what;
  }
}

TEST(VariableService, SetVariableRefusesNullArguments) {
  VariableStore store;
  VariableService service(store);
  EXPECT_EQ(service.SetVariable(nullptr, &kVendor, BS, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.SetVariable(u"A", nullptr, BS, 1, "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.SetVariable(u"A", &kVendor, BS, 1, nullptr), EFI_INVALID_PARAMETER);
  // Size 0 makes the null data pointer acceptable, and the call goes on to look for the variable.
  // None exists, because the three calls above were refused.
  EXPECT_EQ(service.SetVariable(u"A", &kVendor, BS, 0, nullptr), EFI_NOT_FOUND) << "no data to point at when deleting";
}

// GetVariable against one variable "Var" (NV|BS|RT, 4 bytes) and one boot-only "Boot" (BS, 2 bytes).
struct GetCase {
  const char *what;
  const char16_t *name;
  bool runtime;
  UINTN sizeIn;
  bool nullData, nullAttributes;
  EFI_STATUS status;
  // The size after the call: the variable's true size when it is found, and the value passed in
  // when it is not.
  UINTN sizeOut;
  UINT32 attributesOut;  // 0xFFFFFFFF: left alone
};
// Preset before each call and not a valid attribute combination, so finding it afterwards shows
// that the call wrote no attributes.
constexpr UINT32 kUntouched = 0xFFFFFFFF;
// Too small a buffer is the one failure here that still hands out the attributes, along with the
// size to retry with. A null buffer is accepted with size 0, where nothing would be copied, and
// refused with size 4, where it would have to be written.
const GetCase kGetCases[] = {
    {"fits exactly", u"Var", false, 4, false, false, EFI_SUCCESS, 4, NV | BS | RT},
    {"larger buffer reports the true size", u"Var", false, 100, false, false, EFI_SUCCESS, 4, NV | BS | RT},
    {"attributes are optional", u"Var", false, 4, false, true, EFI_SUCCESS, 4, kUntouched},
    {"too small gives the size and the attributes", u"Var", false, 3, false, false, EFI_BUFFER_TOO_SMALL, 4, NV | BS | RT},
    {"size 0 with no buffer asks for the size", u"Var", false, 0, true, false, EFI_BUFFER_TOO_SMALL, 4, NV | BS | RT},
    {"a big enough size with no buffer", u"Var", false, 4, true, false, EFI_INVALID_PARAMETER, 4, kUntouched},
    {"absent", u"Nope", false, 4, false, false, EFI_NOT_FOUND, 4, kUntouched},
    {"empty name", u"", false, 4, false, false, EFI_NOT_FOUND, 4, kUntouched},
    {"boot-only before exit", u"Boot", false, 2, false, false, EFI_SUCCESS, 2, BS},
    {"boot-only after exit is gone", u"Boot", true, 2, false, false, EFI_NOT_FOUND, 2, kUntouched},
    {"run-time after exit", u"Var", true, 4, false, false, EFI_SUCCESS, 4, NV | BS | RT},
};

TEST(VariableService, GetVariableFollowsTheRules) {
  for (const auto &c : kGetCases) {
    VariableStore store;
    VariableService service(store);
    ASSERT_EQ(Apply(service, {u"Var", kVendor, NV | BS | RT, "data"}), EFI_SUCCESS);
    ASSERT_EQ(Apply(service, {u"Boot", kVendor, BS, "bo"}), EFI_SUCCESS);
    if (c.runtime) service.ExitBootServices();
    char buffer[100] = {};
    UINTN size = c.sizeIn;
    UINT32 attributes = kUntouched;
    EXPECT_EQ(service.GetVariable(reinterpret_cast<const CHAR16 *>(c.name), &kVendor, c.nullAttributes ? nullptr : &attributes, &size,
                                  c.nullData ? nullptr : buffer),
              c.status)
        << c.what;
    EXPECT_EQ(size, c.sizeOut) << c.what;
    EXPECT_EQ(attributes, c.attributesOut) << c.what;
    if (c.status == EFI_SUCCESS) {
      // The conversion to u16string compares the names by their characters and not by their
      // pointers. The stored data has no terminator, so size bounds the text.
      EXPECT_EQ(std::string(buffer, size), c.name == std::u16string(u"Var") ? "data" : "bo") << c.what;
    }
  }
  // The store is empty, so a name that got past the argument checks would give EFI_NOT_FOUND;
  // EFI_INVALID_PARAMETER shows that the null was noticed first.
  VariableStore store;
  VariableService service(store);
  UINTN size = 0;
  EXPECT_EQ(service.GetVariable(nullptr, &kVendor, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.GetVariable(u"A", nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.GetVariable(u"A", &kVendor, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// Walks every variable the way an operating system does; names and GUIDs in order.
std::vector<std::pair<std::u16string, EFI_GUID>> WalkAll(VariableService &service) {
  std::vector<std::pair<std::u16string, EFI_GUID>> seen;
  // An empty name asks for the first variable; after that each result is the key from which the
  // next call continues.
  CHAR16 name[64] = {};
  EFI_GUID guid{};
  for (;;) {
    // Set anew each round, since a successful call leaves the size of the returned name here: 12
    // for "First", which would be too small for "Second".
    UINTN size = sizeof name;
    EFI_STATUS status = service.GetNextVariableName(&size, name, &guid);
    if (status == EFI_NOT_FOUND) break;
    EXPECT_EQ(status, EFI_SUCCESS);
    if (status != EFI_SUCCESS) break;
    EXPECT_EQ(size, (std::char_traits<char16_t>::length(name) + 1) * 2);
    seen.emplace_back(name, guid);
  }
  return seen;
}

class Walk : public ::testing::Test {
 protected:
  // The four variables cover each pairing of non-volatile or volatile with run-time or boot-only
  // access. Second alone lies under kOther, so a walk has to change the GUID along with the name.
  void SetUp() override {
    ASSERT_EQ(Apply(service, {u"First", kVendor, NV | BS | RT, "1"}), EFI_SUCCESS);
    ASSERT_EQ(Apply(service, {u"Second", kOther, NV | BS, "2"}), EFI_SUCCESS);
    ASSERT_EQ(Apply(service, {u"Third", kVendor, BS | RT, "3"}), EFI_SUCCESS);
    ASSERT_EQ(Apply(service, {u"Fourth", kVendor, BS, "4"}), EFI_SUCCESS);
  }
  VariableStore store;
  VariableService service{store};
};

TEST_F(Walk, VisitsEveryVariableOnce) {
  auto seen = WalkAll(service);
  // The count must hold before seen is indexed, hence ASSERT. The expected order is that of
  // creation, with both non-volatile variables ahead of the volatile ones.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].first, u"First");
  EXPECT_EQ(seen[1].first, u"Second");
  EXPECT_EQ(seen[1].second, kOther);
  EXPECT_EQ(seen[2].first, u"Third");
  EXPECT_EQ(seen[3].first, u"Fourth");
}

TEST_F(Walk, AfterExitOnlyRunTimeVariables) {
  service.ExitBootServices();
  auto seen = WalkAll(service);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, u"First");
  EXPECT_EQ(seen[1].first, u"Third");
  // Second was a valid key until boot services ended. A caller that kept it from an earlier walk
  // has to start again with the empty name.
  CHAR16 name[16] = u"Second";
  EFI_GUID guid = kOther;
  UINTN size = sizeof name;
  EXPECT_EQ(service.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER) << "a hidden variable is no place to continue from";
}

TEST_F(Walk, TooSmallBufferGivesTheSizeAndKeepsTheInput) {
  CHAR16 name[8] = u"First";
  EFI_GUID guid = kVendor;
  UINTN size = 12;  // "First" fits, "Second" (14 bytes) does not
  EXPECT_EQ(service.GetNextVariableName(&size, name, &guid), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 14u);
  EXPECT_EQ(std::u16string(name), u"First") << "the caller's name is its key for the retry";
  EXPECT_EQ(guid, kVendor);
  // The retry changes nothing but the size; name and guid are still the key that the failed call
  // left in place.
  size = 14;
  EXPECT_EQ(service.GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Second");
  EXPECT_EQ(guid, kOther);
}

TEST_F(Walk, RefusesBadInput) {
  struct Case {
    const char *what;
    const char16_t *name;
    EFI_GUID guid;
    UINTN size;
    EFI_STATUS status;
  };
  // With size 10 the five letters of First fill the given space and the terminator lies outside
  // it. Fourth is the last variable, so a valid key with nothing after it gives EFI_NOT_FOUND,
  // unlike a key that does not exist.
  const Case cases[] = {
      {"a name that does not exist", u"Missing", kVendor, 64, EFI_INVALID_PARAMETER},
      {"an existing name under another GUID", u"First", kOther, 64, EFI_INVALID_PARAMETER},
      {"no terminator inside the given size", u"First", kVendor, 10, EFI_INVALID_PARAMETER},
      {"size 0", u"", kVendor, 0, EFI_INVALID_PARAMETER},
      {"an odd size holds the terminator only if a whole character fits", u"", kVendor, 1, EFI_INVALID_PARAMETER},
      {"the last variable", u"Fourth", kVendor, 64, EFI_NOT_FOUND},
  };
  for (const auto &c : cases) {
    CHAR16 name[32] = {};
    std::char_traits<char16_t>::copy(name, c.name, std::char_traits<char16_t>::length(c.name) + 1);
    EFI_GUID guid = c.guid;
    UINTN size = c.size;
    EXPECT_EQ(service.GetNextVariableName(&size, name, &guid), c.status) << c.what;
  }
  // An empty name in a buffer of 64 bytes is a valid start, so the null argument is the sole
  // reason for each refusal below.
  UINTN size = 64;
  EFI_GUID guid{};
  CHAR16 name[32] = {};
  EXPECT_EQ(service.GetNextVariableName(nullptr, name, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.GetNextVariableName(&size, nullptr, &guid), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.GetNextVariableName(&size, name, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Walk, DeletingTheCurrentVariableEndsTheWalkThere) {
  CHAR16 name[16] = u"";
  EFI_GUID guid{};
  UINTN size = sizeof name;
  ASSERT_EQ(service.GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  // Attributes 0 delete the variable, and with it the place the walk would continue from. A caller
  // that deletes while walking has to fetch the next name first or start over.
  ASSERT_EQ(service.SetVariable(name, &guid, 0, 0, nullptr), EFI_SUCCESS);
  size = sizeof name;
  EXPECT_EQ(service.GetNextVariableName(&size, name, &guid), EFI_INVALID_PARAMETER);
}

TEST(VariableService, QueryVariableInfoAccountsEachKindOfStorage) {
  VariableServiceOptions options;
  // A record costs its name with terminator, its data and recordOverhead, and is charged to the
  // capacity of its kind of storage. maxVariableSize counts the name and data alone.
  options.nonVolatileCapacity = 1000;
  options.volatileCapacity = 500;
  options.hardwareErrorCapacity = 300;
  options.maxVariableSize = 400;
  options.maxHardwareErrorSize = 200;
  options.recordOverhead = 10;
  VariableStore store;
  VariableService service(store, options);
  ASSERT_EQ(Apply(service, {u"A", kVendor, NV | BS, std::string(96, 'x')}), EFI_SUCCESS);  // 4 + 96 + 10 = 110
  ASSERT_EQ(Apply(service, {u"B", kVendor, BS, std::string(46, 'x')}), EFI_SUCCESS);       // 4 + 46 + 10 = 60

  struct Case {
    UINT32 attributes;
    EFI_STATUS status;
    UINT64 maximum, remaining, variable;
  };
  // remaining is the capacity less what is used: 1000 - 110 = 890 and 500 - 60 = 440. Hardware
  // error records draw on a space of their own, so it is still whole. variable is the limit for
  // one variable while there is room enough. An unknown bit gives EFI_UNSUPPORTED here, where
  // SetVariable answers EFI_INVALID_PARAMETER.
  const Case cases[] = {
      {NV | BS, EFI_SUCCESS, 1000, 890, 400},
      {NV | BS | RT, EFI_SUCCESS, 1000, 890, 400},
      {BS, EFI_SUCCESS, 500, 440, 400},
      {NV | BS | RT | HR, EFI_SUCCESS, 300, 300, 200},
      {BS | HR, EFI_INVALID_PARAMETER, 0, 0, 0},
      {RT, EFI_INVALID_PARAMETER, 0, 0, 0},
      {0, EFI_UNSUPPORTED, 0, 0, 0},
      {NV | BS | AW, EFI_UNSUPPORTED, 0, 0, 0},
      {NV | BS | EA, EFI_UNSUPPORTED, 0, 0, 0},
      {NV | BS | 0x1000, EFI_UNSUPPORTED, 0, 0, 0},
  };
  for (const auto &c : cases) {
    UINT64 maximum = 0, remaining = 0, variable = 0;
    EXPECT_EQ(service.QueryVariableInfo(c.attributes, &maximum, &remaining, &variable), c.status) << std::hex << c.attributes;
    if (c.status != EFI_SUCCESS) continue;
    EXPECT_EQ(maximum, c.maximum) << std::hex << c.attributes;
    EXPECT_EQ(remaining, c.remaining) << std::hex << c.attributes;
    EXPECT_EQ(variable, c.variable) << std::hex << c.attributes;
  }
  UINT64 a, b;
  EXPECT_EQ(service.QueryVariableInfo(NV | BS, &a, &b, nullptr), EFI_INVALID_PARAMETER);

  // Fill the volatile space down to 30 bytes: a variable of 4 + 16 + 10 then fits exactly, one byte more does not.
  EXPECT_EQ(Apply(service, {u"C", kVendor, BS, std::string(396, 'x')}), EFI_SUCCESS);
  UINT64 maximum, remaining, variable;
  ASSERT_EQ(service.QueryVariableInfo(BS, &maximum, &remaining, &variable), EFI_SUCCESS);
  // C took 4 + 396 + 10 = 410 of the 440 bytes that were left. Its name and data come to 400, just
  // at maxVariableSize.
  EXPECT_EQ(remaining, 30u);
  EXPECT_EQ(variable, 20u) << "what still fits, less the record's own overhead";
  // 4 + 17 + 10 = 31 bytes exceed the 30 left. The refused write must leave nothing behind, or the
  // 16-byte one that follows would not fit.
  EXPECT_EQ(Apply(service, {u"D", kVendor, BS, std::string(17, 'x')}), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Apply(service, {u"D", kVendor, BS, std::string(16, 'x')}), EFI_SUCCESS);
  // Replacing a variable counts its old size as free.
  EXPECT_EQ(Apply(service, {u"C", kVendor, BS, std::string(396, 'y')}), EFI_SUCCESS);

  service.ExitBootServices();
  // Once boot services have ended, attributes without run-time access are refused, although the
  // same query succeeded before; the full set still works.
  EXPECT_EQ(service.QueryVariableInfo(NV | BS, &maximum, &remaining, &variable), EFI_INVALID_PARAMETER);
  EXPECT_EQ(service.QueryVariableInfo(NV | BS | RT, &maximum, &remaining, &variable), EFI_SUCCESS);
}

// ---- Authenticated writes -------------------------------------------------------------------

std::string TimeBased(UINT16 year, UINT8 second, const std::string &payload, UINT16 revision = WIN_CERT_REVISION,
                      const EFI_GUID &type = kEfiCertTypePkcs7Guid, UINT32 certificateBytes = 5) {
  // Lays out a time-stamped write as SetVariable receives it: time stamp and certificate header,
  // then the certificate bytes, then the payload. The caller can vary revision and type to make a
  // descriptor that the service has to refuse.
  EFI_VARIABLE_AUTHENTICATION_2 head{};
  head.TimeStamp.Year = year;
  head.TimeStamp.Month = 1;
  head.TimeStamp.Day = 1;
  head.TimeStamp.Second = second;
  // Covers the certificate header and the bytes after it, but neither the time stamp before nor
  // the payload behind, so it marks where the payload begins.
  head.AuthInfo.Hdr.dwLength = sizeof(WIN_CERTIFICATE_UEFI_GUID) + certificateBytes;
  head.AuthInfo.Hdr.wRevision = revision;
  head.AuthInfo.Hdr.wCertificateType = WIN_CERT_TYPE_EFI_GUID;
  head.AuthInfo.CertType = type;
  std::string out(reinterpret_cast<const char *>(&head), sizeof head);
  out += std::string(certificateBytes, 'S');
  return out + payload;
}

TEST(VariableService, TimeBasedWritesWhenSwitchedOn) {
  VariableStore store;
  VariableServiceOptions options;
  options.authenticatedWrites = true;
  VariableService service(store, options);
  std::vector<std::string> certificates;
  // Records each certificate handed over and accepts any payload but "forged", so apart from that
  // one step the refusals come from the service's own checks.
  service.SetAuthenticationCheck([&](const AuthenticatedWrite &w) {
    certificates.emplace_back(w.certificate.begin(), w.certificate.end());
    return std::string(w.payload.begin(), w.payload.end()) != "forged";
  });
  const UINT32 attrs = NV | BS | RT | TA;
  struct Step {
    const char *what;
    UINT32 attributes;
    std::string data;
    EFI_STATUS status;
    const char *after;
  };
  // The steps build on one another. The refused 2026 writes must not move the stored time stamp,
  // or the closing delete, which carries the same stamp, would be refused like the repeated 2024
  // one. Cutting at 30 bytes ends inside the certificate type, since the time stamp takes 16 and
  // the certificate's own header 8; cutting at 44 loses part of the certificate bytes.
  const Step steps[] = {
      {"first write", attrs, TimeBased(2024, 0, "db1"), EFI_SUCCESS, "db1"},
      {"a later time stamp replaces", attrs, TimeBased(2024, 5, "db2"), EFI_SUCCESS, "db2"},
      {"the same time stamp again", attrs, TimeBased(2024, 5, "db3"), EFI_SECURITY_VIOLATION, "db2"},
      {"an older time stamp", attrs, TimeBased(2023, 59, "db3"), EFI_SECURITY_VIOLATION, "db2"},
      {"an append may carry an older stamp", attrs | AP, TimeBased(2020, 0, "+x"), EFI_SUCCESS, "db2+x"},
      {"the check refuses", attrs, TimeBased(2025, 0, "forged"), EFI_SECURITY_VIOLATION, "db2+x"},
      {"a plain write to an authenticated variable", NV | BS | RT, "plain", EFI_WRITE_PROTECTED, "db2+x"},
      {"nor deleted without authentication", 0, "", EFI_WRITE_PROTECTED, "db2+x"},
      {"wrong certificate revision", attrs, TimeBased(2026, 0, "r", 0x0100), EFI_SECURITY_VIOLATION, "db2+x"},
      {"wrong certificate type", attrs, TimeBased(2026, 0, "r", WIN_CERT_REVISION, kEfiCertTypeRsa2048Sha256Guid), EFI_SECURITY_VIOLATION,
       "db2+x"},
      {"descriptor cut short", attrs, TimeBased(2026, 0, "").substr(0, 30), EFI_SECURITY_VIOLATION, "db2+x"},
      {"certificate longer than the data", attrs, TimeBased(2026, 0, "", WIN_CERT_REVISION, kEfiCertTypePkcs7Guid, 5).substr(0, 44),
       EFI_SECURITY_VIOLATION, "db2+x"},
      {"an empty payload deletes", attrs, TimeBased(2026, 0, ""), EFI_SUCCESS, nullptr},
  };
  for (const auto &s : steps) {
    EXPECT_EQ(service.SetVariable(u"db", &kEfiImageSecurityDatabaseGuid, s.attributes, s.data.size(), s.data.data()), s.status) << s.what;
    auto v = Lookup(service, u"db", kEfiImageSecurityDatabaseGuid);
    if (s.after == nullptr) {
      EXPECT_FALSE(v.has_value()) << s.what;
      continue;
    }
    ASSERT_TRUE(v.has_value()) << s.what;
    EXPECT_EQ(std::string(v->data.begin(), v->data.end()), s.after) << s.what;
    // AP is absent from attrs, so the append is shown not to have added it; the authentication bit
    // stays part of the variable.
    EXPECT_EQ(v->attributes, attrs) << s.what;
  }
  ASSERT_FALSE(certificates.empty());
  EXPECT_EQ(certificates[0], "SSSSS") << "the check sees the certificate data after its header";
}

TEST(VariableService, CountBasedWritesNeedARisingCount) {
  VariableStore store;
  VariableServiceOptions options;
  options.authenticatedWrites = true;
  VariableService service(store, options);
  // Builds the count-based descriptor with no certificate bytes after its header, so dwLength is
  // the bare header size and the payload follows head directly. No authentication check is set
  // here, and the three writes differ in count and payload alone.
  auto write = [&](UINT64 count, const std::string &payload) {
    EFI_VARIABLE_AUTHENTICATION head{};
    head.MonotonicCount = count;
    head.AuthInfo.Hdr.dwLength = sizeof(WIN_CERTIFICATE_UEFI_GUID);
    head.AuthInfo.Hdr.wRevision = WIN_CERT_REVISION;
    head.AuthInfo.Hdr.wCertificateType = WIN_CERT_TYPE_EFI_GUID;
    head.AuthInfo.CertType = kEfiCertTypeRsa2048Sha256Guid;
    std::string data(reinterpret_cast<const char *>(&head), sizeof head);
    data += payload;
    return service.SetVariable(u"Counted", &kVendor, NV | BS | AW, data.size(), data.data());
  };
  EXPECT_EQ(write(5, "a"), EFI_SUCCESS);
  EXPECT_EQ(write(5, "b"), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(write(6, "c"), EFI_SUCCESS);
  // The last accepted count is kept with the variable, and the next write has to exceed it.
  EXPECT_EQ(Lookup(service, u"Counted", kVendor)->monotonicCount, 6u);
  EXPECT_EQ(Lookup(service, u"Counted", kVendor)->data, std::vector<UINT8>{'c'});
}

// ---- Installation ---------------------------------------------------------------------------

struct Board {
  // The boot-service slots are plain function pointers, so the lambdas below can capture nothing
  // and reach the board through this pointer. It names the board built last, which allows one at a
  // time.
  static Board *current;
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  std::vector<std::tuple<EFI_HANDLE, EFI_GUID, void *>> installed;
  EFI_EVENT_NOTIFY exitBootServices = nullptr;
  void *exitContext = nullptr;
  Board() {
    current = this;
    st.BootServices = &bs;
    st.RuntimeServices = &rt;
    // Gives the table header the fields its CRC depends on: HeaderSize says how many bytes are
    // covered, so it has to be set before Install runs.
    rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rt.Hdr.HeaderSize = sizeof rt;
    bs.CreateEvent = [](UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY fn, void *context, EFI_EVENT *event) -> EFI_STATUS {
      EXPECT_EQ(type, EVT_SIGNAL_EXIT_BOOT_SERVICES);
      // Keeps the callback and its context so that a test can end boot services by calling it;
      // nothing here signals the event.
      current->exitBootServices = fn;
      current->exitContext = context;
      *event = reinterpret_cast<EFI_EVENT>(1);
      return EFI_SUCCESS;
    };
    bs.InstallProtocolInterface = [](EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE, void *interface) -> EFI_STATUS {
      // A null handle asks for a new one. The first is 0x40, and a caller that passes it again
      // adds its protocol to the same handle.
      if (*handle == nullptr) *handle = reinterpret_cast<EFI_HANDLE>(0x40 + current->installed.size());
      current->installed.emplace_back(*handle, *guid, interface);
      return EFI_SUCCESS;
    };
  }
};
Board *Board::current = nullptr;

TEST(VariableService, InstallTakesTheRuntimeSlotsAndSignalsArrival) {
  Board board;
  VariableStore store;
  VariableService service(store);
  ASSERT_EQ(service.Install(&board.st), EFI_SUCCESS);

  EXPECT_TRUE(TableCrcValid(&board.rt.Hdr)) << "the header CRC covers the new slots";

  // Asserted before the entries are indexed. The two protocols carry no interface, since their
  // arrival is the whole message to drivers that wait for them.
  ASSERT_EQ(board.installed.size(), 2u);
  EXPECT_EQ(std::get<1>(board.installed[0]), kEfiVariableArchProtocolGuid);
  EXPECT_EQ(std::get<1>(board.installed[1]), kEfiVariableWriteArchProtocolGuid);
  EXPECT_EQ(std::get<2>(board.installed[0]), nullptr);
  EXPECT_EQ(std::get<2>(board.installed[1]), nullptr);
  EXPECT_EQ(std::get<0>(board.installed[0]), std::get<0>(board.installed[1])) << "both on one handle";

  EXPECT_EQ(board.rt.SetVariable(u"Timeout", &kEfiGlobalVariableGuid, NV | BS | RT, 2, "\x05\x00"), EFI_SUCCESS);
  EXPECT_EQ(board.rt.SetVariable(u"BootOnly", &kEfiGlobalVariableGuid, BS, 1, "b"), EFI_SUCCESS);
  UINT64 a, b, c;
  // Boot-only attributes are still accepted here; after the switch below they would not be.
  EXPECT_EQ(board.rt.QueryVariableInfo(NV | BS, &a, &b, &c), EFI_SUCCESS);

  ASSERT_NE(board.exitBootServices, nullptr);
  // Plays the firmware's part by calling the registered notification with the context it was
  // registered with. That context has to lead back to the service, as AtRuntime then shows.
  board.exitBootServices(nullptr, board.exitContext);
  EXPECT_TRUE(service.AtRuntime());
  UINT16 timeout = 0;
  UINTN size = sizeof timeout;
  UINT32 attributes = 0;
  EXPECT_EQ(board.rt.GetVariable(u"Timeout", &kEfiGlobalVariableGuid, &attributes, &size, &timeout), EFI_SUCCESS);
  EXPECT_EQ(timeout, 5);
  EXPECT_EQ(board.rt.GetVariable(u"BootOnly", &kEfiGlobalVariableGuid, &attributes, &size, &timeout), EFI_NOT_FOUND);
  CHAR16 name[32] = {};
  EFI_GUID guid{};
  size = sizeof name;
  EXPECT_EQ(board.rt.GetNextVariableName(&size, name, &guid), EFI_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"Timeout");
}

TEST(VariableService, NonVolatileVariablesOutliveTheBoot) {
  VariableStore store;
  {
    // The inner scope ends the first boot: boot1 and its volatile variables are destroyed, while
    // store lives on outside.
    VariableService boot1(store);
    ASSERT_EQ(Apply(boot1, {u"Kept", kVendor, NV | BS, "k"}), EFI_SUCCESS);
    ASSERT_EQ(Apply(boot1, {u"Lost", kVendor, BS | RT, "l"}), EFI_SUCCESS);
  }
  VariableService boot2(store);
  EXPECT_TRUE(Lookup(boot2, u"Kept", kVendor).has_value());
  EXPECT_FALSE(Lookup(boot2, u"Lost", kVendor).has_value()) << "volatile variables die with the boot";
}

}  // namespace
}  // namespace host
