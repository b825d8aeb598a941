// The private AHCI pass-thru against the board's HBA and drive models: which controllers it takes,
// the form of transfer structures by what the platform left in the ports, bringing ports up,
// transfers and their completion (the stale FIS, a busy slot, bytes beyond the request, short and
// high mappings), the port reset, the walks, and a stop that leaves the controller as it was.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/uefi_lib.h"
#include "storage/ahci_pass_thru.h"
#include "storage/tests/ahci_fixture.h"
#include "uefi/ahci.h"
#include "uefi/protocol/ata_pass_thru.h"

namespace storage::testing {
namespace {

using namespace ahci;

// The fixture tests boot a simulated board, start the private pass-thru on its controller, send
// commands with Send and then check the outcome from several sides: the returned status, the port
// registers, and what the drive model saw or holds. SetUp has already booted a default board, so a
// test that needs another one fills a BoardSetup and calls Boot again before Start. Faults and
// register values go in through the setup's hooks when the start must meet them, or straight into
// the models between commands. Waits are measured on the platform's clock, so long timeouts can be
// checked exactly.
constexpr UINT32 kIdentifyFailed = 0x01070003, kDeviceEnabled = 0x01070004;

// ---- Which controllers ----------------------------------------------------------------------

TEST_F(AhciTest, TakesAhciControllersBySubClassVendorAndBus) {
  struct Case {
    UINT32 classCode;
    UINT16 vendor;
    UINT8 bus;
    bool accepted;
  };
  // The class code holds base class, subclass and interface, one byte each. Subclass 06 is
  // expected to pass with vendor 0x1022 on bus 5, while subclass 04 passes only with vendor 0x8086
  // and bus 0 together: rows three and four change one of the two and expect a refusal.
  constexpr Case kCases[] = {
      {0x010601, 0x1022, 5, true},   {0x010400, 0x8086, 0, true},   {0x010400, 0x8086, 5, false}, {0x010400, 0x1022, 0, false},
      {0x010185, 0x1022, 5, false},  {0xFF0601, 0x1022, 5, true},  // the base class is not looked at
  };
  for (const Case &c : kCases) {
    BoardSetup setup;
    setup.classCode = c.classCode;
    setup.vendorId = c.vendor;
    setup.bus = c.bus;
    Boot(setup);
    // Sampled after Boot and before Start, so the comparison below shows whether a refused start
    // put back whatever it touched while probing.
    const UINT64 before = controller->Pci().CurrentAttributes();
    EXPECT_EQ(Start(), c.accepted ? EFI_SUCCESS : EFI_UNSUPPORTED) << std::hex << c.classCode << " " << c.vendor << " bus " << +c.bus;
    EXPECT_EQ(PassThru() != nullptr, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(controller->Pci().CurrentAttributes(), before) << "a refused controller keeps its attributes";
      EXPECT_EQ(controller->Pci().LiveBuffers(), 0u);
    }
  }
}

TEST_F(AhciTest, AControllerWithoutPortsIsRefused) {
  BoardSetup setup;
  // An empty ports-implemented mask leaves nothing to bring up. The start has to fail as a whole,
  // publish no protocol and leave no mapping behind.
  setup.hba.implemented = 0;
  Boot(setup);
  EXPECT_EQ(Start(), EFI_UNSUPPORTED);
  EXPECT_EQ(PassThru(), nullptr);
  EXPECT_EQ(controller->Pci().LiveMappings(), 0u);
}

// ---- The form of the transfer structures ------------------------------------------------------

TEST_F(AhciTest, ThePortsTheirPlatformDriverProgrammedAreUsedAsTheyAre) {
  BoardSetup setup;
  setup.platformDriver = true;
  Boot(setup);
  // The baseline as the platform driver left it. It has to be read before Start, because the
  // checks below prove that neither the start nor the stop moved these addresses.
  const UINT32 clb = PortRegister(0, kPxClb), fb = PortRegister(0, kPxFb), cmd = PortRegister(0, kPxCmd);
  // A zero PxFB counts as unprogrammed, as the next test's first row shows, so without this check
  // the test could end up on the path with structures of its own.
  ASSERT_NE(fb, 0u);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Instance()->Transfer.OwnForm, 0);
  EXPECT_EQ(PortRegister(0, kPxClb), clb) << "no port is reprogrammed";
  EXPECT_EQ(PortRegister(0, kPxFb), fb);
  std::vector<UINT8> identify(512);
  ASSERT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_SUCCESS);
  EXPECT_EQ(identify, Drive().Identify());
  ASSERT_EQ(Stop(), EFI_SUCCESS);
  // Only the engine bits are compared: start, FIS receive, and the two status bits that report
  // them running. The stop must leave both engines in the state in which the start found them.
  EXPECT_EQ(PortRegister(0, kPxCmd) & (kCmdSt | kCmdFre | kCmdFr | kCmdCr), cmd & (kCmdSt | kCmdFre | kCmdFr | kCmdCr)) << "PxCMD as it was";
  // The platform's own pass-thru still works on the port it programmed.
  EFI_ATA_PASS_THRU_PROTOCOL *platformPassThru = controller->Driver()->PassThru();
  // Send goes only through the private instance, so the packet for the platform's pass-thru is
  // built by hand: IDENTIFY DEVICE, 512 bytes in, with port multiplier 0xFFFF for a drive attached
  // directly.
  EFI_ATA_COMMAND_BLOCK acb{};
  acb.AtaCommand = 0xEC;
  EFI_ATA_STATUS_BLOCK status{};
  std::vector<UINT8> again(512);
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{&status, &acb, 50000000, again.data(), nullptr, 512, 0, EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_IN,
                                          EFI_ATA_PASS_THRU_LENGTH_BYTES};
  EXPECT_EQ(platformPassThru->PassThru(platformPassThru, 0, 0xFFFF, &packet, nullptr), EFI_SUCCESS);
  EXPECT_EQ(again, identify);
}

