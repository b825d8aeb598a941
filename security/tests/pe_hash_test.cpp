// The Authenticode hash of PE images against the digests osslsigncode and efitools compute, and the
// header and region rules on images damaged on purpose.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>

#include "crypto/digital_signature.h"
#include "host/pe/pe_writer.h"
#include "security/pe_image.h"
#include "security/tests/vectors.h"

namespace security::testing {
namespace {

using host::pe::BuildPeImage;
using host::pe::MinimalEfiApplication;
using host::pe::PeFormat;
using host::pe::PeImagePlan;

// Checks HashPeImage against other implementations: digests recorded from osslsigncode and
// efitools, and hash-to-efi-sig-list run on images built here. Digest is the usual way in; it
// turns a failure into an empty result, so tests check the length or status where two empty
// results could pass as equal. Layout, a separate reader, supplies the offsets at which Poke
// alters headers, so the tests don't depend on the parser they examine. The live comparisons need
// hash-to-efi-sig-list on the search path. The service table fills in ComputeHash alone, as
// hashing may use no other entry.
const QelDigitalSignature kHashService = {nullptr, nullptr, crypto::ComputeHash, nullptr, nullptr};

// An unknown name throws from at(), so callers must drop algorithms such as md5 first.
UINT8 IndexOf(const std::string &algorithm) {
  static const std::map<std::string, UINT8> kIndex = {{"sha1", kHashSha1}, {"sha256", kHashSha256}, {"sha384", kHashSha384}, {"sha512", kHashSha512}};
  return kIndex.at(algorithm);
}

// Returns the digest of the file as it is; the padded form has to be read from the context
// directly.
Bytes Digest(const Bytes &image, UINT8 algorithm, EFI_STATUS *status = nullptr) {
  ImageHashContext context;
  const EFI_STATUS s = HashPeImage(&kHashService, image, algorithm, context);
  // Written before the early return, so a caller that expects a failure can still read its code.
  if (status != nullptr) *status = s;
  if (EFI_ERROR(s)) return {};
  EXPECT_EQ(context.algorithm, algorithm);
  return Bytes(context.digest, context.digest + context.length);
}

// The SHA-256 Authenticode hash efitools prints for an image written to a file.
Bytes EfitoolsHash(const Bytes &image) {
  // mkdtemp overwrites the X's in place, so this must be a writable array. A new directory for
  // each call keeps test processes running at once from sharing files.
  char dir[] = "/tmp/pehashXXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string file = std::string(dir) + "/image.efi", list = std::string(dir) + "/image.esl";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the tool opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), std::streamsize(image.size()));
  const std::string command = "hash-to-efi-sig-list " + file + " " + list + " 2>/dev/null";
  Bytes digest;
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char line[256];
    // The prefix is 8 characters long and the 64 hex digits after it make 32 bytes. If the tool is
    // absent or rejects the image, no line matches and the digest stays empty. Reading goes on to
    // the end of the output.
    while (std::fgets(line, sizeof line, pipe) != nullptr)
      if (std::strncmp(line, "HASH IS ", 8) == 0) digest = FromHex(std::string(line + 8, 64));
    pclose(pipe);
  }
  // Both files must go first, since rmdir removes empty directories only. Removing a list the tool
  // never wrote merely fails.
  std::remove(file.c_str());
  std::remove(list.c_str());
  rmdir(dir);
  return digest;
}

host::pe::PeLayout Layout(const Bytes &image) {
  host::pe::PeLayout layout;
  EXPECT_TRUE(host::pe::ReadPeLayout(image, layout));
  return layout;
}

// Copies bytes because header fields may sit at unaligned offsets. The value goes in with the
// host's byte order, which matches PE files on a little-endian machine. There is no bounds check:
// offset + sizeof value must lie inside the image.
template <typename T>
void Poke(Bytes &image, size_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof value);
}

