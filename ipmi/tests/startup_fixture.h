// The start-up's tests run IpmiTransportRt's code as its own image on the default board: its BMC
// (which outlives the boots, as a BMC does), its ACPI tables and DSDT, its PCD database, the BMC's
// PCI functions and the board maker's driver, an in-memory variable service, and a status-code
// router that keeps every report.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/board/board.h"
#include "host/board/boot_board.h"
#include "ipmi/transport_driver.h"
#include "uefi/protocol/status_code.h"

namespace ipmi_test {

struct StatusReport {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  EFI_GUID caller;
  bool data;
};

class StartupTest : public ::testing::Test {
 protected:
  StartupTest();
  ~StartupTest() override;

  // Drops the boot and the board with its BMC (the next Boot makes new ones).
  void Fresh() {
    session.reset();
    board.reset();
  }
  // A fresh boot of the board (made on first use from boardOptions), the driver's image ready to
  // start. Images named in boardOptions.images are dispatched first.
  void Boot();
  EFI_STATUS Start();
  void BootAndStart() {
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
  }
  host::HostPlatform &Platform() { return session->Platform(); }
  host::BmcModel &Bmc() { return board->Bmc(); }
  ipmi::IpmiDriver &D() { return ipmi::Driver(); }

  template <typename T = void>
  T *Protocol(const EFI_GUID &guid) {
    void *found = nullptr;
    if (Platform().BootServices()->LocateProtocol(&guid, nullptr, &found) != EFI_SUCCESS) return nullptr;
    return static_cast<T *>(found);
  }
  const BmcSelfTestRecord *Log() { return Protocol<const BmcSelfTestRecord>(kEfiBmcSelfTestLogGuid); }
  EfiDxeIpmiTransport *Transport() { return Protocol<EfiDxeIpmiTransport>(kEfiDxeIpmiTransportGuid); }
  // Installs the protocol on a new handle (a signal from outside the driver).
  void Install(const EFI_GUID &guid, void *interface = nullptr);

  std::optional<std::vector<UINT8>> Variable(const CHAR16 *name, const EFI_GUID &guid);
  void SetVariable(const CHAR16 *name, const EFI_GUID &guid, const std::vector<UINT8> &data);
  // The reports the start-up made, in order.
  std::vector<StatusReport> &Reports();
  std::vector<UINT32> ReportedValues();
  // The OEM and application requests the BMC got since the last ClearLog, by command.
  std::vector<host::BmcExchange> Sent(UINT8 netFn, UINT8 command) { return Bmc().Sent(netFn, command); }

  host::BoardOptions boardOptions;
  host::BootBoardOptions bootOptions;
  std::unique_ptr<host::BootBoard> bootBoard;
  std::unique_ptr<host::Board> board;
  std::unique_ptr<host::BoardSession> session;
  EFI_HANDLE image = nullptr;
  // Runs in the board's customisation, before any image.
  std::function<void(host::HostPlatform &)> customize;
  // The status-code router is there (true) or not.
  bool statusCodeRouter = true;
  // Boot dispatches boardOptions.images before the driver's start (or the test does, later).
  bool dispatchBeforeStart = true;
};

// A Get Device ID answer of the board's BMC model as the log keeps it (16 bytes, code first).
std::vector<UINT8> DeviceIdBytes(const host::BmcIdentity &id);

}  // namespace ipmi_test
