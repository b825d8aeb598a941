// Device-path arithmetic over crafted paths: sizes with and without a bound, validation, copies,
// appends and the last node, each as a table of paths.
#include <gtest/gtest.h>

#include <optional>

#include "support/support.h"
#include "support/tests/fixture.h"
#include "support/tests/path_bytes.h"

namespace support {
namespace {

using testing::BytesOf;
using testing::PathBytes;

// Two vendor nodes whose lengths add up to `body`, then END.
PathBytes BodyOf(UINTN body) {
  // A node's length field is 16 bits wide, so 0x10000 bytes can't be a single node. The first
  // takes 0x8000 and the second the rest: 0x8000 for a body of 0x10000, 0x8001 for 0x10001. A body
  // above 0x17FFF would lose its high bits in the cast.
  const UINT16 first = 0x8000;
  return PathBytes().Vendor(first).Vendor(static_cast<UINT16>(body - first)).End();
}

// One path and the size DevicePathSize must report for it. The closing END counts when the walk
// reaches it; when a malformed node stops the walk, just the bytes ahead of that node count.
struct SizeCase {
  const char *what;
  PathBytes path;
  UINTN size;
};

// Shared by the unbounded and the bounded size tests, so both forms are held to the same numbers.
// An END_INSTANCE is passed like any other node: the two-instance row adds up to 12 + 6 + 4 + 12 +
// 10 + 4 = 48.
std::vector<SizeCase> SizeCases() {
  return {
      {"END only", PathBytes().End(), 4},
      {"one node", PathBytes().Pci().End(), 10},
      {"two instances and one END_ENTIRE", PathBytes().Acpi().Pci().EndInstance().Acpi().Sata().End(), 12 + 6 + 4 + 12 + 10 + 4},
      {"type 0 node stops the walk", PathBytes().Acpi().Node(0, 1, 6).Pci().End(), 12},
      {"zero-length node stops the walk", PathBytes().Acpi().Pci().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 0), 18},
      {"type 0x7F with another subtype is passed", PathBytes().Pci().Node(END_DEVICE_PATH_TYPE, 0x02, 4).End(), 14},
      {"END node longer than a header counts whole", PathBytes().Acpi().Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 8), 20},
      {"only what comes before the first END_ENTIRE", PathBytes().Pci().End().Acpi().End(), 10},
  };
}

TEST(DevicePathSize, CountsUpToTheFirstEndEntire) {
  EXPECT_EQ(DevicePathSize(nullptr), 0u);
  for (const auto &c : SizeCases()) EXPECT_EQ(DevicePathSize(c.path.Path()), c.size) << c.what;
}

// The bound here is the whole buffer, yet the result must be the path's own size: in the last row
// the buffer holds 6 + 4 + 12 + 4 = 26 bytes and the answer is 10. Rows that stop at a malformed
// node succeed too, so a missing END is no error as long as the walk stops inside the bound.
TEST(DevicePathSize, BoundedFormAgreesWithinTheBound) {
  for (const auto &c : SizeCases()) {
    UINTN size = 0;
    EXPECT_EQ(DevicePathSizeBounded(c.path.Path(), c.path.Size(), &size), EFI_SUCCESS) << c.what;
    EXPECT_EQ(size, c.size) << c.what;
  }
}

// The size is compared when the status is EFI_SUCCESS; the 0 in the failing rows is a filler that
// no check reads.
struct BoundedCase {
  const char *what;
  PathBytes path;
  UINTN bound;
  EFI_STATUS status;
  UINTN size;
};

