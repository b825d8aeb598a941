// The PE writer against real readers: objdump reads the headers we write, osslsigncode computes
// the same image checksum, and images we put a tool's signature into verify with osslsigncode and
// sbverify.
#include "host/pe/pe_writer.h"
#include "host/testing/tool_runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

namespace host::pe {
namespace {

using Bytes = std::vector<UINT8>;

// The path is built from the source tree's folder, so the vectors are found whatever directory the
// test is started in.
std::string Vector(const std::string &name) { return std::string(FW_SOURCE_DIR) + "/crypto/tests/vectors/pkcs7/" + name; }

Bytes ReadFile(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f.good()) << path;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

class PeWriterTest : public ::testing::Test {
 protected:
  // The process id and the test's name give each running test its own directory, so parallel runs
  // cannot overwrite each other's app.efi.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("pe_writer_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writing a name again replaces the file, which lets the loops reuse one name. The stream closes
  // on return, before a tool is given the path.
  std::string Write(const std::string &name, const Bytes &image) {
    const std::string path = (dir_ / name).string();
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
    return path;
  }
  // Runs a tool; its exit status and what it printed.
  static int Run(const std::string &command, std::string &output) {
    host::testing::ToolRun run = host::testing::RunTool(command + " 2>&1");
    output = std::move(run.output);
    return run.exitCode;
  }

