// The NVAR record codec: what the writer produces for each kind of variable, and which bytes a
// reader accepts as a record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "variables/tests/engine_fixture.h"

using namespace variables;
using namespace nvramtest;

namespace {

// A store holding one record at offset 0 followed by erased space, with a one-entry GUID table.
struct OneRecord {
  Bytes store = Bytes(512, 0xFF);
  UINT32 size = 0;

  explicit OneRecord(const FullRecordLayout &layout) {
    size = FullRecordSize(layout.name, layout.asciiName, layout.inlineGuid, layout.data.size(), layout.auth != nullptr);
    EncodeFullRecord(std::span<UINT8>(store.data(), size), layout);
    std::memcpy(store.data(), "NVAR", 4);
    std::memcpy(store.data() + store.size() - 16, &kVendorA, 16);
  }
  bool Parse(NvarRecordView &out, UINT64 limit = 0) const {
    ByteReader in(store);
    return ParseNvarRecord(in, 0, limit ? limit : store.size() - 16, out);
  }
};

FullRecordLayout Layout(const std::u16string &name, const Bytes &data, bool ascii = true) {
  FullRecordLayout layout;
  layout.name = NameOf(name.c_str());
  layout.asciiName = ascii;
  layout.data = data;
  layout.guid = &kVendorA;
  return layout;
}

}  // namespace

TEST(NvarRecord, TimeoutRecordIsTwentyOneBytes) {
  const std::u16string name = u"Timeout";
  const Bytes data = {0x05, 0x00};
  FullRecordLayout layout = Layout(name, data);
  layout.attributeFlags = kNvarRuntime;
  OneRecord r(layout);
  const Bytes expected = {'N', 'V', 'A', 'R', 21, 0, 0xFF, 0xFF, 0xFF, 0x83, 0x00,
                          'T', 'i', 'm', 'e', 'o', 'u', 't', 0, 0x05, 0x00};
  EXPECT_EQ(r.size, 21u);
  EXPECT_EQ(Bytes(r.store.begin(), r.store.begin() + 21), expected);
}

struct EncodingCase {
  const char *what;
  std::u16string name;
  bool inlineGuid;
  UINT8 attributeFlags;
  UINT8 authKind;
  UINT8 flags;
  UINT32 size;
};

TEST(NvarRecord, EncodesEveryKindOfFullRecord) {
  const Bytes data = {1, 2, 3};
  const EncodingCase cases[] = {
      {"ascii, table GUID", u"Var", false, kNvarRuntime, 0, 0x83, 11 + 4 + 3},
      {"boot-service only", u"Var", false, 0, 0, 0x82, 11 + 4 + 3},
      {"UCS-2 name", u"V\u0100r", false, kNvarRuntime, 0, 0x81, 11 + 8 + 3},
      {"inline GUID", u"Var", true, kNvarRuntime, 0, 0x87, 26 + 4 + 3},
      {"hardware error record", u"HwErrRec0001", false, kNvarRuntime | kNvarHwErrorRecord, 0, 0xA3, 11 + 13 + 3},
      {"time-based authenticated", u"db", false, kNvarRuntime, kNvarExtTimeBased, 0xD3, 11 + 3 + 3 + 43},
      {"count-based authenticated", u"Key", true, 0, kNvarExtCountBased, 0xD6, 26 + 4 + 3 + 43},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    NvarAuthFields auth;
    auth.kind = c.authKind;
    auth.count = 0x0102030405060708ull;
    for (UINT32 i = 0; i < kNvarDigestSize; ++i) auth.digest[i] = UINT8(i);
    FullRecordLayout layout = Layout(c.name, data, NameOf(c.name.c_str()).FitsAscii());
    layout.inlineGuid = c.inlineGuid;
    layout.attributeFlags = c.attributeFlags;
    layout.auth = c.authKind ? &auth : nullptr;
    OneRecord r(layout);
    ASSERT_EQ(r.size, c.size);
    NvarRecordView v;
    ASSERT_TRUE(r.Parse(v));
    EXPECT_EQ(v.flags, c.flags);
    EXPECT_EQ(v.size, c.size);
    EXPECT_EQ(v.next, kNvarNoNext);
    EXPECT_TRUE(v.name == NameOf(c.name.c_str()));
    EXPECT_EQ(Bytes(r.store.begin() + v.dataOffset, r.store.begin() + v.dataOffset + v.dataSize), data);
    if (c.authKind) {
      EXPECT_EQ(v.extLength, kNvarExtAuthFull);
      EXPECT_EQ(v.extFlags, c.authKind);
      EXPECT_EQ(v.count, auth.count);
      EXPECT_EQ(std::memcmp(r.store.data() + v.digestOffset, auth.digest, kNvarDigestSize), 0);
    }
    if (c.inlineGuid) {
      EXPECT_TRUE(GuidEqual(r.store.data() + v.guidOffset, kVendorA));
    }
  }
}

