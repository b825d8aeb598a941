// The live efivarfs's file operations as the kernel's efivarfs makes them, checked against a
// firmware that records each run-time call and answers as a test scripts it (a hostile one too).
// Real tools on the mounted file system are the runner's tests (tools/boardsim/tests).
#include "host/board/efivarfs_live.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/board/efivarfs.h"
#include "uefi/variable.h"

namespace host {
namespace {

// The text and binary forms of one GUID must change together: File() builds names from the text,
// while the scripted firmware hands out the binary form, and the listing test compares the two.
const std::string kGuidText = "2b7e5c31-4a90-4d16-8e03-5fc1729a440b";
const EFI_GUID kGuid = {0x2b7e5c31, 0x4a90, 0x4d16, {0x8e, 0x03, 0x5f, 0xc1, 0x72, 0x9a, 0x44, 0x0b}};

// One call as the firmware saw it.
struct Call {
  // Names the run-time service that was called; Sets() picks calls out by comparing this text.
  std::string what;  // "get", "next", "set", "query"
  std::u16string name;
  UINT32 attributes = 0;
  // Recorded as it came in, before the firmware overwrites it. For "next" it is the name buffer's
  // size in bytes, and for "query" it stays 0.
  UINTN size = 0;  // data size given (get: the buffer's size)
  // Whether the caller passed a non-null data pointer and a non-null attributes pointer. Only
  // "get" fills the second, and "next" and "query" leave both false.
  bool data = false, attributesOut = false;
  // A copy of the data, made for "set" only, so it outlives the caller's buffer.
  std::vector<UINT8> bytes;
};

// A firmware holding variables by name, recording every call; `setStatus` answers SetVariable.
struct RecordingFirmware {
  // Keyed by name alone, so the GUID of a call plays no part in a lookup. The map's sorted order
  // is also the order in which the names are walked.
  std::map<std::u16string, std::pair<UINT32, std::vector<UINT8>>> variables;
  std::vector<Call> calls;
  // An error here is returned before `variables` is touched, but the call is still recorded.
  EFI_STATUS setStatus = EFI_SUCCESS;
  // When set, GetNextVariableName answers with this instead of walking.
  std::function<EFI_STATUS(UINTN *, CHAR16 *, EFI_GUID *)> next;
  // Replaces only the answer to a read with no data buffer; a read with a buffer is still served
  // from `variables`.
  std::function<EFI_STATUS(UINTN *)> probe;  // when set, answers the size probe
  EFI_RUNTIME_SERVICES table{};

  // The table's slots are plain function pointers, so their lambdas can't capture an object and
  // reach it through this pointer instead. The instance constructed last receives the calls.
  static RecordingFirmware *current;