TEST_F(AhciTest, AResetControllerOrUnusableProgrammingGetsStructuresOfItsOwn) {
  struct Case {
    const char *name;
    bool platformDriver;
    bool s64a;
    std::function<void(host::SataController &)> after;
  };
  // The first two rows have no platform driver, so PxFB holds no usable address. The other three
  // start from valid programming and spoil one register each, which shows that every one of those
  // registers alone is enough to make the library allocate its own structures.
  const Case cases[] = {
      {"out of reset (PxFB 0)", false, true, nullptr},
      {"PxFB all ones", false, true, [](host::SataController &c) { c.Hba().Poke(0, kPxFb, 0xFFFFFFFF); }},
      {"an upper half without 64-bit addressing", true, false, [](host::SataController &c) { c.Hba().Poke(0, kPxClbu, 1); }},
      {"an upper half where no memory is", true, true, [](host::SataController &c) { c.Hba().Poke(0, kPxFbu, 1); }},
      {"a list that is not firmware memory", true, true, [](host::SataController &c) { c.Hba().Poke(0, kPxClb, 0x1000); }},
  };
  for (const Case &c : cases) {
    BoardSetup setup;
    setup.platformDriver = c.platformDriver;
    setup.hba.s64a = c.s64a;
    setup.after = c.after;
    Boot(setup);
    // Read after the setup's hook has poked the port, so the stop is held to the spoiled values
    // and not to those the platform driver first wrote.
    const UINT32 clb = PortRegister(0, kPxClb), clbu = PortRegister(0, kPxClbu), fb = PortRegister(0, kPxFb), fbu = PortRegister(0, kPxFbu);
    ASSERT_EQ(Start(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(Instance()->Transfer.OwnForm, 1) << c.name;
    EXPECT_NE(PortRegister(0, kPxFb), fb) << c.name;
    // One row turns 64-bit addressing off, and ordinary host memory lies above 4 GB. Firmware
    // memory keeps the buffer reachable in every row, so a failure points at the structures and
    // not at the caller's data.
    UINT8 *identify = Memory(512);
    EXPECT_EQ(Send({.in = identify, .inLength = 512}), EFI_SUCCESS) << c.name;
    ASSERT_EQ(Stop(), EFI_SUCCESS);
    EXPECT_EQ(PortRegister(0, kPxClb), clb) << c.name << ": the stop puts the list address back";
    EXPECT_EQ(PortRegister(0, kPxClbu), clbu) << c.name;
    // The FIS area is 256-byte aligned and the low eight address bits do not take a write. The row
    // that poked 0xFFFFFFFF therefore reads 0xFFFFFF00 after the stop, while an aligned address
    // comes back unchanged.
    EXPECT_EQ(PortRegister(0, kPxFb), fb & ~0xFFu) << c.name << ": as the register takes it";
    EXPECT_EQ(PortRegister(0, kPxFbu), fbu) << c.name;
    // With a platform driver, its own six buffers stay live because only the private instance was
    // stopped. Without one the count must fall to zero.
    EXPECT_EQ(controller->Pci().LiveBuffers(), c.platformDriver ? 6u : 0u) << c.name << ": every buffer of ours freed";
  }
}

TEST_F(AhciTest, TheStopRestoresTheAttributesAndFreesEverything) {
  Boot();
  const UINT64 attributes = controller->Pci().CurrentAttributes();
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Proves that the start really changed the attributes; otherwise the check for their restoration
  // after the stop would pass without testing anything.
  EXPECT_NE(controller->Pci().CurrentAttributes(), attributes);
  EXPECT_TRUE(controller->Pci().CurrentAttributes() & EFI_PCI_ATTRIBUTE_DUAL_ADDRESS_CYCLE) << "S64A enables dual-address cycles";
  ASSERT_EQ(Stop(), EFI_SUCCESS);
  EXPECT_EQ(controller->Pci().CurrentAttributes(), attributes);
  EXPECT_EQ(controller->Pci().LiveBuffers(), 0u);
  EXPECT_EQ(controller->Pci().LiveMappings(), 0u);
  EXPECT_EQ(PassThru(), nullptr);
  // The first stop removed the instance, so a second one finds nothing to stop and must say so
  // without freeing anything twice.
  EXPECT_EQ(Stop(), EFI_NOT_FOUND);
}

// ---- Bringing the ports up --------------------------------------------------------------------

TEST_F(AhciTest, PortsComeUpThroughTheIdeControllerInit) {
  BoardSetup setup;
  // Drives on ports 0 and 2 leave port 1 empty between them, so the bring-up has to skip a port
  // and carry on.
  setup.drives = {{0, {}, nullptr}, {2, {}, nullptr}};
  Boot(setup);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  using Call = host::IdeControllerInitStandIn::Call;
  const auto &calls = controller->IdeInit().Calls();
  for (UINT8 port : {0, 2}) {
    // Each call is looked for anywhere in the log, so the test pins that both phases were
    // announced for the port, not their order relative to other calls.
    EXPECT_NE(std::find(calls.begin(), calls.end(), Call{Call::Kind::NotifyPhase, port, EfiIdeBeforeChannelEnumeration}), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), Call{Call::Kind::NotifyPhase, port, EfiIdeBusBeforeDevicePresenceDetection}), calls.end());
    // Drives are indexed in the order of the setup's list and not by port: the drive on port 2 is
    // Drive(1).
    EXPECT_EQ(controller->IdeInit().Submitted(port), Drive(port == 0 ? 0 : 1).Identify());
  }
  EXPECT_EQ(Codes(), (std::vector<UINT32>{kDeviceEnabled, kDeviceEnabled}));
  EXPECT_EQ(PortRegister(1, kPxCmd) & kCmdSud, 0u) << "an empty port's device is not spun up";
}