TEST(NvarRecord, EncodesDataOnlyUpdates) {
  Bytes store(128, 0xFF);
  const Bytes oldData = {1, 2}, newData = {3, 4, 5};
  NvarAuthFields auth;
  auth.kind = kNvarExtTimeBased;  // never stored in an update: the chain's first record says it
  auth.count = 77;
  struct {
    bool withOld, authenticated;
    UINT8 flags;
    UINT32 size;
    Bytes data;
  } cases[] = {
      {false, false, 0x88, 10 + 3, newData},
      {true, false, 0x88, 10 + 5, {1, 2, 3, 4, 5}},
      {false, true, 0xD8, 10 + 3 + 11, newData},
  };
  for (const auto &c : cases) {
    std::fill(store.begin(), store.end(), 0xFF);
    const UINT32 size = DataOnlyRecordSize(newData.size() + (c.withOld ? oldData.size() : 0), c.authenticated);
    ASSERT_EQ(size, c.size);
    EncodeDataOnlyRecord(std::span<UINT8>(store.data(), size), c.withOld ? std::span<const UINT8>(oldData) : std::span<const UINT8>(),
                         newData, c.authenticated ? &auth : nullptr);
    std::memcpy(store.data(), "NVAR", 4);
    NvarRecordView v;
    ASSERT_TRUE(ParseNvarRecord(ByteReader(store), 0, store.size(), v));
    EXPECT_EQ(v.flags, c.flags);
    EXPECT_EQ(Bytes(store.begin() + v.dataOffset, store.begin() + v.dataOffset + v.dataSize), c.data);
    if (c.authenticated) {
      EXPECT_EQ(v.extFlags, 0);
      EXPECT_EQ(v.count, 77u);
    }
  }
}

TEST(NvarRecord, RefusesRecordsThatReachTheSixteenBitLimit) {
  const std::u16string name = u"Big";
  // 11 + 4 + data: the largest valid record is 0xFFFE bytes.
  EXPECT_EQ(FullRecordSize(NameOf(name.c_str()), true, false, 0xFFFE - 15, false), 0xFFFEu);
  EXPECT_EQ(FullRecordSize(NameOf(name.c_str()), true, false, 0xFFFE - 14, false), 0u);
  EXPECT_EQ(DataOnlyRecordSize(0xFFFE - 10, false), 0xFFFEu);
  EXPECT_EQ(DataOnlyRecordSize(0xFFFE - 20, true), 0u);
}

// Each case damages one field of a good record; the reader must accept exactly the valid ones.
struct ValidityCase {
  const char *what;
  std::function<void(Bytes &, UINT32 size)> damage;
  bool valid;
  UINT64 limit = 0;
};

TEST(NvarRecord, ValidityRule) {
  auto flags = [](UINT8 f) { return [f](Bytes &s, UINT32) { s[9] = f; }; };
  auto next = [](UINT32 n) { return [n](Bytes &s, UINT32) { StoreU24(s.data() + 6, n); }; };
  auto size = [](UINT16 n) { return [n](Bytes &s, UINT32) { StoreU16(s.data() + 4, n); }; };
  const ValidityCase cases[] = {
      {"untouched", [](Bytes &, UINT32) {}, true},
      {"signature still erased", [](Bytes &s, UINT32) { std::memset(s.data(), 0xFF, 4); }, false},
      {"signature cut short", [](Bytes &s, UINT32) { s[3] = 0xFF; }, false},
      {"flags 0xFF", flags(0xFF), false},
      {"size 10", size(10), false},
      {"size 0xFFFF", size(0xFFFF), false},
      {"size past the limit", [](Bytes &, UINT32) {}, false, 10},
      {"next 0", next(0), false},
      {"next below size", next(5), false},
      {"next equal to size", next(17), true},
      // A link cut short while it was programmed points far past the store; the record stays.
      {"next past the free pointer", next(0xFFFF00 | 17), true},
      {"deleted", flags(0x03), true},
      {"name without terminator", [](Bytes &s, UINT32) { s[14] = 'x'; }, false},
      {"authenticated without extended header", flags(0xC3), false},
      {"extended header flag on a record without one", flags(0x93), false},
  };
  // "Var" ascii, index 0, 3 bytes of data: 11 + 4 + 3 = 18 bytes; the name's NUL is at 14.
  const std::u16string name = u"Var";
  const Bytes data = {7, 8, 9};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FullRecordLayout layout = Layout(name, data);
    layout.attributeFlags = kNvarRuntime;
    OneRecord r(layout);
    if (std::string(c.what) == "next equal to size") StoreU16(r.store.data() + 4, 17);
    c.damage(r.store, r.size);
    NvarRecordView v;
    EXPECT_EQ(r.Parse(v, c.limit), c.valid);
  }
}