TEST(DevicePathSize, BoundedFormNeverReadsPastTheBound) {
  const PathBytes twoNodes = PathBytes().Acpi().Pci().End();  // 22 bytes
  // The nodes of twoNodes start at 0, 12 and 18. Bound 21 leaves 3 bytes for the 4-byte END, and
  // bound 11 is one short of the first node. The row with raw bytes 0x00, 0x10 claims a length of
  // 0x1000 with 4 bytes left. In the last row the length 0xFFFF would overrun, but type 0 ends the
  // walk before the length counts, which gives 6.
  const BoundedCase cases[] = {
      {"exact bound", twoNodes, 22, EFI_SUCCESS, 22},
      {"END node cut by one byte", twoNodes, 21, EFI_INVALID_PARAMETER, 0},
      {"END header cut in half", twoNodes, 20, EFI_INVALID_PARAMETER, 0},
      {"bound ends at a node boundary", twoNodes, 18, EFI_INVALID_PARAMETER, 0},
      {"first node longer than the bound", twoNodes, 11, EFI_INVALID_PARAMETER, 0},
      {"no room for a header", twoNodes, 3, EFI_INVALID_PARAMETER, 0},
      {"bound 0", twoNodes, 0, EFI_INVALID_PARAMETER, 0},
      {"node claims more than the buffer", PathBytes().Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, 4).Raw({0x01, 0x01, 0x00, 0x10}), 8, EFI_INVALID_PARAMETER, 0},
      {"type 0 inside the bound stops the walk", PathBytes().Pci().Raw({0, 0, 0xFF, 0xFF}), 10, EFI_SUCCESS, 6},
  };
  for (const auto &c : cases) {
    // The bytes sit in a buffer of exactly `bound` bytes, so under AddressSanitizer a read past it
    // faults.
    std::vector<UINT8> bytes(c.path.Bytes().begin(), c.path.Bytes().begin() + static_cast<std::ptrdiff_t>(std::min(c.bound, UINTN(c.path.Size()))));
    // Spare capacity would be allocated memory that a read past the bound could land in without a
    // fault. The request is not binding, but the standard libraries in common use honour it.
    bytes.shrink_to_fit();
    UINTN size = 0;
    const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data());
    // With bound 0 the vector is empty and its data() may be null, which would test the NULL path
    // instead of the zero bound. That row therefore passes the original bytes.
    EXPECT_EQ(DevicePathSizeBounded(c.bound == 0 ? c.path.Path() : path, c.bound, &size), c.status) << c.what;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(size, c.size) << c.what;
    }
  }
  UINTN size = 0;
  // Each call has one bad argument and an otherwise usable set, so the status can come from the
  // NULL alone.
  EXPECT_EQ(DevicePathSizeBounded(nullptr, 64, &size), EFI_INVALID_PARAMETER);
  EXPECT_EQ(DevicePathSizeBounded(twoNodes.Path(), 22, nullptr), EFI_INVALID_PARAMETER);
}

struct ValidateCase {
  const char *what;
  PathBytes path;
  std::optional<UINTN> bound;  // the path's own size when not given
  EFI_STATUS status;
};

