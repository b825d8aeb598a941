// The board the fixed boot order's fuzz targets run on: the boot board with its devices, and the
// boot manager's code as a test image of its own on a fresh platform.
#pragma once

#include <cstdlib>
#include <memory>

#include "boot/boot_manager.h"
#include "host/board/boot_board.h"
#include "host/platform.h"
#include "lib/uefi_lib.h"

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