  RecordingFirmware() {
    current = this;
    table.GetVariable = [](const CHAR16 *name, const EFI_GUID *, UINT32 *attributes, UINTN *size, void *data) -> EFI_STATUS {
      RecordingFirmware &f = *current;
      // Recorded before any answer, because *size is both input and output and is overwritten
      // below.
      f.calls.push_back({"get", name, 0, *size, data != nullptr, attributes != nullptr, {}});
      if (data == nullptr && f.probe) return f.probe(size);
      const auto it = f.variables.find(name);
      if (it == f.variables.end()) return EFI_NOT_FOUND;
      const auto &[attrs, bytes] = it->second;
      // A size probe ends here too: with 5 bytes stored and *size 0, the caller gets *size 5 and
      // "too small", and neither data nor attributes are written.
      if (*size < bytes.size()) {
        *size = bytes.size();
        return EFI_BUFFER_TOO_SMALL;
      }
      if (attributes) *attributes = attrs;
      *size = bytes.size();
      std::memcpy(data, bytes.data(), bytes.size());
      return EFI_SUCCESS;
    };
    table.GetNextVariableName = [](UINTN *size, CHAR16 *name, EFI_GUID *guid) -> EFI_STATUS {
      RecordingFirmware &f = *current;
      f.calls.push_back({"next", name, 0, *size, false, false, {}});
      if (f.next) return f.next(size, name, guid);
      // An empty name starts the walk. Otherwise upper_bound finds the first name greater than the
      // given one, so the walk goes on even if that name has since been erased.
      auto it = name[0] == 0 ? f.variables.begin() : f.variables.upper_bound(std::u16string(name));
      if (it == f.variables.end()) return EFI_NOT_FOUND;
      // Bytes, not characters, with the terminator included: "A" needs (1 + 1) * 2 = 4.
      const UINTN need = (it->first.size() + 1) * sizeof(CHAR16);
      if (*size < need) {
        *size = need;
        return EFI_BUFFER_TOO_SMALL;
      }
      std::memcpy(name, it->first.c_str(), need);
      *guid = kGuid;
      return EFI_SUCCESS;
    };
    table.SetVariable = [](const CHAR16 *name, const EFI_GUID *, UINT32 attributes, UINTN size, const void *data) -> EFI_STATUS {
      RecordingFirmware &f = *current;
      const auto *bytes = static_cast<const UINT8 *>(data);
      // With a null data pointer the range is empty, whatever size was given, so nothing is read
      // through it.
      f.calls.push_back({"set", name, attributes, size, data != nullptr, false, std::vector<UINT8>(bytes, bytes + (data ? size : 0))});
      if (EFI_ERROR(f.setStatus)) return f.setStatus;
      // A size of zero deletes, and succeeds even when the name isn't stored.
      if (size == 0) {
        f.variables.erase(name);
      } else if ((attributes & EFI_VARIABLE_APPEND_WRITE) != 0 && f.variables.count(name)) {
        // Appending leaves the stored attributes as they were and only lengthens the data.
        auto &stored = f.variables[name].second;
        stored.insert(stored.end(), bytes, bytes + size);
      } else {
        // The append bit describes the call and not the variable, so it is dropped before storing:
        // 0x47 is kept as 7.
        f.variables[name] = {attributes & ~EFI_VARIABLE_APPEND_WRITE, std::vector<UINT8>(bytes, bytes + size)};
      }
      return EFI_SUCCESS;
    };
    table.QueryVariableInfo = [](UINT32 attributes, UINT64 *total, UINT64 *remaining, UINT64 *largest) -> EFI_STATUS {
      // Records the attributes asked about, then answers with fixed numbers that the Statfs checks
      // repeat.
      current->calls.push_back({"query", {}, attributes, 0, false, false, {}});
      *total = 262144;
      *remaining = 200000;
      *largest = 65536;
      return EFI_SUCCESS;
    };
  }
  // Returns copies in call order, so a test can hold them while it makes further calls.
  std::vector<Call> Sets() const {
    std::vector<Call> sets;
    for (const Call &c : calls)
      if (c.what == "set") sets.push_back(c);
    return sets;
  }
};
RecordingFirmware *RecordingFirmware::current = nullptr;

// Each test gets a fresh fixture, so the variables, the recorded calls and the log start empty.
// `files` is declared last because its initializer uses the firmware's table and its log callback
// writes to `log`.
class LiveEfivarfsTest : public ::testing::Test {
 protected:
  std::vector<std::string> log;
  RecordingFirmware firmware;
  LiveEfivarfs files{&firmware.table, [this](const std::string &line) { log.push_back(line); }};

