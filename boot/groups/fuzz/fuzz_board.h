// The board the fixed boot order's fuzz targets run on: the boot board with its devices, and the
// boot manager's code as a test image of its own on a fresh platform.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "boot/boot_manager.h"
#include "host/board/boot_board.h"
#include "host/legacy/legacy_bios.h"
#include "host/platform.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

// A trap the fuzzer keeps as a crash.
inline void FuzzCheck(bool ok) {
  if (!ok) __builtin_trap();
}

// An option at the end of the boot manager's list, as the steps before leave one.
inline boot::BootOption *FuzzOption(UINT16 number, UINT32 priority, const std::vector<UINT8> &path, EFI_HANDLE handle, BBS_TABLE *entry,
                                    UINT16 bbsIndex, bool header = false, UINT32 attributes = 0) {
  boot::BootOption *o = boot::NewBootOption(boot::State().bootOptions);
  FuzzCheck(o != nullptr);
  o->BootOptionNumber = number;
  o->Priority = priority;
  o->Attributes = attributes;
  o->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(path.size(), path.data()));
  o->FilePathListLength = path.size();
  o->DeviceHandle = handle;
  o->BbsEntry = entry;
  o->BbsIndex = bbsIndex;
  o->GroupHeader = header ? 1 : 0;
  o->Tagged = header ? 1 : 0;
  return o;
}

// A BBS node of the device type, then END.
inline std::vector<UINT8> FuzzBbsPath(UINT16 type) { return {5, 1, 9, 0, static_cast<UINT8>(type), static_cast<UINT8>(type >> 8), 0, 0, 0, 0x7F, 0xFF, 4, 0}; }

struct FuzzBoard {
  explicit FuzzBoard(host::BootBoardOptions options) {
    options.postManager = false;
    board = std::make_unique<host::BootBoard>(std::move(options));
    host::HostPlatformOptions platformOptions;
    platformOptions.board = [this](host::HostPlatform &p) { board->Attach(p); };
    platform = std::make_unique<host::HostPlatform>(platformOptions);
    const EFI_HANDLE image = platform->CreateTestImage("BootManagerDxe");
    platform->Memory().SetOwner(image);
    if (PlatformLibInit(image, platform->SystemTable()) != EFI_SUCCESS) std::abort();
    boot::ResetState();
  }
  std::unique_ptr<host::BootBoard> board;
  std::unique_ptr<host::HostPlatform> platform;
};

// The board with a legacy BIOS whose BBS table holds these entries.
struct LegacyFuzzBoard : FuzzBoard {
  explicit LegacyFuzzBoard(std::vector<BBS_TABLE> entries)
      : FuzzBoard([&entries] {
          host::BootBoardOptions options;
          options.legacyBios = true;
          options.bbsTable = std::move(entries);
          return options;
        }()),
        table(&board->LegacyBios()->Table()) {}
  std::vector<BBS_TABLE> *table;
};
