// The TCG tests' board: a platform for the layer to run on, a TPer model, and the two ways to it:
// a direct storage security transport over the TPer (as the SATA side's trusted commands carry
// it), and the board's NVMe controller with the TPer and ATA security behind it and the storage
// security command on its namespaces.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/disk/storage_controllers.h"
#include "host/disk/tcg_tper.h"
#include "host/platform.h"
#include "lib/memory_lib.h"
#include "uefi/protocol/block_io.h"
#include "storage/tcg/tcg_functions.h"
#include "storage/tcg/tcg_method_layer.h"

namespace storage::testing {

// EFI_STORAGE_SECURITY_COMMAND_PROTOCOL straight onto a TPer, with a record of what passed.
struct DirectTransport {
  EFI_STORAGE_SECURITY_COMMAND_PROTOCOL protocol;
  host::TcgTper *tper = nullptr;
  UINT32 sends = 0, receives = 0;
  std::vector<UINTN> sendSizes;
  std::vector<UINT8> lastSend;
  bool failSend = false, failReceive = false;
  const void *lastReceiveBuffer = nullptr;

  explicit DirectTransport(host::TcgTper *t);
};

class TcgTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A TPer of the kind, reached directly.
  void UseTper(host::TperConfig config);
  // The session for the direct transport, after Level 0 discovery (base ComID and SSC).
  TcgSession Session();
  // A record probed as the security erase driver probes it, over the direct transport (Kind
  // SATA) or over the NVMe controller (Kind NVMe).
  SecurityDeviceRecord &Probe(bool nvme);
  // The board's NVMe controller with the TPer (and ATA security as set) behind it and `namespaces`
  // namespaces of 64 KiB each, every byte of namespace n set to n.
  void InstallNvme(UINT32 namespaces = 1);
  // A new boot of the test's platform: records and the controller go with the old one.
  void Restart();
  std::string Console() const;
  void ClearConsole();

  std::unique_ptr<host::HostPlatform> platform;
  std::unique_ptr<host::TcgTper> tper;
  std::unique_ptr<DirectTransport> direct;
  std::unique_ptr<host::NvmeController> nvme;
  std::vector<std::unique_ptr<SecurityDeviceRecord>> records;  // their copies are freed at tear-down
};

}  // namespace storage::testing