 private:
  std::filesystem::path dir_;
};

// The hexadecimal value objdump prints after `name` on its line.
UINT64 Field(const std::string &out, const std::string &name) {
  // Takes the first match, skips the blanks after it and reads hex digits up to the first other
  // character. A missing name gives all ones, which fails the caller's comparison instead of
  // throwing.
  const auto at = out.find(name);
  if (at == std::string::npos) return ~0ull;
  return std::stoull(out.substr(at + name.size()), nullptr, 16);
}

struct FormatCase {
  PeFormat format;
  const char *objdumpFormat;
  const char *magic;
};
constexpr FormatCase kFormats[] = {{PeFormat::Pe32Plus, "pei-x86-64", "020b"}, {PeFormat::Pe32, "pei-i386", "010b"}};

TEST_F(PeWriterTest, ObjdumpReadsTheHeaders) {
  for (const FormatCase &c : kFormats) {
    SCOPED_TRACE(c.objdumpFormat);
    const Bytes image = BuildPeImage(MinimalEfiApplication(c.format, 100));
    std::string out;
    ASSERT_EQ(Run("objdump -x " + Write("app.efi", image), out), 0) << out;
    EXPECT_NE(out.find(std::string("file format ") + c.objdumpFormat), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Magic\t\t\t") + c.magic), std::string::npos) << out;
    EXPECT_NE(out.find("(EFI application)"), std::string::npos);
    EXPECT_EQ(Field(out, "AddressOfEntryPoint"), 0x1000u);
    EXPECT_EQ(Field(out, "ImageBase"), 0x10000000u);
    EXPECT_EQ(Field(out, "SizeOfHeaders"), 0x200u);
    EXPECT_EQ(Field(out, "SizeOfImage"), 0x4000u);
    EXPECT_EQ(Field(out, "NumberOfRvaAndSizes"), 0x10u);
    for (const char *section : {".text", ".data", ".reloc"}) EXPECT_NE(out.find(section), std::string::npos) << section;
    // Directory entry 5 is the base relocation table. Its address is read here and its size is
    // checked next: 0x0c is an 8-byte block header plus two 2-byte entries.
    EXPECT_EQ(Field(out, "Entry 5 "), 0x3000u);
    EXPECT_NE(out.find("0000000c Base Relocation Directory [.reloc]"), std::string::npos) << out;

    PeLayout layout;
    ASSERT_TRUE(ReadPeLayout(image, layout));
    EXPECT_EQ(layout.magic, c.format == PeFormat::Pe32Plus ? kMagicPe32Plus : kMagicPe32);
    EXPECT_EQ(layout.machine, c.format == PeFormat::Pe32Plus ? kMachineX64 : kMachineIa32);
    EXPECT_EQ(layout.numberOfSections, 3);
    EXPECT_EQ(layout.numberOfDataDirectories, 16u);
    EXPECT_EQ(layout.sizeOfHeaders, 0x200u);
    EXPECT_EQ(layout.security.size, 0u);
  }
}

// What osslsigncode calculates for an image whose checksum field we spoiled.
UINT32 OsslsigncodeChecksum(const std::string &output) {
  // The label is 24 characters long and eight hex digits follow it. Output without the label gives
  // 0, which then differs from our checksum.
  const auto at = output.find("Calculated PE checksum: ");
  if (at == std::string::npos) return 0;
  return UINT32(std::stoul(output.substr(at + 24, 8), nullptr, 16));
}

TEST_F(PeWriterTest, ChecksumIsOsslsigncodes) {
  struct Case {
    const char *what;
    PeFormat format;
    UINT32 padding;
    UINTN signatureBytes;  // a certificate table around this many bytes, none when 0
  } cases[] = {
      {"PE32+", PeFormat::Pe32Plus, 0, 0},
      {"PE32", PeFormat::Pe32, 0, 0},
      {"PE32+ with 3001 bytes more data", PeFormat::Pe32Plus, 3001, 0},
      {"PE32 with a certificate table", PeFormat::Pe32, 17, 301},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PeImagePlan plan = MinimalEfiApplication(c.format, c.padding);
    if (c.signatureBytes != 0) plan.certificateTable = WinCertificatePkcs7(Bytes(c.signatureBytes, 0x5A));
    Bytes image = BuildPeImage(plan);
    PeLayout layout;
    ASSERT_TRUE(ReadPeLayout(image, layout));
    const UINT32 ours = PeChecksum(image, layout.checksumOffset);
    UINT32 stored;
    std::memcpy(&stored, image.data() + layout.checksumOffset, 4);
    EXPECT_EQ(stored, ours);
    // Inverting every bit guarantees a wrong field. Our sum must not change, because it leaves out
    // the four bytes at checksumOffset, and the tool's match below cannot come from echoing what
    // is stored.
    const UINT32 spoiled = ~ours;
    std::memcpy(image.data() + layout.checksumOffset, &spoiled, 4);
    EXPECT_EQ(PeChecksum(image, layout.checksumOffset), ours) << "the field itself does not count";
    std::string out;
    // The exit status is ignored, since an image with no signature, or with 301 filler bytes for
    // one, cannot verify; the checksum printed on the way is what counts.
    Run("osslsigncode verify -in " + Write("app.efi", image), out);
    EXPECT_EQ(OsslsigncodeChecksum(out), ours) << out;
  }
}

TEST_F(PeWriterTest, ImagesSignedWithOurCertificateTableVerify) {
  // The PKCS#7 osslsigncode made for the unsigned image, put back by us: osslsigncode and sbverify
  // find the same image digest and a valid signature.
  const Bytes unsigned64 = ReadFile(Vector("pe/unsigned64.efi"));
  const std::string root = (std::filesystem::path(FW_SOURCE_DIR) / "crypto/tests/vectors/pkcs7/certs/root.der").string();
  std::string out;
  const std::string rootPem = Write("root.pem", {});
  ASSERT_EQ(Run("openssl x509 -inform DER -in " + root + " -out " + rootPem, out), 0) << out;
  for (const char *signature : {"oss_sha256", "sbsign64"}) {
    SCOPED_TRACE(signature);
    const Bytes p7 = ReadFile(Vector(std::string("p7/") + signature + ".der"));
    const Bytes signedImage = WithCertificateTable(unsigned64, WinCertificatePkcs7(p7));
    const std::string path = Write("signed.efi", signedImage);
    PeLayout layout;
    ASSERT_TRUE(ReadPeLayout(signedImage, layout));
    // Unlike the other directories, the security entry holds a file offset, not a memory address,
    // so the table must begin exactly where the unsigned file ended.
    EXPECT_EQ(layout.security.virtualAddress, unsigned64.size());
    EXPECT_EQ(layout.security.size % 8, 0u);
    EXPECT_EQ(Run("osslsigncode verify -CAfile " + rootPem + " -in " + path, out), 0) << out;
    // The checksum is outside the signed digest, so a wrong one would not break the signature; the
    // tool's warning is looked for separately.
    EXPECT_EQ(out.find("invalid PE checksum"), std::string::npos) << out;
    EXPECT_EQ(Run("sbverify " + path, out), 0) << out;
  }
}

TEST_F(PeWriterTest, ExtractsWhatTheToolsExtract) {
  for (const char *name : {"oss_sha256", "oss_ts", "sbsign64", "sbsign32", "oss32_sha256"}) {
    SCOPED_TRACE(name);
    const auto signatures = ExtractPkcs7Signatures(ReadFile(Vector(std::string("pe/") + name + ".efi")));
    ASSERT_EQ(signatures.size(), 1u);
    const Bytes expected = ReadFile(Vector(std::string("p7/") + name + ".der"));
    // sbsign counts two bytes of padding into the certificate's length.
    ASSERT_GE(signatures[0].size(), expected.size());
    // The expected bytes must be a prefix, and whatever follows them must be zero. The size check
    // above keeps both ranges inside the extracted signature; when the sizes match, the tail is
    // empty and passes.
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), signatures[0].begin()));
    EXPECT_TRUE(std::all_of(signatures[0].begin() + expected.size(), signatures[0].end(), [](UINT8 b) { return b == 0; }));
  }
  EXPECT_TRUE(ExtractPkcs7Signatures(ReadFile(Vector("pe/unsigned64.efi"))).empty());
}