TEST_F(AhciTest, PortsThatCannotServeAreLeftOut) {
  struct Case {
    const char *name;
    std::function<void(host::SataDrive &)> prepare;
    std::function<void(host::SataController &)> after;
    std::vector<UINT32> codes;
    UINT64 minimumUs;  // the virtual time the bring-up took at least
    UINT8 opcode;      // the last command the drive saw (0: none)
  };
  // In each row the bring-up stops at a different step, and the expected opcode tells how far it
  // got: 0 when no command was sent, 0xA1 for the packet device's own identify, 0xEC when IDENTIFY
  // was the last command, even if the mode was refused afterwards.
  const Case cases[] = {
      {"busy for ever", [](host::SataDrive &d) { d.Faults().busyForever = true; }, nullptr, {}, 16000000, 0},
      {"an optical drive", [](host::SataDrive &) {}, nullptr, {}, 0, 0xA1},
      {"IDENTIFY fails", [](host::SataDrive &d) { d.Faults().abortCommand = 0xEC; }, nullptr, {kIdentifyFailed}, 0, 0xEC},
      {"no transfer mode", [](host::SataDrive &) {}, [](host::SataController &c) { c.IdeInit().RefuseMode(0); }, {}, 0, 0xEC},
      // 500 ms on each of the six ports.
      {"FR never follows", [](host::SataDrive &) {}, [](host::SataController &c) { c.Hba().Faults().frNeverFollows = true; }, {}, 3000000, 0},
  };
  for (const Case &c : cases) {
    BoardSetup setup;
    setup.drives[0].prepare = c.prepare;
    // The row is recognised by its name, because atapi belongs to the drive's configuration and
    // the row has no field for it. Renaming the row means changing this line too, or an ordinary
    // disk would be tested.
    if (std::string(c.name) == "an optical drive") setup.drives[0].config.atapi = true;
    setup.after = c.after;
    Boot(setup);
    const UINT64 start = platform->Clock().NowUs();
    // A port that cannot serve does not fail the start: the protocol is still installed, with no
    // device behind it.
    ASSERT_EQ(Start(), EFI_SUCCESS) << c.name;
    EXPECT_GE(platform->Clock().NowUs() - start, c.minimumUs) << c.name;
    // The duration is held between the expected wait and one second more. For the FR row, six
    // ports at 500 ms give 3000000 us, so anything from 3 s up to just under 4 s passes.
    EXPECT_LT(platform->Clock().NowUs() - start, c.minimumUs + 1000000) << c.name << ": every wait is bounded";
    UINT16 port = 0xFFFF;
    EXPECT_EQ(PassThru()->GetNextPort(PassThru(), &port), EFI_NOT_FOUND) << c.name;
    EXPECT_EQ(Codes(), c.codes) << c.name;
    const auto &seen = Drive().Commands();
    EXPECT_EQ(seen.empty() ? 0 : seen.back(), c.opcode) << c.name;
    std::vector<UINT8> identify(512);
    EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_INVALID_PARAMETER) << c.name << ": no device, no command";
  }
}

