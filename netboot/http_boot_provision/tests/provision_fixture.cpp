/*
 * Builds a simulated machine for the provisioning tests and gives them short ways to fill and read
 * it. SetUp brings up variables, HII and configuration routing and hands the last two to the
 * module through State(); TearDown resets that state. The Add helpers publish device paths, root
 * bridges and SMBIOS records from memory the fixture owns, which must keep its address while it is
 * installed. The other helpers translate between strings or numbers and the little-endian bytes of
 * boot options and Setup slots.
 */
#include "netboot/http_boot_provision/tests/provision_fixture.h"

#include <cstring>

#include "host/disk/device_paths.h"
#include "host/hii/package_builder.h"
#include "host/pci/pci_io_device.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "netboot/http_boot_provision/http_boot_provision.h"
#include "support/support.h"
#include "uefi/board_variables.h"
#include "uefi/variable.h"

namespace netboot::testing {

// The board callback fills hii and routing, so it has to have run before State() takes their
// pointers. The resets come before those assignments, which they would otherwise undo, and
// AddRootBridge comes last because it works through gBS.
void ProvisionTest::SetUp() {
  host::HostPlatformOptions options;
  options.board = [this](host::HostPlatform &p) {
    vars = std::make_unique<host::VariableService>(store);
    ASSERT_EQ(vars->Install(p.SystemTable()), EFI_SUCCESS);
    hii = std::make_unique<host::hii::HiiDatabase>(p.BootServices());
    ASSERT_EQ(hii->Install(p.BootServices()), EFI_SUCCESS);
    routing = std::make_unique<host::hii::HiiConfigRouting>();
    ASSERT_EQ(routing->Install(p.BootServices()), EFI_SUCCESS);
  };
  platform = std::make_unique<host::HostPlatform>(options);
  image = platform->CreateTestImage("HttpBootProvision");
  platform->Memory().SetOwner(image);
  ASSERT_EQ(PlatformLibInit(image, platform->SystemTable()), EFI_SUCCESS);
  support::ResetState();
  ResetState();
  State().hiiDatabase = hii->Database();
  State().configRouting = routing->Protocol();
  http = std::make_unique<host::HttpBootConfigDriver>(platform->BootServices(), platform->RuntimeServices());
  AddRootBridge(0, 0);
}

void ProvisionTest::TearDown() {
  ResetState();
  support::ResetState();
}

// Index 2 gives a port at 0:5.1, secondary bus 0x23 and CardLocation 0x2301. Each call needs a new
// index, or two cards share one place and path. gtest's ASSERT macros need a void function, hence
// EXPECT here.
EFI_HANDLE ProvisionTest::AddCard(UINT8 index) {
  const UINT8 port = static_cast<UINT8>(3 + index);
  host::AddPciBridge(platform->Devices().pci, 0, port, 1, static_cast<UINT8>(0x21 + index));
  Card card;
  card.path = host::DevicePathBuilder().PciRoot(0).Pci(port, 1).Pci(0, 1).Mac({0x02, 0, 0, 0, 0, static_cast<UINT8>(index)}, 1).Build();
  // Stored before installing, because the interface pointer is the path's own heap buffer. When
  // cards_ grows, moving a Card keeps that buffer's address, but the reference below is good only
  // until the next push.
  cards_.push_back(std::move(card));
  Card &added = cards_.back();
  EXPECT_EQ(gBS->InstallProtocolInterface(&added.handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, added.path.data()), EFI_SUCCESS);
  EXPECT_EQ(http->AddCard(added.handle, added.path), EFI_SUCCESS);
  return added.handle;
}

void ProvisionTest::AddForeignForms() {
  static const EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  // 0x80 opens the scope that the END opcode closes. The length 23 is 2 header bytes, 16 GUID
  // bytes and the 5 bytes of title, help and flags, so it changes with them.
  std::vector<UINT8> ifr = {EFI_IFR_FORM_SET_OP, 0x80 | 23};
  const auto *g = reinterpret_cast<const UINT8 *>(&kOther);
  ifr.insert(ifr.end(), g, g + 16);
  ifr.insert(ifr.end(), {1, 0, 1, 0, 0, EFI_IFR_END_OP, 2});
  foreignPaths_.push_back(host::DevicePathBuilder().PciRoot(0).Pci(0x14, 0).Build());
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, foreignPaths_.back().data()), EFI_SUCCESS);
  EFI_HII_HANDLE hiiHandle = nullptr;
  ASSERT_EQ(hii->NewPackageList(host::hii::PackageListBytes(kOther, {host::hii::PackageBytes(EFI_HII_PACKAGE_FORMS, ifr)}), handle, &hiiHandle), EFI_SUCCESS);
  // A list of strings only, without a driver handle.
  ASSERT_EQ(hii->NewPackageList(host::hii::MakeStringPackageList(kOther, {{"en-US", {u"x"}}}), nullptr, &hiiHandle), EFI_SUCCESS);
}

