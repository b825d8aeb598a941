// PE/COFF image writer: DOS header, COFF header, optional header with its data directories,
// section table and raw data, then the certificate table.
#include "host/pe/pe_writer.h"

#include <cstring>
#include <stdexcept>

namespace host::pe {
namespace {

constexpr UINT32 kDosHeaderSize = 64;
constexpr UINT32 kPeOffset = 0x80;  // room for a DOS stub that is never run
constexpr UINT32 kCoffHeaderSize = 20;
constexpr UINT32 kSectionHeaderSize = 40;
constexpr UINT32 kDirectorySize = 8;
constexpr UINT32 kChecksumFieldOffset = 64;  // inside the optional header, for both formats
constexpr UINT32 kWinCertificateHeaderSize = 8;

// Rounds up by integer division, so the alignment need not be a power of two but must not be zero.
// 0x201 at 0x200 gives 0x400, while 0x200 stays as it is. Adding in 64 bits keeps a 32-bit value
// near the top from wrapping before the range check.
UINT32 AlignUp(UINT64 value, UINT32 alignment) {
  const UINT64 aligned = (value + alignment - 1) / alignment * alignment;
  if (aligned > 0xFFFFFFFFull) throw std::length_error("PE image beyond 4 GiB");
  return UINT32(aligned);
}

// A cursor over a vector it does not own. Writing or moving past the end grows the vector with
// zeros; moving back and writing overwrites in place and cuts nothing off. Integers go out in the
// host's byte order, so the host must be little-endian, as the file format is.
class Writer {
 public:
  explicit Writer(std::vector<UINT8> &out) : out_(out) {}
  void At(size_t offset) {
    if (out_.size() < offset) out_.resize(offset, 0);
    pos_ = offset;
  }
  void Bytes(const void *p, size_t n) {
    if (out_.size() < pos_ + n) out_.resize(pos_ + n, 0);
    std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  void U8(UINT8 v) { Bytes(&v, 1); }
  void U16(UINT16 v) { Bytes(&v, 2); }
  void U32(UINT32 v) { Bytes(&v, 4); }
  void U64(UINT64 v) { Bytes(&v, 8); }
  size_t Position() const { return pos_; }

 private:
  std::vector<UINT8> &out_;
  size_t pos_ = 0;
};

// Copies with memcpy because a field may sit at an unaligned offset. Nothing is checked here: the
// caller must already know that offset plus the size of T lies within the bytes.
template <typename T>
T Load(std::span<const UINT8> bytes, size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// Patches bytes that already exist. Unlike Writer::Bytes it never grows the vector, so the range
// must be there beforehand.
template <typename T>
void Store(std::vector<UINT8> &bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// The length field counts header and data without the padding, while the returned vector includes
// it. Five bytes of data with no extra header give a length of 13 in a vector of 16 bytes.
std::vector<UINT8> WinCertificate(UINT16 type, std::span<const UINT8> header, std::span<const UINT8> data) {
  const size_t length = kWinCertificateHeaderSize + header.size() + data.size();
  std::vector<UINT8> out(AlignUp(length, 8), 0);
  Store<UINT32>(out, 0, UINT32(length));
  Store<UINT16>(out, 4, kWinCertificateRevision);
  Store<UINT16>(out, 6, type);
  // The empty case is skipped because an empty span may hold a null pointer, which memcpy must not
  // be given even for zero bytes.
  if (!header.empty()) std::memcpy(out.data() + kWinCertificateHeaderSize, header.data(), header.size());
  if (!data.empty()) std::memcpy(out.data() + kWinCertificateHeaderSize + header.size(), data.data(), data.size());
  return out;
}

}  // namespace

// Works in two passes, because the headers come first in the file but hold totals and offsets
// known only once every section is placed. The first pass assigns addresses, the second writes.
// The certificate table and then the checksum are patched in afterwards. Both alignments in the
// plan must be non-zero.
std::vector<UINT8> BuildPeImage(const PeImagePlan &plan) {
  const bool plus = plan.format == PeFormat::Pe32Plus;
  const UINT16 machine = plan.machine != 0 ? plan.machine : (plus ? kMachineX64 : kMachineIa32);
  const UINT64 imageBase = plan.imageBase != 0 ? plan.imageBase : 0x10000000;
  const UINT32 directories = plan.numberOfDataDirectories;
  if (directories > kDirectoryCount) throw std::invalid_argument("more than 16 data directories");
  // With 16 directories a PE32+ optional header takes 112 + 128 = 240 bytes, which puts the
  // section table at 128 + 4 + 20 + 240 = 392. Three sections end at exactly 512, so the headers
  // still fit one 0x200 block; a fourth pushes them to 0x400.
  const UINT32 optionalSize = (plus ? 112 : 96) + directories * kDirectorySize;
  const UINT32 optionalOffset = kPeOffset + 4 + kCoffHeaderSize;
  const UINT32 sectionTable = optionalOffset + optionalSize;
  const UINT32 sectionCount = UINT32(plan.sections.size());
  const UINT32 sizeOfHeaders = AlignUp(sectionTable + sectionCount * kSectionHeaderSize, plan.fileAlignment);

  struct Placed {
    UINT32 virtualAddress, virtualSize, rawOffset, rawSize;
  };
  std::vector<Placed> placed;
  UINT32 nextVirtual = AlignUp(sizeOfHeaders, plan.sectionAlignment);
  UINT32 nextRaw = sizeOfHeaders;
  UINT32 sizeOfCode = 0, sizeOfData = 0, baseOfCode = 0, baseOfData = 0, entry = plan.entryPoint;
  std::array<DataDirectory, kDirectoryCount> dirs = plan.directories;
  for (const PeSection &s : plan.sections) {
    if (s.name.size() > 8) throw std::invalid_argument("section name longer than 8: " + s.name);
    Placed p;
    p.virtualAddress = nextVirtual;
    p.virtualSize = s.virtualSize != 0 ? s.virtualSize : UINT32(s.data.size());
    p.rawSize = AlignUp(s.data.size(), plan.fileAlignment);
    // A section without data takes no room in the file and gets offset 0; the raw data loop below
    // skips it for the same reason.
    p.rawOffset = p.rawSize != 0 ? nextRaw : 0;
    nextRaw += p.rawSize;
    // A section of size zero is counted as one byte, so it still takes a full alignment step and
    // no two sections share an address. Three bytes at 0x1000 put the next section at 0x2000.
    nextVirtual = AlignUp(UINT64(p.virtualAddress) + (p.virtualSize != 0 ? p.virtualSize : 1), plan.sectionAlignment);
    if (s.characteristics & kSectionCode) {
      sizeOfCode += p.rawSize;
      // Zero can mean "not found yet" here because the first section is placed after the headers
      // and so never has address 0.
      if (baseOfCode == 0) baseOfCode = p.virtualAddress;
      if (entry == 0) entry = p.virtualAddress;
    } else {
      sizeOfData += p.rawSize;
      if (baseOfData == 0) baseOfData = p.virtualAddress;
    }
    // The test is on the size, so an entry given with an address but size zero counts as not
    // given. The recorded size is that of the data, not the virtual size.
    if (s.name == ".reloc" && dirs[kDirectoryBaseRelocation].size == 0)
      dirs[kDirectoryBaseRelocation] = {p.virtualAddress, UINT32(s.data.size())};
    placed.push_back(p);
  }
  const UINT32 sizeOfImage = nextVirtual;

  std::vector<UINT8> out;
  Writer w(out);
  w.At(0);
  w.U16(0x5A4D);  // "MZ"
  w.At(0x3C);
  w.U32(kPeOffset);
  w.At(kDosHeaderSize);
  w.At(kPeOffset);
  w.U32(0x00004550);  // "PE\0\0"
  w.U16(machine);
  w.U16(UINT16(sectionCount));
  w.U32(plan.timeDateStamp);
  w.U32(0);
  w.U32(0);
  w.U16(UINT16(optionalSize));
  // Executable, line numbers and debug information stripped; 32-bit machine or large addresses.
  w.U16(UINT16(0x0206 | (plus ? 0x0020 : 0x0100)));

  w.U16(plus ? kMagicPe32Plus : kMagicPe32);
  w.U8(14);
  w.U8(0);
  w.U32(sizeOfCode);
  w.U32(sizeOfData);
  w.U32(0);
  w.U32(entry);
  w.U32(baseOfCode);
  // PE32 stores a 32-bit data base and a 32-bit image base in the eight bytes where PE32+ has one
  // 64-bit image base. The fields that follow keep the same offsets in both formats, which is why
  // one checksum offset serves both. For PE32 only the low half of the image base is written.
  if (plus) {
    w.U64(imageBase);
  } else {
    w.U32(baseOfData);
    w.U32(UINT32(imageBase));
  }
  w.U32(plan.sectionAlignment);
  w.U32(plan.fileAlignment);
  w.U16(0);  // operating system version
  w.U16(0);
  w.U16(0);  // image version
  w.U16(0);
  w.U16(0);  // subsystem version
  w.U16(0);
  w.U32(0);  // Win32VersionValue
  w.U32(sizeOfImage);
  w.U32(sizeOfHeaders);
  w.U32(0);  // checksum, below
  w.U16(plan.subsystem);
  w.U16(0);  // DllCharacteristics
  // Reserve and commit sizes, first for the stack, then for the heap. Their width, eight bytes
  // against four, makes the 16 bytes of difference between the fixed header sizes 112 and 96.
  for (int i = 0; i < 4; ++i) plus ? w.U64(0x10000) : w.U32(0x10000);  // stack and heap
  w.U32(0);  // LoaderFlags
  w.U32(directories);
  // Remembered because the security entry is patched through it once the place of the certificate
  // table is known.
  const UINT32 directoryOffset = UINT32(w.Position());
  for (UINT32 i = 0; i < directories; ++i) {
    w.U32(dirs[i].virtualAddress);
    w.U32(dirs[i].size);
  }

  w.At(sectionTable);
  for (size_t i = 0; i < plan.sections.size(); ++i) {
    // The zeroed array pads short names. A name of eight characters fills it and has no
    // terminator; the length check in the first pass keeps the copy within bounds.
    char name[8] = {};
    std::memcpy(name, plan.sections[i].name.data(), plan.sections[i].name.size());
    w.Bytes(name, 8);
    w.U32(placed[i].virtualSize);
    w.U32(placed[i].virtualAddress);
    w.U32(placed[i].rawSize);
    w.U32(placed[i].rawOffset);
    w.U32(0);
    w.U32(0);
    w.U16(0);
    w.U16(0);
    w.U32(plan.sections[i].characteristics);
  }
  w.At(sizeOfHeaders);
  for (size_t i = 0; i < plan.sections.size(); ++i) {
    if (placed[i].rawSize == 0) continue;
    w.At(placed[i].rawOffset);
    w.Bytes(plan.sections[i].data.data(), plan.sections[i].data.size());
    // Moving the cursor to the end of the raw area is what writes the zero padding: three bytes at
    // 0x200 are followed by zeros up to 0x400.
    w.At(placed[i].rawOffset + placed[i].rawSize);
  }
  out.resize(nextRaw, 0);

  const UINT32 checksumOffset = optionalOffset + kChecksumFieldOffset;
  // The security entry holds a file offset rather than an RVA, since the table lies behind the
  // sections and belongs to none. When the plan has too few directories to contain that entry, the
  // table is left out.
  if (!plan.certificateTable.empty() && directories > kDirectorySecurity) {
    const UINT32 tableOffset = AlignUp(out.size(), 8);
    out.resize(tableOffset, 0);
    out.insert(out.end(), plan.certificateTable.begin(), plan.certificateTable.end());
    Store<UINT32>(out, directoryOffset + kDirectorySecurity * kDirectorySize, tableOffset);
    Store<UINT32>(out, directoryOffset + kDirectorySecurity * kDirectorySize + 4, UINT32(plan.certificateTable.size()));
  }
  // Must come last, because the sum covers the certificate table and its directory entry. Without
  // it the field stays zero.
  if (plan.computeChecksum) Store<UINT32>(out, checksumOffset, PeChecksum(out, checksumOffset));
  return out;
}

PeImagePlan MinimalEfiApplication(PeFormat format, UINT32 padding) {
  PeImagePlan plan;
  plan.format = format;
  PeSection text{".text", {0x31, 0xC0, 0xC3}, 0, kSectionCode | kSectionExecute | kSectionRead};  // xor eax, eax; ret
  PeSection data{".data", {}, 0, kSectionInitializedData | kSectionRead | kSectionWrite};
  const char greeting[] = "Qelvarin test image";
  data.data.assign(greeting, greeting + sizeof greeting);
  // The pattern depends only on the index, so equal paddings give equal images. It starts 13, 180,
  // 91 and repeats after 256 bytes, as 167 is odd.
  for (UINT32 i = 0; i < padding; ++i) data.data.push_back(UINT8(i * 167 + 13));
  // One relocation block over the code page, holding only padding entries.
  PeSection reloc{".reloc", {0x00, 0x10, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0,
                  kSectionInitializedData | kSectionDiscardable | kSectionRead};
  // The code must stay first: the relocation block names page 0x1000, and .text lands there only
  // as the first section under the default alignments.
  plan.sections = {text, data, reloc};
  return plan;
}

// Fields are filled in as the checks pass, so after false the layout may be half filled and must
// not be used. True vouches for the headers up to the directories only; the section table and the
// range of the security entry are not compared with the file.
bool ReadPeLayout(std::span<const UINT8> image, PeLayout &layout) {
  layout = PeLayout{};
  if (image.size() < kDosHeaderSize || Load<UINT16>(image, 0) != 0x5A4D) return false;
  const UINT32 pe = Load<UINT32>(image, 0x3C);
  // Subtracting after the first comparison avoids the overflow that adding to a huge offset could
  // cause. The extra 2 bytes cover the magic, which is read before the optional header's size has
  // been compared with its minimum.
  if (pe > image.size() || image.size() - pe < 4 + kCoffHeaderSize + 2) return false;
  if (Load<UINT32>(image, pe) != 0x00004550) return false;
  layout.peOffset = pe;
  layout.machine = Load<UINT16>(image, pe + 4);
  layout.numberOfSections = Load<UINT16>(image, pe + 6);
  layout.sizeOfOptionalHeader = Load<UINT16>(image, pe + 20);
  layout.optionalHeaderOffset = pe + 4 + kCoffHeaderSize;
  const size_t optional = layout.optionalHeaderOffset;
  if (image.size() - optional < layout.sizeOfOptionalHeader) return false;
  layout.magic = Load<UINT16>(image, optional);
  const bool plus = layout.magic == kMagicPe32Plus;
  if (!plus && layout.magic != kMagicPe32) return false;
  const UINT32 countOffset = plus ? 108 : 92;
  if (layout.sizeOfOptionalHeader < countOffset + 4) return false;
  layout.checksumOffset = UINT32(optional + kChecksumFieldOffset);
  layout.sizeOfHeaders = Load<UINT32>(image, optional + 60);
  layout.numberOfDataDirectories = Load<UINT32>(image, optional + countOffset);
  layout.dataDirectoryOffset = UINT32(optional + countOffset + 4);
  // Dividing the room left keeps a huge count from wrapping in a multiplication. A 240-byte PE32+
  // header gives (240 - 108 - 4) / 8 = 16 entries at most.
  if (layout.numberOfDataDirectories > (layout.sizeOfOptionalHeader - countOffset - 4) / kDirectorySize) return false;
  layout.sectionTableOffset = UINT32(optional + layout.sizeOfOptionalHeader);
  if (layout.numberOfDataDirectories > kDirectorySecurity) {
    layout.security.virtualAddress = Load<UINT32>(image, layout.dataDirectoryOffset + kDirectorySecurity * kDirectorySize);
    layout.security.size = Load<UINT32>(image, layout.dataDirectoryOffset + kDirectorySecurity * kDirectorySize + 4);
  }
  return true;
}

// Adds up little-endian 16-bit words, folding each carry back into the low half, then adds the
// file size. 0xFFFF plus 2 is 0x10001 and folds to 2. A last odd byte counts as a word with a zero
// high byte. The checksum field is skipped as two words, which needs an even checksumOffset.
UINT32 PeChecksum(std::span<const UINT8> image, UINT32 checksumOffset) {
  UINT64 sum = 0;
  for (size_t i = 0; i < image.size(); i += 2) {
    if (i == checksumOffset || i == checksumOffset + 2) continue;
    UINT32 word = image[i];
    if (i + 1 < image.size()) word |= UINT32(image[i + 1]) << 8;
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return UINT32(sum + image.size());
}

std::vector<UINT8> WinCertificatePkcs7(std::span<const UINT8> pkcs7) {
  return WinCertificate(kWinCertificateTypePkcsSignedData, {}, pkcs7);
}

std::vector<UINT8> WinCertificateGuid(const EFI_GUID &certType, std::span<const UINT8> data) {
  return WinCertificate(kWinCertificateTypeEfiGuid, {reinterpret_cast<const UINT8 *>(&certType), sizeof certType}, data);
}

// Cuts at the old table's offset, so anything stored behind that table goes too. An empty new
// table sets the directory entry to zero, which leaves the image unsigned. The checksum is
// recomputed last because the entry is part of the sum.
std::vector<UINT8> WithCertificateTable(std::span<const UINT8> image, std::span<const UINT8> table) {
  PeLayout layout;
  if (!ReadPeLayout(image, layout) || layout.numberOfDataDirectories <= kDirectorySecurity)
    throw std::invalid_argument("not a PE image with a security directory");
  std::vector<UINT8> out(image.begin(), image.end());
  if (layout.security.size != 0 && layout.security.virtualAddress <= out.size())
    out.resize(layout.security.virtualAddress);
  const UINT32 tableOffset = AlignUp(out.size(), 8);
  out.resize(tableOffset, 0);
  out.insert(out.end(), table.begin(), table.end());
  const UINT32 entry = layout.dataDirectoryOffset + kDirectorySecurity * kDirectorySize;
  Store<UINT32>(out, entry, table.empty() ? 0 : tableOffset);
  Store<UINT32>(out, entry + 4, UINT32(table.size()));
  Store<UINT32>(out, layout.checksumOffset, PeChecksum(out, layout.checksumOffset));
  return out;
}

std::vector<std::vector<UINT8>> ExtractPkcs7Signatures(std::span<const UINT8> image) {
  std::vector<std::vector<UINT8>> signatures;
  PeLayout layout;
  if (!ReadPeLayout(image, layout) || layout.security.size == 0) return signatures;
  const size_t start = layout.security.virtualAddress;
  if (start > image.size() || layout.security.size > image.size() - start) return signatures;
  const auto table = image.subspan(start, layout.security.size);
  for (size_t at = 0; table.size() - at > kWinCertificateHeaderSize;) {
    const UINT32 length = Load<UINT32>(table, at);
    const UINT16 type = Load<UINT16>(table, at + 6);
    // A length of 0 would leave the position unchanged and loop forever, and one beyond the rest
    // would copy past the table. Such an entry ends the walk, but signatures already collected are
    // still returned.
    if (length <= kWinCertificateHeaderSize || length > table.size() - at) break;
    if (type == kWinCertificateTypePkcsSignedData)
      signatures.emplace_back(table.begin() + at + kWinCertificateHeaderSize, table.begin() + at + length);
    at += AlignUp(length, 8);
  }
  return signatures;
}

std::vector<UINT8> BuildHostProgramPe(const std::string &program, UINT16 subsystem) {
  PeImagePlan plan;
  plan.subsystem = subsystem;
  plan.sections.push_back({".text", {0xC3}, 0, kSectionCode | kSectionExecute | kSectionRead});  // ret
  if (!program.empty()) {
    std::vector<UINT8> name(program.begin(), program.end());
    // The terminator is part of the section's data, because the reader refuses a name that is not
    // terminated.
    name.push_back(0);
    plan.sections.push_back({kHostProgramSection, std::move(name), 0, kSectionInitializedData | kSectionRead});
  }
  return BuildPeImage(plan);
}

}  // namespace host::pe
