/*
 * Turns a list of variables into one flat run of bytes and back, and keeps that run in a file.
 * Construction reads the whole file through Parse, and Save writes what Serialize yields, so those
 * two must agree field by field on order and width. Changes to the list reach the file only when
 * Save is called.
 */
#include "host/vars/variable_store.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "lib/base_lib.h"

namespace host {

namespace {

constexpr UINT64 kMagic = 0x524F545352415651ull;  // "QVARSTOR"
constexpr UINT32 kVersion = 1;
// One variable's fixed part: attributes, name bytes, data bytes, GUID, time stamp, count.
constexpr UINTN kEntryHead = 4 + 4 + 4 + 16 + 16 + 8;

void Append(std::vector<UINT8> &out, const void *bytes, UINTN size) {
  UINTN at = out.size();
  out.resize(at + size);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (size != 0) std::memcpy(out.data() + at, bytes, size);
}

template <typename T>
void Put(std::vector<UINT8> &out, const T &value) {
  // Copies the value as it lies in memory, so T must be trivially copyable and its width and byte
  // order become part of the format.
  Append(out, &value, sizeof(T));
}

}  // namespace

VariableStore::VariableStore(std::string file) : file_(std::move(file)) {
  std::ifstream in(file_, std::ios::binary);
  // A file that cannot be opened gives an empty store, as on a first start.
  if (!in) return;
  std::vector<UINT8> bytes{std::istreambuf_iterator<char>(in), {}};
  auto parsed = Parse(bytes);
  if (!parsed) throw std::runtime_error("variable store: " + file_ + " is not a variable store");
  variables_ = std::move(*parsed);
}

// The pointer goes into the vector, so adding or removing variables can invalidate it.
StoredVariable *VariableStore::Find(const std::u16string &name, const EFI_GUID &guid) {
  for (auto &v : variables_)
    if (v.guid == guid && v.name == name) return &v;
  return nullptr;
}

// A 16-byte header, then 52 fixed bytes per entry followed by name and data: one variable with a
// two-character name and 3 data bytes takes 16 + 52 + 4 + 3 = 75.
std::vector<UINT8> VariableStore::Serialize() const {
  std::vector<UINT8> out;
  Put(out, kMagic);
  Put(out, kVersion);
  Put(out, static_cast<UINT32>(variables_.size()));
  for (const auto &v : variables_) {
    Put(out, v.attributes);
    Put(out, static_cast<UINT32>(v.name.size() * sizeof(char16_t)));
    Put(out, static_cast<UINT32>(v.data.size()));
    Put(out, v.guid);
    Put(out, v.timeStamp);
    Put(out, v.monotonicCount);
    Append(out, v.name.data(), v.name.size() * sizeof(char16_t));
    Append(out, v.data.data(), v.data.size());
  }
  return out;
}

std::optional<std::vector<StoredVariable>> VariableStore::Parse(std::span<const UINT8> bytes) {
  ByteReader in(bytes);
  UINT64 magic = 0;
  UINT32 version = 0, count = 0;
  if (!in.Read(magic) || !in.Read(version) || !in.Read(count) || magic != kMagic || version != kVersion) return std::nullopt;
  // Each entry takes at least its fixed part: a count the bytes cannot hold is a lie.
  if (count > in.Remaining() / kEntryHead) return std::nullopt;
  std::vector<StoredVariable> variables;
  variables.reserve(count);
  for (UINT32 i = 0; i < count; ++i) {
    StoredVariable v;
    UINT32 nameBytes = 0, dataBytes = 0;
    if (!in.Read(v.attributes) || !in.Read(nameBytes) || !in.Read(dataBytes) || !in.Read(v.guid) || !in.Read(v.timeStamp) ||
        !in.Read(v.monotonicCount))
      return std::nullopt;
    std::span<const UINT8> name, data;
    // The name length is in bytes, so it must be even and not zero; empty data is accepted.
    if (nameBytes == 0 || nameBytes % 2 != 0 || !in.ReadSpan(nameBytes, name) || !in.ReadSpan(dataBytes, data)) return std::nullopt;
    v.name.resize(nameBytes / 2);
    std::memcpy(v.name.data(), name.data(), nameBytes);
    if (v.name.find(u'\0') != std::u16string::npos) return std::nullopt;
    v.data.assign(data.begin(), data.end());
    variables.push_back(std::move(v));
  }
  // Bytes left after the last entry mean the count and the contents disagree.
  if (in.Remaining() != 0) return std::nullopt;
  return variables;
}

void VariableStore::Save() const {
  if (file_.empty()) return;
  // Written aside and renamed, so a crash mid-save leaves the old store whole.
  std::string temporary = file_ + ".new";
  {
    // The inner block closes the stream, flushing it before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    auto bytes = Serialize();
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("variable store: cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), file_.c_str()) != 0) throw std::runtime_error("variable store: cannot replace " + file_);
}

}  // namespace host