EFI_STATUS EFIAPI ProvisionTest::Configuration(EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL *self, void **resources) {
  // The protocol pointer doubles as the address of the RootBridge, which holds only while io is
  // its first member.
  const RootBridge *bridge = reinterpret_cast<const RootBridge *>(self);
  EFI_ACPI_ADDRESS_SPACE_DESCRIPTOR bus{};
  bus.Desc = ACPI_ADDRESS_SPACE_DESCRIPTOR;
  bus.Len = 0x2B;
  bus.ResType = ACPI_ADDRESS_SPACE_TYPE_BUS;
  bus.AddrRangeMin = bridge->bus;
  bus.AddrRangeMax = 0xFF;
  // Both ends of the range count: a bridge starting at 0x80 covers 0x80 to 0xFF, a length of 0x80.
  bus.AddrLen = 0x100 - bridge->bus;
  // The two extra bytes are the end tag; its checksum byte stays zero from the zeroed allocation.
  auto *out = static_cast<UINT8 *>(AllocateZeroPool(sizeof(bus) + 2));
  std::memcpy(out, &bus, sizeof(bus));
  out[sizeof(bus)] = ACPI_END_TAG_DESCRIPTOR;
  *resources = out;
  return EFI_SUCCESS;
}

void ProvisionTest::AddRootBridge(UINT32 uid, UINT8 bus) {
  // Allocated on its own, because the installed interface is the address of io and growing
  // bridges_ must not move it.
  auto bridge = std::make_unique<RootBridge>();
  bridge->io.Configuration = Configuration;
  bridge->bus = bus;
  bridge->path = host::DevicePathBuilder().PciRoot(uid).Build();
  ASSERT_EQ(gBS->InstallProtocolInterface(&bridge->handle, &kEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, bridge->path.data()), EFI_SUCCESS);
  ASSERT_EQ(gBS->InstallProtocolInterface(&bridge->handle, &kEfiPciRootBridgeIoProtocolGuid, EFI_NATIVE_INTERFACE, &bridge->io), EFI_SUCCESS);
  bridges_.push_back(std::move(bridge));
}

// The reserved handle starts at the first record and any other continues after the record it
// names: handle 2 is index 1, so the search resumes at index 2. A null type matches every record.
// At the end the handle returns to the reserved value, so a further call starts over.
EFI_STATUS EFIAPI ProvisionTest::GetNext(const EFI_SMBIOS_PROTOCOL *self, EFI_SMBIOS_HANDLE *handle, EFI_SMBIOS_TYPE *type, EFI_SMBIOS_TABLE_HEADER **record,
                                         EFI_HANDLE *) {
  auto *s = reinterpret_cast<Smbios *>(const_cast<EFI_SMBIOS_PROTOCOL *>(self));
  size_t next = *handle == SMBIOS_HANDLE_PI_RESERVED ? 0 : *handle;  // handles are index + 1
  for (; next < s->records.size(); ++next) {
    if (type != nullptr && s->records[next][0] != *type) continue;
    *handle = static_cast<EFI_SMBIOS_HANDLE>(next + 1);
    *record = reinterpret_cast<EFI_SMBIOS_TABLE_HEADER *>(s->records[next].data());
    return EFI_SUCCESS;
  }
  *handle = SMBIOS_HANDLE_PI_RESERVED;
  return EFI_NOT_FOUND;
}

void ProvisionTest::AddOnboardDevice(UINT8 instance, UINT16 location, UINT8 type, UINT8 length) {
  // Location 0x2101 puts 0x21 at offset 9 and 0x01 at offset 10, the last byte of a record of the
  // default length 0x0B.
  std::vector<UINT8> record = {41, length, 0, 0, 1, static_cast<UINT8>(0x80 | type), instance, 0, 0, static_cast<UINT8>(location >> 8),
                               static_cast<UINT8>(location)};
  // A shorter length really cuts the record: 0x0A drops the device/function byte. The type and
  // length bytes stay in any case.
  record.resize(std::max<size_t>(length, 2));
  record[1] = length;
  // The strings follow the formatted part directly: string 1, its terminator and the zero that
  // ends the set.
  record.insert(record.end(), {'N', 'I', 'C', 0, 0});
  smbios_.records.push_back(std::move(record));
  InstallSmbios();
}

void ProvisionTest::InstallSmbios() {
  // Later records only join the vector GetNext reads. SetUp does not come here, so a test that
  // adds no record runs without this protocol.
  if (smbiosInstalled_) return;
  smbios_.protocol.GetNext = GetNext;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kEfiSmbiosProtocolGuid, EFI_NATIVE_INTERFACE, &smbios_.protocol), EFI_SUCCESS);
  smbiosInstalled_ = true;
}

std::optional<std::vector<UINT8>> ProvisionTest::Variable(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes) {
  UINTN size = 0;
  // The first call passes no buffer and only learns the size; an absent variable answers
  // differently and ends here as nullopt.
  if (gRT->GetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return std::nullopt;
  std::vector<UINT8> data(size);
  if (gRT->GetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, attributes, &size, data.data()) != EFI_SUCCESS) return std::nullopt;
  return data;
}

