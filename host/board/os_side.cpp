#include "host/board/os_side.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "host/board/efivarfs.h"
#include "host/smbios/smbios_dump.h"
#include "host/memory/address_map.h"

namespace host {

namespace {

std::string StatusText(EFI_STATUS status) {
  struct Name {
    EFI_STATUS status;
    const char *text;
  };
  static constexpr Name kNames[] = {
      {EFI_SUCCESS, "EFI_SUCCESS"},
      {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
      {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
      {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
  };
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%llX", static_cast<unsigned long long>(status));
  for (const Name &n : kNames)
    if (n.status == status) return std::string(n.text) + " (" + hex + ")";
  return hex;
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

bool RunVariables(EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, std::string *log);

}  // namespace

bool RunOsSide(EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, std::string *log) {
  const bool ok = RunVariables(runtime, options, log);
  // Last, so that what the OS side changed at run time shows in the dump.
  if (!options.smbiosDir.empty()) {
    HostPlatform *platform = HostPlatform::CurrentOrNull();
    std::string dumped;
    if (platform != nullptr) WriteSmbiosDumps(*platform, options.smbiosDir, &dumped);
    if (log) *log += dumped;
  }
  return ok;
}

namespace {

bool RunVariables(EFI_RUNTIME_SERVICES *runtime, const OsSideOptions &options, std::string *log) {
  auto say = [&](const std::string &line) {
    if (log) *log += line + "\n";
  };
  std::string dir = options.efivarsDir;
  bool temporary = false;
  if (dir.empty() && !options.command.empty()) {
    dir = (std::filesystem::temp_directory_path() / ("boardsim-efivars-" + std::to_string(::getpid()))).string();
    temporary = true;
  }
  if (dir.empty()) return true;
  int count = ExportEfivarfs(runtime, dir);
  if (count < 0) {
    say("efivars: cannot write " + dir);
    return false;
  }
  say("efivars: " + std::to_string(count) + " variables exported to " + dir);
  if (!options.command.empty()) {
    const EfivarfsSnapshot before = SnapshotEfivarfs(dir);
    // Tools join the path and the file name as they are: the folder goes in with its slash.
    ::setenv("EFIVARFS_PATH", (dir + "/").c_str(), 1);
    std::fflush(stdout);
    const int rc = std::system(options.command.c_str());
    std::fflush(stdout);
    ::unsetenv("EFIVARFS_PATH");
    say("os: `" + options.command + "` exited with " + std::to_string(WIFEXITED(rc) ? WEXITSTATUS(rc) : -1));
    for (const EfivarfsWrite &w : ApplyEfivarfsChanges(runtime, before, dir)) {
      const std::string what = (w.deleted ? "delete " : "write ") + w.file;
      if (EFI_ERROR(w.status))
        say("efivars: " + what + " refused: " + StatusText(w.status));
      else
        say("efivars: " + what);
    }
    count = ExportEfivarfs(runtime, dir);
    if (count < 0) {
      say("efivars: cannot write " + dir);
      return false;
    }
  }
  if (temporary) {
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }
  return true;
}

}  // namespace

}  // namespace host