  static std::string File(const std::string &name) { return name + "-" + kGuidText; }
  // `bytes` is the whole content as efivarfs takes it: a 4-byte little-endian attributes word,
  // then the data. Returns 0 or an errno value.
  int Write(const std::string &name, const std::string &bytes, bool append = false) {
    return files.Write(File(name), reinterpret_cast<const UINT8 *>(bytes.data()), bytes.size(), append);
  }
};

TEST_F(LiveEfivarfsTest, EachWriteIsOneSetVariableOfExactlyItsBytes) {
  // The explicit lengths are needed because the attributes word holds zero bytes, at which a plain
  // C string would end. 10 is 4 bytes of attributes and 6 of data.
  const std::string first("\x07\0\0\0" "ABCDEF", 10), second("\x07\0\0\0" "XY", 6);
  ASSERT_EQ(Write("Test", first), 0);
  ASSERT_EQ(Write("Test", second), 0);
  ASSERT_EQ(Write("Test", second), 0) << "a write equal to what is stored is sent too";
  const auto sets = firmware.Sets();
  ASSERT_EQ(sets.size(), 3u);
  // The word 07 00 00 00 arrives as the attributes argument, and the data below starts after it.
  EXPECT_EQ(sets[0].attributes, 7u);
  EXPECT_EQ(sets[0].bytes, std::vector<UINT8>({'A', 'B', 'C', 'D', 'E', 'F'}));
  EXPECT_EQ(sets[1].bytes, std::vector<UINT8>({'X', 'Y'})) << "a shorter value leaves no old bytes behind";
  EXPECT_EQ(sets[2].bytes, sets[1].bytes);
  EXPECT_EQ(firmware.variables[u"Test"].second, std::vector<UINT8>({'X', 'Y'}));
  // One log line for each of the three writes, the repeated one included.
  EXPECT_EQ(log, std::vector<std::string>(3, "efivars: write " + File("Test")));
}

TEST_F(LiveEfivarfsTest, AppendingSendsTheAppendBitNotTheAttributeWord) {
  ASSERT_EQ(Write("Test", std::string("\x07\0\0\0" "ab", 6)), 0);
  // The content still starts with the plain word 7; only the append flag tells the two writes
  // apart.
  ASSERT_EQ(Write("Test", std::string("\x07\0\0\0" "cd", 6), true), 0);
  const auto sets = firmware.Sets();
  ASSERT_EQ(sets.size(), 2u);
  // 7 | 0x40 gives 0x47.
  EXPECT_EQ(sets[1].attributes, 7u | EFI_VARIABLE_APPEND_WRITE);
  EXPECT_EQ(sets[1].bytes, std::vector<UINT8>({'c', 'd'}));
  EXPECT_EQ(firmware.variables[u"Test"].second, std::vector<UINT8>({'a', 'b', 'c', 'd'}));
}

TEST_F(LiveEfivarfsTest, WritesTheKernelRefusesNeverReachTheFirmware) {
  struct Case {
    const char *why;
    std::string file, bytes;
  };
  // One fault for each case. 0x87 is the valid 7 plus bit 0x80, and the fourth byte 0x80 sets the
  // word's top bit. The literals are split before "a" because a hex escape takes in every hex
  // digit that follows it.
  const Case cases[] = {
      {"shorter than the attributes", File("Test"), std::string("\x07\0\0", 3)},
      {"nothing at all", File("Test"), ""},
      {"an attribute outside efivarfs' mask", File("Test"), std::string("\x87\0\0\0" "a", 5)},
      {"a reserved attribute bit", File("Test"), std::string("\x07\0\0\x80" "a", 5)},
      {"a name without a GUID", "Test", std::string("\x07\0\0\0" "a", 5)},
  };
  for (const Case &c : cases)
    EXPECT_EQ(files.Write(c.file, reinterpret_cast<const UINT8 *>(c.bytes.data()), c.bytes.size(), false), EINVAL) << c.why;
  // One byte over the limit, with a valid attributes word set below, so that the length is the
  // only reason left to refuse it.
  std::vector<UINT8> tooLong(LiveEfivarfs::kMaxWrite + 1, 0);
  tooLong[0] = 7;
  EXPECT_EQ(files.Write(File("Big"), tooLong.data(), tooLong.size(), false), ENOSPC) << "a write the kernel may have split";
  EXPECT_TRUE(firmware.Sets().empty());
}

TEST_F(LiveEfivarfsTest, ARefusedWriteFailsWithTheKernelsErrnoAndIsLoggedByName) {
  struct Case {
    EFI_STATUS status;
    int error;
    const char *text;
  };
  // Pairs each firmware status with the errno the caller sees and the text the log shows. Several
  // statuses share EINVAL, so there only the log tells them apart.
  const Case cases[] = {
      {EFI_INVALID_PARAMETER, EINVAL, "Invalid Parameter"}, {EFI_OUT_OF_RESOURCES, ENOSPC, "Out of Resources"},
      {EFI_DEVICE_ERROR, EIO, "Device Error"},              {EFI_WRITE_PROTECTED, EROFS, "Write Protected"},
      {EFI_SECURITY_VIOLATION, EACCES, "Security Violation"}, {EFI_NOT_FOUND, ENOENT, "Not Found"},
      {EFI_ACCESS_DENIED, EINVAL, "Access Denied"},          {EFI_UNSUPPORTED, EINVAL, "Unsupported"},
  };
  for (const Case &c : cases) {
    firmware.setStatus = c.status;
    // Cleared for each case, so the size check below proves that one refusal logs exactly one
    // line.
    log.clear();
    EXPECT_EQ(Write("Test", std::string("\x07\0\0\0" "a", 5)), c.error) << c.text;
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "efivars: write " + File("Test") + " refused: " + c.text);
  }
  EXPECT_TRUE(firmware.variables.empty());
}

TEST_F(LiveEfivarfsTest, AReadProbesTheSizeFirstThenReadsAttributesAndData) {
  firmware.variables[u"Test"] = {7, {'h', 'e', 'l', 'l', 'o'}};
  std::vector<UINT8> out;
  ASSERT_EQ(files.Read(File("Test"), 0, 4096, out), 0);
  EXPECT_EQ(out, std::vector<UINT8>({7, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
  // Call 0 is the size probe and call 1 the read that uses its answer.
  ASSERT_EQ(firmware.calls.size(), 2u);
  EXPECT_EQ(firmware.calls[0].size, 0u);
  EXPECT_FALSE(firmware.calls[0].data) << "the probe passes no buffer";
  EXPECT_FALSE(firmware.calls[0].attributesOut) << "and asks for no attributes";
  // The second buffer is exactly the 5 bytes the probe reported, not the 4096 the reader asked
  // for.
  EXPECT_EQ(firmware.calls[1].size, 5u);
  // A read from an offset is the same two calls, and the rest of the file.
  ASSERT_EQ(files.Read(File("Test"), 6, 4096, out), 0);
  // Offsets count from the attributes word: 6 skips its 4 bytes and "he", which leaves "llo".
  EXPECT_EQ(out, std::vector<UINT8>({'l', 'l', 'o'}));
  // The file is 4 + 5 = 9 bytes long, so offset 9 is its end: a successful read of nothing, not an
  // error.
  ASSERT_EQ(files.Read(File("Test"), 9, 4096, out), 0);
  EXPECT_TRUE(out.empty());
  UINT64 size = 0;
  ASSERT_EQ(files.Size(File("Test"), size), 0);
  EXPECT_EQ(size, 9u);
}

TEST_F(LiveEfivarfsTest, AFileCreatedButNotWrittenIsEmptyAndCostsTheFirmwareNothing) {
  ASSERT_EQ(files.Create(File("New")), 0);
  EXPECT_EQ(files.Create("NoGuid"), EINVAL);
  // Starts at 1, as `out` starts with one element below, so the checks show that the calls really
  // set them to empty.
  UINT64 size = 1;
  ASSERT_EQ(files.Size(File("New"), size), 0);
  EXPECT_EQ(size, 0u);
  std::vector<UINT8> out{1};
  ASSERT_EQ(files.Read(File("New"), 0, 10, out), 0);
  EXPECT_TRUE(out.empty());
  std::vector<std::string> listed;
  ASSERT_EQ(files.List(listed), 0);
  // The firmware holds no variables here, so the name can only come from the earlier Create.
  EXPECT_EQ(listed, std::vector<std::string>({File("New")}));
  ASSERT_EQ(files.Unlink(File("New")), 0);
  EXPECT_EQ(files.Size(File("New"), size), ENOENT);
  EXPECT_TRUE(firmware.Sets().empty());
  EXPECT_TRUE(log.empty());
}

TEST_F(LiveEfivarfsTest, UnlinkDeletesAndARefusedDeleteIsEinval) {
  firmware.variables[u"Test"] = {7, {'a'}};
  ASSERT_EQ(files.Unlink(File("Test")), 0);
  auto sets = firmware.Sets();
  ASSERT_EQ(sets.size(), 1u);
  // A delete reaches the firmware as SetVariable with no attributes and no data.
  EXPECT_EQ(sets[0].attributes, 0u);
  EXPECT_EQ(sets[0].size, 0u);
  EXPECT_EQ(log.back(), "efivars: delete " + File("Test"));
  EXPECT_EQ(files.Unlink(File("Test")), ENOENT) << "gone";

  // 0x27 is 7 plus 0x20, the time-based authenticated write attribute.
  firmware.variables[u"Kept"] = {0x27, {'a'}};
  firmware.setStatus = EFI_SECURITY_VIOLATION;
  // The same status gives EACCES on a write but EINVAL on a delete.
  EXPECT_EQ(files.Unlink(File("Kept")), EINVAL);
  EXPECT_EQ(log.back(), "efivars: delete " + File("Kept") + " refused: Security Violation");
  EXPECT_TRUE(firmware.variables.count(u"Kept"));
}

TEST_F(LiveEfivarfsTest, TheListingWalksGetNextVariableName) {
  firmware.variables[u"A"] = {7, {1}};
  // With its terminator the name takes 301 * 2 = 602 bytes, so the walk must take the "too small"
  // answer, grow its buffer and ask again.
  firmware.variables[std::u16string(300, u'L')] = {7, {1}};  // longer than the first buffer
  firmware.variables[u"Z"] = {7, {1}};
  std::vector<std::string> listed;
  ASSERT_EQ(files.List(listed), 0);
  EXPECT_EQ(listed, std::vector<std::string>({File("A"), File(std::string(300, 'L')), File("Z")}));
  LiveEfivarfs::Space space;
  ASSERT_EQ(files.Statfs(space), 0);
  EXPECT_EQ(space.total, 262144u);
  EXPECT_EQ(space.remaining, 200000u);
  // Statfs made the last call, and it asks about the attributes 1 | 2 | 4 = 7.
  EXPECT_EQ(firmware.calls.back().attributes, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS);
}

// What a firmware answers is outside input: a lie ends the operation with an error, never a
// loop, an overrun or a huge allocation.
TEST_F(LiveEfivarfsTest, AFirmwareThatLiesGetsAnErrorNotALoop) {
  struct Case {
    const char *why;
    std::function<EFI_STATUS(UINTN *, CHAR16 *, EFI_GUID *)> next;
  };
  // Each function stands in for GetNextVariableName and breaks one promise: a size that helps, a
  // terminated name, a walk that moves on, or a name that isn't empty.
  const Case cases[] = {
      {"too small, but no larger size", [](UINTN *, CHAR16 *, EFI_GUID *) { return EFI_BUFFER_TOO_SMALL; }},
      {"too small, asking for a gigabyte",
       [](UINTN *size, CHAR16 *, EFI_GUID *) {
         *size = 1u << 30;
         return EFI_BUFFER_TOO_SMALL;
       }},
      {"a name that fills the buffer unterminated",
       [](UINTN *size, CHAR16 *name, EFI_GUID *) {
         // *size counts bytes, so half of it is every character the buffer holds, leaving no room
         // for a terminator.
         for (UINTN i = 0; i < *size / 2; ++i) name[i] = u'A';
         return EFI_SUCCESS;
       }},
      {"the same name again and again",
       [](UINTN *, CHAR16 *name, EFI_GUID *) {
         name[0] = u'A';
         name[1] = 0;
         return EFI_SUCCESS;
       }},
      {"an empty name", [](UINTN *, CHAR16 *name, EFI_GUID *) { return name[0] = 0, EFI_SUCCESS; }},
  };
  for (const Case &c : cases) {
    firmware.next = c.next;
    firmware.calls.clear();
    std::vector<std::string> listed;
    EXPECT_EQ(files.List(listed), EIO) << c.why;
    // The repeated name would never end by itself, so a bound on the calls shows that the walk
    // noticed it.
    EXPECT_LT(firmware.calls.size(), 10u) << c.why;
  }

  // The variable is really stored, so a read with a buffer would work; the errors below must come
  // from the probe's answer.
  firmware.variables[u"Test"] = {7, {'a'}};
  std::vector<UINT8> out;
  UINT64 size = 0;
  // The comma expression first sets the size to 2^40 bytes, then returns the status.
  firmware.probe = [](UINTN *size) { return *size = UINTN(1) << 40, EFI_BUFFER_TOO_SMALL; };
  EXPECT_EQ(files.Read(File("Test"), 0, 10, out), EIO) << "a size no store holds";
  EXPECT_EQ(files.Size(File("Test"), size), EIO);
  firmware.probe = [](UINTN *size) { return *size = 0, EFI_BUFFER_TOO_SMALL; };
  EXPECT_EQ(files.Size(File("Test"), size), EIO) << "a variable of no bytes";
  firmware.probe = [](UINTN *size) { return *size = 0, EFI_SUCCESS; };
  EXPECT_EQ(files.Read(File("Test"), 0, 10, out), EIO) << "success with no buffer";
}

}  // namespace
}  // namespace host
