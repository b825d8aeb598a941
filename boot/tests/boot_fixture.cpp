/*
 * Builds a simulated machine for a test and gives the test ways to observe it. Start creates the
 * board, then a platform that attaches it, and initialises the driver libraries under a test
 * image; Stop resets the driver state and destroys both. Probe programs, the status-code recorder
 * and the ready-to-boot listener run as callbacks without a fixture pointer, so they report into
 * function-local statics that Start clears. The free functions fill the boot manager's global
 * option list, read it back, and convert bytes, files and shell output.
 */
#include "boot/tests/boot_fixture.h"

#include <unistd.h>

#include <array>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "lib/memory_lib.h"
#include "host/pe/pe_writer.h"
#include "host/disk/device_paths.h"
#include "lib/uefi_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/event_groups.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/variable.h"

namespace boot::testing {

namespace {

// Keeps the value of progress codes only; other types are dropped but still answered with success,
// so expected lists need hold progress codes alone.
EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID *, const EFI_STATUS_CODE_DATA *) {
  if ((type & EFI_STATUS_CODE_TYPE_MASK) == EFI_PROGRESS_CODE) BootTest::Codes().push_back(value);
  return EFI_SUCCESS;
}

EfiStatusCodeRuntime gRecorder = {RecordStatusCode};

void EFIAPI CountReadyToBoot(EFI_EVENT, void *) { ++BootTest::ReadyToBootCount(); }

}  // namespace

// This and the next two accessors hold process-wide data. It stays readable after Stop, until the
// next Start empties it, and plain function callbacks can reach it.
std::vector<ProbeRun> &BootTest::Runs() {
  static std::vector<ProbeRun> runs;
  return runs;
}

std::vector<UINT32> &BootTest::Codes() {
  static std::vector<UINT32> codes;
  return codes;
}

int &BootTest::ReadyToBootCount() {
  static int count = 0;
  return count;
}

// A failed ASSERT_EQ leaves only Start itself: called from SetUp this skips the test body, called
// from within a test it does not stop that test.
void BootTest::Start(host::BootBoardOptions options, EFI_BOOT_MODE bootMode) {
  Stop();
  Runs().clear();
  Codes().clear();
  ReadyToBootCount() = 0;
  // The board comes before the platform, because the callback below dereferences it when the
  // platform asks for its board.
  board = std::make_unique<host::BootBoard>(std::move(options));
  host::HostPlatformOptions platformOptions;
  platformOptions.bootMode = bootMode;
  platformOptions.board = [this](host::HostPlatform &p) { board->Attach(p); };
  platform = std::make_unique<host::HostPlatform>(platformOptions);
  image = platform->CreateTestImage("BootManagerDxe");
  platform->Memory().SetOwner(image);
  ASSERT_EQ(PlatformLibInit(image, platform->SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(StatusCodeLibInit(), EFI_SUCCESS);
  support::ResetState();
  ResetState();
  State().imageHandle = image;
}

// Does nothing without a platform, so the first Start and a second Stop pass straight through.
// Driver state is reset while its platform still exists, and the platform goes before the board
// attached to it.
void BootTest::Stop() {
  if (!platform) return;
  ResetState();
  support::ResetState();
  platform.reset();
  board.reset();
}

EFI_STATUS BootTest::SetVariable(const std::u16string &name, const std::vector<UINT8> &data, UINT32 attributes, const EFI_GUID *guid) {
  return platform->RuntimeServices()->SetVariable(name.c_str(), guid != nullptr ? guid : &kEfiGlobalVariableGuid, attributes, data.size(), data.data());
}

std::optional<std::vector<UINT8>> BootTest::GetVariable(const std::u16string &name, UINT32 *attributes, const EFI_GUID *guid) {
  UINTN size = 0;
  const EFI_GUID *g = guid != nullptr ? guid : &kEfiGlobalVariableGuid;
  // Asks with a zero size first: an existing variable answers EFI_BUFFER_TOO_SMALL and leaves its
  // length in size. Any other status, such as not found, becomes nullopt.
  if (platform->RuntimeServices()->GetVariable(name.c_str(), g, attributes, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  std::vector<UINT8> data(size);
  if (platform->RuntimeServices()->GetVariable(name.c_str(), g, attributes, &size, data.data()) != EFI_SUCCESS) return std::nullopt;
  return data;
}

// The name links the two halves: it goes into the PE file and is registered with the loader beside
// the code to run. The callback captures copies because it runs after this call has returned.
void BootTest::AddProbe(const std::u16string &path, const std::string &name, EFI_STATUS result) {
  board->Esp()->AddFile(path, host::pe::BuildHostProgramPe(name));
  board->Loader()->Register(name, [name, result](EFI_HANDLE imageHandle, EFI_SYSTEM_TABLE *st) {
    ProbeRun run;
    run.program = name;
    void *interface = nullptr;
    // If the protocol cannot be opened the run is still recorded, with empty options and path,
    // before result is returned.
    if (st->BootServices->HandleProtocol(imageHandle, &kEfiLoadedImageProtocolGuid, &interface) == EFI_SUCCESS) {
      auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);
      const auto *options = static_cast<const UINT8 *>(loaded->LoadOptions);
      if (options != nullptr) run.loadOptions.assign(options, options + loaded->LoadOptionsSize);
      if (loaded->FilePath != nullptr) {
        const UINTN size = support::DevicePathSize(loaded->FilePath);
        const auto *bytes = reinterpret_cast<const UINT8 *>(loaded->FilePath);
        run.filePath.assign(bytes, bytes + size);
      }
    }
    Runs().push_back(std::move(run));
    return result;
  });
}

void BootTest::AddPlainImage(const std::u16string &path, UINT16 subsystem) { board->Esp()->AddFile(path, host::pe::BuildHostProgramPe("", subsystem)); }

void BootTest::PublishStrings() {
  ASSERT_EQ(InstallDriverPackageList(), EFI_SUCCESS);
  ASSERT_EQ(support::RegisterHiiPackages(), EFI_SUCCESS);
}

// Returns null if no record could be made. Otherwise the record is already in the global list and
// its text and byte buffers are pool copies, while entry and handle are taken over as plain
// pointers.
BootOption *Add(const OptionLayout &layout) {
  BootOption *option = NewBootOption(State().bootOptions);
  if (option == nullptr) return nullptr;
  option->BootOptionNumber = layout.number;
  option->Priority = layout.priority;
  option->Attributes = layout.attributes;
  option->Tagged = layout.tagged ? 1 : 0;
  option->GroupHeader = layout.header ? 1 : 0;
  option->FboTag = layout.tag;
  option->BbsIndex = layout.bbsIndex;
  option->BbsEntry = layout.entry;
  option->DeviceHandle = layout.handle;
  const std::u16string description = layout.description;
  option->Description = static_cast<CHAR16 *>(AllocateCopyPool((description.size() + 1) * 2, description.c_str()));
  if (!layout.paths.empty()) {
    option->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(layout.paths.size(), layout.paths.data()));
    option->FilePathListLength = layout.paths.size();
  }
  if (!layout.optional.empty()) {
    option->OptionalData = static_cast<UINT8 *>(AllocateCopyPool(layout.optional.size(), layout.optional.data()));
    option->OptionalDataSize = layout.optional.size();
  }
  return option;
}

std::u16string Text(const CHAR16 *text) { return text != nullptr ? std::u16string(text) : std::u16string(); }

std::vector<UINT8> PathList(const BootOption &option) {
  return option.FilePathList != nullptr ? std::vector<UINT8>(option.FilePathList, option.FilePathList + option.FilePathListLength) : std::vector<UINT8>{};
}

std::vector<UINT8> Optional(const BootOption &option) {
  return option.OptionalDataSize != 0 ? std::vector<UINT8>(option.OptionalData, option.OptionalData + option.OptionalDataSize) : std::vector<UINT8>{};
}

std::vector<UINT16> Numbers() {
  std::vector<UINT16> out;
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) out.push_back(o->BootOptionNumber);
  return out;
}

std::vector<std::u16string> Descriptions() {
  std::vector<std::u16string> out;
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) out.push_back(Text(o->Description));
  return out;
}

