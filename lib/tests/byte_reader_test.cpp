/*
 * Drives a ByteReader over small fixed arrays and checks results, cursor and failure state against
 * known values. Read, ReadU24, Skip, Seek and Sub work from a shared cursor, so their order
 * matters, and one failed call makes later ones fail. Has, U24, U32, U64, Bytes and Erased take
 * their own offset and leave both cursor and Ok() as they were. Tests and table rows therefore
 * build their own reader, so that no failure carries over.
 */
#include <gtest/gtest.h>

#include <array>

#include "lib/base_lib.h"

namespace {

constexpr std::array<UINT8, 10> kData = {0x4E, 0x56, 0x41, 0x52, 0x15, 0x00, 0xFF, 0xFF, 0xFF, 0x83};

// The fields take 4 + 2 + 3 + 1 = 10 bytes, the whole array, so the cursor must end exactly at its
// size. The low byte comes first: 4E 56 41 52 reads as 0x5241564E.
TEST(ByteReader, ReadsLittleEndianFieldsInOrder) {
  ByteReader in(kData);
  UINT32 signature = 0, next = 0;
  UINT16 size = 0;
  UINT8 flags = 0;
  ASSERT_TRUE(in.Read(signature) && in.Read(size) && in.ReadU24(next) && in.Read(flags));
  EXPECT_EQ(signature, 0x5241564Eu);
  EXPECT_EQ(size, 0x15);
  EXPECT_EQ(next, 0xFFFFFFu);
  EXPECT_EQ(flags, 0x83);
  EXPECT_EQ(in.Remaining(), 0u);
  EXPECT_EQ(in.Offset(), kData.size());
  EXPECT_TRUE(in.Ok());
}

TEST(ByteReader, ShortReadFailsAndStaysFailed) {
  ByteReader in{std::span<const UINT8>(kData).first(5)};
  UINT32 word = 0x12345678;
  ASSERT_TRUE(in.Read(word));
  UINT16 half = 0xAAAA;
  EXPECT_FALSE(in.Read(half)) << "one byte left, two asked";
  EXPECT_EQ(half, 0xAAAA) << "a failed read must leave its output alone";
  EXPECT_FALSE(in.Ok());
  UINT8 byte = 0;
  EXPECT_FALSE(in.Read(byte)) << "failure is sticky even for a read that would fit";
  EXPECT_FALSE(in.Skip(0));
  EXPECT_EQ(in.Offset(), 4u);
}

TEST(ByteReader, BoundsOfEveryOperation) {
  // ok stands for both the lambda's result and the reader's Ok() afterwards, so a row must not
  // return false while the reader is still good.
  struct Case {
    const char *name;
    bool (*run)(ByteReader &);
    bool ok;
    // A failed step leaves the cursor where the last good one put it: after Skip(8) two bytes
    // remain, ReadU24 fails, and the offset stays 8.
    UINTN offsetAfter;
  };
  const Case cases[] = {
      {"skip all", [](ByteReader &r) { return r.Skip(10); }, true, 10},
      {"skip past end", [](ByteReader &r) { return r.Skip(11); }, false, 0},
      {"skip huge", [](ByteReader &r) { return r.Skip(~UINTN{0}); }, false, 0},
      {"u24 at end", [](ByteReader &r) { UINT32 v; return r.Skip(7) && r.ReadU24(v); }, true, 10},
      {"u24 one short", [](ByteReader &r) { UINT32 v; return r.Skip(8) && r.ReadU24(v); }, false, 8},
      {"span exact", [](ByteReader &r) { std::span<const UINT8> s; return r.ReadSpan(10, s) && s.size() == 10; }, true, 10},
      {"span too long", [](ByteReader &r) { std::span<const UINT8> s; return r.ReadSpan(11, s); }, false, 0},
      {"copy bytes", [](ByteReader &r) { UINT8 b[4]; return r.ReadBytes(b, 4) && b[3] == 0x52; }, true, 4},
      {"copy too many", [](ByteReader &r) { UINT8 b[11]; return r.ReadBytes(b, 11); }, false, 0},
      {"seek to end", [](ByteReader &r) { return r.Seek(10) && r.Remaining() == 0; }, true, 10},
      {"seek past end", [](ByteReader &r) { return r.Seek(11); }, false, 0},
      {"peek keeps place", [](ByteReader &r) { UINT16 v; return r.Peek(v) && v == 0x564E; }, true, 0},
      {"sub reader bounded", [](ByteReader &r) {
         // Sub moves the parent on by 3 bytes. The 4-byte read then fails in sub alone, and the
         // parent must still report Ok().
         ByteReader sub = r.Sub(3);
         UINT32 v;
         return sub.Ok() && !sub.Read(v) && sub.Size() == 3;
       }, true, 3},
      {"sub past end", [](ByteReader &r) { return r.Sub(11).Ok(); }, false, 0},
  };
  for (const auto &c : cases) {
    ByteReader in(kData);
    EXPECT_EQ(c.run(in), c.ok) << c.name;
    EXPECT_EQ(in.Ok(), c.ok) << c.name;
    EXPECT_EQ(in.Offset(), c.offsetAfter) << c.name;
  }
}

TEST(ByteReader, EmptyInput) {
  ByteReader in(std::span<const UINT8>{});
  UINT8 byte;
  EXPECT_TRUE(in.Skip(0));
  EXPECT_FALSE(in.Read(byte));
}

}  // namespace

namespace {

// Reads by absolute offset: any offset or length, however large, stays inside the span, and none
// of them moves the cursor or fails the reader.
TEST(ByteReader, AbsoluteReadsAreBoundedAndLeaveTheCursorAlone) {
  const UINT8 bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xFF, 0xFF};
  ByteReader in{std::span<const UINT8>(bytes)};
  UINT32 u32 = 0;
  UINT32 u24 = 0;
  EXPECT_TRUE(in.U32(6, u32));
  EXPECT_EQ(u32, 0xFFFF8877u);
  EXPECT_TRUE(in.U24(1, u24));
  EXPECT_EQ(u24, 0x443322u);
  struct Case {
    UINT64 offset, length;
    bool inside;
  };
  // Offset plus length may wrap: (~0 - 8) + 16 is 7 in 64 bits, which a plain comparison with the
  // size of 10 would accept.
  constexpr Case kCases[] = {
      {0, 10, true}, {10, 0, true}, {9, 1, true}, {9, 2, false}, {11, 0, false}, {0, 11, false},
      {~0ull, 2, false}, {2, ~0ull - 1, false}, {~0ull - 8, 16, false},
  };
  for (const Case &c : kCases) EXPECT_EQ(in.Has(c.offset, c.length), c.inside) << c.offset << "+" << c.length;
  UINT64 u64 = 0;
  EXPECT_FALSE(in.U64(3, u64)) << "8 bytes from offset 3 leave the span";
  EXPECT_FALSE(in.U24(8, u24));
  std::span<const UINT8> view;
  EXPECT_FALSE(in.Bytes(~0ull - 1, 4, view));
  EXPECT_TRUE(in.Erased(8, 2));
  EXPECT_FALSE(in.Erased(7, 2));
  EXPECT_FALSE(in.Erased(9, 2)) << "a range leaving the span is not erased";
  EXPECT_TRUE(in.Ok());
  EXPECT_EQ(in.Offset(), 0u);
}

}  // namespace
