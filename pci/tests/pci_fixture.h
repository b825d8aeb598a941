// The fixture of the host bridge driver's tests: the default board (its PCI table, call-outs, fabric
// services, FADT and DSDT, S3 recorder and the bus driver stand-in) with the boot side's devices
// and an in-memory variable service, and the driver's code run as its own image.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "host/acpi/s3_save_state.h"
#include "host/board/board.h"
#include "host/board/boot_board.h"
#include "host/pci/pci_bus_standin.h"
#include "lib/uefi_lib.h"
#include "pci/host_bridge.h"
#include "uefi/board_variables.h"

namespace pci::testing {

class PciTest : public ::testing::Test {
 protected:
  PciTest();
  ~PciTest() override;

  // Drops the boot and the board (the next Boot makes a new one from boardOptions).
  void Fresh() {
    session.reset();
    board.reset();
  }
  // A fresh boot of the board kept in `board` (made on first use from boardOptions).
  void Boot();
  // The driver's start as the image would run it.
  EFI_STATUS Start();
  // Boot and start, expecting success.
  void BootAndStart();
  // The board connects its root bridges (the stand-in enumerates).
  void Enumerate();
  void SignalReadyToBoot();
  void WriteSetup(const std::function<void(std::vector<UINT8> &)> &edit);
  host::HostPlatform &Platform() { return session->Platform(); }
  QEL_HOST_BRIDGE_PRIVATE &Host(UINTN index = 0) { return State().hostBridges[index]; }
  QEL_ROOT_BRIDGE_PRIVATE &Root(UINT64 index, UINTN host = 0) { return *RootBridgeAt(&State().hostBridges[host], index); }
  EFI_PCI_HOST_BRIDGE_RESOURCE_ALLOCATION_PROTOCOL *Allocation(UINTN host = 0) { return &State().hostBridges[host].ResAlloc; }
  std::vector<UINT8> Dsdt();

  host::BoardOptions boardOptions;
  host::BootBoardOptions bootOptions;
  std::unique_ptr<host::BootBoard> bootBoard;
  std::unique_ptr<host::Board> board;
  std::unique_ptr<host::BoardSession> session;
  EFI_HANDLE image = nullptr;
  // Runs in the board's customisation, before the driver starts.
  std::function<void(host::HostPlatform &)> customize;
};

// One ACPI QWORD descriptor.
EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Qword(UINT8 type, UINT64 granularity, UINT64 min, UINT64 max, UINT64 length, UINT8 flags = 0);
// Descriptors followed by the end tag.
std::vector<UINT8> List(std::initializer_list<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR> descriptors);
// The descriptors of a pool list with its end tag (freed).
std::vector<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR> TakeList(void *list);

}  // namespace pci::testing