TEST(HashPeImage, EqualsTheDigestOsslsigncodeCalculates) {
  const auto digests = PeerDigests();
  // Without a minimum, an empty list of digests would let the loop pass without testing anything.
  ASSERT_GE(digests.size(), 10u);
  for (const auto &peer : digests) {
    if (peer.algorithm == "md5") continue;  // no image hash the firmware computes
    // The digest osslsigncode prints for a tampered image is the digest of what it reads now.
    EXPECT_EQ(Digest(Image(peer.image), IndexOf(peer.algorithm)), peer.digest) << peer.image << " " << peer.algorithm;
  }
}

TEST(HashPeImage, EqualsTheHashEfitoolsListsForEverySignedCopy) {
  const Bytes expected = EslSha256(Esl("hash_unsigned64"));
  ASSERT_EQ(expected.size(), 32u);
  // The names tell how a copy was signed, but SHA-256 is computed for each of them. The one
  // expected value comes from the unsigned image, so the checksum, the security directory entry
  // and the certificate table must all stay out of the hash.
  for (const char *name : {"unsigned64", "sbsign64", "oss_sha1", "oss_sha256", "oss_sha384", "oss_sha512", "oss_ts", "oss_nested"})
    EXPECT_EQ(Digest(Image(name), kHashSha256), expected) << name << ": a signature must not change what is hashed";
  EXPECT_EQ(Digest(Image("oss_trailing"), kHashSha256), EslSha256(Esl("hash_trailing")))
      << "bytes after the last section are hashed up to the certificate table";
}

TEST(HashPeImage, AnUnalignedImageWithoutCertificateTableHasBothHashes) {
  // hash-to-efi-sig-list, sbverify and osslsigncode hash an unsigned image as if its end were padded
  // with zeros to 8 bytes, the padding a signer adds before the certificate table. The file as it
  // is has its own hash; the padded one is the tools'.
  const Bytes image = Image("unsigned_trailing");
  // The whole test rests on a length that isn't a multiple of 8; an aligned file would have no
  // second form.
  ASSERT_NE(image.size() % 8, 0u);
  const Bytes tools = EslSha256(Esl("hash_trailing"));
  Bytes osslsigncode;
  for (const auto &peer : PeerDigests())
    if (peer.image == "oss_trailing" && peer.algorithm == "sha256") osslsigncode = peer.digest;
  ASSERT_EQ(tools, osslsigncode) << "efitools and osslsigncode agree on the padded form";
  // The second algorithm shows that the padded digest is made with the requested hash and is not
  // fixed to SHA-256.
  for (UINT8 algorithm : {kHashSha256, kHashSha384}) {
    ImageHashContext context;
    ASSERT_EQ(HashPeImage(&kHashService, image, algorithm, context), EFI_SUCCESS);
    ASSERT_TRUE(context.hasPaddedForm);
    Bytes padded = image;
    // Rounds up to the next multiple of 8: for 1003 bytes, (1003 + 7) / 8 * 8 = 1008, which adds
    // five zeros.
    padded.resize((image.size() + 7) / 8 * 8, 0);
    // The second digest must equal the plain hash of a file that really has the zeros, and the
    // first must not.
    EXPECT_EQ(Bytes(context.paddedDigest, context.paddedDigest + context.length), Digest(padded, algorithm));
    EXPECT_NE(Bytes(context.digest, context.digest + context.length), Digest(padded, algorithm));
  }
  // This context is used again for the calls that follow. It now says that a padded form exists,
  // so the aligned and signed images also show that each call resets that flag.
  ImageHashContext context;
  ASSERT_EQ(HashPeImage(&kHashService, image, kHashSha256, context), EFI_SUCCESS);
  EXPECT_EQ(Bytes(context.paddedDigest, context.paddedDigest + 32), tools);
  // An aligned image and a signed one (its signer padded it) have one hash only.
  for (const char *name : {"unsigned64", "oss_trailing", "oss_sha256"}) {
    ASSERT_EQ(HashPeImage(&kHashService, Image(name), kHashSha256, context), EFI_SUCCESS) << name;
    EXPECT_FALSE(context.hasPaddedForm) << name;
  }
  // Every length short of a multiple of 8: hash-to-efi-sig-list's hash is the padded form.
  Bytes loader = Image("loader_odd");
  // A remainder of 3 means five zero bytes of padding.
  ASSERT_EQ(loader.size() % 8, 3u);
  ASSERT_EQ(HashPeImage(&kHashService, loader, kHashSha256, context), EFI_SUCCESS);
  EXPECT_EQ(Bytes(context.paddedDigest, context.paddedDigest + 32), EslSha256(Esl("hash_loader_odd")));
  const Bytes aligned = Image("loader_unsigned");
  ASSERT_EQ(aligned.size() % 8, 0u);
  // Goes through the remainders 1 to 7. The added bytes are 0xA1 to 0xA7, never zero, so data and
  // padding can't be mistaken for one another.
  for (size_t extra = 1; extra < 8; ++extra) {
    Bytes odd = aligned;
    odd.insert(odd.end(), extra, UINT8(0xA0 + extra));
    ASSERT_EQ(HashPeImage(&kHashService, odd, kHashSha256, context), EFI_SUCCESS);
    EXPECT_EQ(Bytes(context.paddedDigest, context.paddedDigest + 32), EfitoolsHash(odd)) << extra << " bytes past 8";
  }
}

