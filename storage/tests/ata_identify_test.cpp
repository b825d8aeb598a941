// The IDENTIFY reader on answers a drive could give: strings with and without blanks and NULs,
// the erase-time formats, words whose validity bits are off, sector sizes from sane to absurd, a
// buffer of the wrong size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/disk/sata_drive.h"
#include "storage/ata_identify.h"

namespace storage {
namespace {

// Builds 512-byte IDENTIFY answers by hand and checks what the reader makes of them; one last test
// reads an answer from the drive model instead. Words starts out all zero, Set and Text store
// values in the drive's byte order and return the object, and Reader hands the bytes to an
// AtaIdentify, so an answer can be written as one chain. A word that is not set reads as zero,
// which the tables rely on for absent fields.
struct Words {
  std::vector<UINT8> bytes = std::vector<UINT8>(512, 0);
  Words &Set(size_t word, UINT16 value) {
    // Words are stored low byte first: Set(89, 0x8010) puts 0x10 in byte 178 and 0x80 in byte 179.
    bytes[word * 2] = static_cast<UINT8>(value);
    bytes[word * 2 + 1] = static_cast<UINT8>(value >> 8);
    return *this;
  }
  // Characters as a drive stores them: the first of each pair in the high byte.
  Words &Text(size_t word, const std::string &text) {
    // For "AB" at word 27, A goes to byte 55 and B to byte 54, so a reader that does not exchange
    // the pairs would return BA.
    for (size_t i = 0; i < text.size(); ++i) bytes[(word + i / 2) * 2 + (i % 2 == 0 ? 1 : 0)] = static_cast<UINT8>(text[i]);
    return *this;
  }
  AtaIdentify Reader() const { return AtaIdentify(bytes); }
};

TEST(AtaIdentify, StringsAreExchangedAndTrimmed) {
  struct Case {
    std::string field;  // up to 40 characters at word 27
    const char *model;
  };
  // The NUL row gives its length explicitly, since a string built from the literal alone would end
  // at the first NUL and never store the text behind it. Leading blanks of a model are kept; only
  // trailing ones go.
  const Case cases[] = {
      {"Micron 5300 MTFDDAK480TDS               ", "Micron 5300 MTFDDAK480TDS"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd"},  // no blank at all
      {std::string("Short\0\0\0trailing", 16), "Short"},                                     // stops at a NUL
      {"  leading", "  leading"},
      {"", ""},
  };
  for (const Case &c : cases) {
    Words w;
    w.Text(27, c.field);
    CHAR8 model[41];
    EXPECT_EQ(w.Reader().Model(model, sizeof model), std::strlen(c.model));
    EXPECT_STREQ(model, c.model);
  }
  Words w;
  w.Text(10, " MSA 2251 023E5      ");
  CHAR8 serial[21];
  EXPECT_EQ(w.Reader().Serial(serial, sizeof serial), 12u);
  EXPECT_STREQ(serial, "MSA2251023E5") << "every blank removed";
  // Cut to the buffer, always terminated.
  CHAR8 small[5];
  // The last argument asks for all blanks to be removed, as Serial does. Four characters and the
  // terminator fill the five bytes, and the returned length does not count the terminator.
  EXPECT_EQ(w.Reader().Text(10, 10, small, sizeof small, true), 4u);
  EXPECT_STREQ(small, "MSA2");
  // Ten words from 250 would end at word 260, while the answer has 256. The field is refused as a
  // whole and not cut to the words that exist.
  EXPECT_EQ(w.Reader().Text(250, 10, small, sizeof small), 0u) << "words past the end";
  EXPECT_STREQ(small, "");
}

TEST(AtaIdentify, TheEraseTimeRule) {
  struct Case {
    UINT16 word;
    UINT32 minutes;
  };
  // Units are two minutes. With bit 15 set the other 15 bits count: 0x8010 is 16, so 32 minutes,
  // and 0xFFFF is 32767, so 65534. With bit 15 clear only the low byte counts: 0x0110 also gives
  // 32, and 0x7FFF gives 255 * 2 = 510.
  constexpr Case kCases[] = {{0x8010, 32}, {0x0110, 32}, {0x0000, 0}, {0x00FF, 510}, {0x80FF, 510}, {0xFFFF, 65534}, {0x7FFF, 510}};
  for (const Case &c : kCases) {
    Words w;
    w.Set(89, c.word).Set(90, c.word);
    EXPECT_EQ(w.Reader().EraseTimeMinutes(), c.minutes) << std::hex << c.word;
    EXPECT_EQ(w.Reader().EnhancedEraseTimeMinutes(), c.minutes) << std::hex << c.word;
  }
}

TEST(AtaIdentify, WordsCountOnlyWithTheirValidityBits) {
  struct Case {
    UINT16 word48;
    bool trusted;
  };
  // Bits 15:14 must read 01 before bit 0 means anything, so 0xC001 and 0x8001 fail despite bit 0,
  // and 0x4000 is valid but says no.
  constexpr Case kTrusted[] = {{0x4001, true}, {0x4000, false}, {0x0001, false}, {0xC001, false}, {0xFFFF, false}, {0x8001, false}};
  for (const Case &c : kTrusted) EXPECT_EQ(Words().Set(48, c.word48).Reader().TrustedComputingSupported(), c.trusted) << std::hex << c.word48;

  UINT16 revision = 0;
  EXPECT_TRUE(Words().Set(92, 0xFFFE).Reader().MasterPasswordRevision(&revision));
  EXPECT_EQ(revision, 0xFFFE);
  EXPECT_FALSE(Words().Set(92, 0xFFFF).Reader().MasterPasswordRevision(&revision));
  EXPECT_FALSE(Words().Set(92, 0).Reader().MasterPasswordRevision(&revision));

  EXPECT_TRUE(Words().Set(79, 0x0040).Reader().SspEnabled());
  EXPECT_FALSE(Words().Set(79, 0xFFFF).Reader().SspEnabled()) << "a word of all ones is no answer";

  // 0x013F sets bits 0 to 5 and bit 8, one for each of the seven properties asked for below.
  const AtaIdentify security = Words().Set(128, 0x013F).Reader();
  EXPECT_TRUE(security.SecuritySupported() && security.SecurityEnabled() && security.SecurityLocked() && security.SecurityFrozen() &&
              security.SecurityCountExpired() && security.EnhancedEraseSupported() && security.MaximumSecurityLevel());
}

TEST(AtaIdentify, CapacityAndTransferLimits) {
  Words small;
  small.Set(60, 0x1000).Set(61, 0).Set(100, 0x2000);
  EXPECT_EQ(small.Reader().Capacity(), 0x1000u) << "48-bit words without 48-bit addressing";
  EXPECT_EQ(small.Reader().MaxSectorCount(), 0x100u);
  Words big;
  // The 28-bit words hold their maximum, 0x0FFFFFFF, and the 48-bit words one sector more.
  // Capacity must therefore come from words 100 and 101, and this is the smallest size that allows
  // 0x10000 sectors per command.
  big.Set(83, 0x4400).Set(60, 0xFFFF).Set(61, 0x0FFF).Set(100, 0).Set(101, 0x1000);
  EXPECT_EQ(big.Reader().Capacity(), 0x10000000u);
  EXPECT_EQ(big.Reader().MaxSectorCount(), 0x10000u);
  big.Set(83, 0xC400);
  EXPECT_EQ(big.Reader().MaxSectorCount(), 0x100u) << "bits 15:14 must read 01";
  big.Set(83, 0x4400).Set(101, 0x0FFF);
  EXPECT_EQ(big.Reader().MaxSectorCount(), 0x100u) << "below 0x10000000 sectors";
}

TEST(AtaIdentify, LogicalSectorSizesFromSaneToAbsurd) {
  struct Case {
    UINT16 w106, w117, w118;
    EFI_STATUS status;
    UINT32 bytes;
  };
  // 0x5000 marks word 106 as valid and the size words as present. They count 16-bit words: 0x0104
  // is 260, so 520 bytes. 0x00FF gives 510, below 512, and 0x8001 gives 65538, above the accepted
  // 65536; both are errors. With 0x1000 and 0xD000 bits 15:14 are not 01, so the size words are
  // ignored and 512 is a success.
  constexpr Case kCases[] = {
      {0x4000, 0, 0, EFI_SUCCESS, 512},           {0x5000, 0x0800, 0, EFI_SUCCESS, 4096},  {0x5000, 0x0104, 0, EFI_SUCCESS, 520},
      {0x5000, 0x0000, 0x0001, EFI_DEVICE_ERROR, 512},  // 0x10000 words
      {0x5000, 0, 0, EFI_DEVICE_ERROR, 512},     {0x5000, 0x00FF, 0, EFI_DEVICE_ERROR, 512}, {0x5000, 0x8000, 0, EFI_SUCCESS, 65536},
      {0x5000, 0x8001, 0, EFI_DEVICE_ERROR, 512}, {0x5000, 0xFFFF, 0xFFFF, EFI_DEVICE_ERROR, 512}, {0x1000, 0x0800, 0, EFI_SUCCESS, 512},
      {0xD000, 0x0800, 0, EFI_SUCCESS, 512},
  };
  for (const Case &c : kCases) {
    // Starts at zero so that the 512 expected on an error row is seen to have been written by the
    // call.
    UINT32 bytes = 0;
    EXPECT_EQ(Words().Set(106, c.w106).Set(117, c.w117).Set(118, c.w118).Reader().LogicalSectorSize(&bytes), c.status)
        << std::hex << c.w106 << " " << c.w117 << " " << c.w118;
    EXPECT_EQ(bytes, c.bytes) << std::hex << c.w106 << " " << c.w117;
  }
}

TEST(AtaIdentify, ABufferOfTheWrongSizeReadsAsNothing) {
  // One byte short and filled with 0xFF: any getter that still read the buffer would return
  // something other than zero or false.
  const std::vector<UINT8> shorter(511, 0xFF);
  const AtaIdentify reader(shorter);
  EXPECT_FALSE(reader.Valid());
  EXPECT_EQ(reader.Word(0), 0);
  EXPECT_FALSE(reader.SecuritySupported());
  CHAR8 model[41] = "x";
  EXPECT_EQ(reader.Model(model, sizeof model), 0u);
  EXPECT_STREQ(model, "");
  // The cast selects the constructor that takes a pointer; a null one must give an invalid reader
  // and not be read.
  EXPECT_FALSE(AtaIdentify(static_cast<const UINT8 *>(nullptr)).Valid());
}

TEST(AtaIdentify, ReadsTheBoardsDriveAsItMeansIt) {
  // Distinct values for each field tie the reader to the drive model's encoding, which the
  // hand-built answers above cannot do.
  host::SataDriveConfig config;
  config.serial = "QEL 42";
  config.model = "Qelvarin SATA SSD";
  config.sectors = 0x1234;
  config.logicalSectorSize = 4096;
  config.eraseTimeWord = 0x8010;
  host::SataDrive drive(config);
  drive.PowerOn(0);
  const std::vector<UINT8> data = drive.Identify();
  const AtaIdentify id(data);
  CHAR8 text[41];
  id.Model(text, sizeof text);
  EXPECT_STREQ(text, "Qelvarin SATA SSD");
  id.Serial(text, sizeof text);
  EXPECT_STREQ(text, "QEL42");
  EXPECT_EQ(id.Capacity(), 0x1234u);
  UINT32 size = 0;
  EXPECT_EQ(id.LogicalSectorSize(&size), EFI_SUCCESS);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(id.EraseTimeMinutes(), 32u);
  EXPECT_TRUE(id.SecuritySupported());
  EXPECT_FALSE(id.TrustedComputingSupported());
  EXPECT_TRUE(id.SspEnabled());
}

}  // namespace
}  // namespace storage
