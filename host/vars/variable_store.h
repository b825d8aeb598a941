// The non-volatile half of the in-memory variable service: what survives a reset. The board owns
// it across boots; each boot's VariableService works on it. With a file it is saved after every
// change and loaded when made.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace host {

struct StoredVariable {
  std::u16string name;
  EFI_GUID guid{};
  UINT32 attributes = 0;  // as GetVariable reports them
  std::vector<UINT8> data;
  // Authenticated variables: the time stamp of a time-based one, the count of a count-based one.
  EFI_TIME timeStamp{};
  UINT64 monotonicCount = 0;
};

class VariableStore {
 public:
  VariableStore() = default;
  // Loads the file when it exists; throws std::runtime_error when it is not a store this code
  // wrote (a damaged file is not silently dropped).
  explicit VariableStore(std::string file);

  // In creation order, which is the order GetNextVariableName walks.
  std::vector<StoredVariable> &Variables() { return variables_; }
  const std::vector<StoredVariable> &Variables() const { return variables_; }
  StoredVariable *Find(const std::u16string &name, const EFI_GUID &guid);

  // Writes the file (nothing without one). Called by the service after every change.
  void Save() const;

  // The file format, for tests and tools: the whole store as bytes, and back. Parse refuses
  // anything malformed and leaves the output empty.
  std::vector<UINT8> Serialize() const;
  static std::optional<std::vector<StoredVariable>> Parse(std::span<const UINT8> bytes);

 private:
  std::string file_;
  std::vector<StoredVariable> variables_;
};

}  // namespace host
