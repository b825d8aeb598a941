#include "host/board/os_side.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "host/board/efivarfs.h"
#include "host/board/efivarfs_live.h"
#include "host/board/efivarfs_mount.h"
#include "host/smbios/smbios_dump.h"
#include "host/memory/address_map.h"

namespace host {

namespace {

// Where no live file system can be mounted: the command works on a folder, and what it created,
// changed or removed there goes to the firmware once it has exited, in file-name order.
bool ReplayCommand(EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, const OsLog &say, int &exitStatus) {
  std::string dir = options.efivarsDir;
  char temporary[] = "/tmp/boardsim-efivars-XXXXXX";
  if (dir.empty()) {
    if (::mkdtemp(temporary) == nullptr) return say("efivars: cannot make a folder in /tmp"), false;
    dir = temporary;
    if (ExportEfivarfs(runtime, dir) < 0) return say("efivars: cannot write " + dir), false;
  }
  const EfivarfsSnapshot before = SnapshotEfivarfs(dir);
  // Tools join the path and the file name as they are: the folder goes in with its slash.
  ::setenv("EFIVARFS_PATH", (dir + "/").c_str(), 1);
  std::fflush(stdout);
  const int rc = std::system(options.command.c_str());
  std::fflush(stdout);
  ::unsetenv("EFIVARFS_PATH");
  exitStatus = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  for (const EfivarfsWrite &w : ApplyEfivarfsChanges(runtime, before, dir)) {
    const std::string what = (w.deleted ? "delete " : "write ") + w.file;
    say("efivars: " + what + (EFI_ERROR(w.status) ? " refused: " + StatusText(w.status) : ""));
  }
  if (options.efivarsDir.empty()) {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }
  return true;
}

}  // namespace

OsSideOptions &CurrentOsSideOptions() {
  static OsSideOptions options;
  return options;
}

EFI_RUNTIME_SERVICES *EnterOperatingSystem(HostPlatform &platform, EFI_HANDLE loaderImage) {
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  std::vector<UINT8> map;
  UINTN mapSize = 0, mapKey = 0, descriptorSize = 0;
  UINT32 version = 0;
  EFI_STATUS status;
  // The map changes while we allocate for it, so ask until a buffer holds it.
  do {
    map.resize(mapSize + 8 * sizeof(EFI_MEMORY_DESCRIPTOR));
    mapSize = map.size();
    status = bs->GetMemoryMap(&mapSize, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(map.data()), &mapKey, &descriptorSize, &version);
  } while (status == EFI_BUFFER_TOO_SMALL);
  if (status != EFI_SUCCESS || bs->ExitBootServices(loaderImage, mapKey) != EFI_SUCCESS) return nullptr;

  std::vector<UINT8> runtimeMap;
  for (UINTN offset = 0; offset + descriptorSize <= mapSize; offset += descriptorSize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, map.data() + offset, sizeof(d));
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    d.VirtualStart = d.PhysicalStart + kVirtualOffset;
    size_t at = runtimeMap.size();
    runtimeMap.resize(at + descriptorSize, 0);
    std::memcpy(runtimeMap.data() + at, &d, sizeof(d));
  }
  EFI_RUNTIME_SERVICES *rt = platform.RuntimeServices();
  if (rt->SetVirtualAddressMap(runtimeMap.size(), descriptorSize, version, reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(runtimeMap.data())) != EFI_SUCCESS)
    return nullptr;
  return platform.RuntimeServices();
}

namespace {

bool RunVariables(EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, const OsLog &log);

}  // namespace

bool RunOsSide(EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, const OsLog &log) {
  const bool ok = RunVariables(runtime, options, log);
  HostPlatform *current = HostPlatform::CurrentOrNull();
  for (const DmiStringEdit &edit : options.dmiStrings) {
    const std::string line = current != nullptr ? DescribeDmiResult(edit, SetDmiString(*current, edit)) : "dmi: no platform";
    if (log) log(line);
  }
  // Last, so that what the OS side changed at run time shows in the dump.
  if (!options.smbiosDir.empty()) {
    HostPlatform *platform = HostPlatform::CurrentOrNull();
    std::string dumped;
    if (platform != nullptr) WriteSmbiosDumps(*platform, options.smbiosDir, &dumped);
    if (log) {
      size_t start = 0;
      for (size_t end; (end = dumped.find('\n', start)) != std::string::npos; start = end + 1) log(dumped.substr(start, end - start));
      if (start < dumped.size()) log(dumped.substr(start));
    }
  }
  return ok;
}

namespace {

bool RunVariables(EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, const OsLog &log) {
  auto say = [&](const std::string &line) {
    if (log) log(line);
  };
  auto snapshot = [&] {
    const int count = ExportEfivarfs(runtime, options.efivarsDir);
    if (count < 0) say("efivars: cannot write " + options.efivarsDir);
    return count;
  };
  if (!options.efivarsDir.empty()) {
    const int count = snapshot();
    if (count < 0) return false;
    say("efivars: " + std::to_string(count) + " variables exported to " + options.efivarsDir);
  }
  if (options.command.empty()) return true;

  // The command works on the firmware itself: each of its calls is answered as it makes it.
  LiveEfivarfs files(runtime, say);
  const LiveRun live = RunOnLiveEfivarfs(files, options.command);
  int exitStatus = live.exitStatus;
  if (!live.mounted) {
    say("efivars: no live efivarfs (" + live.reason + "); what `" + options.command + "` changes is sent when it exits");
    if (!ReplayCommand(runtime, options, say, exitStatus)) return false;
  }
  say("os: `" + options.command + "` exited with " + std::to_string(exitStatus));
  // The snapshot shows what the firmware kept.
  return options.efivarsDir.empty() || snapshot() >= 0;
}

}  // namespace

}  // namespace host
