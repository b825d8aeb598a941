/*
 * Builds a simulated platform for each test and supplies the variables and device paths the tests
 * feed to image verification. SetUp creates the platform, puts the variable service into its
 * system table and only then initialises the library, whose gBS and gRT the other helpers use. The
 * setters write variables, StartVerification brings up the policy, and ExecutionInfo and DbMatch
 * read results back from configuration tables. The node builders return packed bytes, which PathOf
 * joins and ends.
 */
#include "security/tests/fixture.h"

#include <cstring>

#include "crypto/digital_signature.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace security::testing {
namespace {

constexpr UINT32 kPlain = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The length counts the 4-byte node header and is stored low byte first: MacNode's 33-byte body
// gives 37, stored as 0x25, 0x00.
Bytes Node(UINT8 type, UINT8 subType, const Bytes &body) {
  Bytes node = {type, subType, UINT8(body.size() + 4), UINT8((body.size() + 4) >> 8)};
  node.insert(node.end(), body.begin(), body.end());
  return node;
}
// Appends the value's raw bytes with no padding between calls, so a UINT32 followed by a UINT64
// lies packed, as device path nodes need.
template <typename T>
void Put(Bytes &out, const T &value) {
  const auto *p = reinterpret_cast<const UINT8 *>(&value);
  out.insert(out.end(), p, p + sizeof(T));
}

}  // namespace

void ImageAuthTest::SetUp() {
  platform_ = std::make_unique<host::HostPlatform>();
  variables_ = std::make_unique<host::VariableService>(store_);
  ASSERT_EQ(variables_->Install(platform_->SystemTable()), EFI_SUCCESS);
  image_ = platform_->CreateTestImage("ImageAuthTest");
  platform_->Memory().SetOwner(image_);
  ASSERT_EQ(PlatformLibInit(image_, platform_->SystemTable()), EFI_SUCCESS);
  security::ResetState();
  support::ResetState();
}

// Both states are reset while the platform still exists, because pool is freed and events are
// closed through its boot services.
void ImageAuthTest::TearDown() {
  security::ResetState();
  support::ResetState();
  variables_.reset();
  platform_.reset();
}

void ImageAuthTest::SetDatabase(const char16_t *name, const Bytes &value) {
  // An empty value means delete: attributes and size are both 0. Deleting a database that was not
  // there answers EFI_NOT_FOUND, which is accepted for an empty value alone.
  const EFI_STATUS status = gRT->SetVariable(name, &kEfiImageSecurityDatabaseGuid, value.empty() ? 0 : kPlain, value.size(), value.data());
  ASSERT_TRUE(status == EFI_SUCCESS || (value.empty() && status == EFI_NOT_FOUND));
}

void ImageAuthTest::SetSecureBoot(UINT8 value) {
  ASSERT_EQ(gRT->SetVariable(u"SecureBoot", &kEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &value), EFI_SUCCESS);
}

void ImageAuthTest::SetAuditMode(UINT8 value) {
  ASSERT_EQ(gRT->SetVariable(u"AuditMode", &kEfiGlobalVariableGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, 1, &value), EFI_SUCCESS);
}

void ImageAuthTest::SetSecureBootSetup(const Bytes &value) {
  ASSERT_EQ(gRT->SetVariable(u"SecureBootSetup", &kSecureBootSetupGuid, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, value.size(), value.data()),
            EFI_SUCCESS);
}

void ImageAuthTest::InstallSignatureService() {
  // The service is started before its protocol is published, so whoever reacts to the protocol
  // finds it running.
  crypto::StartDigitalSignatureService(gBS->AllocatePool, gST);
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gBS->InstallProtocolInterface(&handle, &kQelDigitalSignatureGuid, EFI_NATIVE_INTERFACE, &crypto::SignatureService().protocol), EFI_SUCCESS);
}

void ImageAuthTest::StartVerification() {
  InstallSignatureService();
  ASSERT_EQ(InitSecureBootPolicy(), EFI_SUCCESS);
}