TEST_F(AhciTest, OneCommandSlotIsEnough) {
  BoardSetup setup;
  setup.hba.slots = 1;  // CAP.NCS 0
  Boot(setup);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // A command header takes 32 bytes, so a list for one slot is 32 bytes long. CAP.NCS counts from
  // zero, and a size taken from it without adding one would be empty.
  EXPECT_EQ(Instance()->Transfer.CommandListSize, 32u);
  std::vector<UINT8> identify(512);
  EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_SUCCESS);
}

// ---- Transfers --------------------------------------------------------------------------------

TEST_F(AhciTest, RefusesWhatItCannotSend) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The alignment makes buffer + 7 certain to be misaligned and the plain buffer certain to be
  // aligned, so the later refusals cannot come from the alignment check.
  alignas(8) UINT8 buffer[1024] = {};
  EXPECT_EQ(Send({.in = buffer + 7, .inLength = 512}), EFI_INVALID_PARAMETER) << "IoAlign 8";
  EXPECT_EQ(Send({.in = buffer, .inLength = 512}, 1), EFI_INVALID_PARAMETER) << "no device on port 1";
  EXPECT_EQ(Send({.protocol = EFI_ATA_PASS_THRU_PROTOCOL_DMA, .in = buffer, .inLength = 512}), EFI_UNSUPPORTED);
  EXPECT_EQ(Send({.in = nullptr, .inLength = 512}), EFI_INVALID_PARAMETER);
  // The length is in sectors here: 0x101 is 257, one above the limit of 256. The buffer holds only
  // 1024 bytes, so the refusal has to come before any data moves.
  EXPECT_EQ(Send({.opcode = 0x25, .protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, .in = buffer, .inLength = 0x101, .bytes = false}),
            EFI_BAD_BUFFER_SIZE)
      << "more than 0x100 sectors on a 28-bit-sized drive";
  EXPECT_EQ(PassThru()->PassThru(PassThru(), 0, 0xFFFF, nullptr, nullptr), EFI_INVALID_PARAMETER);
  // The copy has the same function pointers but does not lie inside an instance of the library, so
  // the call reaches our code with a This pointer that it must recognise as foreign.
  EFI_ATA_PASS_THRU_PROTOCOL foreign = *PassThru();
  EFI_ATA_PASS_THRU_COMMAND_PACKET packet{};
  EXPECT_EQ(foreign.PassThru(&foreign, 0, 0xFFFF, &packet, nullptr), EFI_INVALID_PARAMETER) << "an interface that is not ours";
  EXPECT_TRUE(Drive().Commands().empty() || Drive().Commands().back() == 0xEC) << "nothing reached the drive";
}

TEST_F(AhciTest, SectorLengthsAreMultipliedByTheLogicalSectorSize) {
  BoardSetup setup;
  setup.drives[0].config.logicalSectorSize = 4096;
  setup.drives[0].config.sectors = 256;
  Boot(setup);
  for (size_t i = 0; i < Drive().Media().size(); ++i) Drive().Media()[i] = static_cast<UINT8>(i * 7);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<UINT8> data(2 * 4096);
  // A length of 2 means 2 * 4096 = 8192 bytes on this drive. Multiplying by a fixed 512 would move
  // only 1024 bytes, and the comparison with the media would fail.
  ASSERT_EQ(Send({.opcode = 0x25, .protocol = EFI_ATA_PASS_THRU_PROTOCOL_UDMA_DATA_IN, .count = 2, .lba = 3, .in = data.data(), .inLength = 2, .bytes = false}),
            EFI_SUCCESS);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), Drive().Media().begin() + 3 * 4096)) << "two 4096-byte sectors from sector 3";
  EXPECT_EQ(lastPacket.InTransferLength, 2u) << "the length comes back in sectors";
  // And out again, by PIO.
  std::vector<UINT8> out(4096, 0x3C);
  ASSERT_EQ(Send({.opcode = 0x34, .protocol = EFI_ATA_PASS_THRU_PROTOCOL_PIO_DATA_OUT, .count = 1, .lba = 9, .out = out.data(), .outLength = 1, .bytes = false}),
            EFI_SUCCESS);
  // Byte 36964 of the media lies 100 bytes into sector 9, so finding the fill value there shows
  // that the write used both the right address and the drive's sector size.
  EXPECT_EQ(Drive().Media()[9 * 4096 + 100], 0x3C);
}