TEST(HashPeImage, SetsTheDigestTypeAndClearsItOnFailure) {
  struct Case {
    UINT8 algorithm;
    UINT32 length;
    EFI_GUID type;
  };
  // The type is the certificate GUID a signature list uses for a digest of that length, so a wrong
  // pairing would make lookups miss.
  const Case kCases[] = {{kHashSha1, 20, kEfiCertSha1Guid}, {kHashSha256, 32, kEfiCertSha256Guid}, {kHashSha384, 48, kEfiCertSha384Guid}, {kHashSha512, 64, kEfiCertSha512Guid}};
  const Bytes image = Image("unsigned64");
  for (const auto &c : kCases) {
    ImageHashContext context;
    ASSERT_EQ(HashPeImage(&kHashService, image, c.algorithm, context), EFI_SUCCESS);
    EXPECT_EQ(context.length, c.length);
    EXPECT_TRUE(context.signatureType == c.type);
  }
  ImageHashContext context;
  // Fills the context with the longest digest first, so that anything the failing calls leave
  // behind would show.
  ASSERT_EQ(HashPeImage(&kHashService, image, kHashSha512, context), EFI_SUCCESS);
  EXPECT_EQ(HashPeImage(&kHashService, image, kHashNone, context), EFI_UNSUPPORTED);
  EXPECT_EQ(context.algorithm, kHashNone);
  Bytes broken = image;
  broken.resize(300);
  EXPECT_TRUE(EFI_ERROR(HashPeImage(&kHashService, broken, kHashSha256, context)));
  EXPECT_EQ(context.algorithm, kHashNone) << "a failed hash leaves no digest to be reused";
  // Looks at all 64 bytes, not at context.length of them: the SHA-512 digest from above must be
  // gone entirely.
  EXPECT_EQ(Bytes(context.digest, context.digest + 64), Bytes(64, 0));
}

// Layouts a real signer accepts: our hash must agree with efitools on each.
struct LayoutCase {
  const char *what;
  // A function and not a finished image, so a layout is built when its case runs.
  std::function<Bytes()> build;
};

