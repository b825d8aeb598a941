// Test harness for the store engine: a platform whose allocations the harness owns (so an engine
// abandoned at a power cut leaks nothing), the board's flash part holding a main and a backup
// area, and short helpers to write and read variables.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "uefi/variable.h"
#include "variables/nvar_store.h"
#include "variables/store_engine.h"
#include "variables/tests/flash_rig.h"

namespace nvramtest {

using Bytes = std::vector<UINT8>;

inline constexpr EFI_GUID kVendorA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
inline constexpr EFI_GUID kVendorB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
inline constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;

std::u16string U16(const std::string &ascii);
Bytes Text(const std::string &s);

class TestPlatform {
 public:
  TestPlatform();
  ~TestPlatform();
  variables::NvramPlatform *Table() { return &table_.base; }

  struct StatusReport {
    EFI_STATUS_CODE_TYPE type;
    EFI_STATUS_CODE_VALUE value;
  };
  std::vector<StatusReport> reports;
  struct NoticeSeen {
    EFI_STATUS_CODE_VALUE code;
    std::string name;  // "" for the whole store
    EFI_GUID guid;
  };
  std::vector<NoticeSeen> notices;
  Bytes defaultsFile;  // raw section of NvramDefaultsFile; empty = not found
  EFI_STATUS (*variableCheck)(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, const void *) = nullptr;
  UINT64 failAllocationsAfter = UINT64(-1);
  size_t Outstanding() const { return blocks_.size(); }

 private:
  struct PlatformTable {
    variables::NvramPlatform base;
    TestPlatform *owner;
  } table_;
  std::map<void *, std::unique_ptr<UINT8[]>> blocks_;
  static TestPlatform *Owner(variables::NvramPlatform *self);
  static EFI_STATUS EFIAPI Allocate(variables::NvramPlatform *self, UINTN size, void **buffer);
  static void EFIAPI Free(variables::NvramPlatform *self, void *buffer, UINTN size);
  static void EFIAPI Report(variables::NvramPlatform *self, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value);
  static void EFIAPI Notice(variables::NvramPlatform *self, EFI_STATUS_CODE_VALUE code, const CHAR16 *name,
                            const EFI_GUID *guid);
  static EFI_STATUS EFIAPI Check(variables::NvramPlatform *self, const CHAR16 *name, const EFI_GUID *guid,
                                 UINT32 attributes, UINTN dataSize, const void *data);
  static EFI_STATUS EFIAPI ReadDefaults(variables::NvramPlatform *self, const UINT8 **image, UINTN *size);
};

// A store image (records and GUID table) built the way the writer builds it, through a memory store.
class ImageBuilder {
 public:
  explicit ImageBuilder(UINT64 size, UINT32 headerSize = 0);
  ImageBuilder &Add(const std::string &name, const EFI_GUID &guid, const Bytes &data, UINT8 flags = variables::kNvarRuntime);
  Bytes Image() const { return image_; }
  variables::NvarStore &Store() { return store_; }

 private:
  Bytes image_;
  variables::NvarMemoryAccess access_;
  variables::NvarStore store_;
};

// A defaults image holding StdDefaults (and MfgDefaults when given), each a nested store.
Bytes DefaultsFileWith(const Bytes &stdImage, const Bytes &mfgImage = {});

struct Harness {
  static constexpr UINT64 kFlashBase = 0xFF800000;
  explicit Harness(UINT32 areaSize = 0x4000, UINT64 blockSize = 0x1000, bool backup = true);
  ~Harness();

  // Loads through the part's own QelFlash table, or through `table` (a test's wrapper) when given.
  EFI_STATUS Load(UINT32 modeFlags = 0, const QelFlash *table = nullptr);
  void Unload();  // drops the engine without touching flash, as a reset does

  EFI_STATUS Set(const std::string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data);
  EFI_STATUS Delete(const std::string &name, const EFI_GUID &guid) { return Set(name, guid, 0, {}); }
  std::optional<Bytes> Get(const std::string &name, const EFI_GUID &guid, UINT32 *attributes = nullptr);
  // Every (name, GUID) in enumeration order.
  std::vector<std::pair<std::string, EFI_GUID>> Names();

  variables::NvarStore &Main() { return engine.stores[engine.mainIndex]; }
  UINT64 MainArea() const { return kFlashBase; }
  UINT64 BackupArea() const { return kFlashBase + areaSize; }
  const UINT8 *AreaBytes(bool backupArea) const { return flash.At(backupArea ? BackupArea() : MainArea()); }
  UINT64 AreaAddress(bool backupArea) const { return backupArea ? BackupArea() : MainArea(); }
  bool BackupIsCurrent() const { return engine.flashAccess.currentArea == BackupArea(); }
  variables::NvramHobData Hob(UINT32 modeFlags) const;
  // The main store's memory image equals the flash area it says is current.
  bool MemoryMatchesFlash() {
    return std::memcmp(engine.mainImage, flash.At(engine.flashAccess.currentArea), areaSize) == 0;
  }
  UINT8 StoredState(bool backupArea) const { return AreaBytes(backupArea)[95]; }

  UINT32 areaSize;
  bool withBackup;
  FlashRig flash;
  std::unique_ptr<TestPlatform> platform;
  variables::NvramEngine engine;
  bool loaded = false;
};

std::string Narrow(const CHAR16 *name);
// "Fill3", "V12": a name with a number.
std::string Numbered(const char *prefix, int i);

}  // namespace nvramtest