TEST_F(AhciTest, ADeviceErrorComesBackWithTheDrivesRegistersAndThePortRecovers) {
  BoardSetup setup;
  // Only opcode 0xE7 is aborted, so the IDENTIFY of the bring-up still succeeds and the port is in
  // service when the failing command is sent.
  setup.drives[0].prepare = [](host::SataDrive &d) { d.Faults().abortCommand = 0xE7; };
  Boot(setup);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(Send({.opcode = 0xE7, .protocol = EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA}), EFI_DEVICE_ERROR);
  EXPECT_EQ(asb.AtaStatus & 0x01, 0x01);
  EXPECT_EQ(asb.AtaError, 0x04) << "ABRT";
  EXPECT_EQ(asb.Reserved1[0], kFisRegisterD2h) << "the status block is the drive's register FIS";
  std::vector<UINT8> identify(512);
  // An error stops the port's command processing, so this second command succeeds only if the
  // failed one left the engine ready to be started again.
  EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_SUCCESS);
}

// The HBA completes the next command with these values instead of the drive's.
host::AhciHbaFaults::Replay Quiet() {
  host::AhciHbaFaults::Replay r;
  // Status 0x50 has the busy, data request and error bits clear, so the port looks idle and
  // healthy. A test then adds just the one irregularity it is about.
  r.tfd = 0x50;
  return r;
}

TEST_F(AhciTest, OnlyThisCommandsFisAndAClearedSlotEndIt) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  std::vector<UINT8> identify(512);
  ASSERT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_SUCCESS);
  // The FIS area still holds that command's FISes; the next command posts none.
  host::AhciHbaFaults::Replay silent = Quiet();
  // The byte count already claims a full transfer, so the missing FIS is the only thing that can
  // keep this command from counting as complete.
  silent.prdbc = 512;
  Hba().Faults().replay = silent;
  UINT64 start = platform->Clock().NowUs();
  EXPECT_EQ(Send({.in = identify.data(), .inLength = 512, .timeout = 100000}), EFI_TIMEOUT) << "a stale FIS ended the command at once";
  // The timeout is given in units of 100 ns and the clock counts microseconds: 100000 * 100 ns is
  // 10000 us. A shorter wait would mean that the FIS of the earlier IDENTIFY was taken for this
  // command's.
  EXPECT_GE(platform->Clock().NowUs() - start, 10000u);
  // A register FIS while PxCI bit 0 is still set is not the end either.
  host::AhciHbaFaults::Replay stillIssued = Quiet();
  stillIssued.d2h = std::array<UINT8, 20>{kFisRegisterD2h, 0x40, 0x50};
  // The reverse of the case above: a fresh register FIS arrives, but the slot stays issued, so the
  // HBA may still be using the command's structures.
  stillIssued.clearCi = false;
  Hba().Faults().replay = stillIssued;
  EXPECT_EQ(Send({.opcode = 0xE7, .protocol = EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, .timeout = 100000}), EFI_TIMEOUT);
  // Clearing ST also clears PxCI. Without that the abandoned command would keep slot zero occupied
  // and the next Send would be refused as not ready.
  EXPECT_EQ(PortRegister(0, kPxCmd) & (kCmdSt | kCmdCr), 0u) << "the engine stopped after the timeout";
  EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_SUCCESS) << "and the port works again";
}

