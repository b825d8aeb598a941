// The transport started on a TransportBoard, and a call that sends one request through it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "lib/memory_lib.h"
#include "ipmi/bmc_send.h"
#include "ipmi/ipmi_transport.h"
#include "ipmi/tests/transport_board.h"
#include "ipmi/transport_driver.h"

namespace ipmi_test {

// Gives every test a fresh simulated board and one way to send a request. The constructor wipes
// the driver's global state, Start builds an instance in run-time pool and brings up its KCS
// back-end, and Send goes through the instance's own function table. Start must therefore run
// before Interface, Kcs or Send.
struct Reply {
  EFI_STATUS status;
  std::vector<UINT8> bytes;  // as stored: completion code first
  UINT8 completionCode;
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    // Both states outlive a test, so without this reset they could still point into the pool of an
    // earlier test's board.
    ipmi::Driver() = {};
    ipmi::SendState() = {};
  }
  // The instance as the driver would start it, on the board's KCS.
  void Start() {
    instance = static_cast<ipmi::IpmiTransportInstance *>(AllocateRuntimeZeroPool(sizeof(ipmi::IpmiTransportInstance)));
    ASSERT_NE(instance, nullptr);
    instance->SelectedInterface = kIpmiInterfaceKcs;
    ASSERT_EQ(ipmi::TransportStart(*instance), EFI_SUCCESS);
    // Starting already sends the BMC a request; clearing both logs lets a test count from zero.
    board.bmc.model.ClearLog();
    board.bmc.kcs.ClearExchanges();
  }
  EfiDxeIpmiTransport *Interface() { return &instance->Interface; }
  ipmi::KcsInterface &Kcs() { return *instance->KcsRecord; }

  Reply Send(UINT8 netFn, UINT8 command, std::vector<UINT8> data = {}, UINT32 capacity = 64, UINT32 type = 0) {
    // Eight guard bytes follow the capacity, to show a write past it.
    std::vector<UINT8> out(capacity + 8, 0xEE);
    UINT32 size = capacity;
    UINT8 code = 0xEE;
    EFI_STATUS status = Interface()->SendIpmiCommandByInterface(Interface(), netFn, 0, command, data.empty() ? nullptr : data.data(),
                                                                static_cast<UINT32>(data.size()), out.data(), &size, &code, type);
    for (UINTN i = capacity; i < out.size(); i++) EXPECT_EQ(out[i], 0xEE) << "written past the caller's buffer at " << i;
    out.resize(size <= capacity ? size : capacity);
    return {status, out, code};
  }

  TransportBoard board;
  ipmi::IpmiTransportInstance *instance = nullptr;
};

}  // namespace ipmi_test
