/*
 * Finds the SMBIOS entry points through the system table, checks them and their tables, and writes
 * each pair as a dmidecode dump. FindSmbios fills a SmbiosView in which a nonempty entry vector
 * means that the entry point and its table both passed. WriteSmbiosDumps relies on that mark to
 * decide what to write, and DmidecodeDump moves the table address to its place in the dump. Memory
 * is read through ReadOsView, which picks the physical address or the virtual alias.
 */
#include "host/smbios/smbios_dump.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/memory/address_map.h"
#include "uefi/smbios.h"

namespace host {

namespace {

// The longer of the two entry points, the 2.x one, has 31 bytes, so either fits in front of the
// table.
constexpr UINT64 kDumpTableOffset = 0x20;
// No SMBIOS table of this board comes near it; a larger size read from memory is not believed.
constexpr UINT64 kMaxTableSize = 0x100000;

// Reads firmware memory the way the operating system sees it now.
bool ReadOsView(HostPlatform &platform, UINT64 physical, UINT64 size, std::vector<UINT8> *out) {
  // The whole range is checked before anything is dereferenced, because the addresses and sizes
  // come from tables in memory. *out is left alone on failure.
  if (size == 0 || !platform.Memory().Contains(physical, size)) return false;
  UINT64 at = physical;
  EFI_MEMORY_TYPE type = EfiConventionalMemory;
  // Once the virtual map is set, only run-time memory moves to its alias; other types are still
  // read at their physical address.
  if (platform.Core().VirtualMode() && platform.Memory().TypeOf(physical, size, &type) &&
      (type == EfiRuntimeServicesData || type == EfiRuntimeServicesCode))
    at = physical + kVirtualOffset;
  const auto *bytes = reinterpret_cast<const UINT8 *>(at);
  out->assign(bytes, bytes + size);
  return true;
}

// Returns the byte that brings the sum to zero modulo 256: a sum of 0xF0 gives 0x10, and a sum of
// 0 gives 0. The checksum field itself has to be zero while it is summed.
UINT8 Checksum(const UINT8 *bytes, UINTN length) {
  UINT8 sum = 0;
  for (UINTN i = 0; i < length; ++i) sum = UINT8(sum + bytes[i]);
  return UINT8(0x100 - sum);
}

std::string Hex(UINT64 value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

void FindSmbios(HostPlatform &platform, SmbiosView *view, std::string *error) {
  *view = SmbiosView{};
  auto fail = [&](const std::string &why) {
    if (error != nullptr) *error += why + "\n";
  };
  // The system table as the loader was given it (the core's own view follows it to its virtual
  // address with the map); the entry points' addresses in it stay physical.
  const EFI_SYSTEM_TABLE *st = platform.SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE &entry = st->ConfigurationTable[i];
    // The address is kept even when the checks below fail; only entry2 and entry3 tell whether the
    // entry point can be used.
    if (entry.VendorGuid == kSmbiosTableGuid) view->entryPoint2 = reinterpret_cast<UINT64>(entry.VendorTable);
    if (entry.VendorGuid == kSmbios3TableGuid) view->entryPoint3 = reinterpret_cast<UINT64>(entry.VendorTable);
  }

  if (view->entryPoint3 != 0) {
    std::vector<UINT8> ep;
    SMBIOS_TABLE_3_0_ENTRY_POINT e{};
    if (!ReadOsView(platform, view->entryPoint3, sizeof e, &ep) || std::memcmp(ep.data(), "_SM3_", 5) != 0) {
      fail("smbios: no 3.x entry point at " + Hex(view->entryPoint3));
    } else {
      std::memcpy(&e, ep.data(), sizeof e);
      // The table is read last, so tableBytes3 stays empty if an earlier check fails.
      // TableMaximumSize is an upper bound, so the bytes read may run on past the end-of-table
      // record.
      if (e.EntryPointLength != sizeof e || e.TableMaximumSize == 0 || e.TableMaximumSize > kMaxTableSize ||
          !ReadOsView(platform, e.TableAddress, e.TableMaximumSize, &view->tableBytes3)) {
        fail("smbios: the 3.x entry point names no readable table");
      } else {
        view->entry3 = ep;
        view->table3 = e.TableAddress;
      }
    }
  }
  if (view->entryPoint2 != 0) {
    std::vector<UINT8> ep;
    SMBIOS_TABLE_ENTRY_POINT e{};
    if (!ReadOsView(platform, view->entryPoint2, sizeof e, &ep) || std::memcmp(ep.data(), "_SM_", 4) != 0) {
      fail("smbios: no 2.x entry point at " + Hex(view->entryPoint2));
    } else {
      std::memcpy(&e, ep.data(), sizeof e);
      // The 2.x length is a 16-bit field and cannot exceed 65535, so it needs no test against
      // kMaxTableSize.
      if (e.EntryPointLength != sizeof e || e.TableLength == 0 || !ReadOsView(platform, e.TableAddress, e.TableLength, &view->tableBytes2)) {
        fail("smbios: the 2.x entry point names no readable table");
      } else {
        view->entry2 = ep;
        view->table2 = e.TableAddress;
      }
    }
  }
}

std::vector<UINT8> DmidecodeDump(std::span<const UINT8> entryPoint, std::span<const UINT8> table) {
  std::vector<UINT8> dump(kDumpTableOffset, 0);
  if (entryPoint.size() >= sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) && std::memcmp(entryPoint.data(), "_SM3_", 5) == 0) {
    SMBIOS_TABLE_3_0_ENTRY_POINT e;
    std::memcpy(&e, entryPoint.data(), sizeof e);
    // The address has to change before the checksum is taken, as it is part of the summed bytes.
    e.TableAddress = kDumpTableOffset;
    e.EntryPointStructureChecksum = 0;
    e.EntryPointStructureChecksum = Checksum(reinterpret_cast<const UINT8 *>(&e), sizeof e);
    std::memcpy(dump.data(), &e, sizeof e);
  } else if (entryPoint.size() >= sizeof(SMBIOS_TABLE_ENTRY_POINT) && std::memcmp(entryPoint.data(), "_SM_", 4) == 0) {
    SMBIOS_TABLE_ENTRY_POINT e;
    std::memcpy(&e, entryPoint.data(), sizeof e);
    e.TableAddress = kDumpTableOffset;
    auto *bytes = reinterpret_cast<UINT8 *>(&e);
    e.IntermediateChecksum = 0;
    // The intermediate checksum covers the bytes from 0x10 on, the table address among them. It
    // comes first because the checksum of the whole entry point includes it.
    e.IntermediateChecksum = Checksum(bytes + 0x10, sizeof e - 0x10);
    e.EntryPointStructureChecksum = 0;
    e.EntryPointStructureChecksum = Checksum(bytes, sizeof e);
    std::memcpy(dump.data(), &e, sizeof e);
  } else {
    return {};
  }
  dump.insert(dump.end(), table.begin(), table.end());
  return dump;
}

bool WriteSmbiosDumps(HostPlatform &platform, const std::string &dir, std::string *log) {
  auto say = [&](const std::string &line) {
    if (log != nullptr) *log += line + "\n";
  };
  SmbiosView view;
  std::string error;
  FindSmbios(platform, &view, &error);
  // Each failure ends in a newline and say adds one, so the last is cut off; two failures still
  // give two lines.
  if (!error.empty()) say(error.substr(0, error.size() - 1));
  std::error_code ignored;
  // An error here needs no handling of its own: without the directory, opening the file fails and
  // is reported below.
  std::filesystem::create_directories(dir, ignored);
  int written = 0;
  auto write = [&](const char *name, const char *version, UINT64 entryPoint, UINT64 table, const std::vector<UINT8> &entry, const std::vector<UINT8> &bytes) {
    // Empty means absent or rejected, and FindSmbios has already given the reason for a rejection.
    if (entry.empty()) return;
    const std::vector<UINT8> dump = DmidecodeDump(entry, bytes);
    const std::string path = (std::filesystem::path(dir) / name).string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(dump.data()), static_cast<std::streamsize>(dump.size()));
    if (!out) {
      say("smbios: cannot write " + path);
      return;
    }
    ++written;
    say("smbios: " + std::string(version) + " entry point at " + Hex(entryPoint) + ", table at " + Hex(table) + " (" + std::to_string(bytes.size()) +
        " bytes), written to " + path);
  };
  write("smbios3.bin", "3.x", view.entryPoint3, view.table3, view.entry3, view.tableBytes3);
  write("smbios2.bin", "2.x", view.entryPoint2, view.table2, view.entry2, view.tableBytes2);
  if (written == 0) say("smbios: no SMBIOS entry point found; nothing written to " + dir);
  // One written dump is enough for success, even if the other could not be written.
  return written != 0;
}

}  // namespace host
