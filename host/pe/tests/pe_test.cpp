// PE/COFF images: the reader against files lld-link made, our small writer against objdump, a table
// of damaged headers, every truncation of a good file, and the loader behind LoadImage.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/pe/pe_writer.h"
#include "host/pe/pe_image.h"
#include "host/pe/pe_loader.h"
#include "host/platform.h"
#include "uefi/protocol/loaded_image.h"
#include "host/testing/tool_runner.h"

namespace host::pe {
namespace {

// The size comes from file_size, which throws when the file is missing, so a lost fixture fails
// the test at once instead of handing the reader an empty buffer.
std::vector<UINT8> Fixture(const char *name) {
  const std::filesystem::path path = std::filesystem::path(FW_SOURCE_DIR) / "host/pe/tests/fixtures" / name;
  std::vector<UINT8> bytes(std::filesystem::file_size(path));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TEST(PeReader, ReadsImagesLinkedByLld) {
  PeImage app;
  ASSERT_EQ(ParsePeImage(Fixture("lld_app.efi"), &app), EFI_SUCCESS);
  EXPECT_EQ(app.machine, kMachineX64);
  EXPECT_EQ(app.subsystem, kSubsystemEfiApplication);
  EXPECT_EQ(app.hostProgram, "HostOs");
  // Asserted rather than expected, since the next lines index the vector.
  ASSERT_EQ(app.sections.size(), 2u);
  EXPECT_EQ(app.sections[0].name, ".text");
  EXPECT_EQ(app.sections[1].name, ".qhost");

  PeImage driver;
  ASSERT_EQ(ParsePeImage(Fixture("lld_driver.efi"), &driver), EFI_SUCCESS);
  EXPECT_EQ(driver.subsystem, kSubsystemEfiBootServiceDriver);
  EXPECT_TRUE(driver.hostProgram.empty());
}

TEST(PeWriter, ObjdumpReadsTheBoardsImages) {
  if (host::testing::Shell("command -v objdump").empty()) GTEST_SKIP() << "objdump is not installed";
  // The process id keeps test runs that happen at the same time from overwriting each other's
  // file.
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("pe_" + std::to_string(::getpid()) + ".efi");
  const std::pair<UINT16, const char *> kinds[] = {{10, "(EFI application)"}, {11, "(EFI boot service driver)"}, {12, "(EFI runtime driver)"}};
  for (auto [subsystem, text] : kinds) {
    const std::vector<UINT8> pe = pe::BuildHostProgramPe("HostOs", subsystem);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(pe.data()), static_cast<std::streamsize>(pe.size()));
    // Standard error is joined to the output so that the last check below can find complaints,
    // which objdump prefixes with its own name.
    const std::string out = host::testing::Shell("objdump -p -h " + file.string() + " 2>&1");
    EXPECT_NE(out.find("file format pei-x86-64"), std::string::npos) << out;
    EXPECT_NE(out.find(text), std::string::npos) << out;
    EXPECT_NE(out.find(".qhost"), std::string::npos) << out;
    EXPECT_EQ(out.find("objdump:"), std::string::npos) << "objdump complained:\n" << out;
    PeImage parsed;
    ASSERT_EQ(ParsePeImage(pe, &parsed), EFI_SUCCESS);
    EXPECT_EQ(parsed.subsystem, subsystem);
    EXPECT_EQ(parsed.hostProgram, "HostOs");
  }
  std::filesystem::remove(file);
}

// Writes at any offset without a bounds check; the damage cases pass either fixed header offsets
// or ones derived from Locate.
template <typename T>
void Poke(std::vector<UINT8> &file, size_t at, T value) {
  std::memcpy(file.data() + at, &value, sizeof(value));
}

// Where the fields sit in the image the writer made, read back from its headers so the cases
// do not depend on the writer's layout.
struct Where {
  // All are file offsets: the PE signature, the optional header, the first two section headers,
  // and the bytes of the program name.
  size_t pe = 0, opt = 0, sec0 = 0, sec1 = 0, programData = 0;
};

// Needs an image built with a program name, because sec1 is taken to be the header of .qhost, 40
// bytes after that of .text. For "HostOs" this gives pe 128, opt 152, sec0 392, sec1 432 and
// programData 0x400. The check is an EXPECT because gtest's ASSERT macros cannot be used in a
// function that returns a value.
Where Locate(const std::vector<UINT8> &file) {
  pe::PeLayout layout;
  EXPECT_TRUE(pe::ReadPeLayout(file, layout));
  Where w;
  w.pe = layout.peOffset;
  w.opt = layout.optionalHeaderOffset;
  w.sec0 = layout.sectionTableOffset;
  w.sec1 = w.sec0 + 40;
  UINT32 raw = 0;
  std::memcpy(&raw, file.data() + w.sec1 + 20, sizeof raw);  // .qhost's PointerToRawData
  w.programData = raw;
  return w;
}

// The damage is a plain function pointer, so the lambdas in the table cannot capture; whatever
// they need comes in through the Where.
struct DamageCase {
  const char *name;
  void (*damage)(std::vector<UINT8> &file, const Where &w);
  EFI_STATUS status;
};

// Each case breaks one thing in a good image, so a wrong status points at one check. The wrapping
// case matters because 0xFFFFFF00 + 0x200 is 0x100 in 32 bits and would look in range. Seventeen
// directories are one more than the 240-byte header holds. The unterminated name overwrites all
// 0x200 raw bytes, because the zero padding would otherwise end it. The last three stay well
// formed and so expect EFI_UNSUPPORTED instead.
const DamageCase kDamage[] = {
    {"not MZ", [](std::vector<UINT8> &f, const Where &) { f[0] = 'Z'; }, EFI_LOAD_ERROR},
    {"PE header past the file", [](std::vector<UINT8> &f, const Where &) { Poke<UINT32>(f, 0x3C, 0xFFFFFFF0); }, EFI_LOAD_ERROR},
    {"not PE", [](std::vector<UINT8> &f, const Where &w) { f[w.pe + 1] = 'X'; }, EFI_LOAD_ERROR},
    {"no sections", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT16>(f, w.pe + 6, 0); }, EFI_LOAD_ERROR},
    {"optional header past the file", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT16>(f, w.pe + 20, 0xFFFF); }, EFI_LOAD_ERROR},
    {"optional header too short", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT16>(f, w.pe + 20, 100); }, EFI_LOAD_ERROR},
    {"more directories than the header holds", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT32>(f, w.opt + 108, 17); }, EFI_LOAD_ERROR},
    {"entry point outside the image", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT32>(f, w.opt + 16, 0x30000); }, EFI_LOAD_ERROR},
    {"headers larger than the file", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT32>(f, w.opt + 60, 0x100000); }, EFI_LOAD_ERROR},
    {"section data past the file", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT32>(f, w.sec0 + 20, 0x100000); }, EFI_LOAD_ERROR},
    {"section data that wraps", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT32>(f, w.sec0 + 20, 0xFFFFFF00); }, EFI_LOAD_ERROR},
    {"section beyond the image", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT32>(f, w.sec1 + 12, 0x2FF00); }, EFI_LOAD_ERROR},
    {"program name not terminated", [](std::vector<UINT8> &f, const Where &w) { std::memset(f.data() + w.programData, 'A', 0x200); }, EFI_LOAD_ERROR},
    {"program name with a path in it", [](std::vector<UINT8> &f, const Where &w) { f[w.programData + 1] = '/'; }, EFI_LOAD_ERROR},
    {"two program names", [](std::vector<UINT8> &f, const Where &w) { std::memcpy(f.data() + w.sec0, ".qhost\0\0", 8); }, EFI_LOAD_ERROR},
    {"32-bit machine", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT16>(f, w.pe + 4, 0x014C); }, EFI_UNSUPPORTED},
    {"PE32 optional header", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT16>(f, w.opt, 0x10B); }, EFI_UNSUPPORTED},
    {"a Windows program", [](std::vector<UINT8> &f, const Where &w) { Poke<UINT16>(f, w.opt + 68, 3); }, EFI_UNSUPPORTED},
};

