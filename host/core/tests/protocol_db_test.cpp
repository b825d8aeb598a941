/*
 * Tests ProtocolDb, the database that ties handles to protocol interfaces, from single installs up
 * to connecting drivers to controllers. The database runs on a RecordingHost that supplies memory,
 * locking, notification and the connect policy, and records what it was asked to do. The first
 * tests cover installs, lookups, registrations and opens; one of them compares random operations
 * with a simple model. The later tests add small drivers that call back into the database from
 * Supported, Start and Stop, and compare the log of those calls with the expected order.
 */
#include "host/core/protocol_db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "host/core/tests/test_paths.h"
#include "uefi/protocol/driver_binding.h"
#include "uefi/protocol/loaded_image.h"

namespace host {
namespace {

using testing::PciPath;

// The interfaces installed under these GUIDs are addresses of plain ints or null; the tests
// compare the pointers and never read a protocol through them.
constexpr EFI_GUID kAlpha = {0xA1, 0x1, 0x1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr EFI_GUID kBeta = {0xB2, 0x2, 0x2, {2, 2, 2, 2, 2, 2, 2, 2}};
constexpr EFI_GUID kGamma = {0xC3, 0x3, 0x3, {3, 3, 3, 3, 3, 3, 3, 3}};

// A database host that keeps what it was told.
struct RecordingHost : ProtocolDbHost {
  // One notification as the database delivered it; the vector below keeps them in order of
  // arrival.
  struct Notified {
    void *token;
    EFI_GUID protocol;
    void *interface;
    EFI_HANDLE handle;
  };
  std::vector<Notified> notified;
  // Optional hook that runs inside Notify, so a test can query the database at the very moment a
  // listener would.
  std::function<void(const Notified &)> onNotify;
  // depth is the number of locks held now and maxDepth the highest it has been. After a finished
  // call depth must be 0, and a maxDepth of 1 proves that no lock was taken inside another.
  int locks = 0, maxDepth = 0, depth = 0;
  // Buffers handed out and not yet returned. A test that frees what it was given must end at 0,
  // otherwise the database kept or lost one.
  int pools = 0;
  bool denyConnect = false;

  EFI_STATUS AllocatePool(UINTN size, void **buffer) override {
    *buffer = std::malloc(size == 0 ? 1 : size);
    ++pools;
    return EFI_SUCCESS;
  }
  void FreePool(void *buffer) override {
    std::free(buffer);
    --pools;
  }
  void Notify(void *token, const EFI_GUID &protocol, void *interface, EFI_HANDLE handle) override {
    // Recorded before the hook runs, so the hook sees this notification in the list. The reference
    // it gets points into the vector and holds just until the next entry is added.
    notified.push_back({token, protocol, interface, handle});
    if (onNotify) onNotify(notified.back());
  }
  EFI_TPL Lock() override {
    ++locks;
    // The depth is raised first and then compared, so the first lock counts as 1 and a nested one
    // as 2.
    maxDepth = std::max(maxDepth, ++depth);
    return 0;
  }
  void Unlock(EFI_TPL) override { --depth; }
  EFI_STATUS AuthorizeConnect(EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) override {
    return denyConnect ? EFI_SECURITY_VIOLATION : EFI_SUCCESS;
  }
};

class ProtocolDbTest : public ::testing::Test {
 protected:
  // Must be declared before db, which is built on it: members are constructed in this order and
  // destroyed in reverse.
  RecordingHost host;
  ProtocolDb db{host, 0x0D0E};
  int a = 1, b = 2, c = 3;

  // A null handle asks for a new one, which comes back as the result; otherwise the protocol goes
  // onto the given handle. A failure is reported, but the test continues.
  EFI_HANDLE Install(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(db.InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface), EFI_SUCCESS);
    return handle;
  }
  // Registers a listener for a protocol and returns the registration, which later serves as a
  // search key. The token is what Notify receives and what UnregisterNotifyToken takes.
  void *Registration(const EFI_GUID &guid, void *token) {
    void *registration = nullptr;
    EXPECT_EQ(db.RegisterProtocolNotify(&guid, token, &registration), EFI_SUCCESS);
    return registration;
  }
};

TEST_F(ProtocolDbTest, InstallCreatesAndUninstallFreesTheHandle) {
  EFI_HANDLE h = Install(kAlpha, &a);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Install(kBeta, &b, h), h);
  EFI_HANDLE again = h;
  // The interface pointer differs from the installed one, so it is the GUID alone that makes this
  // a duplicate.
  EXPECT_EQ(db.InstallProtocolInterface(&again, &kAlpha, EFI_NATIVE_INTERFACE, &c), EFI_INVALID_PARAMETER) << "a GUID twice on one handle";
  void *found = nullptr;
  EXPECT_EQ(db.HandleProtocol(h, &kAlpha, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  // An uninstall must name both the GUID and the pointer that is installed; b belongs to the other
  // protocol.
  EXPECT_EQ(db.UninstallProtocolInterface(h, &kAlpha, &b), EFI_NOT_FOUND) << "wrong interface pointer";
  EXPECT_EQ(db.UninstallProtocolInterface(h, &kAlpha, &a), EFI_SUCCESS);
  EXPECT_TRUE(db.IsHandle(h));
  EXPECT_EQ(db.UninstallProtocolInterface(h, &kBeta, &b), EFI_SUCCESS);
  EXPECT_FALSE(db.IsHandle(h)) << "a handle without protocols must go";
  // Once the handle is gone the answer changes from not found to invalid parameter, because the
  // handle itself is no longer known.
  EXPECT_EQ(db.HandleProtocol(h, &kBeta, &found), EFI_INVALID_PARAMETER);
  // Values are never reused: a new handle is not mistaken for the freed one.
  EXPECT_NE(Install(kAlpha, &a), h);
}

// Kept answers of lookups (the SMM core's buffer check) are asked again when the generation moved:
// every instance added, removed or given a new interface moves it, a lookup or a refused call does not.
TEST_F(ProtocolDbTest, TheGenerationMovesWithEveryInstanceAndOnlyThen) {
  UINT64 seen = db.Generation();
  // Reports whether the generation changed since the previous call and then remembers the new
  // value, so each check covers just the steps between two calls.
  auto moved = [&] {
    const bool changed = db.Generation() != seen;
    seen = db.Generation();
    return changed;
  };
  EFI_HANDLE h = Install(kAlpha, &a);
  EXPECT_TRUE(moved());
  void *found = nullptr;
  EXPECT_EQ(db.LocateProtocol(&kAlpha, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(db.HandleProtocol(h, &kAlpha, &found), EFI_SUCCESS);
  // The pointer is wrong, so nothing is removed; together with the two lookups above it must leave
  // the generation where it was.
  EXPECT_EQ(db.UninstallProtocolInterface(h, &kAlpha, &b), EFI_NOT_FOUND);
  EXPECT_FALSE(moved());
  EXPECT_EQ(db.ReinstallProtocolInterface(h, &kAlpha, &a, &b), EFI_SUCCESS);
  EXPECT_TRUE(moved());
  EXPECT_EQ(db.UninstallProtocolInterface(h, &kAlpha, &b), EFI_SUCCESS);
  EXPECT_TRUE(moved());
}

TEST_F(ProtocolDbTest, EveryEntryPointRejectsUnknownHandles) {
  EFI_HANDLE real = Install(kAlpha, &a);
  // A small number, the address of a real object, a value next to a live handle, and all ones.
  // Handles must be looked up by value: following 0x1234 as a pointer would crash, and rounding
  // the third would hit the real handle.
  const EFI_HANDLE bogus[] = {reinterpret_cast<EFI_HANDLE>(0x1234), reinterpret_cast<EFI_HANDLE>(&a),
                              reinterpret_cast<EFI_HANDLE>(reinterpret_cast<UINT64>(real) + 1), reinterpret_cast<EFI_HANDLE>(~0ull)};
  for (EFI_HANDLE h : bogus) {
    SCOPED_TRACE(reinterpret_cast<UINT64>(h));
    void *iface = nullptr;
    // Install takes the handle by address and may write to it, so it gets a copy and the loop
    // value stays as it was.
    EFI_HANDLE copy = h;
    EXPECT_EQ(db.InstallProtocolInterface(&copy, &kBeta, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.ReinstallProtocolInterface(h, &kAlpha, &a, &b), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.UninstallProtocolInterface(h, &kAlpha, &a), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.HandleProtocol(h, &kAlpha, &iface), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.OpenProtocol(h, &kAlpha, &iface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_INVALID_PARAMETER);
    // The handle is good here and the agent is the unknown one; each handle argument needs its own
    // check. The close and disconnect calls below vary the bad argument in the same way.
    EXPECT_EQ(db.OpenProtocol(real, &kAlpha, &iface, h, real, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER) << "agent";
    EXPECT_EQ(db.CloseProtocol(h, &kAlpha, real, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.CloseProtocol(real, &kAlpha, h, nullptr), EFI_INVALID_PARAMETER);
    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
    UINTN count = 0;
    EXPECT_EQ(db.OpenProtocolInformation(h, &kAlpha, &entries, &count), EFI_INVALID_PARAMETER);
    EFI_GUID **guids = nullptr;
    EXPECT_EQ(db.ProtocolsPerHandle(h, &guids, &count), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.ConnectController(h, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.DisconnectController(h, nullptr, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.DisconnectController(real, h, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.DisconnectController(real, nullptr, h), EFI_INVALID_PARAMETER);
    const ProtocolDb::ProtocolInterface list[] = {{&kBeta, &b}};
    EXPECT_EQ(db.InstallMultipleProtocolInterfaces(&copy, list), EFI_INVALID_PARAMETER);
    EXPECT_EQ(db.UninstallMultipleProtocolInterfaces(h, list), EFI_INVALID_PARAMETER);
    UINTN size = sizeof(EFI_HANDLE);
    EFI_HANDLE out = nullptr;
    EXPECT_EQ(db.LocateHandle(ByRegisterNotify, nullptr, h, &size, &out), EFI_INVALID_PARAMETER) << "as a search key";
    EXPECT_EQ(db.LocateProtocol(&kAlpha, h, &iface), EFI_INVALID_PARAMETER) << "as a registration";
  }
  // None of the refused calls may have created a handle along the way.
  EXPECT_EQ(db.Handles().size(), 1u);
}

TEST_F(ProtocolDbTest, InstallMultipleIsAllOrNothing) {
  void *token = &c;
  Registration(kAlpha, token);
  // The clash sits in the last entry, so the first two may already be in place when it is found
  // and must then be taken out again.
  const ProtocolDb::ProtocolInterface duplicate[] = {{&kAlpha, &a}, {&kBeta, &b}, {&kAlpha, &c}};
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(db.InstallMultipleProtocolInterfaces(&h, duplicate), EFI_INVALID_PARAMETER);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(db.Handles().empty()) << "the new handle must not survive a failed install";
  EXPECT_TRUE(host.notified.empty()) << "listeners must not hear of an install that was undone";

  EFI_HANDLE existing = Install(kGamma, &c);
  EFI_HANDLE target = existing;
  // The same list on a handle that already exists: here the rollback must remove the new protocols
  // but keep the handle.
  EXPECT_EQ(db.InstallMultipleProtocolInterfaces(&target, duplicate), EFI_INVALID_PARAMETER);
  ASSERT_TRUE(db.IsHandle(existing));
  EFI_GUID **guids = nullptr;
  UINTN count = 0;
  ASSERT_EQ(db.ProtocolsPerHandle(existing, &guids, &count), EFI_SUCCESS);
  EXPECT_EQ(count, 1u) << "an existing handle keeps exactly what it had";
  host.FreePool(guids);

  const ProtocolDb::ProtocolInterface good[] = {{&kAlpha, &a}, {&kBeta, &b}};
  EXPECT_EQ(db.InstallMultipleProtocolInterfaces(&target, good), EFI_SUCCESS);
  // Two protocols went in, but the one registration is for Alpha, so there is a single
  // notification. The failed attempts before it added none.
  EXPECT_EQ(host.notified.size(), 1u);
}

TEST_F(ProtocolDbTest, InstallMultipleRefusesADevicePathAlreadyPresent) {
  auto path = PciPath({{0x1F, 0}});
  // Same nodes in a separate buffer, so the refusal has to come from comparing bytes, not
  // pointers.
  auto same = PciPath({{0x1F, 0}});
  auto longer = PciPath({{0x1F, 0}, {0, 0}});
  const ProtocolDb::ProtocolInterface first[] = {{&kEfiDevicePathProtocolGuid, path.get()}, {&kAlpha, &a}};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(db.InstallMultipleProtocolInterfaces(&h, first), EFI_SUCCESS);
  // The device path comes second, after Beta, so the refusal must also leave no trace of Beta.
  const ProtocolDb::ProtocolInterface copy[] = {{&kBeta, &b}, {&kEfiDevicePathProtocolGuid, same.get()}};
  EFI_HANDLE other = nullptr;
  EXPECT_EQ(db.InstallMultipleProtocolInterfaces(&other, copy), EFI_ALREADY_STARTED);
  EXPECT_FALSE(db.HasProtocol(kBeta));
  // A path that only starts with an installed one is a different device.
  const ProtocolDb::ProtocolInterface child[] = {{&kEfiDevicePathProtocolGuid, longer.get()}};
  EXPECT_EQ(db.InstallMultipleProtocolInterfaces(&other, child), EFI_SUCCESS);
}

TEST_F(ProtocolDbTest, UninstallMultipleRestoresEverythingOnFailure) {
  const ProtocolDb::ProtocolInterface all[] = {{&kAlpha, &a}, {&kBeta, &b}};
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(db.InstallMultipleProtocolInterfaces(&h, all), EFI_SUCCESS);
  // Made after the install, so nothing is waiting for it. If the rollback below treated Alpha as
  // new, this registration would have something to return.
  void *registration = Registration(kAlpha, &c);
  // Alpha matches what is installed but Beta has the wrong pointer, so the call fails after its
  // first entry could have been removed.
  const ProtocolDb::ProtocolInterface wrong[] = {{&kAlpha, &a}, {&kBeta, &c}};
  EXPECT_EQ(db.UninstallMultipleProtocolInterfaces(h, wrong), EFI_INVALID_PARAMETER);
  void *found = nullptr;
  EXPECT_EQ(db.HandleProtocol(h, &kAlpha, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a);
  EXPECT_TRUE(host.notified.empty()) << "putting an instance back is not a new install";
  // The registration still has nothing to hand out, which is the second sign, beside the silent
  // host, that the restored Alpha did not count as an install.
  EXPECT_EQ(db.LocateProtocol(nullptr, registration, &found), EFI_NOT_FOUND);
  EXPECT_EQ(db.UninstallMultipleProtocolInterfaces(h, all), EFI_SUCCESS);
  EXPECT_FALSE(db.IsHandle(h));
}

TEST_F(ProtocolDbTest, SignalReachesEveryListenerOnceAndLeavesNothing) {
  // A signal: a NULL interface on a new handle, uninstalled at once.
  int first = 0, second = 0;
  Registration(kGamma, &first);
  Registration(kGamma, &second);
  // A listener for another protocol; it must stay silent when Gamma is installed.
  Registration(kAlpha, &a);
  host.onNotify = [&](const RecordingHost::Notified &n) {
    // Delivered once the install is complete: the listener can find what it heard of.
    void *iface = &a;
    // iface starts out non-null, so finding null afterwards proves that the lookup wrote the
    // result. A null interface is a valid one: the call succeeds.
    EXPECT_EQ(db.HandleProtocol(n.handle, &kGamma, &iface), EFI_SUCCESS);
    EXPECT_EQ(iface, nullptr);
    ++*static_cast<int *>(n.token);
  };
  EFI_HANDLE h = Install(kGamma, nullptr);
  // Both listeners have already run inside Install, so the handle can go at once without any of
  // them missing it.
  EXPECT_EQ(db.UninstallProtocolInterface(h, &kGamma, nullptr), EFI_SUCCESS);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_FALSE(db.HasProtocol(kGamma));
  EXPECT_TRUE(db.Handles().empty());
  // The hook called HandleProtocol from inside an install, and all locks taken on the way must
  // have been released.
  EXPECT_EQ(host.depth, 0);
}

TEST_F(ProtocolDbTest, RegistrationWalksNewInstancesInOrder) {
  EFI_HANDLE before = Install(kAlpha, &a);
  void *registration = Registration(kAlpha, &c);
  EFI_HANDLE h1 = Install(kAlpha, &b);
  EFI_HANDLE h2 = Install(kAlpha, &c);
  EXPECT_EQ(host.notified.size(), 2u);

  EFI_HANDLE out = nullptr;
  UINTN size = 0;
  // A search by registration yields one handle at a time, so the size asked for is that of a
  // single handle although two instances are waiting.
  EXPECT_EQ(db.LocateHandle(ByRegisterNotify, nullptr, registration, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));
  EXPECT_EQ(db.LocateHandle(ByRegisterNotify, nullptr, registration, &size, &out), EFI_SUCCESS);
  EXPECT_EQ(out, h1) << "the short buffer must not have used up the first instance";
  EXPECT_EQ(db.LocateHandle(ByRegisterNotify, nullptr, registration, &size, &out), EFI_SUCCESS);
  EXPECT_EQ(out, h2);
  EXPECT_EQ(db.LocateHandle(ByRegisterNotify, nullptr, registration, &size, &out), EFI_NOT_FOUND);

  // A reinstall is news to the registration; the instance that predates it never is.
  EXPECT_EQ(db.ReinstallProtocolInterface(before, &kAlpha, &a, &a), EFI_SUCCESS);
  EXPECT_EQ(host.notified.size(), 3u) << "a reinstall signals the listeners again";
  void *iface = nullptr;
  // Beta is installed nowhere, yet the call succeeds with the Alpha interface: when a registration
  // is given, the GUID argument does not matter.
  EXPECT_EQ(db.LocateProtocol(&kBeta, registration, &iface), EFI_SUCCESS) << "the registration names the protocol";
  EXPECT_EQ(iface, &a);
  // LocateProtocol uses up the instance just as LocateHandle does, so a second call finds nothing
  // and clears the interface.
  EXPECT_EQ(db.LocateProtocol(&kAlpha, registration, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(iface, nullptr);

  // Without a registration: the first instance installed.
  EXPECT_EQ(db.LocateProtocol(&kAlpha, nullptr, &iface), EFI_SUCCESS);
  // The handle called before was first, but its reinstall moved it to the end of the install
  // order. That leaves h1, whose interface is b, as the oldest.
  EXPECT_EQ(iface, &b);

  db.UnregisterNotifyToken(&c);
  EXPECT_EQ(db.LocateProtocol(&kAlpha, registration, &iface), EFI_INVALID_PARAMETER) << "closed registrations are gone";
  Install(kAlpha, &a);
  // The count stays at 3: the new Alpha install finds no listener any more.
  EXPECT_EQ(host.notified.size(), 3u);
}

TEST_F(ProtocolDbTest, LocateHandleBufferSizes) {
  EFI_HANDLE h1 = Install(kAlpha, &a);
  Install(kBeta, &b);
  EFI_HANDLE h3 = Install(kAlpha, &c);
  UINTN size = 0;
  EXPECT_EQ(db.LocateHandle(ByProtocol, &kAlpha, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // The short call reports the bytes needed, here two handles, because Beta's handle does not
  // match.
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EFI_HANDLE out[3] = {};
  size = sizeof(out);
  EXPECT_EQ(db.LocateHandle(ByProtocol, &kAlpha, nullptr, &size, out), EFI_SUCCESS);
  // On success the size shrinks from the three handles offered to the two that were written.
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(out[0], h1);
  EXPECT_EQ(out[1], h3);
  size = sizeof(out);
  EXPECT_EQ(db.LocateHandle(AllHandles, nullptr, nullptr, &size, out), EFI_SUCCESS);
  EXPECT_EQ(size, 3 * sizeof(EFI_HANDLE));
  size = sizeof(out);
  EXPECT_EQ(db.LocateHandle(ByProtocol, &kGamma, nullptr, &size, out), EFI_NOT_FOUND);
  EXPECT_EQ(db.LocateHandle(ByProtocol, nullptr, nullptr, &size, out), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.LocateHandle(static_cast<EFI_LOCATE_SEARCH_TYPE>(7), nullptr, nullptr, &size, out), EFI_INVALID_PARAMETER);
  size = 8;
  // A null buffer is accepted just as a size query with size 0. Here the size claims room for
  // data, and that is refused before anyone asks whether 8 bytes would be enough.
  EXPECT_EQ(db.LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);

  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  EXPECT_EQ(db.LocateHandleBuffer(ByProtocol, &kAlpha, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[1], h3);
  host.FreePool(buffer);
  EXPECT_EQ(db.LocateHandleBuffer(ByProtocol, &kGamma, nullptr, &count, &buffer), EFI_NOT_FOUND);
  // buffer still held the freed pointer from the call above, so null here shows that a failed
  // search overwrites it.
  EXPECT_EQ(buffer, nullptr);
  // The one array that was handed out has been returned, and the failed search allocated nothing
  // that it kept.
  EXPECT_EQ(host.pools, 0);
}

struct DevicePathCase {
  const char *name;
  std::vector<testing::PciNode> search;
  // The cases hold indexes 0 to 2. Index 3, the handle without Alpha, must never be the answer.
  int expectedHandle;  // index into the installed handles, -1 for none
  // Nodes left after the match, not counting the end node.
  UINTN remainingNodes;
};

TEST_F(ProtocolDbTest, LocateDevicePathTakesTheLongestMatch) {
  auto root = PciPath({});
  auto bridge = PciPath({{1, 0}});
  auto device = PciPath({{1, 0}, {0, 0}});
  // The longest path of the four, and a better match for the case below the device. Its handle
  // lacks Alpha, so the search must pass it over and settle for the device, with two nodes left.
  auto noAlpha = PciPath({{1, 0}, {0, 0}, {3, 0}});
  EFI_HANDLE handles[4] = {};
  const ProtocolDb::ProtocolInterface r[] = {{&kEfiDevicePathProtocolGuid, root.get()}, {&kAlpha, &a}};
  const ProtocolDb::ProtocolInterface br[] = {{&kEfiDevicePathProtocolGuid, bridge.get()}, {&kAlpha, &a}};
  const ProtocolDb::ProtocolInterface d[] = {{&kEfiDevicePathProtocolGuid, device.get()}, {&kAlpha, &a}};
  const ProtocolDb::ProtocolInterface n[] = {{&kEfiDevicePathProtocolGuid, noAlpha.get()}, {&kBeta, &b}};
  ASSERT_EQ(db.InstallMultipleProtocolInterfaces(&handles[0], r), EFI_SUCCESS);
  ASSERT_EQ(db.InstallMultipleProtocolInterfaces(&handles[1], br), EFI_SUCCESS);
  ASSERT_EQ(db.InstallMultipleProtocolInterfaces(&handles[2], d), EFI_SUCCESS);
  ASSERT_EQ(db.InstallMultipleProtocolInterfaces(&handles[3], n), EFI_SUCCESS);
  const DevicePathCase cases[] = {
      {"exact device", {{1, 0}, {0, 0}}, 2, 0},
      {"below the device", {{1, 0}, {0, 0}, {3, 0}, {4, 1}}, 2, 2},
      {"sibling of the device", {{1, 0}, {0, 1}}, 1, 1},
      {"other bridge", {{2, 0}}, 0, 1},
      {"root only", {}, 0, 0},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::PathBytes search;
    // This node must equal, byte for byte, the one PciPath puts first; otherwise no installed path
    // would be a prefix of the search.
    testing::AppendNode(search.bytes, ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
    for (const auto &node : tc.search) testing::AppendNode(search.bytes, HARDWARE_DEVICE_PATH, HW_PCI_DP, {node.function, node.device});
    testing::AppendNode(search.bytes, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
    // The call moves this cursor past the matched part. For the sibling case the bridge matches
    // and one node remains.
    EFI_DEVICE_PATH_PROTOCOL *cursor = search.get();
    EFI_HANDLE found = nullptr;
    ASSERT_EQ(db.LocateDevicePath(&kAlpha, &cursor, &found), EFI_SUCCESS);
    EXPECT_EQ(found, handles[tc.expectedHandle]);
    UINTN left = 0;
    // Steps from node to node by their stored lengths until the end node, counting what the match
    // left over.
    for (auto *node = cursor; node->Type != END_DEVICE_PATH_TYPE; node = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(node) + DevicePathNodeLength(node)))
      ++left;
    EXPECT_EQ(left, tc.remainingNodes);
  }
  // Malformed searches are refused, not walked past their end.
  testing::PathBytes zeroLength;
  testing::AppendNode(zeroLength.bytes, HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0});
  // Byte 2 is the low byte of the node length, which was 6, so the length becomes 0. A walk that
  // trusted it would stay on this node for ever.
  zeroLength.bytes[2] = 0;
  EFI_DEVICE_PATH_PROTOCOL *cursor = zeroLength.get();
  EFI_HANDLE found = nullptr;
  EXPECT_EQ(db.LocateDevicePath(&kAlpha, &cursor, &found), EFI_INVALID_PARAMETER);
  // A refused search must leave the caller's cursor where it was.
  EXPECT_EQ(cursor, zeroLength.get());
  cursor = nullptr;
  EXPECT_EQ(db.LocateDevicePath(&kAlpha, &cursor, &found), EFI_INVALID_PARAMETER);
  auto other = PciPath({{9, 0}});
  cursor = other.get();
  // The path is well formed, but Gamma is on no handle, so the status is not found rather than
  // invalid parameter.
  EXPECT_EQ(db.LocateDevicePath(&kGamma, &cursor, &found), EFI_NOT_FOUND);
}

// The database files handles by protocol and by device path; what it answers must stay what a
// walk of every handle answers, whatever order installs, reinstalls and uninstalls came in.
TEST_F(ProtocolDbTest, LocateDevicePathFollowsReinstallsAndUninstalls) {
  auto bridge = PciPath({{1, 0}});
  auto device = PciPath({{1, 0}, {0, 0}});
  auto moved = PciPath({{1, 0}, {0, 0}, {5, 0}});
  auto search = PciPath({{1, 0}, {0, 0}, {5, 0}, {6, 0}});
  // Searches with the same long path each time and returns the status with the number of bytes
  // matched, so one comparison checks both. The cursor is rebuilt on each call because a
  // successful search moves it.
  auto locate = [&](const EFI_GUID &protocol, EFI_HANDLE *found) {
    EFI_DEVICE_PATH_PROTOCOL *cursor = search.get();
    *found = nullptr;
    const EFI_STATUS status = db.LocateDevicePath(&protocol, &cursor, found);
    return std::pair(status, static_cast<UINTN>(reinterpret_cast<UINT8 *>(cursor) - search.bytes.data()));
  };
  // Each node has a 4 byte header: the root adds 8 bytes of data and makes 12, a PCI node adds 2
  // and makes 6. A match on the device path is thus 12 + 2 * 6 = 24 bytes.
  const UINTN rootSize = 12, pciSize = 6;
  EFI_HANDLE br = nullptr, dev = nullptr, twin = nullptr, found = nullptr;
  const ProtocolDb::ProtocolInterface b1[] = {{&kEfiDevicePathProtocolGuid, bridge.get()}, {&kAlpha, &a}};
  const ProtocolDb::ProtocolInterface d1[] = {{&kEfiDevicePathProtocolGuid, device.get()}, {&kAlpha, &a}};
  ASSERT_EQ(db.InstallMultipleProtocolInterfaces(&br, b1), EFI_SUCCESS);
  ASSERT_EQ(db.InstallMultipleProtocolInterfaces(&dev, d1), EFI_SUCCESS);
  EXPECT_EQ(locate(kAlpha, &found), std::pair(EFI_SUCCESS, rootSize + 2 * pciSize));
  EXPECT_EQ(found, dev);

  // A second handle with the same path (only InstallMultiple refuses one): the first one made wins.
  twin = Install(kEfiDevicePathProtocolGuid, device.get());
  // Alpha goes on as well, since without it the twin would not take part in the search at all.
  Install(kAlpha, &b, twin);
  EXPECT_EQ(locate(kAlpha, &found).first, EFI_SUCCESS);
  EXPECT_EQ(found, dev);

  // The device path itself reinstalled, longer: the handle is now found one node deeper, and
  // under its old path only its twin is left.
  ASSERT_EQ(db.ReinstallProtocolInterface(dev, &kEfiDevicePathProtocolGuid, device.get(), moved.get()), EFI_SUCCESS);
  // The new path has three PCI nodes, so 12 + 3 * 6 = 30 bytes match, more than the twin's 24.
  EXPECT_EQ(locate(kAlpha, &found), std::pair(EFI_SUCCESS, rootSize + 3 * pciSize));
  EXPECT_EQ(found, dev);
  // Searches with the old path itself, which shows that dev is no longer filed under it.
  EFI_DEVICE_PATH_PROTOCOL *cursor = device.get();
  ASSERT_EQ(db.LocateDevicePath(&kAlpha, &cursor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, twin);

  // The same buffer reinstalled after its bytes changed is filed under the new bytes.
  moved.bytes[rootSize + 2 * pciSize + 5] = 7;
  // The byte changed is number 29, the last of the third PCI node. The buffer no longer shows the
  // path dev was filed under, so the old entry cannot be found by reading the bytes again. The
  // long search now differs from dev in that node and falls back to the twin.
  ASSERT_EQ(db.ReinstallProtocolInterface(dev, &kEfiDevicePathProtocolGuid, moved.get(), moved.get()), EFI_SUCCESS);
  EXPECT_EQ(locate(kAlpha, &found), std::pair(EFI_SUCCESS, rootSize + 2 * pciSize));
  EXPECT_EQ(found, twin);

  // The protocol searched for goes from a handle: the handle drops out though its path stays.
  ASSERT_EQ(db.UninstallProtocolInterface(twin, &kAlpha, &b), EFI_SUCCESS);
  // With the twin out and dev under changed bytes, the bridge is the best Alpha match: 12 + 6 = 18
  // bytes.
  EXPECT_EQ(locate(kAlpha, &found), std::pair(EFI_SUCCESS, rootSize + pciSize));
  EXPECT_EQ(found, br);
  // The same search for the device path protocol still finds the twin, so the two protocols on a
  // handle must be filed independently.
  EXPECT_EQ(locate(kEfiDevicePathProtocolGuid, &found), std::pair(EFI_SUCCESS, rootSize + 2 * pciSize));
  EXPECT_EQ(found, twin);

  // The path goes: nothing is left under it, and a failed uninstall puts it back as it was.
  const ProtocolDb::ProtocolInterface wrong[] = {{&kEfiDevicePathProtocolGuid, bridge.get()}, {&kAlpha, &c}};
  EXPECT_EQ(db.UninstallMultipleProtocolInterfaces(br, wrong), EFI_INVALID_PARAMETER);
  EXPECT_EQ(locate(kAlpha, &found), std::pair(EFI_SUCCESS, rootSize + pciSize));
  EXPECT_EQ(found, br);
  ASSERT_EQ(db.UninstallMultipleProtocolInterfaces(br, b1), EFI_SUCCESS);
  ASSERT_EQ(db.UninstallProtocolInterface(twin, &kEfiDevicePathProtocolGuid, device.get()), EFI_SUCCESS);
  EXPECT_EQ(locate(kAlpha, &found).first, EFI_NOT_FOUND) << "only the changed path is left, and it does not start the search";
  cursor = moved.get();
  ASSERT_EQ(db.LocateDevicePath(&kAlpha, &cursor, &found), EFI_SUCCESS);
  EXPECT_EQ(found, dev);
  EXPECT_EQ(cursor->Type, END_DEVICE_PATH_TYPE);
  // Takes both protocols off at once, and with them the handle. The two searches that follow must
  // then find nothing under either protocol.
  ASSERT_EQ(db.UninstallMultipleProtocolInterfaces(dev, std::array<ProtocolDb::ProtocolInterface, 2>{{{&kEfiDevicePathProtocolGuid, moved.get()}, {&kAlpha, &a}}}), EFI_SUCCESS);
  EXPECT_EQ(locate(kAlpha, &found).first, EFI_NOT_FOUND);
  EXPECT_EQ(locate(kEfiDevicePathProtocolGuid, &found).first, EFI_NOT_FOUND);
}

// Random installs, reinstalls and uninstalls on a few handles, each followed by every lookup,
// checked against a plain walk of what is installed (install order kept beside it).
TEST_F(ProtocolDbTest, LookupsAgreeWithAWalkOfEveryHandle) {
  std::vector<testing::PathBytes> paths;
  paths.push_back(PciPath({}));
  paths.push_back(PciPath({{1, 0}}));
  paths.push_back(PciPath({{1, 0}, {0, 0}}));
  paths.push_back(PciPath({{1, 0}, {0, 1}}));
  paths.push_back(PciPath({{1, 0}, {0, 0}, {2, 0}}));
  paths.push_back(PciPath({{2, 0}}));
  testing::PathBytes endOnly;
  // A path with no nodes before the end has size 0 and so is a prefix of any search. It is the
  // weakest possible match and wins just when nothing longer fits.
  testing::AppendNode(endOnly.bytes, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {});
  paths.push_back(endOnly);
  testing::PathBytes broken = PciPath({{3, 0}});
  broken.bytes[2] = 2;  // a node shorter than its header is never matched
  paths.push_back(broken);
  std::vector<testing::PathBytes> searches = paths;
  // Drops the broken path from the searches: walk asserts that a search path can be measured. It
  // stays among the paths that can be installed.
  searches.pop_back();
  // One node deeper than an installed path, and in the next line a sibling of two of them, so that
  // partial matches come up as well.
  searches.push_back(PciPath({{1, 0}, {0, 0}, {2, 0}, {9, 9}}));
  searches.push_back(PciPath({{1, 0}, {0, 2}}));

  const EFI_GUID *guids[] = {&kAlpha, &kBeta, &kEfiDevicePathProtocolGuid};
  // The first three elements serve as interfaces and the fourth as the listener's token, so a
  // token is never mistaken for an interface.
  int values[4] = {};
  struct Installed {
    // Rises with each install or reinstall; sorting by it gives the order the database has to
    // follow.
    UINT64 order;
    EFI_HANDLE handle;
    const EFI_GUID *protocol;
    void *interface;
  };
  std::vector<Installed> model;
  UINT64 order = 0;
  // Registered before the first install, so each Alpha instance counts as news to it.
  void *registration = Registration(kAlpha, &values[3]);
  UINT64 seen = 0;  // order of the last Alpha instance the registration handed out

  // Picks from a small set, so several handles often share one interface pointer or one device
  // path. That brings up ties and shows mix-ups between handles.
  auto interfaceFor = [&](const EFI_GUID *guid, unsigned pick) -> void * {
    return guid == &kEfiDevicePathProtocolGuid ? static_cast<void *>(paths[pick % paths.size()].get()) : &values[pick % 3];
  };
  // A reinstall changes the order of an entry in place, so the model vector itself is not in
  // install order and a sorted copy is needed.
  auto byOrder = [&](const EFI_GUID &guid) {
    std::vector<Installed> out;
    for (const auto &m : model)
      if (*m.protocol == guid) out.push_back(m);
    std::sort(out.begin(), out.end(), [](const Installed &x, const Installed &y) { return x.order < y.order; });
    return out;
  };
  // Longest whole-path match among handles with the protocol, the first handle made on a tie.
  auto walk = [&](const EFI_GUID &guid, testing::PathBytes &search, EFI_HANDLE *best, UINTN *bestSize) {
    UINTN searchSize = 0;
    ASSERT_TRUE(DevicePathInstanceSize(search.get(), &searchSize));
    *best = nullptr;
    // Handles come in the order they were made, and the comparison below is strictly greater, so
    // on equal length the first handle stays the best.
    for (EFI_HANDLE h : db.Handles()) {
      const auto *own = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(db.Interface(h, kEfiDevicePathProtocolGuid));
      bool carries = false;
      for (const auto &m : model) carries |= m.handle == h && *m.protocol == guid;
      UINTN size = 0;
      // A handle is skipped when it lacks the protocol or a path, when its path cannot be
      // measured, or when that path is longer than the search or differs in its bytes. The size
      // test must come before memcmp, which would otherwise read past the search.
      if (!carries || own == nullptr || !DevicePathInstanceSize(own, &size) || size > searchSize || std::memcmp(own, search.get(), size) != 0) continue;
      if (*best == nullptr || size > *bestSize) {
        *best = h;
        *bestSize = size;
      }
    }
  };

  // The fixed seed gives the same steps on each run, so the step number in a failure message is
  // enough to find the failure again.
  std::mt19937 random(34);
  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Out of ten, four values install, three uninstall, two reinstall and one asks the
    // registration. An empty model forces an install, because the other branches pick an entry by
    // taking a remainder of the model size.
    const unsigned what = random() % 10;
    const EFI_GUID *guid = guids[random() % 3];
    if (what < 4 || model.empty()) {
      // Onto a new handle or an existing one.
      EFI_HANDLE h = nullptr;
      if (!model.empty() && random() % 2 == 0) h = model[random() % model.size()].handle;
      void *iface = interfaceFor(guid, random());
      bool present = false;
      // A duplicate is possible just on an existing handle, so a null handle, which asks for a new
      // one, never counts as present.
      for (const auto &m : model) present |= m.handle == h && h != nullptr && *m.protocol == *guid;
      const EFI_STATUS status = db.InstallProtocolInterface(&h, guid, EFI_NATIVE_INTERFACE, iface);
      ASSERT_EQ(status, present ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
      // A refused install adds nothing to the model, so the checks below also prove that it left
      // the database unchanged.
      if (!present) model.push_back({++order, h, guid, iface});
    } else if (what < 7) {
      const size_t i = random() % model.size();
      ASSERT_EQ(db.UninstallProtocolInterface(model[i].handle, model[i].protocol, model[i].interface), EFI_SUCCESS);
      // The handle needs no extra care when its last protocol goes: the handle list below is
      // worked out from the remaining entries.
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
    } else if (what < 9) {
      Installed &m = model[random() % model.size()];
      void *iface = interfaceFor(m.protocol, random());
      ASSERT_EQ(db.ReinstallProtocolInterface(m.handle, m.protocol, m.interface, iface), EFI_SUCCESS);
      m.interface = iface;
      // The instance moves to the end of the install order even when the new interface equals the
      // old one, and it becomes news to the registration again.
      m.order = ++order;
    } else {
      void *iface = nullptr;
      std::vector<Installed> alpha = byOrder(kAlpha);
      // The oldest Alpha newer than the last one handed out. Instances uninstalled while waiting
      // are no longer in the model and so are passed over, as the database must do.
      auto next = std::find_if(alpha.begin(), alpha.end(), [&](const Installed &x) { return x.order > seen; });
      ASSERT_EQ(db.LocateProtocol(nullptr, registration, &iface), next == alpha.end() ? EFI_NOT_FOUND : EFI_SUCCESS);
      if (next != alpha.end()) {
        EXPECT_EQ(iface, next->interface);
        seen = next->order;
      }
    }

    std::vector<EFI_HANDLE> all;
    for (const auto &m : model) all.push_back(m.handle);
    // Sorting by value and dropping repeats gives the order of creation as long as newer handles
    // have higher values, which the comparison below demands too.
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    EXPECT_EQ(db.Handles(), all) << "every handle, in the order they were made";
    for (const EFI_GUID *g : guids) {
      const std::vector<Installed> expected = byOrder(*g);
      std::vector<EFI_HANDLE> handles;
      for (const auto &m : expected) handles.push_back(m.handle);
      EXPECT_EQ(db.HandlesWith(*g), handles);
      EXPECT_EQ(db.HasProtocol(*g), !expected.empty());
      UINTN count = 0;
      EFI_HANDLE *buffer = nullptr;
      const EFI_STATUS status = db.LocateHandleBuffer(ByProtocol, g, nullptr, &count, &buffer);
      ASSERT_EQ(status, expected.empty() ? EFI_NOT_FOUND : EFI_SUCCESS);
      // With nothing found, the buffer must be null and the count 0, which makes an empty vector.
      EXPECT_EQ(std::vector<EFI_HANDLE>(buffer, buffer + count), handles) << "LocateHandle keeps install order";
      if (buffer != nullptr) host.FreePool(buffer);
      // Starts non-null, so the null expected after a failed lookup must have been written by the
      // call.
      void *iface = &values[0];
      ASSERT_EQ(db.LocateProtocol(g, nullptr, &iface), expected.empty() ? EFI_NOT_FOUND : EFI_SUCCESS);
      EXPECT_EQ(iface, expected.empty() ? nullptr : expected.front().interface);

      for (auto &search : searches) {
        EFI_HANDLE best = nullptr;
        UINTN bestSize = 0;
        walk(*g, search, &best, &bestSize);
        EFI_DEVICE_PATH_PROTOCOL *cursor = search.get();
        EFI_HANDLE found = nullptr;
        ASSERT_EQ(db.LocateDevicePath(g, &cursor, &found), best == nullptr ? EFI_NOT_FOUND : EFI_SUCCESS);
        EXPECT_EQ(found, best);
        // Without a match the cursor must not have moved; with one it must have advanced by
        // exactly the size of the matched path.
        EXPECT_EQ(reinterpret_cast<UINT8 *>(cursor) - search.bytes.data(), static_cast<std::ptrdiff_t>(best == nullptr ? 0 : bestSize));
      }
    }
  }
}

struct OpenCase {
  const char *name;
  UINT32 first;       // held by agent 1
  bool sameAgent;     // the second open comes from agent 1 too
  // Attributes of the second open, made on the same handle, protocol and controller as the first.
  UINT32 second;
  EFI_STATUS expected;
};

TEST_F(ProtocolDbTest, OpenProtocolAttributeRules) {
  constexpr UINT32 kGet = EFI_OPEN_PROTOCOL_GET_PROTOCOL, kDriver = EFI_OPEN_PROTOCOL_BY_DRIVER,
                   kExclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE, kDriverExclusive = kDriver | kExclusive;
  // Driver and exclusive opens shut each other out between agents, and the same agent asking again
  // is told it already started. Get and test opens succeed even beside an exclusive holder.
  const OpenCase cases[] = {
      {"driver after get", kGet, false, kDriver, EFI_SUCCESS},
      {"driver after other driver", kDriver, false, kDriver, EFI_ACCESS_DENIED},
      {"driver again, same agent", kDriver, true, kDriver, EFI_ALREADY_STARTED},
      {"driver after exclusive", kExclusive, false, kDriver, EFI_ACCESS_DENIED},
      {"exclusive after exclusive", kExclusive, false, kExclusive, EFI_ACCESS_DENIED},
      {"driver-exclusive again, same agent", kDriverExclusive, true, kDriverExclusive, EFI_ALREADY_STARTED},
      {"driver-exclusive after driver-exclusive", kDriverExclusive, false, kDriverExclusive, EFI_ACCESS_DENIED},
      {"get after exclusive", kExclusive, false, kGet, EFI_SUCCESS},
      {"test after driver-exclusive", kDriverExclusive, false, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, EFI_SUCCESS},
      // No driver binding on agent 1, so the disconnect that exclusive access asks for fails.
      {"exclusive over a driver that cannot stop", kDriver, false, kExclusive, EFI_ACCESS_DENIED},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    // New handles for each case: an open left by the case before would otherwise decide the result
    // of this one.
    EFI_HANDLE handle = Install(kAlpha, &a);
    EFI_HANDLE agent1 = Install(kBeta, &b);
    EFI_HANDLE agent2 = Install(kBeta, &b);
    EFI_HANDLE controller = Install(kGamma, &c);
    void *iface = nullptr;
    ASSERT_EQ(db.OpenProtocol(handle, &kAlpha, &iface, agent1, controller, tc.first), EFI_SUCCESS);
    EFI_HANDLE second = tc.sameAgent ? agent1 : agent2;
    // Cleared between the two opens, so the checks below see what the second open wrote and not
    // the result of the first.
    iface = nullptr;
    EXPECT_EQ(db.OpenProtocol(handle, &kAlpha, &iface, second, controller, tc.second), tc.expected);
    // A test open succeeds without handing out the interface, so it is left out of this check.
    if (tc.expected == EFI_SUCCESS && tc.second != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
      EXPECT_EQ(iface, &a);
    }
    if (tc.expected == EFI_ALREADY_STARTED) {
      EXPECT_EQ(iface, &a) << "an already started driver still gets the interface";
    }
  }
}

TEST_F(ProtocolDbTest, OpenProtocolParameterRules) {
  EFI_HANDLE handle = Install(kAlpha, &a);
  EFI_HANDLE agent = Install(kBeta, &b);
  void *iface = nullptr;
  EXPECT_EQ(db.OpenProtocol(handle, &kAlpha, nullptr, agent, handle, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_INVALID_PARAMETER);
  // A test open returns no interface and so may pass null for it, while the get open above may
  // not.
  EXPECT_EQ(db.OpenProtocol(handle, &kAlpha, nullptr, agent, handle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  // A driver open must say which controller it is for; a get open, as used further down, may leave
  // it null.
  EXPECT_EQ(db.OpenProtocol(handle, &kAlpha, &iface, agent, nullptr, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.OpenProtocol(handle, &kAlpha, &iface, agent, handle, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER), EFI_INVALID_PARAMETER)
      << "a handle is not its own child";
  // 0x40 is not one of the defined attribute bits.
  EXPECT_EQ(db.OpenProtocol(handle, &kAlpha, &iface, agent, handle, 0x40), EFI_INVALID_PARAMETER);
  EXPECT_EQ(db.OpenProtocol(handle, &kGamma, &iface, agent, handle, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_UNSUPPORTED);
  // The unsupported protocol must also clear the interface, which the caller might otherwise take
  // for a result.
  EXPECT_EQ(iface, nullptr);

  // Repeated plain opens count up in one entry; one close drops them all.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(db.OpenProtocol(handle, &kAlpha, &iface, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *entries = nullptr;
  UINTN count = 0;
  ASSERT_EQ(db.OpenProtocolInformation(handle, &kAlpha, &entries, &count), EFI_SUCCESS);
  // One entry is the test open above, the sole earlier open that succeeded; the other gathers the
  // three get opens.
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[1].OpenCount, 3u);
  EXPECT_EQ(entries[1].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  host.FreePool(entries);
  // The close names a null controller, as the three opens did, so it takes their whole entry and
  // the next close finds nothing.
  EXPECT_EQ(db.CloseProtocol(handle, &kAlpha, agent, nullptr), EFI_SUCCESS);
  EXPECT_EQ(db.CloseProtocol(handle, &kAlpha, agent, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(db.CloseProtocol(handle, &kGamma, agent, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(host.pools, 0);
}

// ---- The driver model ---------------------------------------------------------------------------

constexpr EFI_GUID kBusIo = {0x5B05, 0x1, 0x1, {9, 9, 9, 9, 9, 9, 9, 1}};
// Links the two kinds of driver: a bus driver consumes kBusIo on the controller and puts this on
// its child, where the device driver consumes it. The device driver then installs kDeviceDone as a
// sign that it runs.
constexpr EFI_GUID kChildIo = {0xC41D, 0x2, 0x2, {9, 9, 9, 9, 9, 9, 9, 2}};
constexpr EFI_GUID kDeviceDone = {0xD0E, 0x3, 0x3, {9, 9, 9, 9, 9, 9, 9, 3}};

// A driver of the test: a bus driver makes one child per controller, a device driver binds to
// children. Everything it does lands in one log.
struct TestDriver {
  // Must stay the first member: Of turns the pointer to the binding back into the TestDriver that
  // holds it.
  EFI_DRIVER_BINDING_PROTOCOL binding;
  ProtocolDb *db;
  std::vector<std::string> *log;
  std::string name;
  const EFI_GUID *consumes;
  bool bus;
  // Makes Stop fail after it has logged the call, so a test can see both the attempt and its
  // consequences.
  bool refuseStop = false;
  // The path is the same for each child this driver makes. Since a device path cannot be installed
  // twice through InstallMultiple, a second Start fails while the first child is alive.
  testing::PathBytes childPath = PciPath({{0, 0}});
  std::vector<EFI_HANDLE> children;
  int childIo = 0;
  // The remaining path given to the latest Start, null if there was none.
  EFI_DEVICE_PATH_PROTOCOL *startedWith = nullptr;

  static TestDriver &Of(EFI_DRIVER_BINDING_PROTOCOL *self) { return *reinterpret_cast<TestDriver *>(self); }

  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *) {
    TestDriver &d = Of(self);
    void *iface = nullptr;
    // Tries the same driver open that Start will need. It fails when another driver, an exclusive
    // holder or this very driver has the controller, which keeps a second connect from starting it
    // again.
    EFI_STATUS status = d.db->OpenProtocol(controller, d.consumes, &iface, self->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    // Releases the trial open at once; left in place, it would make the open in Start fail as
    // already started.
    d.db->CloseProtocol(controller, d.consumes, self->DriverBindingHandle, controller);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL *remaining) {
    TestDriver &d = Of(self);
    void *iface = nullptr;
    // This open stays in force while the driver runs. It is what marks the controller as taken,
    // and Stop closes it when called without children.
    EFI_STATUS status = d.db->OpenProtocol(controller, d.consumes, &iface, self->DriverBindingHandle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(status)) return status;
    d.log->push_back(d.name + ".Start");
    d.startedWith = remaining;
    if (d.bus) {
      EFI_HANDLE child = nullptr;
      // The child gets its path and its protocol in one call, so it never exists with just one of
      // them.
      const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, d.childPath.get()}, {&kChildIo, &d.childIo}};
      if (EFI_ERROR(d.db->InstallMultipleProtocolInterfaces(&child, list))) return EFI_DEVICE_ERROR;
      // Records the new handle as a child of the controller. ConnectController needs this link to
      // go down to the child, and DisconnectController to pass the child to Stop.
      d.db->OpenProtocol(controller, d.consumes, &iface, self->DriverBindingHandle, child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      d.children.push_back(child);
    } else {
      // Install takes the handle by address, so it gets a copy. The interface is null because the
      // protocol is just a marker.
      EFI_HANDLE h = controller;
      d.db->InstallProtocolInterface(&h, &kDeviceDone, EFI_NATIVE_INTERFACE, nullptr);
    }
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *self, EFI_HANDLE controller, UINTN count, EFI_HANDLE *children) {
    TestDriver &d = Of(self);
    // The count tells the two kinds of call apart in the log: Stop(1) is about a child, Stop(0)
    // about the controller itself.
    d.log->push_back(d.name + ".Stop(" + std::to_string(count) + ")");
    if (d.refuseStop) return EFI_DEVICE_ERROR;
    for (UINTN i = 0; i < count; ++i) {
      // The link to the child is closed before the child goes. Uninstalling the child's protocols
      // then makes the database stop a device driver that runs on it, so that driver's Stop is
      // logged in the middle of this one.
      d.db->CloseProtocol(controller, d.consumes, self->DriverBindingHandle, children[i]);
      const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, d.childPath.get()}, {&kChildIo, &d.childIo}};
      if (EFI_ERROR(d.db->UninstallMultipleProtocolInterfaces(children[i], list))) return EFI_DEVICE_ERROR;
      std::erase(d.children, children[i]);
    }
    // The call without children comes last and gives up the controller. A device driver takes its
    // marker away first, then the driver open is closed so another driver can start.
    if (count == 0) {
      if (!d.bus) d.db->UninstallProtocolInterface(controller, &kDeviceDone, nullptr);
      d.db->CloseProtocol(controller, d.consumes, self->DriverBindingHandle, controller);
    }
    return EFI_SUCCESS;
  }
};

class DriverModelTest : public ProtocolDbTest {
 protected:
  std::vector<std::string> log;
  // Held by pointer because the database keeps the address of each binding and tests keep
  // references; a growing vector must not move the drivers.
  std::vector<std::unique_ptr<TestDriver>> drivers;
  testing::PathBytes controllerPath = PciPath({{3, 0}});
  EFI_HANDLE controller = nullptr;
  int busIo = 0;

  void SetUp() override {
    // The controller carries the path and the protocol a bus driver looks for, so it can be
    // connected as soon as a driver is added.
    const ProtocolDb::ProtocolInterface list[] = {{&kEfiDevicePathProtocolGuid, controllerPath.get()}, {&kBusIo, &busIo}};
    ASSERT_EQ(db.InstallMultipleProtocolInterfaces(&controller, list), EFI_SUCCESS);
  }

  TestDriver &AddDriver(std::string name, const EFI_GUID &consumes, bool bus, UINT32 version) {
    auto d = std::make_unique<TestDriver>();
    d->binding = {&TestDriver::Supported, &TestDriver::Start, &TestDriver::Stop, version, nullptr, nullptr};
    d->db = &db;
    d->log = &log;
    d->name = std::move(name);
    d->consumes = &consumes;
    d->bus = bus;
    EFI_HANDLE h = nullptr;
    // The install creates the driver's handle, so the binding can learn it just afterwards. Both
    // handle fields must be filled in before the first connect, since Supported and Start pass one
    // of them as the agent.
    EXPECT_EQ(db.InstallProtocolInterface(&h, &kEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &d->binding), EFI_SUCCESS);
    d->binding.ImageHandle = h;
    d->binding.DriverBindingHandle = h;
    drivers.push_back(std::move(d));
    return *drivers.back();
  }
};

TEST_F(DriverModelTest, ConnectRecursesIntoChildrenByVersionOrder) {
  TestDriver &device = AddDriver("device", kChildIo, false, 0x10);
  TestDriver &busLow = AddDriver("busLow", kBusIo, true, 0x10);
  TestDriver &busHigh = AddDriver("busHigh", kBusIo, true, 0x20);
  EXPECT_EQ(db.ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"busHigh.Start"})) << "the higher version wins; the other is refused by BY_DRIVER";
  EXPECT_FALSE(db.HasProtocol(kDeviceDone)) << "not recursive: the child stays unconnected";
  ASSERT_EQ(busHigh.children.size(), 1u);
  EXPECT_TRUE(busLow.children.empty());

  // The status speaks for the controller alone: busHigh already runs on it, so nothing new was
  // started there. The recursion still went down and started the device driver on the child.
  EXPECT_EQ(db.ConnectController(controller, nullptr, nullptr, TRUE), EFI_NOT_FOUND) << "nothing new for the controller itself";
  EXPECT_EQ(log.back(), "device.Start");
  EXPECT_TRUE(db.HasProtocol(kDeviceDone));

  // The caller's list goes first, whatever the versions say.
  log.clear();
  ASSERT_EQ(db.DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS);
  // busHigh is first asked to drop its child. Uninstalling the child's protocol stops the device
  // driver, and after that busHigh is called again to let go of the controller.
  EXPECT_EQ(log, (std::vector<std::string>{"busHigh.Stop(1)", "device.Stop(0)", "busHigh.Stop(0)"}))
      << "the device driver lets go of the child before the child goes";
  EXPECT_FALSE(db.HasProtocol(kDeviceDone));
  EXPECT_TRUE(device.children.empty());
  EXPECT_EQ(db.HandlesWith(kChildIo).size(), 0u) << "the child handle went with the bus driver";
  log.clear();
  // A list of driver handles ending in null. busLow has version 0x10 against 0x20 and lost the
  // first connect; being in the list is what lets it win here.
  EFI_HANDLE preferred[] = {busLow.binding.ImageHandle, nullptr};
  EXPECT_EQ(db.ConnectController(controller, preferred, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"busLow.Start"}));
}

TEST_F(DriverModelTest, RemainingPathGoesToTheControllerOnly) {
  TestDriver &bus = AddDriver("bus", kBusIo, true, 1);
  TestDriver &device = AddDriver("device", kChildIo, false, 1);
  device.startedWith = controllerPath.get();  // anything but null
  auto remaining = PciPath({{0, 0}});
  ASSERT_EQ(db.ConnectController(controller, nullptr, remaining.get(), TRUE), EFI_SUCCESS);
  EXPECT_EQ(bus.startedWith, remaining.get());
  // It was set to a non-null path before the connect, so null proves that Start ran on the child
  // and was given no path.
  EXPECT_EQ(device.startedWith, nullptr) << "children are connected without a remaining path";
}

TEST_F(DriverModelTest, DisconnectOneChild) {
  TestDriver &bus = AddDriver("bus", kBusIo, true, 1);
  AddDriver("device", kChildIo, false, 1);
  ASSERT_EQ(db.ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  ASSERT_EQ(bus.children.size(), 1u);
  EFI_HANDLE child = bus.children[0];
  log.clear();
  // The controller is passed as its own child: a valid handle, so the error is about the missing
  // link and not an unknown handle.
  EXPECT_EQ(db.DisconnectController(controller, nullptr, controller), EFI_DEVICE_ERROR) << "not a child of any driver";
  // Stopping the bus driver's only child lets go of the controller too; the device driver on
  // the child is stopped first when its handle is uninstalled.
  EXPECT_EQ(db.DisconnectController(controller, bus.binding.DriverBindingHandle, child), EFI_SUCCESS);
  EXPECT_EQ(log, (std::vector<std::string>{"bus.Stop(1)", "device.Stop(0)", "bus.Stop(0)"}));
  EXPECT_FALSE(db.IsHandle(child));
  // Having no driver to stop counts as success, so a caller may disconnect without checking first.
  EXPECT_EQ(db.DisconnectController(controller, nullptr, nullptr), EFI_SUCCESS) << "nothing left to stop";
}

TEST_F(DriverModelTest, UninstallDisconnectsAndRestoresOnRefusal) {
  TestDriver &bus = AddDriver("bus", kBusIo, true, 1);
  ASSERT_EQ(db.ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  bus.refuseStop = true;
  log.clear();
  // An interface cannot be pulled from under a running driver: the database stops the driver
  // first, and when that fails the uninstall is refused and the protocol stays.
  EXPECT_EQ(db.UninstallProtocolInterface(controller, &kBusIo, &busIo), EFI_ACCESS_DENIED);
  EXPECT_EQ(db.Interface(controller, kBusIo), &busIo);
  EXPECT_EQ(bus.children.size(), 1u);
  // Just the first entry is compared, which leaves open what the database does after the refusal.
  EXPECT_EQ(log.front(), "bus.Stop(1)");

  bus.refuseStop = false;
  log.clear();
  EXPECT_EQ(db.UninstallProtocolInterface(controller, &kBusIo, &busIo), EFI_SUCCESS);
  // With the refusal lifted the same call goes through: the child is given up first, then the
  // controller, and after that the protocol is gone.
  EXPECT_EQ(log, (std::vector<std::string>{"bus.Stop(1)", "bus.Stop(0)"}));
  EXPECT_FALSE(db.HasProtocol(kBusIo));
  EXPECT_TRUE(bus.children.empty());
}

TEST_F(DriverModelTest, ExclusiveOpenTakesTheControllerFromItsDriver) {
  TestDriver &bus = AddDriver("bus", kBusIo, true, 1);
  ASSERT_EQ(db.ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  // The agent of an open must be a live handle; this one carries Gamma and has no driver binding.
  EFI_HANDLE tool = Install(kGamma, &c);
  void *iface = nullptr;
  log.clear();
  EXPECT_EQ(db.OpenProtocol(controller, &kBusIo, &iface, tool, controller, EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE), EFI_SUCCESS);
  // Unlike the case in OpenProtocolAttributeRules, the present holder has a binding whose Stop
  // works, so the database can clear the way and grant the open.
  EXPECT_EQ(log, (std::vector<std::string>{"bus.Stop(1)", "bus.Stop(0)"}));
  EXPECT_EQ(iface, &busIo);
  log.clear();
  EXPECT_EQ(db.ConnectController(controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND) << "the exclusive holder keeps drivers off";
  // The bus driver's trial open in Supported is denied, so Start is never reached.
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(bus.children.empty());
}

TEST_F(DriverModelTest, ReinstallReconnectsTheDrivers) {
  AddDriver("bus", kBusIo, true, 1);
  ASSERT_EQ(db.ConnectController(controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  log.clear();
  int replacement = 0;
  EXPECT_EQ(db.ReinstallProtocolInterface(controller, &kBusIo, &busIo, &replacement), EFI_SUCCESS);
  // The driver is stopped while the old interface is still valid and started again on the new one,
  // so it never runs with a pointer that was replaced.
  EXPECT_EQ(log, (std::vector<std::string>{"bus.Stop(1)", "bus.Stop(0)", "bus.Start"}));
  EXPECT_EQ(db.Interface(controller, kBusIo), &replacement);
}

TEST_F(DriverModelTest, SecurityPolicyCanVetoAConnection) {
  AddDriver("bus", kBusIo, true, 1);
  host.denyConnect = true;
  EXPECT_EQ(db.ConnectController(controller, nullptr, nullptr, TRUE), EFI_SECURITY_VIOLATION);
  // The policy is asked before a driver is started, so a veto leaves no trace in the log.
  EXPECT_TRUE(log.empty());
}

TEST_F(DriverModelTest, MalformedRemainingPathIsRefused) {
  AddDriver("bus", kBusIo, true, 1);
  testing::PathBytes bad;
  testing::AppendNode(bad.bytes, HARDWARE_DEVICE_PATH, HW_PCI_DP, {0, 0});
  bad.bytes[2] = 2;  // shorter than a node header
  // The path is checked before it reaches a driver, so the connect is refused although the bus
  // driver would have accepted this controller.
  EXPECT_EQ(db.ConnectController(controller, nullptr, bad.get(), FALSE), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(log.empty());
}

TEST_F(DriverModelTest, LockIsNeverHeldWhileDriversRun) {
  AddDriver("bus", kBusIo, true, 1);
  AddDriver("device", kChildIo, false, 1);
  ASSERT_EQ(db.ConnectController(controller, nullptr, nullptr, TRUE), EFI_SUCCESS);
  // Together with the recursive connect, this runs Supported, Start and Stop of both drivers, and
  // each of them calls back into the database.
  ASSERT_EQ(db.UninstallProtocolInterface(controller, &kBusIo, &busIo), EFI_SUCCESS);
  // Such a callback takes the lock itself, so a lock still held by the caller would have raised
  // the depth to 2.
  EXPECT_EQ(host.maxDepth, 1) << "a driver called with the database locked could deadlock a real core";
  EXPECT_EQ(host.depth, 0);
}

}  // namespace
}  // namespace host
