/*
 * Brings up a simulated board, runs the PCI host bridge driver on it, and converts descriptor
 * lists for the tests. Boot() ends the old session and opens a new one, and Start() then calls the
 * driver's entry point, so variables meant for the driver are written between the two. The board
 * outlives the session, so a second Boot() acts as the next boot of the same machine.
 */
#include "pci/tests/pci_fixture.h"

#include <cstring>

#include "lib/memory_lib.h"
#include "statuscode/lib/report_status_code_lib.h"
#include "support/support.h"
#include "uefi/event_groups.h"

namespace pci::testing {

PciTest::PciTest() {
  bootOptions.postManager = false;
  bootOptions.ownVariables = true;
}

// The session goes before the boards because it was built on *board.
PciTest::~PciTest() {
  ResetState();
  support::ResetState();
  session.reset();
  bootBoard.reset();
  board.reset();
}

void PciTest::Boot() {
  ResetState();
  support::ResetState();
  session.reset();
  if (!bootBoard) bootBoard = std::make_unique<host::BootBoard>(bootOptions);
  // The lambda captures this, not the current bootBoard, so a board kept across boots attaches
  // whichever bootBoard exists when it runs.
  boardOptions.customize = [this](host::HostPlatform &p) {
    bootBoard->Attach(p);
    if (customize) customize(p);
  };
  if (!board) board = std::make_unique<host::Board>(boardOptions);
  session = std::make_unique<host::BoardSession>(*board);
  image = Platform().CreateTestImage("PciHostBridgeResDxe");
  Platform().Memory().SetOwner(image);
  ASSERT_EQ(PlatformLibInit(image, Platform().SystemTable()), EFI_SUCCESS);
  StatusCodeLibInit();
}

EFI_STATUS PciTest::Start() { return PciHostBridgeEntry(image, gST); }

// A fatal failure inside Boot() returns only from Boot(), so Start() is still called after it.
void PciTest::BootAndStart() {
  Boot();
  ASSERT_EQ(Start(), EFI_SUCCESS);
}

void PciTest::Enumerate() { ASSERT_EQ(session->PciBus()->ConnectRootBridges(), EFI_SUCCESS); }

void PciTest::SignalReadyToBoot() {
  EFI_EVENT event = nullptr;
  // The event joins the ready-to-boot group with an empty callback; signalling one member notifies
  // the whole group, including the driver's own events.
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void *) {}, nullptr, &kEfiEventReadyToBootGuid, &event), EFI_SUCCESS);
  gBS->SignalEvent(event);
  gBS->CloseEvent(event);
}

// The edit starts from working defaults, so a test changes only the bytes it is about.
void PciTest::WriteSetup(const std::function<void(std::vector<UINT8> &)> &edit) {
  std::vector<UINT8> setup(kSetupVariableSize, 0);
  setup[kSetupAbove4GDecode] = 1;
  setup[kSetupRootHotPlug] = 1;
  setup[kSetupPadBuses] = 1;
  setup[kSetupPadIo] = 4;
  setup[kSetupPadMem32] = 16;
  setup[kSetupPadPMem32] = 16;
  edit(setup);
  ASSERT_EQ(gRT->SetVariable(u"Setup", &kSetupVariableGuid, 7, setup.size(), setup.data()), EFI_SUCCESS);
}

// Asks for tables by index until the call fails and returns a copy of the DSDT, or an empty vector
// when the protocol or the table is absent.
std::vector<UINT8> PciTest::Dsdt() {
  auto *sdt = static_cast<EFI_ACPI_SDT_PROTOCOL *>(nullptr);
  gBS->LocateProtocol(&kEfiAcpiSdtProtocolGuid, nullptr, reinterpret_cast<void **>(&sdt));
  for (UINTN i = 0; sdt != nullptr; ++i) {
    EFI_ACPI_SDT_HEADER *t = nullptr;
    EFI_ACPI_TABLE_VERSION v = 0;
    UINTN key = 0;
    if (sdt->GetAcpiTable(i, &t, &v, &key) != EFI_SUCCESS) break;
    if (t->Signature == kAcpiDsdtSignature) return {reinterpret_cast<UINT8 *>(t), reinterpret_cast<UINT8 *>(t) + t->Length};
  }
  return {};
}

EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR Qword(UINT8 type, UINT64 granularity, UINT64 min, UINT64 max, UINT64 length, UINT8 flags) {
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d{};
  d.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  // The length leaves out the 3-byte header: 46 - 3 = 43 = 0x2B.
  d.Len = 0x2B;
  d.ResType = type;
  d.SpecificFlag = flags;
  d.AddrSpaceGranularity = granularity;
  d.AddrRangeMin = min;
  d.AddrRangeMax = max;
  d.AddrLen = length;
  return d;
}

// Packs the descriptors back to back and closes with the 2-byte end tag: two descriptors give 2 *
// 46 + 2 = 94 bytes.
std::vector<UINT8> List(std::initializer_list<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR> descriptors) {
  std::vector<UINT8> out(descriptors.size() * sizeof(EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR));
  size_t at = 0;
  for (const auto &d : descriptors) {
    std::memcpy(out.data() + at, &d, sizeof(d));
    at += sizeof(d);
  }
  out.push_back(ACPI_END_TAG_DESCRIPTOR);
  out.push_back(0);
  return out;
}

// Takes ownership of the list and frees it. Null gives an empty result.
std::vector<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR> TakeList(void *list) {
  std::vector<EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR> out;
  const auto *at = static_cast<const UINT8 *>(list);
  while (at != nullptr && at[0] == ACPI_ADDRESS_SPACE_DESCRIPTOR) {
    EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR d;
    // Descriptors are 46 bytes apart and so not aligned, hence the copy.
    std::memcpy(&d, at, sizeof(d));
    out.push_back(d);
    at += sizeof(d);
  }
  if (list != nullptr) FreePool(list);
  return out;
}

}  // namespace pci::testing