TEST(PeReader, RefusesDamagedHeaders) {
  const std::vector<UINT8> good = pe::BuildHostProgramPe("HostOs");
  const Where where = Locate(good);
  for (const auto &c : kDamage) {
    // A fresh copy for each case keeps damage from piling up, and the offsets found once in the
    // good image stay valid for every copy.
    std::vector<UINT8> file = good;
    c.damage(file, where);
    PeImage image;
    EXPECT_EQ(ParsePeImage(file, &image), c.status) << c.name;
  }
}

// Holds down to the loss of a single byte because the raw data of the last section, padding
// included, reaches the very end of the file: .qhost takes 0x400 to 0x600 of a 0x600-byte image.
TEST(PeReader, EveryTruncationIsRefused) {
  const std::vector<UINT8> file = pe::BuildHostProgramPe("HostOs");
  for (size_t size = 0; size < file.size(); ++size) {
    // A copy of exactly `size` bytes, so a read past it is seen by the address sanitizer.
    std::vector<UINT8> cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    PeImage image;
    EXPECT_TRUE(EFI_ERROR(ParsePeImage(cut, &image))) << size;
  }
}

class PeLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loader.Install();
    // EFI_ABORTED is returned on purpose: an image without a program returns EFI_SUCCESS, so this
    // status shows that the registered function itself ran.
    loader.Register("Probe", [this](EFI_HANDLE, EFI_SYSTEM_TABLE *) {
      ++probeRuns;
      return EFI_ABORTED;
    });
  }
  EFI_STATUS Load(const std::vector<UINT8> &file, EFI_HANDLE *handle) {
    // No device path is given, so the image comes from the buffer alone. The const_cast is there
    // because LoadImage takes a pointer to non-const data.
    return platform.BootServices()->LoadImage(FALSE, parent, nullptr, const_cast<UINT8 *>(file.data()), file.size(), handle);
  }
  EFI_LOADED_IMAGE_PROTOCOL *Loaded(EFI_HANDLE handle) {
    return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(platform.Protocols().Interface(handle, kEfiLoadedImageProtocolGuid));
  }

  // The order of these members matters: the loader and the parent handle are both made from the
  // platform, which must be constructed before them.
  HostPlatform platform;
  PeLoader loader{platform.Images()};
  EFI_HANDLE parent = platform.CreateTestImage("Parent");
  int probeRuns = 0;
};