TEST(HashPeImage, AgreesWithEfitoolsOnUnusualLayouts) {
  const LayoutCase kCases[] = {
      {"PE32", [] { return BuildPeImage(MinimalEfiApplication(PeFormat::Pe32, 100)); }},
      {"PE32+ with a zero-size section",
       [] {
         PeImagePlan plan = MinimalEfiApplication(PeFormat::Pe32Plus, 10);
         // Takes 0x2000 bytes in memory and none in the file. Placed second, it checks that a
         // section without raw data is passed over and the ones behind it are still hashed.
         plan.sections.insert(plan.sections.begin() + 1, host::pe::PeSection{".bss", {}, 0x2000, host::pe::kSectionRead | host::pe::kSectionWrite});
         return BuildPeImage(plan);
       }},
      {"section headers out of file order",
       [] {
         Bytes image = BuildPeImage(MinimalEfiApplication(PeFormat::Pe32Plus, 600));
         const auto layout = Layout(image);
         // Swap the first two section headers; the raw data stays where it is.
         std::swap_ranges(image.begin() + layout.sectionTableOffset, image.begin() + layout.sectionTableOffset + 40,
                          image.begin() + layout.sectionTableOffset + 40);
         return image;
       }},
      {"data after the last section",
       [] {
         Bytes image = BuildPeImage(MinimalEfiApplication(PeFormat::Pe32Plus, 50));
         // Eighty is a multiple of 8, so the length keeps its remainder. That matters because
         // efitools hashes the padded form while Digest returns the unpadded one, and the two
         // agree on aligned files only.
         for (int i = 0; i < 80; ++i) image.push_back(UINT8(i));
         return image;
       }},
      {"twenty sections",
       [] {
         PeImagePlan plan = MinimalEfiApplication(PeFormat::Pe32Plus, 0);
         // Each section is filled with its own number, so leaving one out or swapping two would
         // change the digest.
         for (int i = 0; i < 17; ++i) plan.sections.push_back({".s" + std::to_string(i), Bytes(33, UINT8(i)), 0, host::pe::kSectionRead});
         return BuildPeImage(plan);
       }},
  };
  for (const auto &c : kCases) {
    const Bytes image = c.build();
    const Bytes peer = EfitoolsHash(image);
    // Digest also returns nothing on failure, so without this check two failures would compare as
    // equal.
    ASSERT_EQ(peer.size(), 32u) << c.what << ": efitools gave no hash";
    EXPECT_EQ(Digest(image, kHashSha256), peer) << c.what;
  }
}

TEST(HashPeImage, ReadsAPe32MagicOnTheItaniumMachineAsPe32Plus) {
  Bytes image = BuildPeImage(MinimalEfiApplication(PeFormat::Pe32Plus, 10));
  const auto layout = Layout(image);
  Poke<UINT16>(image, layout.optionalHeaderOffset, kPeMagicPe32);
  // The machine field follows the 4-byte PE signature. The magic now says PE32 while the header is
  // still laid out as PE32+, and the machine type is what settles how it is read.
  Poke<UINT16>(image, layout.peOffset + 4, kPeMachineIa64);
  const Bytes base = Digest(image, kHashSha256);
  ASSERT_EQ(base.size(), 32u);
  // The PE32+ place of the security directory is left out of the hash; the PE32 place is not.
  Bytes plusEntry = image;
  // The security directory is entry 4 and entries are 8 bytes, so in PE32+ it lies at 112 + 32 =
  // 144 in the optional header. Its size field is left alone.
  Poke<UINT32>(plusEntry, layout.optionalHeaderOffset + 112 + 4 * 8, 0x12345678);
  EXPECT_EQ(Digest(plusEntry, kHashSha256), base);
  Bytes pe32Entry = image;
  // The PE32 place is 96 + 32 = 128, which in this layout is entry 2 of the directories and thus
  // ordinary hashed header.
  Poke<UINT32>(pe32Entry, layout.optionalHeaderOffset + 96 + 4 * 8, 0x12345678);
  EXPECT_NE(Digest(pe32Entry, kHashSha256), base);
}

// Headers that lie: each must fail, never read outside the file.
struct DamageCase {
  const char *what;
  // Changes a copy of the good image in place; the layout describes that image before the damage.
  std::function<void(Bytes &, const host::pe::PeLayout &)> damage;
};