std::vector<UINT8> Le16(std::initializer_list<UINT16> values) {
  std::vector<UINT8> out;
  for (UINT16 v : values) {
    out.push_back(static_cast<UINT8>(v));
    out.push_back(static_cast<UINT8>(v >> 8));
  }
  return out;
}

// A trailing odd byte is dropped: 34 12 FF gives only 0x1234. The bound i + 1 < size also copes
// with empty input.
std::vector<UINT16> AsUint16(const std::vector<UINT8> &bytes) {
  std::vector<UINT16> out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) out.push_back(static_cast<UINT16>(bytes[i] | bytes[i + 1] << 8));
  return out;
}

// Returns standard output only; the exit status is discarded, so a failed command shows just in
// what it printed. A pipe that cannot be opened gives an empty string.
std::string Shell(const std::string &command) {
  std::string output;
  FILE *pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 512> chunk;
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) output += chunk.data();
  ::pclose(pipe);
  return output;
}

std::vector<UINT8> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const std::string &path, const std::vector<UINT8> &bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<UINT8> Cat(std::initializer_list<std::vector<UINT8>> parts) {
  std::vector<UINT8> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

host::BootBoardOptions StepBoard(bool legacy, std::vector<BBS_TABLE> table) {
  host::BootBoardOptions options;
  options.postManager = false;
  options.espLoader = false;
  options.hii = true;
  options.legacyBios = legacy;
  options.bbsTable = std::move(table);
  return options;
}

bool HaveEfibootdump() { return !Shell("command -v efibootdump").empty(); }

std::string Efibootdump(const std::vector<UINT8> &body) {
  const std::string file = (std::filesystem::temp_directory_path() / ("boot_body_" + std::to_string(::getpid()))).string();
  // An efivarfs file starts with four attribute bytes, so the body begins at offset 4.
  std::vector<UINT8> efivar = {7, 0, 0, 0};
  efivar.insert(efivar.end(), body.begin(), body.end());
  WriteFile(file, efivar);
  const std::string out = Shell("efibootdump -f " + file + " 2>&1");
  std::filesystem::remove(file);
  return out;
}

std::string FixturePath(const std::string &name) { return std::string(FW_SOURCE_DIR) + "/boot/tests/fixtures/" + name; }

// Installs on the current platform, so it has to be called again after each Start. The null handle
// requests a new one.
void BootTest::InstallStatusCodeRecorder() {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiStatusCodeRuntimeGuid, EFI_NATIVE_INTERFACE, &gRecorder), EFI_SUCCESS);
}

// Registers on the current platform, so it too must follow Start. Each call adds a listener: after
// two calls one signal counts twice.
void BootTest::ListenToReadyToBoot() {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountReadyToBoot, nullptr, &kEfiEventReadyToBootGuid, &event), EFI_SUCCESS);
}

}  // namespace boot::testing