TEST_F(AhciTest, BadCompletionsGiveAnErrorAndNothingPastTheBuffer) {
  struct Case {
    const char *name;
    host::AhciHbaFaults::Replay replay;
    EFI_STATUS status;
  };
  auto with = [](auto change) {
    host::AhciHbaFaults::Replay r = Quiet();
    change(r);
    return r;
  };
  const std::array<UINT8, 20> pio = {kFisPioSetup, 0x20, 0x58, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x50};
  // Every row posts the PIO setup FIS, so its own irregularity decides the result. Task file
  // 0x0451 holds status 0x51 with the error bit set, under error value 0x04. The last row delivers
  // 256 of 512 bytes, which is not accepted as a short read: the command waits for the rest until
  // its timeout.
  const Case cases[] = {
      {"PRDBC above the request", with([&](auto &r) { r.pioSetup = pio; r.prdbc = 4096; r.dataBytes = 4096; }), EFI_DEVICE_ERROR},
      {"a fatal error bit", with([&](auto &r) { r.pioSetup = pio; r.portIs = kIsOfs; r.clearCi = false; }), EFI_DEVICE_ERROR},
      {"ERR in the task file", with([&](auto &r) { r.pioSetup = pio; r.tfd = 0x0451; }), EFI_DEVICE_ERROR},
      {"fewer bytes than asked", with([&](auto &r) { r.pioSetup = pio; r.prdbc = 256; r.dataBytes = 256; }), EFI_TIMEOUT},
  };
  for (const Case &c : cases) {
    // A new board for each row, so that an engine stopped by one bad completion cannot influence
    // the next row.
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    // The last 64 bytes are a guard: the command is told of 512 bytes only, so a changed 0x11
    // beyond them shows data written past the request.
    std::vector<UINT8> buffer(512 + 64, 0x11);
    Hba().Faults().replay = c.replay;
    EXPECT_EQ(Send({.in = buffer.data(), .inLength = 512, .timeout = 100000}), c.status) << c.name;
    EXPECT_TRUE(std::all_of(buffer.begin() + 512, buffer.end(), [](UINT8 b) { return b == 0x11; })) << c.name << ": past the buffer";
    // The reported length must stay within the request even when the HBA claims more, as in the
    // row whose byte count is 4096; a caller may use it to walk its buffer.
    EXPECT_LE(lastPacket.InTransferLength, 512u) << c.name;
  }
}

TEST_F(AhciTest, MappingsThatAreShortOrAbove4GbAreHandled) {
  // A short mapping of the caller's buffer.
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // The limit is set after Start, so the command list and the other structures are mapped in full
  // and only the caller's 512-byte buffer comes back short.
  controller->Pci().SetMapLimit(256);
  std::vector<UINT8> identify(512);
  // The running instance holds mappings of its own, so the count is compared with this value and
  // not with zero. The half-mapped buffer has to be unmapped on the error path.
  const size_t live = controller->Pci().LiveMappings();
  EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(controller->Pci().LiveMappings(), live);

  // Mappings above 4 GB: served with 64-bit addressing, refused without it.
  for (const bool s64a : {true, false}) {
    BoardSetup setup;
    setup.hba.s64a = s64a;
    // This runs before Start, so the library's own structures get bus addresses above 4 GB too.
    // That is why a controller without 64-bit addressing is refused at the start and not at the
    // first command.
    setup.after = [](host::SataController &c) { c.Pci().SetMapOffset(0x100000000ull); };
    Boot(setup);
    EXPECT_EQ(Start(), s64a ? EFI_SUCCESS : EFI_UNSUPPORTED) << "S64A " << s64a;
    if (s64a) {
      EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_SUCCESS);
      EXPECT_EQ(identify, Drive().Identify());
      EXPECT_EQ(PortRegister(0, kPxFbu), 1u) << "the FIS area's bus address is above 4 GB";
    } else {
      EXPECT_EQ(controller->Pci().LiveBuffers(), 0u);
    }
  }
}

TEST_F(AhciTest, SlotZeroIsUsedOnlyWhileNothingElseIsIssued) {
  BoardSetup setup;
  setup.platformDriver = true;
  Boot(setup);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // With the platform's programming in use the command list is shared, so a header in slot zero
  // may belong to another driver's command that is still running.
  const UINT64 list = Instance()->Transfer.CommandListHost[0];
  UINT8 before[32];
  std::memcpy(before, reinterpret_cast<void *>(list), 32);
  Hba().Poke(0, kPxCi, 1);
  std::vector<UINT8> identify(512);
  EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_NOT_READY);
  EXPECT_EQ(std::memcmp(before, reinterpret_cast<void *>(list), 32), 0) << "the other driver's command header is untouched";
  Hba().Poke(0, kPxCi, 0);
  // PxSACT tracks queued commands apart from PxCI, so a clear PxCI alone does not prove the port
  // idle; either register must hold the command back.
  Hba().Poke(0, kPxSact, 1);
  EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_NOT_READY);
  Hba().Poke(0, kPxSact, 0);
  EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_SUCCESS);
}