TEST(NvarRecord, ExtendedHeaderRules) {
  const std::u16string name = u"Var";
  const Bytes data = {7, 8, 9};
  NvarAuthFields auth;
  auth.kind = kNvarExtTimeBased;
  struct Case {
    const char *what;
    std::function<void(Bytes &, UINT32 size)> damage;
    bool valid;
  } cases[] = {
      {"authenticated, 43-byte extension", [](Bytes &, UINT32) {}, true},
      {"extension shorter than an authenticated record needs",
       [](Bytes &s, UINT32 n) { StoreU16(s.data() + n - 2, 42); }, false},
      {"extension longer than the record", [](Bytes &s, UINT32 n) { StoreU16(s.data() + n - 2, UINT16(n)); }, false},
      {"authenticated without a kind (other producers write it)", [](Bytes &s, UINT32 n) { s[n - 43] = 0; }, true},
      {"checksum claimed but wrong", [](Bytes &s, UINT32 n) { s[n - 43] |= kNvarExtChecksum; }, false},
      {"checksum claimed on a deleted record", [](Bytes &s, UINT32 n) {
         s[n - 43] |= kNvarExtChecksum;
         s[9] &= ~kNvarValid;
       }, true},
      {"checksum claimed and right", [](Bytes &s, UINT32 n) {
         s[n - 43] |= kNvarExtChecksum;
         UINT8 sum = UINT8(s[4] + s[5] + s[9]);
         for (UINT32 i = 10; i < n; ++i) sum = UINT8(sum + s[i]);
         s[16] = UINT8(s[16] - sum);  // a data byte absorbs the difference
       }, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    FullRecordLayout layout = Layout(name, data);
    layout.auth = &auth;
    OneRecord r(layout);
    c.damage(r.store, r.size);
    NvarRecordView v;
    EXPECT_EQ(r.Parse(v), c.valid);
  }
}

TEST(NvarRecord, Ucs2NameNeedsAWholeTerminator) {
  const std::u16string name = u"V\u0100";
  FullRecordLayout layout = Layout(name, {}, false);
  OneRecord r(layout);
  NvarRecordView v;
  ASSERT_TRUE(r.Parse(v));
  EXPECT_EQ(v.name.length, 2u);
  // The record ends right after the first byte of its terminator: no whole terminator inside.
  StoreU16(r.store.data() + 4, UINT16(r.size - 1));
  EXPECT_FALSE(r.Parse(v));
}

TEST(NvarRecord, ChainFollowsOnlyDataOnlyRecords) {
  // [full "A" -> data-only] [full "B"]; A's link is then pointed at B instead.
  ImageBuilder b(512);
  b.Add("A", kVendorA, {1}).Add("B", kVendorA, {2});
  NvarStore &s = b.Store();
  NvarRecordView a, last;
  ASSERT_TRUE(FindInStore(s, NameOf(u"A"), kVendorA, a));
  LastOfChain(s, a, last);
  EXPECT_EQ(last.offset, a.offset);
  StoreU24(s.Begin + a.offset + 6, a.size);  // now links to the full record "B"
  ASSERT_TRUE(FindInStore(s, NameOf(u"A"), kVendorA, a));
  LastOfChain(s, a, last);
  EXPECT_EQ(last.offset, a.offset) << "a full record must never be taken as A's newer data";
}