// Unlike the size functions, validation demands an END: a type 0 or zero-length node, which merely
// stops a size walk, is an error here.
TEST(ValidateDevicePath, AcceptsOnlyWellFormedPathsWithinTheBound) {
  const PathBytes good = PathBytes().Acpi().Pci().Sata().End();
  // The path good is 12 + 6 + 10 + 4 = 32 bytes, with nodes at 0, 12, 18 and 28. Bound 28 loses
  // the END, 30 halves its header, 24 holds the header at 18 but not the 10-byte node, and 15
  // leaves 3 bytes of the header at 12. The 0x10000 row passes although its END brings the total
  // to 0x10004, so the limit covers the nodes ahead of END.
  const ValidateCase cases[] = {
      {"END only", PathBytes().End(), {}, EFI_SUCCESS},
      {"hardware, ACPI, messaging", good, {}, EFI_SUCCESS},
      {"media and BBS nodes", PathBytes().HardDrive().Node(BBS_DEVICE_PATH, BBS_BBS_DP, 8).End(), {}, EFI_SUCCESS},
      {"two instances", PathBytes().Acpi().Pci().EndInstance().Acpi().End(), {}, EFI_SUCCESS},
      {"END node longer than a header", PathBytes().Pci().Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 6), {}, EFI_SUCCESS},
      {"bytes after the END are not looked at", PathBytes().Pci().End().Raw({0xEE, 0xEE}), {}, EFI_SUCCESS},
      {"nodes before END add up to 0x10000", BodyOf(0x10000), {}, EFI_SUCCESS},
      {"nodes before END add up to 0x10001", BodyOf(0x10001), {}, EFI_INVALID_PARAMETER},
      {"node of type 6", PathBytes().Acpi().Node(6, 1, 8).End(), {}, EFI_INVALID_PARAMETER},
      {"node of type 0", PathBytes().Acpi().Node(0, 1, 8).End(), {}, EFI_INVALID_PARAMETER},
      {"node of length 0", PathBytes().Acpi().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 0).End(), {}, EFI_INVALID_PARAMETER},
      {"node of length 3", PathBytes().Acpi().Raw({HARDWARE_DEVICE_PATH, HW_PCI_DP, 3, 0}).End(), {}, EFI_INVALID_PARAMETER},
      {"END with length 3", PathBytes().Pci().Raw({END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 3, 0}), {}, EFI_INVALID_PARAMETER},
      {"ends only in an instance", PathBytes().Pci().EndInstance(), {}, EFI_INVALID_PARAMETER},
      {"no END within the bound", good, good.Size() - 4, EFI_INVALID_PARAMETER},
      {"END header cut", good, good.Size() - 2, EFI_INVALID_PARAMETER},
      {"node header fits but the node does not", good, 24, EFI_INVALID_PARAMETER},
      {"header cut after a node", good, 15, EFI_INVALID_PARAMETER},
      {"bound smaller than a header", good, 3, EFI_INVALID_PARAMETER},
      {"bound 0", good, 0, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    const UINTN bound = c.bound.value_or(c.path.Size());
    std::vector<UINT8> bytes(c.path.Bytes().begin(), c.path.Bytes().begin() + static_cast<std::ptrdiff_t>(bound));
    bytes.shrink_to_fit();
    // Both overloads must give the same verdict on the same bytes, so every row with a bound above
    // 0 runs through the two of them.
    EXPECT_EQ(ValidateDevicePath(bytes), c.status) << c.what;
    // An empty vector may hand out a null data(), so the pointer form is left out for bound 0; the
    // NULL path has its own check after the loop.
    if (bound != 0) {
      EXPECT_EQ(ValidateDevicePath(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(bytes.data()), bound), c.status) << c.what;
    }
  }
  EXPECT_EQ(ValidateDevicePath(nullptr, 64), EFI_INVALID_PARAMETER);
}

// A run of nodes with no END stops at the size limit even when the caller's bound is huge.
TEST(ValidateDevicePath, EndlessNodesStopAtTheSizeLimit) {
  // The loop ends with the first node that takes the sum past the limit, so a walk that checks its
  // running sum stops within the buffer. Neither an END nor the bound of ~0 would stop it there.
  PathBytes path;
  while (path.Size() <= kMaxDevicePathBodySize) path.Vendor(0x1000);
  EXPECT_EQ(ValidateDevicePath(path.Path(), ~UINTN{0}), EFI_INVALID_PARAMETER);
}

using DevicePathCopies = testing::SupportTest;

// The copy covers what DevicePathSize counts: 12 + 6 + 4 + 12 + 4 = 38 bytes, both instances
// included. The 0xEE behind the END lies outside that and has no part in the comparison.
TEST_F(DevicePathCopies, DuplicateCopiesDevicePathSizeBytes) {
  EXPECT_EQ(DevicePathDuplicate(nullptr), nullptr);
  EXPECT_EQ(DevicePathDuplicate(PathBytes().Node(0, 0, 4).Path()), nullptr) << "nothing before the stop: nothing to copy";
  const PathBytes two = PathBytes().Acpi().Pci().EndInstance().Acpi().End().Raw({0xEE});
  EFI_DEVICE_PATH_PROTOCOL *copy = DevicePathDuplicate(two.Path());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(BytesOf(copy, 38), std::vector<UINT8>(two.Bytes().begin(), two.Bytes().begin() + 38));
  EXPECT_TRUE(IsPool(copy, 38));
  // Success here shows that the returned pointer is the start of a pool block, which the caller
  // owns and can hand to FreePool.
  EXPECT_EQ(FreePoolStatus(copy), EFI_SUCCESS);
}