TEST(AhciZeroTimeout, CommandsWithoutATimeoutWaitByTheDrivesEstimate) {
  // Words 89 and 90, the normal and the enhanced erase time, lie at bytes 178 to 181 with the low
  // byte first.
  auto identify = [](UINT16 w89, UINT16 w90) {
    std::vector<UINT8> d(512, 0);
    d[178] = static_cast<UINT8>(w89);
    d[179] = static_cast<UINT8>(w89 >> 8);
    d[180] = static_cast<UINT8>(w90);
    d[181] = static_cast<UINT8>(w90 >> 8);
    return d;
  };
  struct Case {
    UINT8 command;
    UINT16 w89, w90;
    UINT64 boundUs;
  };
  constexpr UINT64 kMinute = 60000000;
  // An erase gets one and a half times the larger estimate plus ten minutes. Word 0x0001 means 2
  // minutes, so the bound is 3 + 10 = 13 minutes; 0x8010 means 16 * 2 = 32 and outweighs 0x0003
  // with 6, giving 48 + 10 = 58. Without an estimate the bound is a day, and the other opcodes
  // listed get 30 seconds.
  const Case cases[] = {
      {0xF4, 0x0001, 0, 2 * kMinute * 3 / 2 + 10 * kMinute},      // 2 minutes
      {0xF4, 0x8010, 0x0003, 32 * kMinute * 3 / 2 + 10 * kMinute},  // the larger of the two
      {0xF4, 0x0001, 0x0020, 64 * kMinute * 3 / 2 + 10 * kMinute},
      {0xF4, 0, 0, 24 * 60 * kMinute},                               // no estimate
      {0xF3, 0x0001, 0, 30000000},                                   // every other command
      {0xEF, 0, 0, 30000000},
  };
  for (const Case &c : cases) {
    const std::vector<UINT8> d = identify(c.w89, c.w90);
    EXPECT_EQ(ZeroTimeoutBoundUs(c.command, d.data()), c.boundUs) << std::hex << +c.command << " " << c.w89 << " " << c.w90;
  }
}

TEST_F(AhciTest, AZeroTimeoutIsBounded) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  host::AhciHbaFaults::Replay never = Quiet();
  never.clearCi = false;
  Hba().Faults().replay = never;
  const UINT64 start = platform->Clock().NowUs();
  EXPECT_EQ(Send({.opcode = 0xEF, .protocol = EFI_ATA_PASS_THRU_PROTOCOL_ATA_NON_DATA, .timeout = 0}), EFI_TIMEOUT);
  const UINT64 waited = platform->Clock().NowUs() - start;
  // Opcode 0xEF has the 30-second bound from the table above. The two seconds on top leave room
  // for stopping the engine after the timeout.
  EXPECT_GE(waited, 30000000u);
  EXPECT_LT(waited, 32000000u);
}

// ---- Reset and the walks ----------------------------------------------------------------------

TEST_F(AhciTest, ResetPortRecoversAReadyDriveAndGivesUpOnABusyOne) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // Port 1 has no drive, so there is nothing to reset; the result differs from the device error of
  // a drive that is present but does not become ready.
  EXPECT_EQ(PassThru()->ResetPort(PassThru(), 1), EFI_UNSUPPORTED);
  ASSERT_EQ(PassThru()->ResetPort(PassThru(), 0), EFI_SUCCESS);
  // The low four bits of PxSSTS are the detection state; 3 means a device is present and the link
  // is established again after the reset.
  EXPECT_EQ(PortRegister(0, kPxSsts) & 0xF, 3u);
  std::vector<UINT8> identify(512);
  EXPECT_EQ(Send({.in = identify.data(), .inLength = 512}), EFI_SUCCESS);

  // Set only now, because a drive that is busy during the bring-up would be left out, and the
  // reset would then fail for want of a device before it polled anything.
  Drive().Faults().busyForever = true;
  const UINT64 start = platform->Clock().NowUs();
  EXPECT_EQ(PassThru()->ResetPort(PassThru(), 0), EFI_DEVICE_ERROR);
  EXPECT_GE(platform->Clock().NowUs() - start, 16000000u) << "16000 polls of 1 ms";
  EXPECT_LT(platform->Clock().NowUs() - start, 17000000u);
}