TEST_F(PeWriterTest, ReplacesOrRemovesTheCertificateTable) {
  const Bytes image = BuildPeImage(MinimalEfiApplication());
  const Bytes first = WithCertificateTable(image, WinCertificatePkcs7(Bytes(100, 1)));
  // Replacing must not append: 30 bytes plus the 8-byte header are 38, padded to 40, and they
  // start where the first table (108, padded to 112) did.
  const Bytes second = WithCertificateTable(first, WinCertificatePkcs7(Bytes(30, 2)));
  PeLayout layout;
  ASSERT_TRUE(ReadPeLayout(second, layout));
  EXPECT_EQ(layout.security.virtualAddress, image.size());
  EXPECT_EQ(layout.security.size, 40u);
  EXPECT_EQ(second.size(), image.size() + 40);
  const auto signatures = ExtractPkcs7Signatures(second);
  ASSERT_EQ(signatures.size(), 1u);
  EXPECT_EQ(signatures[0], Bytes(30, 2));
  // An empty table takes the old one off. Equality with the first image covers the directory entry
  // and the checksum as well as the file's length.
  const Bytes removed = WithCertificateTable(second, {});
  EXPECT_EQ(removed, image);
  // Two entries, each at an 8-byte boundary; a GUID entry is not PKCS signed data.
  Bytes table = WinCertificatePkcs7(Bytes(5, 3));
  // The entries take 16 bytes (8 + 5, padded), 40 (8 + 16 for the GUID + 9, padded) and 16 (8 + 7,
  // padded), so they start at 0, 16 and 56. A walk that stepped by unpadded lengths would look for
  // the second entry at 13.
  const Bytes guid = WinCertificateGuid(EFI_GUID{1, 2, 3, {4}}, Bytes(9, 4));
  const Bytes last = WinCertificatePkcs7(Bytes(7, 5));
  table.insert(table.end(), guid.begin(), guid.end());
  table.insert(table.end(), last.begin(), last.end());
  const auto both = ExtractPkcs7Signatures(WithCertificateTable(image, table));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1], Bytes(7, 5));
}

TEST_F(PeWriterTest, LayoutReaderRefusesDamagedHeaders) {
  const Bytes good = BuildPeImage(MinimalEfiApplication());
  // The offsets follow the image's layout: PE signature at 0x80, 20-byte file header at 0x84,
  // optional header at 0x98. SizeOfOptionalHeader is thus at 0x84 + 16, and the directory count
  // lies 108 bytes into a PE32+ optional header.
  struct Case {
    const char *what;
    UINTN offset;
    std::vector<UINT8> bytes;
  } cases[] = {
      {"no MZ", 0, {'Z', 'M'}},
      {"e_lfanew past the end", 0x3C, {0xF0, 0xFF, 0x00, 0x00}},
      {"no PE signature", 0x80, {'P', 'F'}},
      {"an unknown optional-header magic", 0x98, {0x0C, 0x02}},
      {"a 17th data directory", 0x98 + 108, {17}},
      {"an optional header larger than the file", 0x80 + 20, {0xFF, 0xFF}},
  };
  for (const Case &c : cases) {
    // Each case starts from a fresh copy, so a refusal can be put down to that case's bytes alone.
    Bytes damaged = good;
    std::copy(c.bytes.begin(), c.bytes.end(), damaged.begin() + c.offset);
    PeLayout layout;
    EXPECT_FALSE(ReadPeLayout(damaged, layout)) << c.what;
  }
  PeLayout layout;
  EXPECT_FALSE(ReadPeLayout(Bytes(good.begin(), good.begin() + 0x90), layout)) << "cut inside the headers";
  EXPECT_TRUE(ReadPeLayout(good, layout));
}

}  // namespace
}  // namespace host::pe