// Entries are packed after a UINTN count: action, size, NUL-terminated UTF-16 name, device path,
// signature list. A path can have an odd length, so fields may be unaligned and are read with
// memcpy or byte by byte. No table gives an empty result.
std::vector<ExecutionEntry> ImageAuthTest::ExecutionInfo() const {
  std::vector<ExecutionEntry> out;
  const auto *table = static_cast<const UINT8 *>(support::FindConfigurationTable(gST, &kEfiImageSecurityDatabaseGuid));
  if (table == nullptr) return out;
  UINTN count = 0;
  std::memcpy(&count, table, sizeof(count));
  const UINT8 *at = table + sizeof(UINTN);
  for (UINTN i = 0; i < count; ++i) {
    ExecutionEntry entry;
    UINT32 infoSize = 0;
    std::memcpy(&entry.action, at, 4);
    std::memcpy(&infoSize, at + 4, 4);
    const UINT8 *p = at + 8;
    for (; p[0] != 0 || p[1] != 0; p += 2) entry.name.push_back(char16_t(p[0] | (p[1] << 8)));
    p += 2;
    const UINTN pathSize = support::DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(p));
    entry.path.assign(p, p + pathSize);
    p += pathSize;
    // The size counts from the entry's first byte, so what remains after the path is the
    // signature, and at + infoSize is the next entry.
    entry.signature.assign(p, at + infoSize);
    out.push_back(std::move(entry));
    at += infoSize;
  }
  return out;
}

void ImageAuthTest::ClearExecutionInfo() {
  gBS->InstallConfigurationTable(&kEfiImageSecurityDatabaseGuid, nullptr);
  // The state's pointer has to go along with the table, or the driver would still hold the old
  // one.
  State().executionInfo = nullptr;
  State().executionInfoSize = 0;
}

std::optional<DbMatchRecord> ImageAuthTest::DbMatch() const {
  const auto *record = static_cast<const DbMatchRecord *>(support::FindConfigurationTable(gST, &kDbMatchRecordGuid));
  if (record == nullptr) return std::nullopt;
  return *record;
}

Bytes PathOf(std::initializer_list<Bytes> nodes) {
  Bytes out;
  for (const auto &n : nodes) out.insert(out.end(), n.begin(), n.end());
  out.insert(out.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return out;
}

Bytes FvNode(const EFI_GUID &volume) {
  Bytes body;
  Put(body, volume);
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, body);
}
Bytes FvFileNode(const EFI_GUID &file) {
  Bytes body;
  Put(body, file);
  return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, body);
}
Bytes MemoryMappedNode(UINT64 start, UINT64 end) {
  Bytes body;
  // The body is 4 + 8 + 8 = 20 bytes, which makes a node of 24.
  Put(body, UINT32(EfiMemoryMappedIO));
  Put(body, start);
  Put(body, end);
  return Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, body);
}
Bytes OffsetNode(UINT64 start, UINT64 end) {
  Bytes body;
  // Four reserved bytes stand before the two offsets.
  Put(body, UINT32(0));
  Put(body, start);
  Put(body, end);
  return Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, body);
}
Bytes PciRootNode(UINT32 uid) {
  Bytes body;
  Put(body, EISA_PNP_ID(0x0A03));
  Put(body, uid);
  return Node(ACPI_DEVICE_PATH, ACPI_DP, body);
}
// The node stores the function before the device, the reverse of the parameters.
Bytes PciNode(UINT8 device, UINT8 function) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device}); }
Bytes FilePathNode(const std::u16string &path) {
  Bytes body;
  for (char16_t c : path) Put(body, c);
  // The terminator is part of the node: a path of 21 characters takes 4 + 22 * 2 = 48 bytes.
  Put(body, char16_t(0));
  return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, body);
}
Bytes VendorMediaNode(const EFI_GUID &guid) {
  Bytes body;
  Put(body, guid);
  return Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, body);
}
Bytes MacNode() {
  // The address field is 32 bytes wide however short the address is; the interface type follows at
  // index 32.
  Bytes body(33, 0);
  body[0] = 0x02;
  body[5] = 0x42;
  body[32] = 1;
  return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, body);
}

}  // namespace security::testing
