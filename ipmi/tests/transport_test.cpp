// EfiDxeIpmiTransport's members, the transport's start, the driver's entry and its life after
// the operating system takes over.
#include <gtest/gtest.h>

#include "ipmi/tests/transport_fixture.h"

namespace ipmi_test {
namespace {

// Checks the transport from four sides: requests through its function table, its start on a bare
// instance, the driver's entry, and its use after the virtual address change. Tests on Transport
// get a started instance from SetUp, while those on TransportTest call the entry themselves or
// build their own instances. Results are judged both by the returned status and by the board's
// record of what reached the BMC, so a refused request must also leave no exchange behind.
constexpr UINT8 kApp = 0x06;
constexpr UINT8 kGetDeviceId = 0x01;

class Transport : public TransportTest {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(Transport, SendIpmiCommandHandsBackTheStoredLengthAsAByte) {
  UINT8 response[32] = {};
  // This call carries the size in one byte, both as capacity going in and as stored length coming
  // out.
  UINT8 size = sizeof(response);
  ASSERT_EQ(Interface()->SendIpmiCommand(Interface(), kApp, 0, kGetDeviceId, nullptr, 0, response, &size), EFI_SUCCESS);
  // The length counts the completion code: 1 byte of code and 15 of device ID data.
  EXPECT_EQ(size, 16);
  EXPECT_EQ(response[0], 0x00);
  EXPECT_EQ(response[1], board.bmc.model.identity.deviceId);
  EXPECT_EQ(Interface()->SendIpmiCommand(Interface(), kApp, 0, kGetDeviceId, nullptr, 0, response, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(Transport, LunAndNetFnShareTheFirstRequestByte) {
  UINT8 response[4];
  UINT8 size = sizeof(response);
  (void)Interface()->SendIpmiCommand(Interface(), 0x0A, 0x07, 0x10, nullptr, 0, response, &size);
  ASSERT_EQ(board.bmc.kcs.Exchanges().size(), 1u);
  // LUN 7 is cut to its low two bits, 3, so the byte is 0x28 | 3 = 0x2B; uncut, its third bit
  // would spill into the network function.
  EXPECT_EQ(board.bmc.kcs.Exchanges()[0].request[0], 0x0A << 2 | 3) << "the LUN is two bits";
}

TEST_F(Transport, RequestsThatNoBackEndCanTakeAreRefused) {
  UINT8 response[4];
  UINT32 size = sizeof(response);
  UINT8 data[300] = {};
  struct Case {
    const char *name;
    UINT32 type;
    UINT8 *data;
    UINT32 dataSize;
    UINT32 *size;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"BT has no back-end", kIpmiInterfaceBt, nullptr, 0, &size, EFI_UNSUPPORTED},
      {"SSIF has no back-end", kIpmiInterfaceSsif, nullptr, 0, &size, EFI_UNSUPPORTED},
      {"type 8 is known but not served", 8, nullptr, 0, &size, EFI_UNSUPPORTED},
      {"type 9 is no interface", 9, nullptr, 0, &size, EFI_UNSUPPORTED},
      {"no size", kIpmiInterfaceKcs, nullptr, 0, nullptr, EFI_INVALID_PARAMETER},
      {"SSIF with a 300-byte request", kIpmiInterfaceSsif, data, 300, &size, EFI_UNSUPPORTED},
      {"data missing for its size", kIpmiInterfaceKcs, nullptr, 3, &size, EFI_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    // The size is both input and output, so each row gets its full capacity back whatever the row
    // before stored.
    size = sizeof(response);
    EXPECT_EQ(Interface()->SendIpmiCommandByInterface(Interface(), kApp, 0, kGetDeviceId, c.data, c.dataSize, response, c.size,
                                                      nullptr, c.type),
              c.expected)
        << c.name;
  }
  UINT32 capacity = 4;
  EXPECT_EQ(Interface()->SendIpmiCommandByInterface(Interface(), kApp, 0, kGetDeviceId, nullptr, 0, nullptr, &capacity, nullptr,
                                                    kIpmiInterfaceKcs),
            EFI_INVALID_PARAMETER)
      << "a capacity without a buffer";
  // Every refusal above has to come before the first byte goes to the BMC.
  EXPECT_TRUE(board.bmc.kcs.Exchanges().empty());
}

TEST_F(Transport, InterfaceTypeZeroIsTheSelectedOne) {
  EXPECT_EQ(Send(kApp, kGetDeviceId, {}, 16, 0).status, EFI_SUCCESS);
  // The KCS record stays ready here, so the refusals below show that type 0 follows the selection
  // and does not fall back to a working back-end.
  instance->SelectedInterface = kIpmiInterfaceBt;
  EXPECT_EQ(Send(kApp, kGetDeviceId, {}, 16, 0).status, EFI_UNSUPPORTED);
  UINT8 response[16];
  UINT8 size = sizeof(response);
  EXPECT_EQ(Interface()->SendIpmiCommand(Interface(), kApp, 0, kGetDeviceId, nullptr, 0, response, &size), EFI_UNSUPPORTED);
  // Only the first Send, made while KCS was selected, reached the BMC.
  EXPECT_EQ(board.bmc.kcs.Exchanges().size(), 1u);
}

TEST_F(Transport, AnUninitialisedBackEndIsNotReady) {
  // Ready is cleared before the record is dropped, because Kcs() dereferences the record pointer.
  // The two steps cover a record that is present but not started, and no record at all.
  Kcs().Ready = 0;
  EXPECT_EQ(Send(kApp, kGetDeviceId, {}, 16).status, EFI_NOT_READY);
  instance->KcsRecord = nullptr;
  EXPECT_EQ(Send(kApp, kGetDeviceId, {}, 16).status, EFI_NOT_READY);
}

TEST_F(Transport, ARunningTransactionTurnsTheNextAway) {
  // Setting the flag by hand stands in for a transaction that was interrupted halfway, as a
  // run-time caller could find it.
  Kcs().Busy = 1;
  EXPECT_EQ(Send(kApp, kGetDeviceId, {}, 16).status, EFI_ACCESS_DENIED);
  EXPECT_EQ(Kcs().Busy, 1) << "the running transaction's flag was cleared by the one turned away";
  EXPECT_TRUE(board.bmc.kcs.Exchanges().empty());
}

TEST_F(Transport, GetBmcStatusReportsTheBmcState) {
  UINT32 state = 0xFF;
  IpmiComAddress address{};
  EXPECT_EQ(Interface()->GetBmcStatus(Interface(), nullptr, &address), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Interface()->GetBmcStatus(Interface(), &state, nullptr), EFI_INVALID_PARAMETER);

  ASSERT_EQ(Interface()->GetBmcStatus(Interface(), &state, &address), EFI_SUCCESS);
  EXPECT_EQ(state, kBmcStatusOk);
  EXPECT_EQ(address.ChannelMediumType, 12u);
  EXPECT_EQ(address.SlaveAddress, 0x20);
  EXPECT_EQ(address.Lun, 0);
  // One request in total: the two calls with a null argument returned before asking the BMC.
  ASSERT_EQ(board.bmc.model.Sent(kApp, kGetDeviceId).size(), 1u);

  // Bit 7 of the firmware major byte is the BMC's sign that an update or its own initialisation is
  // running; the low bits still hold the version.
  board.bmc.model.identity.firmwareMajor |= 0x80;
  ASSERT_EQ(Interface()->GetBmcStatus(Interface(), &state, &address), EFI_SUCCESS);
  EXPECT_EQ(state, kBmcStatusUpdateInProgress);
  // The state is also kept in the instance, not just handed to the caller.
  EXPECT_EQ(instance->BmcState, kBmcStatusUpdateInProgress);
}

TEST_F(Transport, ASilentBmcIsASoftFailUntilTenTransactionsHaveFailed) {
  // A standing script applies to every exchange, so each call in the loop meets the same silence.
  board.bmc.kcs.SetStandingScript({.noResponse = true});
  UINT32 state = 0;
  IpmiComAddress address{};
  for (int failed = 1; failed <= 10; failed++) {
    // A silent BMC is still a successful status query; the failure shows only in the state.
    ASSERT_EQ(Interface()->GetBmcStatus(Interface(), &state, &address), EFI_SUCCESS);
    EXPECT_EQ(state, failed < 10 ? kBmcStatusSoftFail : kBmcStatusHardFail) << "after " << failed << " failures";
  }
  // Each call adds exactly one error: failures 1 to 9 give a soft fail, and the tenth turns it
  // into a hard fail.
  EXPECT_EQ(Kcs().ErrorCount, 10);
}

TEST_F(Transport, AShortDeviceIdAnswerSaysNothingOfAnUpdate) {
  // The answer holds the completion code, device ID and revision, and ends just before the
  // firmware major byte at index 3 that carries the update bit. The state must not be drawn from a
  // byte that never arrived.
  board.bmc.model.Handle(kApp, kGetDeviceId, [](const host::BmcExchange &) { return std::optional<std::vector<UINT8>>({0x00, 0x20, 0x01}); });
  UINT32 state = 0xFF;
  IpmiComAddress address{};
  ASSERT_EQ(Interface()->GetBmcStatus(Interface(), &state, &address), EFI_SUCCESS);
  EXPECT_EQ(state, kBmcStatusOk);
}

TEST(TransportStart, FillsAFreshInstanceAndKeepsAStartedOne) {
  TransportBoard board;
  ipmi::IpmiTransportInstance instance{};
  instance.SelectedInterface = kIpmiInterfaceKcs;
  ASSERT_EQ(ipmi::TransportStart(instance), EFI_SUCCESS);
  EXPECT_EQ(instance.Signature, 0x494D5049u);
  // In little-endian order 0x494D5049 is stored as 49 50 4D 49, the letters IPMI; the four bytes
  // after them must be zero.
  EXPECT_EQ(std::memcmp(&instance.Signature, "IPMI\0\0\0\0", 8), 0);
  EXPECT_EQ(instance.BmcSlaveAddress, 0x20);
  EXPECT_EQ(instance.Interface.SendIpmiCommand, &ipmi::SendIpmiCommand);
  ASSERT_NE(instance.KcsRecord, nullptr);
  const ipmi::KcsInterface &k = *instance.KcsRecord;
  EXPECT_EQ(k.Ready, 1);
  EXPECT_EQ(k.DataPort, 0xCA2);
  EXPECT_EQ(k.CommandStatusPort, 0xCA3);
  EXPECT_EQ(k.AccessType, 1);
  EXPECT_EQ(k.PollCount, 50000);
  EXPECT_TRUE(board.IsRuntimePool(instance.KcsRecord));
  EXPECT_TRUE(board.IsRuntimePool(k.Buffer));
  // Command 0x57 asks for the system interface capabilities, and its data byte 1 names KCS.
  ASSERT_EQ(board.bmc.model.Sent(0x06, 0x57).size(), 1u);
  EXPECT_EQ(board.bmc.model.Sent(0x06, 0x57)[0].data, std::vector<UINT8>{0x01});

  // A second start finds the record ready and sends nothing.
  instance.BmcState = kBmcStatusSoftFail;
  ipmi::KcsInterface *record = instance.KcsRecord;
  ASSERT_EQ(ipmi::TransportStart(instance), EFI_SUCCESS);
  EXPECT_EQ(instance.KcsRecord, record);
  // A state of soft fail survives the second start, so starting again does not reset what is known
  // of the BMC.
  EXPECT_EQ(instance.BmcState, kBmcStatusSoftFail);
  EXPECT_EQ(board.bmc.model.Sent(0x06, 0x57).size(), 1u);
}

TEST(TransportStart, RunsOutOfPoolAtEachAllocation) {
  // The record, its 255-byte buffer and the 4096-byte buffer the capability check asks for.
  for (UINTN failing = 0; failing < 3; failing++) {
    // A new board for each pass, so nothing allocated by an earlier pass is left over.
    TransportBoard board;
    ipmi::IpmiTransportInstance instance{};
    instance.SelectedInterface = kIpmiInterfaceKcs;
    board.FailAllocationsFrom(failing);
    EXPECT_EQ(ipmi::TransportStart(instance), EFI_OUT_OF_RESOURCES) << "allocation " << failing;
  }
}

// ---- The driver ------------------------------------------------------------------------------

TEST_F(TransportTest, TheEntryInstallsTheTransportWithItsRevision) {
  ASSERT_EQ(ipmi::IpmiTransportEntry(nullptr, &board.st), EFI_SUCCESS);
  auto *transport = static_cast<EfiDxeIpmiTransport *>(board.Protocol(kEfiDxeIpmiTransportGuid));
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->Revision, 0x101u);
  // The interface is embedded in the instance, so its address leads back to the instance, which
  // must lie in run-time pool to outlive boot services.
  EXPECT_TRUE(board.IsRuntimePool(ipmi::InstanceFromInterface(transport)));
  UINT8 response[16];
  UINT8 size = sizeof(response);
  EXPECT_EQ(transport->SendIpmiCommand(transport, kApp, 0, kGetDeviceId, nullptr, 0, response, &size), EFI_SUCCESS);
}

TEST_F(TransportTest, AnEntryWithoutPoolInstallsNothingAndKeepsNothing) {
  // One allocation more than the start alone: the driver's own instance comes first, then the
  // record and its two buffers.
  for (UINTN failing = 0; failing < 4; failing++) {
    SCOPED_TRACE(testing::Message() << "allocation " << failing);
    const UINTN before = board.LiveRuntimePools();
    // The index counts from the allocations made so far, so one board serves all four passes.
    board.FailAllocationsFrom(failing);
    EXPECT_EQ(ipmi::IpmiTransportEntry(nullptr, &board.st), EFI_OUT_OF_RESOURCES);
    board.StopFailingAllocations();
    EXPECT_EQ(board.Protocol(kEfiDxeIpmiTransportGuid), nullptr);
    EXPECT_EQ(board.LiveRuntimePools(), before);
  }
}

TEST_F(TransportTest, TheTransportWorksAtRunTimeThroughConvertedPointers) {
  ASSERT_EQ(ipmi::IpmiTransportEntry(nullptr, &board.st), EFI_SUCCESS);
  // These addresses are saved now because the old view cannot be read once the map has changed.
  ipmi::IpmiTransportInstance *physical = ipmi::Driver().instance;
  ipmi::KcsInterface *record = physical->KcsRecord;
  UINT8 *buffer = record->Buffer;
  // Only computes the new address and never reads through the old one.
  auto moved = [&](const void *p) { return reinterpret_cast<const void *>(reinterpret_cast<UINT64>(p) + board.VirtualDelta()); };

  board.ExitBootServices();
  board.SetVirtualAddressMap();

  // The driver's own global pointer has to be converted too, so it is read again here.
  ipmi::IpmiTransportInstance *instance = ipmi::Driver().instance;
  ASSERT_EQ(static_cast<const void *>(instance), moved(physical));
  EXPECT_EQ(static_cast<const void *>(instance->KcsRecord), moved(record));
  EXPECT_EQ(static_cast<const void *>(instance->KcsRecord->Buffer), moved(buffer));
  EXPECT_EQ(instance->KcsRecord->DataPort, 0xCA2) << "ports are no pointers";

  // The old view is shut: anything left unconverted would fault here.
  EfiDxeIpmiTransport *transport = &instance->Interface;
  UINT8 response[16] = {};
  UINT8 size = sizeof(response);
  EXPECT_EQ(transport->SendIpmiCommand(transport, kApp, 0, kGetDeviceId, nullptr, 0, response, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 16);
  UINT32 state = 0xFF;
  IpmiComAddress address{};
  EXPECT_EQ(transport->GetBmcStatus(transport, &state, &address), EFI_SUCCESS);
  EXPECT_EQ(state, kBmcStatusOk);

  // A silent BMC at run time still ends in a timeout, the delay spun on the time-stamp counter.
  board.bmc.kcs.ScriptNext({.noResponse = true});
  size = sizeof(response);
  EXPECT_EQ(transport->SendIpmiCommand(transport, kApp, 0, kGetDeviceId, nullptr, 0, response, &size), EFI_TIMEOUT);
  // Stall is a boot service, so the timeout above must have been reached without it.
  EXPECT_EQ(board.BootServiceCallsAtRuntime(), 0u);
}

TEST_F(TransportTest, MmioRegistersMoveWithTheVirtualMapAndPortsDoNot) {
  // An MMIO base inside the mapped range stands for a register block the map describes.
  auto make = [](UINT8 accessType) {
    auto *instance = static_cast<ipmi::IpmiTransportInstance *>(AllocateRuntimeZeroPool(sizeof(ipmi::IpmiTransportInstance)));
    auto *k = static_cast<ipmi::KcsInterface *>(AllocateRuntimeZeroPool(sizeof(ipmi::KcsInterface)));
    k->AccessType = accessType;
    // Both kinds get a base, so that an unchanged value for port I/O proves it was left alone.
    k->MmioBase = reinterpret_cast<UINT64>(AllocateRuntimeZeroPool(16));
    instance->KcsRecord = k;
    return instance;
  };
  ipmi::IpmiTransportInstance *mmio = make(0), *ports = make(ipmi::kKcsAccessPortIo);
  const UINT64 mmioBase = mmio->KcsRecord->MmioBase, portsBase = ports->KcsRecord->MmioBase;
  // Called directly, without changing the map, so the old view stays open and both instances can
  // still be read through their original pointers.
  ipmi::ConvertTransportPointers(mmio);
  ipmi::ConvertTransportPointers(ports);
  EXPECT_EQ(mmio->KcsRecord->MmioBase, mmioBase + board.VirtualDelta());
  EXPECT_EQ(ports->KcsRecord->MmioBase, portsBase) << "port I/O has no MMIO base to convert";
}

}  // namespace
}  // namespace ipmi_test