EFI_STATUS ProvisionTest::SetVariable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const std::vector<UINT8> &data) {
  // Empty data means a size of 0, which deletes the variable instead of storing an empty one.
  return gRT->SetVariable(reinterpret_cast<const CHAR16 *>(name.c_str()), &guid, attributes, data.size(), const_cast<UINT8 *>(data.data()));
}

std::vector<UINT16> ProvisionTest::BootOrder() {
  std::vector<UINT16> out;
  if (auto order = Variable(u"BootOrder", kEfiGlobalVariableGuid))
    for (size_t i = 0; i + 1 < order->size(); i += 2) out.push_back(static_cast<UINT16>((*order)[i] | (*order)[i + 1] << 8));
  return out;
}

UINT16 ProvisionTest::AddOption(UINT16 number, const std::u16string &description, const std::string &uri) {
  host::DevicePathBuilder builder;
  builder.Append(host::DevicePathBuilder().PciRoot(0).Pci(3, 1).Pci(0, 1).Mac({2, 0, 0, 0, 0, 9}, 1).Build()).Ipv4();
  if (!uri.empty()) builder.Uri(uri);
  const std::vector<UINT8> path = builder.Build();
  // A load option starts with four attribute bytes, where 1 means active, and the length of the
  // path list, low byte first. The description and the path follow.
  std::vector<UINT8> body = {1, 0, 0, 0, static_cast<UINT8>(path.size()), static_cast<UINT8>(path.size() >> 8)};
  for (char16_t c : description) body.insert(body.end(), {static_cast<UINT8>(c), static_cast<UINT8>(c >> 8)});
  body.insert(body.end(), {0, 0});
  body.insert(body.end(), path.begin(), path.end());
  char16_t name[16];
  // Boot option names carry four upper-case hex digits: 0x2A becomes Boot002A.
  for (int i = 0; i < 4; ++i) name[4 + i] = u"0123456789ABCDEF"[(number >> (12 - 4 * i)) & 0xF];
  std::memcpy(name, u"Boot", 8);
  name[8] = 0;
  EXPECT_EQ(SetVariable(name, kEfiGlobalVariableGuid, 7, body), EFI_SUCCESS);
  // The number goes to the end of the present order, without a check for one already there.
  std::vector<UINT16> order = BootOrder();
  order.push_back(number);
  std::vector<UINT8> bytes;
  for (UINT16 n : order) bytes.insert(bytes.end(), {static_cast<UINT8>(n), static_cast<UINT8>(n >> 8)});
  EXPECT_EQ(SetVariable(u"BootOrder", kEfiGlobalVariableGuid, 7, bytes), EFI_SUCCESS);
  return number;
}

std::u16string ProvisionTest::Description(UINT16 number) {
  char16_t name[9];
  std::memcpy(name, u"Boot", 8);
  for (int i = 0; i < 4; ++i) name[4 + i] = u"0123456789ABCDEF"[(number >> (12 - 4 * i)) & 0xF];
  name[8] = 0;
  auto body = Variable(name, kEfiGlobalVariableGuid);
  // Tells a deleted option from one whose description is empty, which gives an empty string.
  if (!body) return u"<none>";
  std::u16string out;
  for (size_t at = 6; at + 1 < body->size(); at += 2) {
    const char16_t c = static_cast<char16_t>((*body)[at] | (*body)[at + 1] << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

std::vector<UINT8> ProvisionTest::EmptySetup() {
  // Zeroes also mean mode 0, an empty option list and slots with instance 0, so a test sets only
  // what it needs.
  std::vector<UINT8> setup(kSetupVariableSize, 0);
  setup[kSetupNetworkBackup] = kNoNetworkBackup;
  return setup;
}

void ProvisionTest::SetSlot(std::vector<UINT8> &setup, size_t index, UINT8 nic, UINT8 ipVersion, const std::u16string &description, const std::u16string &uri) {
  UINT8 *slot = setup.data() + kSetupHttpSlots + index * kHttpBootSlotSize;
  // Cleared first, so that no tail of a longer old text remains. Text that fills its field gets no
  // terminator and anything longer is cut.
  std::memset(slot, 0, kHttpBootSlotSize);
  slot[0] = nic;
  slot[1] = ipVersion;
  for (size_t i = 0; i < description.size() && i < kSlotDescriptionChars; ++i) std::memcpy(slot + kSlotDescription + 2 * i, &description[i], 2);
  for (size_t i = 0; i < uri.size() && i < kSlotUriChars; ++i) std::memcpy(slot + kSlotUri + 2 * i, &uri[i], 2);
}

std::u16string ProvisionTest::SlotText(const std::vector<UINT8> &setup, size_t index, bool uri) {
  const UINT8 *field = setup.data() + kSetupHttpSlots + index * kHttpBootSlotSize + (uri ? kSlotUri : kSlotDescription);
  const size_t chars = uri ? kSlotUriChars : kSlotDescriptionChars;
  std::u16string out;
  for (size_t i = 0; i < chars; ++i) {
    const char16_t c = static_cast<char16_t>(field[2 * i] | field[2 * i + 1] << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace netboot::testing
