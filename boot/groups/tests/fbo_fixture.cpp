/*
 * Turns boot priorities and device-order records into little-endian bytes and back, so a test can
 * store a variable, run the boot code and compare plain vectors. One encoder and one parser serve
 * the three record formats, told apart by entry size and by what the length field counts.
 * FakeMedia publishes disks through gBS and owns the protocol structures behind them until its
 * destructor uninstalls them, so it must go before the boot services do. The other functions read
 * State().bootOptions in list order.
 */
#include "boot/groups/tests/fbo_fixture.h"

#include <cstring>

#include "boot/boot_manager.h"
#include "lib/uefi_lib.h"
#include "uefi/protocol/block_io.h"
#include "uefi/protocol/simple_file_system.h"

namespace boot::testing {

namespace {

// Byte 0 is the mode and each list starts where the one before it ends: 1 + 16 * 2 = 33, 33 + 16 *
// 2 = 65, and 65 + 32 * 2 = 129, the size PrioritiesBytes allocates. A changed capacity shifts the
// later offsets and that size.
constexpr size_t kListOffsets[3] = {1, 33, 65};
constexpr size_t kListCapacities[3] = {16, 16, 32};

void Put16(std::vector<UINT8> &out, UINT32 v) {
  out.push_back(static_cast<UINT8>(v));
  out.push_back(static_cast<UINT8>(v >> 8));
}
void Put32(std::vector<UINT8> &out, UINT32 v) {
  Put16(out, v);
  Put16(out, v >> 16);
}
UINT32 Get16(const std::vector<UINT8> &b, size_t at) { return static_cast<UINT32>(b[at] | b[at + 1] << 8); }
UINT32 Get32(const std::vector<UINT8> &b, size_t at) { return Get16(b, at) | Get16(b, at + 2) << 16; }

std::vector<UINT8> OrderBytes(const std::vector<Record> &records, size_t entrySize, bool wholeLength) {
  std::vector<UINT8> out;
  for (const Record &r : records) {
    Put32(out, r.type);
    // The length counts its own 2 bytes and the entries, and with wholeLength the 4-byte type too.
    // Two 2-byte entries give 2 + 4 = 6 or 6 + 4 = 10; the record takes 10 bytes either way.
    Put16(out, static_cast<UINT32>((wholeLength ? 6 : 2) + entrySize * r.entries.size()));
    for (UINT32 e : r.entries) entrySize == 4 ? Put32(out, e) : Put16(out, e);
  }
  return out;
}

std::vector<Record> ParseOrder(const std::vector<UINT8> &b, size_t entrySize, bool wholeLength) {
  std::vector<Record> out;
  for (size_t at = 0; at + 6 <= b.size();) {
    const size_t length = Get16(b, at + 4);
    const size_t entries = (length - (wholeLength ? 6 : 2)) / entrySize;
    Record r{Get32(b, at), {}};
    // The length is data under test and may claim more than is there; the second condition keeps
    // the reads inside the buffer, so a cut record yields its whole entries.
    for (size_t i = 0; i < entries && at + 6 + (i + 1) * entrySize <= b.size(); ++i)
      r.entries.push_back(entrySize == 4 ? Get32(b, at + 6 + 4 * i) : Get16(b, at + 6 + 2 * i));
    out.push_back(r);
    at += wholeLength ? length : 4 + length;
    // With wholeLength a zero length would leave the position where it is and the loop would not
    // end.
    if (length == 0) break;
  }
  return out;
}

}  // namespace

std::vector<UINT8> PrioritiesBytes(const Priorities &p) {
  std::vector<UINT8> out(129, 0);
  out[0] = p.mode;
  const std::vector<UINT16> *lists[3] = {&p.legacy, &p.uefi, &p.dual};
  for (size_t l = 0; l < 3; ++l)
    for (size_t i = 0; i < kListCapacities[l]; ++i) {
      // Unused slots get 0x00FF, where ParsePriorities stops; entries past a list's capacity are
      // dropped.
      const UINT16 v = i < lists[l]->size() ? (*lists[l])[i] : 0x00FF;
      out[kListOffsets[l] + 2 * i] = static_cast<UINT8>(v);
      out[kListOffsets[l] + 2 * i + 1] = static_cast<UINT8>(v >> 8);
    }
  return out;
}

Priorities ParsePriorities(const std::vector<UINT8> &bytes) {
  Priorities p;
  // 0xEE marks a mode that could not be read, the same value GetPriorities gives for a missing
  // variable.
  p.mode = bytes.empty() ? 0xEE : bytes[0];
  std::vector<UINT16> *lists[3] = {&p.legacy, &p.uefi, &p.dual};
  for (size_t l = 0; l < 3; ++l)
    for (size_t i = 0; i < kListCapacities[l] && kListOffsets[l] + 2 * i + 1 < bytes.size(); ++i) {
      const UINT16 v = static_cast<UINT16>(Get16(bytes, kListOffsets[l] + 2 * i));
      if (v == 0x00FF) break;
      lists[l]->push_back(v);
    }
  return p;
}

std::vector<UINT16> Rows(UINT16 n) {
  std::vector<UINT16> out;
  for (UINT16 i = 0; i < n; ++i) out.push_back(i);
  return out;
}

std::vector<UINT8> UefiOrderBytes(const std::vector<Record> &records) { return OrderBytes(records, 4, false); }
std::vector<UINT8> LegacyOrderBytes(const std::vector<Record> &records) { return OrderBytes(records, 2, false); }
std::vector<UINT8> SceOrderBytes(const std::vector<Record> &records) { return OrderBytes(records, 2, true); }
std::vector<Record> ParseUefiOrder(const std::vector<UINT8> &bytes) { return ParseOrder(bytes, 4, false); }
std::vector<Record> ParseLegacyOrder(const std::vector<UINT8> &bytes) { return ParseOrder(bytes, 2, false); }
std::vector<Record> ParseSceOrder(const std::vector<UINT8> &bytes) { return ParseOrder(bytes, 2, true); }

// The protocol database keeps pointers to these members and blockIo.Media points at media, so a
// Device must not move once installed. Holding it by unique_ptr lets the vector grow without
// moving it.
struct FakeMedia::Device {
  EFI_BLOCK_IO_MEDIA media{};
  EFI_BLOCK_IO_PROTOCOL blockIo{};
  EFI_BLOCK_IO_MEDIA partitionMedia{};
  EFI_BLOCK_IO_PROTOCOL partitionIo{};
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL fileSystem{};
  std::vector<UINT8> path, partitionPath;
  EFI_HANDLE handle = nullptr, partition = nullptr;
};

FakeMedia::FakeMedia() = default;

FakeMedia::~FakeMedia() {
  for (auto &d : devices_) {
    // Mirrors AddDisk: the file system sits on the partition's handle if there is one, else on the
    // disk's. The same interface pointers are passed because an uninstall matches on them.
    if (d->partition != nullptr)
      gBS->UninstallMultipleProtocolInterfaces(d->partition, &kEfiDevicePathProtocolGuid, d->partitionPath.data(), &kEfiBlockIoProtocolGuid, &d->partitionIo,
                                               &kEfiSimpleFileSystemProtocolGuid, &d->fileSystem, nullptr);
    if (d->partition == nullptr)
      gBS->UninstallMultipleProtocolInterfaces(d->handle, &kEfiSimpleFileSystemProtocolGuid, &d->fileSystem, nullptr);
    gBS->UninstallMultipleProtocolInterfaces(d->handle, &kEfiDevicePathProtocolGuid, d->path.data(), &kEfiBlockIoProtocolGuid, &d->blockIo, nullptr);
  }
}

EFI_HANDLE FakeMedia::AddDisk(const std::vector<UINT8> &path, UINT64 bytes, bool partition) {
  auto d = std::make_unique<Device>();
  d->path = path;
  // Sizes such as 32,001,000,000 bytes are whole blocks of 1000 bytes, not of 512.
  d->media.BlockSize = bytes % 512 == 0 ? 512 : 1000;
  // An index, hence the - 1: 1,000,000,000 / 512 = 1,953,125 blocks, the last being 1,953,124. The
  // size has to cover at least one block, or the subtraction wraps.
  d->media.LastBlock = bytes / d->media.BlockSize - 1;
  d->media.MediaPresent = TRUE;
  d->media.RemovableMedia = TRUE;
  d->blockIo.Media = &d->media;
  if (gBS->InstallMultipleProtocolInterfaces(&d->handle, &kEfiDevicePathProtocolGuid, d->path.data(), &kEfiBlockIoProtocolGuid, &d->blockIo, nullptr) !=
      EFI_SUCCESS)
    return nullptr;
  if (partition) {
    static constexpr EFI_GUID kPartitionGuid = {0x0F0B0A01, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
    d->partitionPath = host::DevicePathBuilder().Append(path).HardDrive(1, 2048, 4096, kPartitionGuid).Build();
    // Copies the present and removable flags; the shape is then set to 4096 blocks of 512 bytes,
    // as in the HardDrive node, whatever the disk's size.
    d->partitionMedia = d->media;
    d->partitionMedia.LogicalPartition = TRUE;
    d->partitionMedia.LastBlock = 4095;
    d->partitionMedia.BlockSize = 512;
    d->partitionIo.Media = &d->partitionMedia;
    gBS->InstallMultipleProtocolInterfaces(&d->partition, &kEfiDevicePathProtocolGuid, d->partitionPath.data(), &kEfiBlockIoProtocolGuid,
                                           &d->partitionIo, &kEfiSimpleFileSystemProtocolGuid, &d->fileSystem, nullptr);
  } else {
    gBS->InstallMultipleProtocolInterfaces(&d->handle, &kEfiSimpleFileSystemProtocolGuid, &d->fileSystem, nullptr);
  }
  // Read before the move, which leaves d null.
  EFI_HANDLE handle = d->handle;
  devices_.push_back(std::move(d));
  return handle;
}

// Null both for an unknown disk and for one added without a partition.
EFI_HANDLE FakeMedia::Partition(EFI_HANDLE disk) const {
  for (const auto &d : devices_)
    if (d->handle == disk) return d->partition;
  return nullptr;
}

std::vector<UINT8> FakeMedia::PartitionPath(EFI_HANDLE disk) const {
  for (const auto &d : devices_)
    if (d->handle == disk) return d->partitionPath;
  return {};
}

void FakeMedia::SetMedia(EFI_HANDLE disk, UINT64 lastBlock, UINT32 blockSize) {
  for (auto &d : devices_)
    if (d->handle == disk) {
      // Seen at the next read through blockIo.Media; the partition has its own copy and keeps its
      // shape.
      d->media.LastBlock = lastBlock;
      d->media.BlockSize = blockSize;
    }
}

std::vector<UINT32> PrioritiesOfList() {
  std::vector<UINT32> out;
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) out.push_back(o->Priority);
  return out;
}

std::vector<UINT32> AttributesOfList() {
  std::vector<UINT32> out;
  for (const BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next) out.push_back(o->Attributes);
  return out;
}

BootOption *FindOption(UINT16 number) {
  for (BootOption *o = State().bootOptions.First; o != nullptr; o = o->Next)
    if (o->BootOptionNumber == number) return o;
  return nullptr;
}

}  // namespace boot::testing