TEST_F(PeLoaderTest, AnApplicationNamingAProgramRunsIt) {
  const std::vector<UINT8> file = pe::BuildHostProgramPe("Probe");
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(Load(file, &handle), EFI_SUCCESS);
  EFI_LOADED_IMAGE_PROTOCOL *loaded = Loaded(handle);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->ImageCodeType, EfiLoaderCode);
  EXPECT_EQ(loaded->ImageDataType, EfiLoaderData);
  EXPECT_EQ(loaded->ParentHandle, parent);
  EFI_MEMORY_TYPE type = EfiMaxMemoryType;
  ASSERT_TRUE(platform.Memory().TypeOf(reinterpret_cast<UINT64>(loaded->ImageBase), file.size(), &type));
  EXPECT_EQ(type, EfiLoaderCode);
  // The image in memory is compared with the file byte for byte, so it is expected as a flat copy
  // and not spread out to its section addresses.
  EXPECT_EQ(std::memcmp(loaded->ImageBase, file.data(), file.size()), 0);
  // The program's own status must come back through StartImage unchanged, and an error status must
  // not keep the application from being unloaded.
  EXPECT_EQ(platform.BootServices()->StartImage(handle, nullptr, nullptr), EFI_ABORTED);
  EXPECT_EQ(probeRuns, 1);
  EXPECT_FALSE(platform.Images().IsImage(handle)) << "an application stays loaded after it returned";
}

TEST_F(PeLoaderTest, OtherImagesLoadAndReturnSuccess) {
  // The subsystem decides the memory type even where no program runs: 11 gives boot services code,
  // 12 runtime services code, and the default application loader code. The third case names a
  // program nobody registered, which is logged by the loader and is no error.
  const std::pair<std::vector<UINT8>, EFI_MEMORY_TYPE> cases[] = {
      {pe::BuildHostProgramPe("", 11), EfiBootServicesCode},
      {pe::BuildHostProgramPe("", 12), EfiRuntimeServicesCode},
      {pe::BuildHostProgramPe("NoSuchProgram"), EfiLoaderCode},
      {Fixture("lld_driver.efi"), EfiBootServicesCode},
  };
  for (const auto &[file, codeType] : cases) {
    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(Load(file, &handle), EFI_SUCCESS);
    EXPECT_EQ(Loaded(handle)->ImageCodeType, codeType);
    EXPECT_EQ(platform.BootServices()->StartImage(handle, nullptr, nullptr), EFI_SUCCESS);
  }
  // The fixture's program is registered throughout, so a count of zero shows that none of these
  // images was matched to it.
  EXPECT_EQ(probeRuns, 0);
}

TEST_F(PeLoaderTest, AMalformedBufferLoadsNothing) {
  std::vector<UINT8> file = pe::BuildHostProgramPe("Probe");
  file[Locate(file).pe + 1] = 'X';  // "PE\0\0" no longer
  // Counting the handles before and after shows that a refused load leaves no half-made image
  // handle behind.
  const size_t before = platform.Protocols().Handles().size();
  // Starts as a non-null value so that the null found afterwards proves the failed load cleared
  // it.
  EFI_HANDLE handle = reinterpret_cast<EFI_HANDLE>(1);
  EXPECT_EQ(Load(file, &handle), EFI_LOAD_ERROR);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(platform.Protocols().Handles().size(), before);
}

}  // namespace
}  // namespace host::pe
