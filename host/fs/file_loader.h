// The core's LoadImage for a device path that leads to a file system: the simple file system on
// the handle the path leads to, then the file the path's file nodes name, read whole and handed to
// the PE loader. A path with no file node, or to a file that is not there, is EFI_NOT_FOUND.
#pragma once

#include "host/core/dxe_core.h"
#include "host/pe/pe_loader.h"

namespace host {

// The file's bytes; EFI_NOT_FOUND when the path does not lead to a file on a file system.
EFI_STATUS ReadFileAtDevicePath(ProtocolDb &db, const EFI_DEVICE_PATH_PROTOCOL *path, std::vector<UINT8> *bytes);

// Makes the core load disk paths through the file systems and `pe`.
void InstallFileSystemLoader(DxeCore &core, pe::PeLoader &pe);

}  // namespace host
