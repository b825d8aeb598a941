// The fix-up pass's tests: the store over the board's template, the BMC model behind a transport
// that hands it the requests as the KCS interface would, the board maker's driver and the chip
// maker's memory services.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/bmc/bmc_model.h"
#include "host/board/havrox_driver.h"
#include "host/smbios/amd_mem_smbios.h"
#include "smbios/board_fixups.h"
#include "smbios/tests/smbios_fixture.h"
#include "uefi/protocol/ipmi_transport.h"

namespace smbios::testing {

// An IPMI transport straight to a BMC model: completion codes 0x7F and from 0xBF fail with
// EFI_DEVICE_ERROR, as the KCS transport reports them.
class ModelTransport {
 public:
  explicit ModelTransport(host::BmcModel &model);
  EFI_STATUS Install(host::ProtocolDb &db);
  EfiDxeIpmiTransport *Protocol() { return &wrapper_.protocol; }

 private:
  struct Wrapper {
    EfiDxeIpmiTransport protocol;
    ModelTransport *owner;
  };
  static EFI_STATUS EFIAPI Send(EfiDxeIpmiTransport *self, UINT8 netFunction, UINT8 lun, UINT8 command, UINT8 *data, UINT8 dataSize,
                                UINT8 *response, UINT8 *responseSize);
  host::BmcModel &model_;
  Wrapper wrapper_;
  EFI_HANDLE handle_ = nullptr;
};

// A board FRU (device 1) whose board area holds `minutes` as its manufacturing date.
std::vector<UINT8> BoardFruImage(UINT32 minutes);

class FixupTest : public SmbiosTest {
 public:
  // String n of a record ("" when missing).
  static std::string StringAt(const std::vector<UINT8> &record, UINTN n);

 protected:
  void SetUp() override;
  void TearDown() override;

  // The records of `type` in table order, each its whole bytes.
  std::vector<std::vector<UINT8>> RecordsOf(UINT8 type);
  // A copy of the record in a buffer with the pass's spare room, a fix-up run on it, the record
  // measured back.
  std::vector<UINT8> RunFixup(FixupFunction fixup, const std::vector<UINT8> &record, UINT8 instance = 1);

  host::BmcModel bmc;
  std::unique_ptr<ModelTransport> transport;
  std::unique_ptr<host::HavroxDriverStandIn> havrox;
  std::unique_ptr<host::AmdMemSmbiosStandIn> memory;
};

}  // namespace smbios::testing