TEST_F(AhciTest, TheWalksFollowTheDevicesFound) {
  BoardSetup setup;
  // The drives are listed out of order on purpose: the walk below must follow port numbers, not
  // the order of installation.
  setup.drives = {{3, {}, nullptr}, {0, {}, nullptr}, {2, {}, nullptr}};
  Boot(setup);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  EFI_ATA_PASS_THRU_PROTOCOL *pt = PassThru();
  EXPECT_EQ(pt->Mode->Attributes, 7u);
  EXPECT_EQ(pt->Mode->IoAlign, 8u);
  UINT16 port = 0xFFFF;
  std::vector<UINT16> ports;
  while (pt->GetNextPort(pt, &port) == EFI_SUCCESS) ports.push_back(port);
  EXPECT_EQ(ports, (std::vector<UINT16>{0, 2, 3}));
  // A walk continues only from 0xFFFF or from the port it returned last. The loop ended on 3, so 1
  // is refused even though it is a valid port number.
  port = 1;
  EXPECT_EQ(pt->GetNextPort(pt, &port), EFI_INVALID_PARAMETER) << "not the port last returned";
  EXPECT_EQ(pt->GetNextPort(pt, nullptr), EFI_INVALID_PARAMETER);

  UINT16 pmp = 0xFFFF;
  EXPECT_EQ(pt->GetNextDevice(pt, 2, &pmp), EFI_SUCCESS);
  EXPECT_EQ(pmp, 0xFFFF);
  // 0xFFFF both begins a walk and is the number of a directly attached drive, so the input alone
  // cannot tell the two apart. The same value gives success, then not found, then success again,
  // which means the instance has to remember its previous answer.
  EXPECT_EQ(pt->GetNextDevice(pt, 2, &pmp), EFI_NOT_FOUND) << "nothing follows the one device";
  pmp = 0xFFFF;
  EXPECT_EQ(pt->GetNextDevice(pt, 2, &pmp), EFI_SUCCESS) << "the walk begins again";
  pmp = 5;
  EXPECT_EQ(pt->GetNextDevice(pt, 2, &pmp), EFI_INVALID_PARAMETER);
  pmp = 0xFFFF;
  pt->GetNextDevice(pt, 2, &pmp);
  pt->GetNextDevice(pt, 2, &pmp);
  pmp = 0xFFFF;
  EXPECT_EQ(pt->GetNextDevice(pt, 1, &pmp), EFI_NOT_FOUND) << "no device on port 1";

  EFI_DEVICE_PATH_PROTOCOL *node = nullptr;
  ASSERT_EQ(pt->BuildDevicePath(pt, 3, 0xFFFF, &node), EFI_SUCCESS);
  // The node is copied into a structure before its fields are read, since a device path node
  // carries no promise of alignment.
  SATA_DEVICE_PATH sata;
  std::memcpy(&sata, node, sizeof sata);
  EXPECT_EQ(sata.Header.Type, MESSAGING_DEVICE_PATH);
  EXPECT_EQ(sata.Header.SubType, MSG_SATA_DP);
  // Four header bytes plus three 16-bit fields make 10.
  EXPECT_EQ(sata.Header.Length[0], 10);
  EXPECT_EQ(sata.HBAPortNumber, 3);
  EXPECT_EQ(sata.PortMultiplierPortNumber, 0xFFFF);
  EXPECT_EQ(sata.Lun, 0);
  UINT16 gotPort = 0, gotPmp = 0;
  EXPECT_EQ(pt->GetDevice(pt, node, &gotPort, &gotPmp), EFI_SUCCESS);
  EXPECT_EQ(gotPort, 3);
  EXPECT_EQ(gotPmp, 0xFFFF);
  // The built node comes from pool and belongs to the caller, who has to free it.
  gBS->FreePool(node);
  EXPECT_EQ(pt->BuildDevicePath(pt, 1, 0xFFFF, &node), EFI_NOT_FOUND);
  EXPECT_EQ(pt->BuildDevicePath(pt, 3, 0xFFFF, nullptr), EFI_INVALID_PARAMETER);

  struct NodeCase {
    UINT8 subType, length;
    UINT8 body[6];
    EFI_STATUS status;
  };
  // The first two body bytes are the port and the next two the multiplier port, low byte first.
  // Length 8 ends right after them, without a LUN, and is still accepted; 12 is refused even
  // though port 2 has a drive.
  const NodeCase nodes[] = {
      {MSG_SATA_DP, 8, {2, 0, 0xFF, 0xFF}, EFI_SUCCESS},
      {MSG_ATAPI_DP, 8, {2, 0xFF, 0, 0}, EFI_NOT_FOUND},  // port 2, multiplier port 0xFF: no such device
      {MSG_SATA_DP, 12, {2, 0, 0xFF, 0xFF}, EFI_UNSUPPORTED},
      {MSG_USB_DP, 10, {2, 0, 0xFF, 0xFF}, EFI_UNSUPPORTED},
      {MSG_SATA_DP, 10, {1, 0, 0xFF, 0xFF}, EFI_NOT_FOUND},
  };
  for (const NodeCase &n : nodes) {
    // Room for the longest length claimed in the table. Only ten bytes are filled from the header
    // and body; the last two stay zero.
    UINT8 bytes[12] = {MESSAGING_DEVICE_PATH, n.subType, n.length, 0};
    std::memcpy(bytes + 4, n.body, 6);
    EXPECT_EQ(pt->GetDevice(pt, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(bytes), &gotPort, &gotPmp), n.status) << +n.subType << "/" << +n.length;
  }
  EXPECT_EQ(pt->ResetDevice(pt, 2, 0xFFFF), EFI_SUCCESS);
  // Unlike ResetPort, which answers unsupported for an empty port, ResetDevice treats a missing
  // device as a bad parameter.
  EXPECT_EQ(pt->ResetDevice(pt, 1, 0xFFFF), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace storage::testing