TEST(HashPeImage, RefusesHeadersThatDoNotFit) {
  // From the PE signature, +6 is the number of sections and +20 the size of the optional header.
  // Inside a PE32+ optional header, +60 is SizeOfHeaders and +108 the number of directories. In a
  // section header, +16 is the raw size and +20 the file offset; adding 40 picks the second
  // section. An optional header of 112 + 8 * 4 = 144 bytes has room for four directories, fewer
  // than the image declares.
  const DamageCase kCases[] = {
      {"unknown magic", [](Bytes &b, const auto &l) { Poke<UINT16>(b, l.optionalHeaderOffset, 0x010C); }},
      {"no PE signature", [](Bytes &b, const auto &l) { b[l.peOffset] = 'X'; }},
      {"e_lfanew past the file", [](Bytes &b, const auto &) { Poke<UINT32>(b, 0x3C, 0xFFFFFFF0); }},
      {"PE32+ optional header shorter than its fixed fields", [](Bytes &b, const auto &l) { Poke<UINT16>(b, l.peOffset + 20, UINT16(100)); }},
      {"more than 16 directories", [](Bytes &b, const auto &l) { Poke<UINT32>(b, l.optionalHeaderOffset + 108, 17); }},
      {"directories beyond the optional header", [](Bytes &b, const auto &l) { Poke<UINT16>(b, l.peOffset + 20, UINT16(112 + 8 * 4)); }},
      {"optional header past the file", [](Bytes &b, const auto &l) { Poke<UINT16>(b, l.peOffset + 20, UINT16(0xFFF0)); }},
      {"section table past the file", [](Bytes &b, const auto &l) { Poke<UINT16>(b, l.peOffset + 6, UINT16(0xFFFF)); }},
      {"SizeOfHeaders inside the directories", [](Bytes &b, const auto &l) { Poke<UINT32>(b, l.optionalHeaderOffset + 60, l.dataDirectoryOffset); }},
      {"SizeOfHeaders past the file", [](Bytes &b, const auto &l) { Poke<UINT32>(b, l.optionalHeaderOffset + 60, UINT32(b.size() + 1)); }},
      {"section data past the file", [](Bytes &b, const auto &l) { Poke<UINT32>(b, l.sectionTableOffset + 40 + 20, UINT32(b.size() - 16)); }},
      {"section size wrapping 32 bits",
       [](Bytes &b, const auto &l) {
         // 0xFFFFFF00 + 0x200 is 0x100000100, which 32 bits cut down to 0x100. A check on the
         // truncated sum would take the section for one inside the file, so the sum needs more
         // bits.
         Poke<UINT32>(b, l.sectionTableOffset + 40 + 16, 0xFFFFFF00);
         Poke<UINT32>(b, l.sectionTableOffset + 40 + 20, 0x200);
       }},
      {"sections adding up past the file",
       [](Bytes &b, const auto &l) { Poke<UINT32>(b, l.sectionTableOffset + 16, UINT32(b.size())); }},
      {"certificate table larger than what is left",
       [](Bytes &b, const auto &l) {
         Poke<UINT32>(b, l.dataDirectoryOffset + 4 * 8, 0x400);
         Poke<UINT32>(b, l.dataDirectoryOffset + 4 * 8 + 4, 0x100000);
       }},
  };
  // A signed image, because the last case needs a certificate table to distort and the others need
  // a file that is otherwise accepted.
  const Bytes good = Image("oss_sha256");
  const auto layout = Layout(good);
  for (const auto &c : kCases) {
    // A new copy for each case, so that one kind of damage can't hide behind another.
    Bytes image = good;
    c.damage(image, layout);
    EFI_STATUS status = EFI_SUCCESS;
    Digest(image, kHashSha256, &status);
    // Any error will do; the test doesn't fix which code belongs to which damage.
    EXPECT_TRUE(EFI_ERROR(status)) << c.what;
  }
}

