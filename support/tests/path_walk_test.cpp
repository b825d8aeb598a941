// The bounded path walker, in order and by offset, over crafted paths: each node is handed out
// only when its header and its whole length lie inside the walked bytes.
#include <gtest/gtest.h>

#include "support/path_walk.h"
#include "support/tests/path_bytes.h"

namespace support {
namespace {

using testing::PathBytes;

// Runs PathWalker, DevicePathBytes and AsPath over paths built with PathBytes. Each row of the
// case table pairs raw bytes with the node types the walk must hand out and the way it must end.
// The first test loops on Next until it returns false, and only then asks Failed and AtInstanceEnd
// why it stopped. The other tests fetch nodes by offset and measure a whole path from its pointer.
struct WalkCase {
  const char *what;
  std::vector<UINT8> bytes;
  std::vector<UINT8> types;  // of the nodes Next hands out
  bool failed;
  bool instanceEnd;
};

TEST(PathWalker, NextStopsAtTheEndOfTheInstanceOrAtTheFirstNodeThatDoesNotFit) {
  const std::vector<UINT8> twoNodes = PathBytes().Acpi().Pci().End().Bytes();
  const WalkCase cases[] = {
      {"two nodes then END", twoNodes, {ACPI_DEVICE_PATH, HARDWARE_DEVICE_PATH}, false, false},
      {"END_INSTANCE ends the instance", PathBytes().Pci().EndInstance().Acpi().End().Bytes(), {HARDWARE_DEVICE_PATH}, false, true},
      {"no END node: the bytes run out", PathBytes().Acpi().Pci().Bytes(), {ACPI_DEVICE_PATH, HARDWARE_DEVICE_PATH}, true, false},
      {"a node longer than what is left", {twoNodes.begin(), twoNodes.end() - 7}, {ACPI_DEVICE_PATH}, true, false},
      {"an END header cut short", {twoNodes.begin(), twoNodes.end() - 1}, {ACPI_DEVICE_PATH, HARDWARE_DEVICE_PATH}, true, false},
      {"a node shorter than its header", PathBytes().Acpi().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, 3).End().Bytes(), {ACPI_DEVICE_PATH}, true, false},
      {"a header cut short", {ACPI_DEVICE_PATH, ACPI_DP, 12}, {}, true, false},
      {"nothing", {}, {}, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PathWalker walker(c.bytes);
    PathNode node;
    std::vector<UINT8> types;
    // The sum of the lengths handed out so far, and so the offset the next node must have: 0, 12,
    // then 18 for an ACPI node, a PCI node and the END node.
    UINTN expectedOffset = 0;
    while (walker.Next(node)) {
      types.push_back(node.type);
      EXPECT_EQ(node.offset, expectedOffset);
      EXPECT_EQ(node.Data(), c.bytes.data() + expectedOffset);
      expectedOffset += node.Length();
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(walker.Failed(), c.failed);
    EXPECT_EQ(walker.AtInstanceEnd(), c.instanceEnd);
    if (!c.failed) {
      EXPECT_EQ(walker.Offset(), expectedOffset) << "the walker stands on the END node";
    }
    EXPECT_FALSE(walker.Next(node)) << "the walk stays ended";
  }
}

TEST(PathWalker, NodesByOffsetGoPastEndInstanceNodesAndNeverOutOfBounds) {
  const std::vector<UINT8> bytes = PathBytes().Pci().EndInstance().Acpi().End().Bytes();
  const PathWalker walker(bytes);
  PathNode node;
  std::vector<std::pair<UINT8, UINT8>> seen;
  // The same node goes in and comes out, so After must take its offset and length before writing
  // to it. IsEnd has to be false for END_INSTANCE, or the loop would stop after the PCI node.
  for (bool more = walker.NodeAt(0, node); more && !node.IsEnd(); more = walker.After(node, node)) seen.emplace_back(node.type, node.subType);
  EXPECT_EQ(seen, (std::vector<std::pair<UINT8, UINT8>>{{HARDWARE_DEVICE_PATH, HW_PCI_DP},
                                                        {END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE},
                                                        {ACPI_DEVICE_PATH, ACPI_DP}}));
  EXPECT_TRUE(node.IsEnd());
  // At size - 2 only two bytes are left for a four-byte header. UINTN(-1) would wrap round to a
  // small offset if a length were added to it.
  for (UINTN offset : {bytes.size(), bytes.size() - 2, bytes.size() + 1, UINTN(-1)}) EXPECT_FALSE(walker.NodeAt(offset, node)) << offset;
}

TEST(PathWalker, DevicePathBytesMeasureAsDevicePathSizeDoes) {
  const PathBytes path = PathBytes().Acpi().Pci().End();
  // No size is passed in; the END node alone bounds the path, at 12 + 6 + 4 = 22 bytes.
  EXPECT_EQ(DevicePathBytes(path.Path()).size(), path.Size());
  EXPECT_EQ(DevicePathBytes(path.Path()).data(), path.Bytes().data());
  EXPECT_TRUE(DevicePathBytes(nullptr).empty());
  EXPECT_EQ(AsPath(DevicePathBytes(path.Path())), path.Path());
}

}  // namespace
}  // namespace support
