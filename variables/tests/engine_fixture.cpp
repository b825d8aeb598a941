/*
 * Lets tests run the store engine against service callbacks and a flash rig that they can inspect.
 * The engine calls back with just its table pointer, which Owner maps to the TestPlatform that
 * logs events, holds the memory blocks and supplies defaults. Harness ties platform, flash and
 * engine together: Load comes before Set, Get or Names, and it unloads first, so a second Load
 * acts like a reboot in which flash contents persist but engine and platform are new.
 * DefaultsFileWith nests finished store images as records of an outer one, giving bytes fit for
 * defaultsFile.
 */
#include "variables/tests/engine_fixture.h"

#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

namespace nvramtest {

using namespace variables;

// Widens byte by byte with no decoding, so the input must be plain ASCII.
std::u16string U16(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

std::string Narrow(const CHAR16 *name) {
  std::string out;
  for (; *name; ++name) out.push_back(char(*name));
  return out;
}

std::string Numbered(const char *prefix, int i) {
  char text[64];
  std::snprintf(text, sizeof(text), "%s%d", prefix, i);
  return text;
}

TestPlatform::TestPlatform() {
  table_.owner = this;
  table_.base = NvramPlatform{Allocate, Free, Report, nullptr, Check, nullptr, ReadDefaults, Notice};
}

TestPlatform::~TestPlatform() = default;

// The cast works because base is the first member of PlatformTable, so both share one address;
// keep it first.
TestPlatform *TestPlatform::Owner(NvramPlatform *self) { return reinterpret_cast<PlatformTable *>(self)->owner; }


EFI_STATUS EFIAPI TestPlatform::Allocate(NvramPlatform *self, UINTN size, void **buffer) {
  TestPlatform *p = Owner(self);
  // Counts down successes: with 2, two allocations succeed, then each later one fails until the
  // field is changed. UINT64(-1) means no limit and is never decremented.
  if (p->failAllocationsAfter == 0) return EFI_OUT_OF_RESOURCES;
  if (p->failAllocationsAfter != UINT64(-1)) --p->failAllocationsAfter;
  auto block = std::make_unique<UINT8[]>(size);
  std::memset(block.get(), 0xA5, size);  // never hand out zeroes a caller might rely on
  *buffer = block.get();
  // std::move is only a cast here, so the key is read before the assignment takes ownership. The
  // heap block itself stays put, keeping *buffer valid.
  p->blocks_[block.get()] = std::move(block);
  return EFI_SUCCESS;
}

void EFIAPI TestPlatform::Free(NvramPlatform *self, void *buffer, UINTN) { Owner(self)->blocks_.erase(buffer); }

void EFIAPI TestPlatform::Report(NvramPlatform *self, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value) {
  Owner(self)->reports.push_back({type, value});
}

void EFIAPI TestPlatform::Notice(NvramPlatform *self, EFI_STATUS_CODE_VALUE code, const CHAR16 *name, const EFI_GUID *guid) {
  Owner(self)->notices.push_back({code, name ? Narrow(name) : std::string(), guid ? *guid : EFI_GUID{}});
}

EFI_STATUS EFIAPI TestPlatform::Check(NvramPlatform *self, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                      UINTN dataSize, const void *data) {
  TestPlatform *p = Owner(self);
  return p->variableCheck ? p->variableCheck(name, guid, attributes, dataSize, data) : EFI_SUCCESS;
}

EFI_STATUS EFIAPI TestPlatform::ReadDefaults(NvramPlatform *self, const UINT8 **image, UINTN *size) {
  TestPlatform *p = Owner(self);
  // The caller gets a pointer into defaultsFile itself, valid only until that vector is changed or
  // the platform is replaced.
  if (p->defaultsFile.empty()) return EFI_NOT_FOUND;
  *image = p->defaultsFile.data();
  *size = p->defaultsFile.size();
  return EFI_SUCCESS;
}

// The store works directly on image_'s buffer, which is never resized, so Image() returns what Add
// has written.
ImageBuilder::ImageBuilder(UINT64 size, UINT32 headerSize) : image_(size, 0xFF) {
  InitMemoryAccess(access_, headerSize);
  InitStore(store_, image_.data(), size, headerSize, kStoreNonVolatile, &access_.ops);
}

ImageBuilder &ImageBuilder::Add(const std::string &name, const EFI_GUID &guid, const Bytes &data, UINT8 flags) {
  std::u16string wide = U16(name);
  NewVariable v;
  v.name = NameOf(wide.c_str());
  v.guid = guid;
  v.attributeFlags = flags;
  v.data = data;
  if (EFI_ERROR(WriteNewRecord(store_, v, nullptr))) throw std::runtime_error("image full: " + name);
  return *this;
}

Bytes DefaultsFileWith(const Bytes &stdImage, const Bytes &mfgImage) {
  // The extra 256 bytes leave room for everything besides the data: a 1024-byte stdImage alone
  // gives a 1280-byte file.
  ImageBuilder file(stdImage.size() + mfgImage.size() + 256);
  file.Add("StdDefaults", kNvramDefaultsVendorGuid, stdImage, 0);
  if (!mfgImage.empty()) file.Add("MfgDefaults", kNvramDefaultsVendorGuid, mfgImage, 0);
  return file.Image();
}

// The flash spans two areas even without a backup; then only the address in Hob becomes 0. By
// default main is at 0xFF800000 and backup at 0xFF804000.
Harness::Harness(UINT32 size, UINT64 blockSize, bool backup)
    : areaSize(size), withBackup(backup), flash(kFlashBase, 2ull * size, blockSize),
      platform(std::make_unique<TestPlatform>()) {}

Harness::~Harness() {
  Unload();
  // The engine never asks the part for something it cannot do (set a bit, write while closed).
  EXPECT_TRUE(flash.Part().Violations().empty()) << flash.Part().Violations().size() << " flash violations";
}

NvramHobData Harness::Hob(UINT32 modeFlags) const {
  NvramHobData hob;
  hob.mainAddress = MainArea();
  hob.backupAddress = withBackup ? BackupArea() : 0;
  hob.areaSize = areaSize;
  hob.modeFlags = modeFlags;
  return hob;
}

EFI_STATUS Harness::Load(UINT32 modeFlags, const QelFlash *table) {
  Unload();
  NvramHobData hob = Hob(modeFlags);
  EFI_STATUS status = NvramEngineLoad(engine, platform->Table(), &hob, table ? table : flash.Table());
  loaded = !EFI_ERROR(status);
  return status;
}

// Only defaultsFile and variableCheck carry over. Reports, notices and failAllocationsAfter start
// fresh, even if set just before Load, and earlier Table() pointers become stale.
void Harness::Unload() {
  // Release must precede the platform swap, since the engine's memory and callbacks belong to the
  // old platform.
  if (loaded) NvramEngineRelease(engine);
  loaded = false;
  // Whatever an interrupted engine still held belongs to the platform: a new one replaces it.
  Bytes keepDefaults = platform->defaultsFile;
  auto check = platform->variableCheck;
  platform = std::make_unique<TestPlatform>();
  platform->defaultsFile = keepDefaults;
  platform->variableCheck = check;
  engine = NvramEngine{};
}

EFI_STATUS Harness::Set(const std::string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data) {
  std::u16string wide = U16(name);
  return SetVariableCore(engine, wide.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
}

std::optional<Bytes> Harness::Get(const std::string &name, const EFI_GUID &guid, UINT32 *attributes) {
  std::u16string wide = U16(name);
  UINTN size = 0;
  // A first call with no buffer learns the size: for a 2-byte value, size goes from 0 to 2 and the
  // second call fills the vector.
  EFI_STATUS status = GetVariable(engine, wide.c_str(), &guid, attributes, &size, nullptr);
  if (status == EFI_NOT_FOUND) return std::nullopt;
  Bytes data(size);
  status = GetVariable(engine, wide.c_str(), &guid, attributes, &size, data.data());
  if (EFI_ERROR(status)) throw std::runtime_error("GetVariable failed after sizing");
  return data;
}

std::vector<std::pair<std::string, EFI_GUID>> Harness::Names() {
  std::vector<std::pair<std::string, EFI_GUID>> out;
  // An empty name starts the enumeration; after that, name and guid hold the last result and tell
  // the engine where to continue.
  std::vector<CHAR16> name(1, 0);
  EFI_GUID guid{};
  while (true) {
    UINTN size = name.size() * sizeof(CHAR16);
    EFI_STATUS status = GetNextVariableName(engine, &size, name.data(), &guid);
    if (status == EFI_BUFFER_TOO_SMALL) {
      // Growing keeps the previous name, so the retry resumes from the same place. "Fill3" needs
      // 12 bytes, hence 6 characters with the terminator.
      name.resize(size / sizeof(CHAR16));
      continue;
    }
    if (status == EFI_NOT_FOUND) return out;
    if (EFI_ERROR(status)) throw std::runtime_error("GetNextVariableName failed");
    out.emplace_back(Narrow(name.data()), guid);
  }
}

}  // namespace nvramtest
