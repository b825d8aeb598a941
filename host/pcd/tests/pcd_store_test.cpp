/*
 * Tests a PCD store the way drivers reach it, through two static function tables: the PCD protocol
 * and its PI form. The tables answer from whichever store is bound at the moment of the call. The
 * fixture defines local tokens (null GUID) and tokens in two token spaces, then binds its store
 * before a test starts. The tests read, set, watch and walk those tokens through the tables, and
 * go to the store itself for recorded misuses and SKU values. Some tests bind further stores on
 * top, and the last one checks that the earlier binding returns when a later store is destroyed.
 */
#include "host/pcd/pcd_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "uefi/protocol/psp_nv.h"
#include "uefi/protocol/qel_usb.h"

namespace host {
namespace {

// Token spaces the drivers use.
constexpr const EFI_GUID &kUsbSpace = kQelUsbTokenSpaceGuid;
constexpr const EFI_GUID &kPromptSpace = kAmdPspTokenSpaceGuid;

class Pcd : public ::testing::Test {
 protected:
  // Tokens are deliberately not defined in numeric order (67 comes after 122), which gives the
  // walk test something to check when it expects them ascending.
  void SetUp() override {
    store.Define(nullptr, 63, PcdType::U8, 1);                  // IPMI interface type
    store.Define(nullptr, 66, PcdType::U32, 1);                 // ECAM segment count
    store.Define(nullptr, 122, PcdType::Bool, 0);
    const UINT64 ecam = 0xE0000000;
    // The value is 8 bytes with room for 16, so a test can both grow it and overrun it. The bytes
    // come from a local that dies with SetUp, so later reads depend on the store holding its own
    // copy.
    store.DefinePtr(nullptr, 67, {reinterpret_cast<const UINT8 *>(&ecam), 8}, 16);
    store.Define(&kUsbSpace, 73, PcdType::Bool, 1);
    store.Define(&kUsbSpace, 107, PcdType::U32, 16);
    store.Define(&kPromptSpace, 0x10000, PcdType::U32, 0x7F000000);
    store.Define(&kPromptSpace, 0x10001, PcdType::U64, 0x1000);
    store.Define(nullptr, 0x632, PcdType::U16, 0xABCD);
    // Binding is what makes the static tables answer from this store; defining tokens alone does
    // not.
    store.Bind();
  }
  PcdStore store;
  // Both references are taken before SetUp binds the store. That works because the tables are
  // static and look up the bound store when called.
  const PCD_PROTOCOL &pcd = PcdStore::PcdProtocol();
  const EFI_PCD_PROTOCOL &pi = PcdStore::EfiPcdProtocol();
};

// Covers the plain getters, the Ex getters that take a token space, and the PI getters, all
// against the same fixture values.
TEST_F(Pcd, TypedReadsThroughBothProtocols) {
  EXPECT_EQ(pcd.Get8(63), 1);
  EXPECT_EQ(pcd.Get32(66), 1u);
  EXPECT_EQ(pcd.GetBool(122), FALSE);
  EXPECT_EQ(pcd.Get16(0x632), 0xABCD);
  EXPECT_EQ(pcd.GetSize(0x632), 2u);
  EXPECT_EQ(pcd.GetSize(67), 8u) << "a pointer token's size is what it holds, not its room";
  UINT64 ecam = 0;
  std::memcpy(&ecam, pcd.GetPtr(67), 8);
  EXPECT_EQ(ecam, 0xE0000000u);

  EXPECT_EQ(pcd.GetBoolEx(&kUsbSpace, 73), TRUE);
  EXPECT_EQ(pcd.Get32Ex(&kUsbSpace, 107), 16u);
  EXPECT_EQ(pcd.Get32Ex(&kPromptSpace, 0x10000), 0x7F000000u);
  EXPECT_EQ(pcd.Get64Ex(&kPromptSpace, 0x10001), 0x1000u);
  EXPECT_EQ(pcd.GetSizeEx(&kPromptSpace, 0x10001), 8u);
  EXPECT_EQ(pi.Get32(&kUsbSpace, 107), 16u);
  EXPECT_EQ(pi.GetBool(&kUsbSpace, 73), TRUE);
  EXPECT_EQ(pi.Get8(nullptr, 63), 1) << "the PI form with no GUID reaches the local tokens";
}

// An absent token is an ordinary answer: getters return zero or null, setters return
// EFI_NOT_FOUND, and nothing is added to the misuse list.
TEST_F(Pcd, MissingTokensReadEmpty) {
  EXPECT_EQ(pcd.Get8(5), 0);
  EXPECT_EQ(pcd.Get64(5), 0u);
  EXPECT_EQ(pcd.GetPtr(5), nullptr);
  EXPECT_EQ(pcd.GetSize(5), 0u);
  EXPECT_EQ(pcd.Get32Ex(&kUsbSpace, 63), 0u) << "a local token number in a token space is another token";
  EXPECT_EQ(pcd.Get8(73), 0) << "an Ex token is not a local one";
  EXPECT_EQ(pi.GetPtr(&kPromptSpace, 1), nullptr);
  EXPECT_EQ(pcd.Set8(5, 1), EFI_NOT_FOUND);
  EXPECT_EQ(pcd.Set32Ex(&kUsbSpace, 999, 1), EFI_NOT_FOUND);
  EXPECT_TRUE(store.Misuses().empty());
}

// Unlike a missing token, a type mismatch leaves a record holding the token, its defined type and
// the type asked for, while the caller still just sees zero.
TEST_F(Pcd, ReadingAsTheWrongTypeIsRecorded) {
  EXPECT_EQ(pcd.Get8(66), 0) << "a 32-bit token read with the 8-bit getter";
  ASSERT_EQ(store.Misuses().size(), 1u);
  EXPECT_EQ(store.Misuses()[0].token, 66u);
  EXPECT_EQ(store.Misuses()[0].defined, PcdType::U32);
  EXPECT_EQ(store.Misuses()[0].asked, PcdType::U8);
  // Asking for a pointer to an 8-bit token is a mismatch as well, hence the second record.
  EXPECT_EQ(pcd.GetPtr(63), nullptr);
  EXPECT_EQ(store.Misuses().size(), 2u);
}

// Runs one set per case, checks its status, then reads the token back through the PCD protocol.
// For a refused set the expected value is the one defined at the start.
TEST_F(Pcd, TypedSetsKeepTheirWidth) {
  struct Case {
    const char *what;
    // Plain function pointers are enough because the lambdas capture nothing; their auto
    // parameters take their types from these signatures.
    EFI_STATUS (*set)(const PCD_PROTOCOL &, const EFI_PCD_PROTOCOL &);
    EFI_STATUS status;
    UINT64 (*read)(const PCD_PROTOCOL &);
    UINT64 value;
  };
  // Some values fill the width under test: 0xFFFFFFFF needs all 32 bits, and 1 << 40 would read
  // back as 0 if a 64-bit set were cut to 32 bits.
  const Case cases[] = {
      {"Set8", [](auto &p, auto &) { return p.Set8(63, 2); }, EFI_SUCCESS, [](auto &p) -> UINT64 { return p.Get8(63); }, 2},
      {"Set8 on a 32-bit token", [](auto &p, auto &) { return p.Set8(66, 2); }, EFI_INVALID_PARAMETER,
       [](auto &p) -> UINT64 { return p.Get32(66); }, 1},
      {"Set32", [](auto &p, auto &) { return p.Set32(66, 0xFFFFFFFF); }, EFI_SUCCESS, [](auto &p) -> UINT64 { return p.Get32(66); },
       0xFFFFFFFF},
      {"Set16", [](auto &p, auto &) { return p.Set16(0x632, 7); }, EFI_SUCCESS, [](auto &p) -> UINT64 { return p.Get16(0x632); }, 7},
      {"SetBool", [](auto &p, auto &) { return p.SetBool(122, TRUE); }, EFI_SUCCESS, [](auto &p) -> UINT64 { return p.GetBool(122); }, 1},
      {"Set32Ex", [](auto &p, auto &) { return p.Set32Ex(&kUsbSpace, 107, 99); }, EFI_SUCCESS,
       [](auto &p) -> UINT64 { return p.Get32Ex(&kUsbSpace, 107); }, 99},
      {"Set64Ex", [](auto &p, auto &) { return p.Set64Ex(&kPromptSpace, 0x10001, 1ull << 40); }, EFI_SUCCESS,
       [](auto &p) -> UINT64 { return p.Get64Ex(&kPromptSpace, 0x10001); }, 1ull << 40},
      {"SetBoolEx", [](auto &p, auto &) { return p.SetBoolEx(&kUsbSpace, 73, FALSE); }, EFI_SUCCESS,
       [](auto &p) -> UINT64 { return p.GetBoolEx(&kUsbSpace, 73); }, 0},
      {"PI Set32", [](auto &, auto &q) { return q.Set32(&kPromptSpace, 0x10000, 5); }, EFI_SUCCESS,
       [](auto &p) -> UINT64 { return p.Get32Ex(&kPromptSpace, 0x10000); }, 5},
      {"PI Set8 on a 32-bit token", [](auto &, auto &q) { return q.Set8(&kPromptSpace, 0x10000, 5); }, EFI_INVALID_PARAMETER,
       [](auto &p) -> UINT64 { return p.Get32Ex(&kPromptSpace, 0x10000); }, 0x7F000000},
  };
  for (const auto &c : cases) {
    // A new store per case keeps one set from leaking into the next. The last case expects
    // 0x7F000000 in a token to which the case before it wrote 5.
    PcdStore fresh;
    fresh.Define(nullptr, 63, PcdType::U8, 1);
    fresh.Define(nullptr, 66, PcdType::U32, 1);
    fresh.Define(nullptr, 122, PcdType::Bool, 0);
    fresh.Define(nullptr, 0x632, PcdType::U16, 0xABCD);
    fresh.Define(&kUsbSpace, 73, PcdType::Bool, 1);
    fresh.Define(&kUsbSpace, 107, PcdType::U32, 16);
    fresh.Define(&kPromptSpace, 0x10000, PcdType::U32, 0x7F000000);
    fresh.Define(&kPromptSpace, 0x10001, PcdType::U64, 0x1000);
    fresh.Bind();
    // The fixture's table references now reach the fresh store, since it was bound last.
    EXPECT_EQ(c.set(pcd, pi), c.status) << c.what;
    EXPECT_EQ(c.read(pcd), c.value) << c.what;
  }
}

TEST_F(Pcd, PointerTokensHoldUpToTheirRoom) {
  const UINT8 two[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  void *before = pcd.GetPtr(67);
  // The size is passed by pointer because the call also writes it: bytes offered going in, the
  // token's room coming out when the value is too long.
  UINTN size = 16;
  EXPECT_EQ(pcd.SetPtr(67, &size, const_cast<UINT8 *>(two)), EFI_SUCCESS);
  EXPECT_EQ(pcd.GetSize(67), 16u);
  EXPECT_EQ(pcd.GetPtr(67), before) << "the value stays where drivers found it";
  EXPECT_EQ(static_cast<UINT8 *>(pcd.GetPtr(67))[15], 16);
  UINT8 big[17] = {};
  size = 17;
  EXPECT_EQ(pcd.SetPtr(67, &size, big), EFI_INVALID_PARAMETER);
  EXPECT_EQ(size, 16u) << "the caller learns the room";
  EXPECT_EQ(static_cast<UINT8 *>(pcd.GetPtr(67))[15], 16) << "a refused set changes nothing";
  // Shrinking is allowed: the reported size falls from 16 to 3. The size is assigned anew before
  // this call since the refused one changed it.
  size = 3;
  EXPECT_EQ(pi.SetPtr(nullptr, 67, &size, big), EFI_SUCCESS);
  EXPECT_EQ(pcd.GetSize(67), 3u);
  size = 1;
  EXPECT_EQ(pcd.SetPtr(63, &size, big), EFI_INVALID_PARAMETER) << "an 8-bit token is not a pointer";
  EXPECT_EQ(pcd.SetPtr(67, nullptr, big), EFI_INVALID_PARAMETER);
}

// Callbacks are bare function pointers with no context argument, so they log to a namespace-scope
// list. A test that uses it has to clear it first.
std::vector<std::string> calls;
// Logs space, token, size and the first data byte, so setting local token 63 to 9 gives
// "local:63:1:9". For wider tokens the single byte suffices while the value is below 256 and
// stored little-endian.
void EFIAPI Recorder(const EFI_GUID *guid, UINTN token, void *data, UINTN size) {
  calls.push_back(std::string(guid == nullptr ? "local" : "ex") + ":" + std::to_string(token) + ":" + std::to_string(size) + ":" +
                  std::to_string(*static_cast<UINT8 *>(data)));
}
void EFIAPI Other(const EFI_GUID *, UINTN, void *, UINTN) { calls.push_back("other"); }

TEST_F(Pcd, CallbacksRunOnEverySetWithTheNewValue) {
  calls.clear();
  EXPECT_EQ(pcd.CallbackOnSet(nullptr, 63, Recorder), EFI_SUCCESS);
  EXPECT_EQ(pcd.CallbackOnSet(nullptr, 63, Recorder), EFI_SUCCESS) << "registering twice calls once";
  EXPECT_EQ(pi.CallbackOnSet(&kUsbSpace, 107, Recorder), EFI_SUCCESS);
  EXPECT_EQ(pcd.CallbackOnSet(nullptr, 63, Other), EFI_SUCCESS);
  EXPECT_EQ(pcd.Set8(63, 9), EFI_SUCCESS);
  EXPECT_EQ(pcd.Set32Ex(&kUsbSpace, 107, 4), EFI_SUCCESS);
  EXPECT_EQ(pcd.Set8(66, 1), EFI_INVALID_PARAMETER);
  // Callbacks on one token run in the order they were registered, so Recorder's entry for 63 comes
  // before Other's.
  EXPECT_EQ(calls, (std::vector<std::string>{"local:63:1:9", "other", "ex:107:4:4"}));
  EXPECT_EQ(pcd.CancelCallback(nullptr, 63, Recorder), EFI_SUCCESS);
  EXPECT_EQ(pcd.CancelCallback(nullptr, 63, Recorder), EFI_INVALID_PARAMETER) << "nothing left to cancel";
  EXPECT_EQ(pcd.CallbackOnSet(nullptr, 5, Recorder), EFI_NOT_FOUND);
  EXPECT_EQ(pcd.CallbackOnSet(nullptr, 63, nullptr), EFI_INVALID_PARAMETER);
  // Dropping the earlier entries lets the next comparison show that cancelling Recorder left Other
  // registered.
  calls.clear();
  EXPECT_EQ(pcd.Set8(63, 1), EFI_SUCCESS);
  EXPECT_EQ(calls, std::vector<std::string>{"other"});
}

TEST_F(Pcd, WalksTokensAndTokenSpaces) {
  std::vector<UINTN> local;
  // The token is both cursor and result: 0 starts the walk, and success with 0 ends it. The loop
  // therefore tests the status and the value.
  UINTN token = 0;
  while (pcd.GetNextToken(nullptr, &token) == EFI_SUCCESS && token != 0) local.push_back(token);
  EXPECT_EQ(local, (std::vector<UINTN>{63, 66, 67, 122, 0x632}));
  std::vector<UINTN> usb;
  token = 0;
  while (pi.GetNextToken(&kUsbSpace, &token) == EFI_SUCCESS && token != 0) usb.push_back(token);
  EXPECT_EQ(usb, (std::vector<UINTN>{73, 107}));
  token = 64;
  EXPECT_EQ(pcd.GetNextToken(nullptr, &token), EFI_NOT_FOUND) << "a token that does not exist has no next";
  constexpr EFI_GUID kEmpty = {1, 2, 3, {4}};
  token = 0;
  EXPECT_EQ(pcd.GetNextToken(&kEmpty, &token), EFI_NOT_FOUND);

  std::vector<EFI_GUID> spaces;
  // Token spaces are walked the same way, with a null pointer as both start and end.
  const EFI_GUID *space = nullptr;
  while (pcd.GetNextTokenSpace(&space) == EFI_SUCCESS && space != nullptr) spaces.push_back(*space);
  ASSERT_EQ(spaces.size(), 2u);
  // Either order of the two spaces is accepted, so the test does not tie the store to one.
  EXPECT_TRUE((spaces[0] == kUsbSpace && spaces[1] == kPromptSpace) || (spaces[0] == kPromptSpace && spaces[1] == kUsbSpace));
  space = &kEmpty;
  EXPECT_EQ(pi.GetNextTokenSpace(&space), EFI_NOT_FOUND);
}

TEST_F(Pcd, SkuValuesTakeEffectAtSetSku) {
  // The last argument is the SKU. These values are added to a store that is already bound, and
  // reads keep giving the default until SetSku(7).
  store.Define(nullptr, 66, PcdType::U32, 2, 7);
  const UINT8 sku7[] = {0xAA};
  store.DefinePtr(nullptr, 67, sku7, 16, 7);
  EXPECT_EQ(pcd.Get32(66), 1u);
  pcd.SetSku(7);
  EXPECT_EQ(pcd.Get32(66), 2u);
  EXPECT_EQ(pcd.GetSize(67), 1u);
  EXPECT_EQ(pcd.Get8(63), 1) << "a token without a value for the SKU keeps its default";
  // The SKU is state shared by both tables: it was set through one and is reset through the other,
  // and the reads follow.
  pi.SetSku(0);
  EXPECT_EQ(pcd.Get32(66), 1u);
  EXPECT_EQ(pcd.GetSize(67), 8u);
}

TEST(PcdInstall, BothProtocolsOnOneHandle) {
  // Static because the lambda below must convert to a function pointer and so cannot capture a
  // local. The clear keeps repeated runs in one process independent.
  static std::vector<std::pair<EFI_HANDLE, EFI_GUID>> installed;
  installed.clear();
  // The remaining boot services stay null, so Install can get by with InstallProtocolInterface
  // alone here.
  EFI_BOOT_SERVICES bs{};
  bs.InstallProtocolInterface = [](EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE, void *interface) -> EFI_STATUS {
    EXPECT_NE(interface, nullptr);
    // A handle is handed out just for a null input. The two recorded handles match only if the
    // store passes the first one back in for the second install.
    if (*handle == nullptr) *handle = reinterpret_cast<EFI_HANDLE>(0x77);
    installed.emplace_back(*handle, *guid);
    return EFI_SUCCESS;
  };
  PcdStore store;
  store.Define(nullptr, 63, PcdType::U8, 3);
  ASSERT_EQ(store.Install(&bs), EFI_SUCCESS);
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0].second, kPcdProtocolGuid);
  EXPECT_EQ(installed[1].second, kEfiPcdProtocolGuid);
  EXPECT_EQ(installed[0].first, installed[1].first);
  // No Bind call was made, so this read shows that Install binds the store too.
  EXPECT_EQ(PcdStore::PcdProtocol().Get8(63), 3);
  {
    PcdStore later;
    later.Define(nullptr, 63, PcdType::U8, 4);
    later.Bind();
    EXPECT_EQ(PcdStore::PcdProtocol().Get8(63), 4);
  }
  EXPECT_EQ(PcdStore::PcdProtocol().Get8(63), 3) << "the store bound before comes back";
}

}  // namespace
}  // namespace host