TEST(HashPeImage, HashesAtMostTwentyEightRegions) {
  // Three header regions, the sections, and the bytes after them.
  auto withSections = [](int sections, bool trailing) {
    PeImagePlan plan;
    plan.sections.push_back({".text", {0xC3}, 0, host::pe::kSectionCode | host::pe::kSectionExecute | host::pe::kSectionRead});
    // Starts at 1 because .text is already there, so the argument is the total number of sections.
    for (int i = 1; i < sections; ++i) plan.sections.push_back({".d" + std::to_string(i), Bytes(8, UINT8(i)), 0, host::pe::kSectionRead});
    Bytes image = BuildPeImage(plan);
    // One byte is enough to make a region of its own after the last section.
    if (trailing) image.push_back(0x55);
    return image;
  };
  EFI_STATUS status = EFI_SUCCESS;
  // The header makes three regions because the checksum and the security entry are cut out of it.
  // With 25 sections that is 28, exactly the limit, and the digest must still agree with efitools.
  EXPECT_EQ(Digest(withSections(25, false), kHashSha256, &status), EfitoolsHash(withSections(25, false)));
  EXPECT_EQ(status, EFI_SUCCESS) << "3 + 25 regions";
  Digest(withSections(25, true), kHashSha256, &status);
  EXPECT_TRUE(EFI_ERROR(status)) << "3 + 25 + 1 trailing regions";
  // One section more, or one trailing region in the check before, makes 29 and must fail instead
  // of leaving data out of the hash.
  Digest(withSections(26, false), kHashSha256, &status);
  EXPECT_TRUE(EFI_ERROR(status)) << "3 + 26 regions";
}

TEST(HashPeImage, WithoutASecurityDirectoryHashesTheWholeHeaderAfterTheChecksum) {
  PeImagePlan plan = MinimalEfiApplication(PeFormat::Pe32Plus, 20);
  // Four directories are entries 0 to 3, so entry 4, the security directory, doesn't exist.
  plan.numberOfDataDirectories = 4;
  Bytes image = BuildPeImage(plan);
  const auto layout = Layout(image);
  const Bytes base = Digest(image, kHashSha256);
  ASSERT_EQ(base.size(), 32u);
  // What would be the security entry of a longer table is header like any other.
  Bytes changed = image;
  // The last byte of the optional header, just before the section table. Flipping a bit changes it
  // whatever its value was.
  changed[layout.sectionTableOffset - 1] ^= 1;
  EXPECT_NE(Digest(changed, kHashSha256), base);
  Bytes checksum = image;
  // Leaving out the checksum doesn't depend on whether a security directory exists.
  Poke<UINT32>(checksum, layout.checksumOffset, 0xDEADBEEF);
  EXPECT_EQ(Digest(checksum, kHashSha256), base) << "the checksum is never hashed";
}

TEST(ReadPeImageInfo, ReadsTheFieldsTheVerificationNeeds) {
  for (const char *name : {"oss_sha256", "oss32_sha256"}) {
    const Bytes image = Image(name);
    const auto layout = Layout(image);
    PeImageInfo info;
    ASSERT_EQ(ReadPeImageInfo(image, info), EFI_SUCCESS) << name;
    EXPECT_EQ(info.peOffset, layout.peOffset);
    EXPECT_EQ(info.checksumOffset, layout.checksumOffset);
    EXPECT_EQ(info.sectionTableOffset, layout.sectionTableOffset);
    EXPECT_EQ(info.sizeOfHeaders, layout.sizeOfHeaders);
    EXPECT_TRUE(info.hasSecurityDirectory);
    // In the security entry the address field is a file offset, unlike the other directories,
    // where it is relative to the loaded image. It can be compared directly, without mapping it
    // through the sections.
    EXPECT_EQ(info.certificateTableOffset, layout.security.virtualAddress);
    EXPECT_EQ(info.certificateTableSize, layout.security.size);
    EXPECT_EQ(info.subsystem, host::pe::kSubsystemEfiApplication);
  }
}

}  // namespace
}  // namespace security::testing