struct AppendNodeCase {
  const char *what;
  // An absent value is passed as a NULL argument, which is different from an END-only path, though
  // with a node to append both give the same result.
  std::optional<PathBytes> path, node;
  std::optional<PathBytes> expected;  // NULL result when absent
};

TEST_F(DevicePathCopies, AppendNodePutsTheNodeBeforeANewEnd) {
  // The builders number their bytes, so build each node once and reuse it in the expectation.
  const PathBytes acpi = PathBytes().Acpi(), pci = PathBytes().Pci();
  // Splices finished nodes byte for byte and closes them with an END. Calling Acpi() or Pci()
  // again for the expectation would number the bytes differently and the comparison would fail.
  auto join = [](std::initializer_list<const PathBytes *> parts, bool end = true) {
    PathBytes out;
    for (const PathBytes *p : parts) out.Raw(p->Bytes());
    if (end) out.End();
    return out;
  };
  const PathBytes acpiPath = join({&acpi});
  const PathBytes inst1 = PathBytes().Acpi(), inst2 = PathBytes().Sata();
  const PathBytes twoInstances = PathBytes().Raw(inst1.Bytes()).EndInstance().Raw(inst2.Bytes()).End();
  // The node goes ahead of the final END, so in a two-instance path it extends the last instance:
  // 12 + 4 + 10 + 6 + 4 = 36 bytes. A node whose length is below the 4 bytes of its own header
  // gives NULL, even though the path it should extend is good.
  const AppendNodeCase cases[] = {
      {"path and node", acpiPath, pci, join({&acpi, &pci})},
      {"NULL path", {}, pci, join({&pci})},
      {"END-only path", PathBytes().End(), pci, join({&pci})},
      {"NULL node copies the path", acpiPath, {}, acpiPath},
      {"both NULL give a lone END", {}, {}, PathBytes().End()},
      {"second instance keeps its first", twoInstances, pci, PathBytes().Raw(inst1.Bytes()).EndInstance().Raw(inst2.Bytes()).Raw(pci.Bytes()).End()},
      {"node shorter than its header", acpiPath, PathBytes().Raw({HARDWARE_DEVICE_PATH, HW_PCI_DP, 2, 0}), {}},
      {"node of length 0", acpiPath, PathBytes().Raw({HARDWARE_DEVICE_PATH, HW_PCI_DP, 0, 0}), {}},
  };
  for (const auto &c : cases) {
    EFI_DEVICE_PATH_PROTOCOL *result = DevicePathAppendNode(c.path ? c.path->Path() : nullptr, c.node ? c.node->Path() : nullptr);
    if (!c.expected) {
      EXPECT_EQ(result, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(result, nullptr) << c.what;
    // Measuring the result with DevicePathSize also checks its END: a misplaced one changes the
    // number of bytes compared, and the vectors differ in length.
    EXPECT_EQ(BytesOf(result, DevicePathSize(result)), c.expected->Bytes()) << c.what;
    EXPECT_TRUE(IsPool(result, c.expected->Size())) << c.what;
    FreePoolStatus(result);
  }
}

TEST_F(DevicePathCopies, AppendInstanceJoinsWithAnInstanceEnd) {
  // Both are bare nodes without an END, 18 and 22 bytes, so they can be spliced into the inputs
  // and the expectations. The joined path is then 18 + 4 + 22 + 4 = 48 bytes.
  const PathBytes a = PathBytes().Acpi().Pci(), b = PathBytes().Acpi().Sata();
  const PathBytes pathA = PathBytes().Raw(a.Bytes()).End(), pathB = PathBytes().Raw(b.Bytes()).End();
  const PathBytes joined = PathBytes().Raw(a.Bytes()).EndInstance().Raw(b.Bytes()).End();
  // Pointers to the paths above let nullptr stand for a NULL argument and, in the expected column,
  // for a NULL result.
  struct Case {
    const char *what;
    const PathBytes *first, *second, *expected;
  };
  const PathBytes three = PathBytes().Raw(a.Bytes()).EndInstance().Raw(b.Bytes()).EndInstance().Raw(b.Bytes()).End();
  const Case cases[] = {
      {"two paths", &pathA, &pathB, &joined},
      {"first NULL: copy of the second", nullptr, &pathB, &pathB},
      {"second NULL: copy of the first", &pathA, nullptr, &pathA},
      {"both NULL", nullptr, nullptr, nullptr},
      {"onto a two-instance path", &joined, &pathB, &three},
  };
  for (const auto &c : cases) {
    EFI_DEVICE_PATH_PROTOCOL *result = DevicePathAppendInstance(c.first ? c.first->Path() : nullptr, c.second ? c.second->Path() : nullptr);
    if (c.expected == nullptr) {
      EXPECT_EQ(result, nullptr) << c.what;
      continue;
    }
    ASSERT_NE(result, nullptr) << c.what;
    EXPECT_EQ(BytesOf(result, DevicePathSize(result)), c.expected->Bytes()) << c.what;
    // The bound is exactly the expected size, so the joined path must be well formed and end
    // within it.
    EXPECT_EQ(ValidateDevicePath(result, c.expected->Size()), EFI_SUCCESS) << c.what;
    FreePoolStatus(result);
  }
}

TEST_F(DevicePathCopies, NoMemoryGivesNullAndLeaksNothing) {
  const PathBytes path = PathBytes().Acpi().Pci().End();
  const PathBytes node = PathBytes().Sata();
  const UINTN before = OutstandingPools();
  // One injected failure is used up by one allocation, so it is armed again before each call.
  FailNextAllocations(1);
  EXPECT_EQ(DevicePathDuplicate(path.Path()), nullptr);
  FailNextAllocations(1);
  EXPECT_EQ(DevicePathAppendNode(path.Path(), node.Path()), nullptr);
  FailNextAllocations(1);
  // Two NULLs normally give a lone END, so NULL here can come from nothing but the failed
  // allocation.
  EXPECT_EQ(DevicePathAppendNode(nullptr, nullptr), nullptr);
  FailNextAllocations(1);
  EXPECT_EQ(DevicePathAppendInstance(path.Path(), path.Path()), nullptr);
  EXPECT_EQ(OutstandingPools(), before);
}

TEST(DevicePathLastNode, IsTheNodeBeforeTheFirstEnd) {
  struct Case {
    const char *what;
    PathBytes path;
    std::optional<size_t> offset;  // NULL when absent
  };
  // Offsets count from the first byte of the path: 12 + 6 = 18 for the third of three nodes. With
  // two instances the answer is the last node of the first one, at 12. A zero-length or type 0
  // node is not itself a last node; the one before it is.
  const Case cases[] = {
      {"END only", PathBytes().End(), {}},
      {"END_INSTANCE first", PathBytes().EndInstance().Pci().End(), {}},
      {"one node", PathBytes().Pci().End(), 0},
      {"three nodes", PathBytes().Acpi().Pci().Sata().End(), 18},
      {"first instance of two", PathBytes().Acpi().Pci().EndInstance().Sata().End(), 12},
      {"zero-length node ends the path", PathBytes().Acpi().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 0), 0},
      {"type 0 node ends the path", PathBytes().Acpi().Pci().Node(0, 0, 8).End(), 12},
  };
  EXPECT_EQ(DevicePathLastNode(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(nullptr)), nullptr);
  for (const auto &c : cases) {
    const EFI_DEVICE_PATH_PROTOCOL *last = DevicePathLastNode(c.path.Path());
    if (!c.offset) {
      EXPECT_EQ(last, nullptr) << c.what;
    } else {
      // The subtraction needs a pointer into the path passed in, so this also checks that the
      // function returns a place in the caller's path and not a copy.
      EXPECT_EQ(reinterpret_cast<const UINT8 *>(last) - c.path.Bytes().data(), static_cast<std::ptrdiff_t>(*c.offset)) << c.what;
    }
  }
}

}  // namespace
}  // namespace support
