#include "smbios/tests/fixup_fixture.h"

#include "ipmi/bmc_send.h"
#include "smbios/board_fixups.h"
#include "smbios/records.h"

namespace smbios::testing {

ModelTransport::ModelTransport(host::BmcModel &model) : model_(model), wrapper_{{kEfiDxeIpmiTransportRevision, Send, nullptr, nullptr}, this} {}

EFI_STATUS ModelTransport::Install(host::ProtocolDb &db) {
  return db.InstallProtocolInterface(&handle_, &kEfiDxeIpmiTransportGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol);
}

EFI_STATUS EFIAPI ModelTransport::Send(EfiDxeIpmiTransport *self, UINT8 netFunction, UINT8 lun, UINT8 command, UINT8 *data, UINT8 dataSize,
                                       UINT8 *response, UINT8 *responseSize) {
  // The cast works only while protocol stays the first member of Wrapper, so that both share one
  // address.
  ModelTransport *t = reinterpret_cast<Wrapper *>(self)->owner;
  // Network function and LUN share the first byte: 0x0A with LUN 0 becomes 0x28.
  std::vector<UINT8> request{UINT8((netFunction << 2) | lun), command};
  request.insert(request.end(), data, data + dataSize);
  const std::optional<std::vector<UINT8>> wire = t->model_.Respond(request);
  // A usable answer has the two header bytes and at least a completion code; body then starts at
  // that code.
  if (!wire || wire->size() < 3) return EFI_TIMEOUT;
  const std::vector<UINT8> body(wire->begin() + 2, wire->end());
  if (body[0] == 0x7F || body[0] >= 0xBF) {
    response[0] = body[0];
    *responseSize = 1;
    return EFI_DEVICE_ERROR;
  }
  if (body.size() > *responseSize) return EFI_BUFFER_TOO_SMALL;
  std::copy(body.begin(), body.end(), response);
  *responseSize = UINT8(body.size());
  return EFI_SUCCESS;
}

std::vector<UINT8> BoardFruImage(UINT32 minutes) {
  std::vector<UINT8> fru(64, 0);
  // Offsets count 8-byte units, so the 1 in the fourth byte puts the board area at byte 8. The
  // seven bytes sum to 2, which makes the checksum 0xFE.
  const UINT8 header[8] = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  std::copy(header, header + 8, fru.begin());
  UINT8 sum = 0;
  for (int i = 0; i < 7; i++) sum = UINT8(sum + fru[i]);
  fru[7] = UINT8(-sum);
  // The board area at 8, two blocks: version, length, language, the date, then no fields.
  fru[8] = 0x01, fru[9] = 0x02, fru[10] = 0x00;
  // Three bytes, low byte first: 14832630 (0xE253F6) is stored as F6 53 E2.
  fru[11] = UINT8(minutes), fru[12] = UINT8(minutes >> 8), fru[13] = UINT8(minutes >> 16);
  fru[14] = 0xC1;
  sum = 0;
  for (int i = 8; i < 23; i++) sum = UINT8(sum + fru[i]);
  fru[23] = UINT8(-sum);
  return fru;
}

void FixupTest::SetUp() {
  SmbiosTest::SetUp();
  // A skip in the base SetUp returns only from that function, so it has to be checked here.
  if (IsSkipped()) return;
  ipmi::SendState() = ipmi::BmcSendState{};
  Fixups() = FixupState{};
  MakeBoardStore();
  InitProtocols(S());
  transport = std::make_unique<ModelTransport>(bmc);
  havrox = std::make_unique<host::HavroxDriverStandIn>();
  memory = std::make_unique<host::AmdMemSmbiosStandIn>();
  ASSERT_EQ(transport->Install(Platform().Protocols()), EFI_SUCCESS);
  ASSERT_EQ(havrox->Install(Platform().Protocols()), EFI_SUCCESS);
  ASSERT_EQ(memory->Install(Platform().Protocols()), EFI_SUCCESS);
}

void FixupTest::TearDown() {
  ipmi::SendState() = ipmi::BmcSendState{};
  SmbiosTest::TearDown();
}

std::vector<std::vector<UINT8>> FixupTest::RecordsOf(UINT8 type) {
  const std::vector<UINT8> table = TableBytes(S());
  std::vector<std::vector<UINT8>> out;
  for (const RecordInfo &r : Records(S()))
    if (r.type == type) out.emplace_back(table.begin() + std::ptrdiff_t(r.offset), table.begin() + std::ptrdiff_t(r.offset + r.size));
  return out;
}

std::string FixupTest::StringAt(const std::vector<UINT8> &record, UINTN n) {
  UINTN offset = 0, length = 0;
  if (GoToString(record, n, &offset, &length) != EFI_SUCCESS) return "";
  return std::string(reinterpret_cast<const char *>(record.data() + offset), length);
}

std::vector<UINT8> FixupTest::RunFixup(FixupFunction fixup, const std::vector<UINT8> &record, UINT8 instance) {
  std::vector<UINT8> buffer(record.size() + kFixupSpare, 0);
  std::copy(record.begin(), record.end(), buffer.begin());
  UINT16 size = UINT16(record.size());
  Fixups().action = kFixupStore;
  Fixups().instance = instance;
  (void)fixup(UINT16(record[2] | (record[3] << 8)), buffer, &size);
  // The fix-up may have changed size; the unused spare room is cut off before the record is
  // measured.
  buffer.resize(size);
  EXPECT_EQ(RecordSize(buffer), size) << "the copy is no longer one measured record";
  return buffer;
}

}  // namespace smbios::testing
