// Any bytes as a forms package, alone and inside a package list: the reader refuses what does
// not fit and keeps only statements inside forms, options inside questions, and conditions it
// can evaluate without reading past their opcodes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/hii/ifr_reader.h"

namespace {
bool AnyValue(void *, UINT16 id, UINT64 &out) {
  out = id & 1;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0xFFFFF0) return 0;
  std::vector<UINT8> package(4 + size);
  const UINT32 header = static_cast<UINT32>(package.size()) | UINT32{EFI_HII_PACKAGE_FORMS} << 24;
  for (int i = 0; i < 4; ++i) package[i] = static_cast<UINT8>(header >> (8 * i));
  std::copy(data, data + size, package.begin() + 4);
  std::vector<host::hii::IfrFormset> sets;
  if (host::hii::ReadFormsPackage(package, sets) == EFI_SUCCESS) {
    for (const auto &set : sets)
      for (const auto &form : set.forms)
        for (const auto &statement : form.statements) {
          if (!statement.options.empty() && !statement.IsQuestion()) std::abort();
          for (const auto &condition : statement.conditions) host::hii::EvaluateCondition(condition, AnyValue, nullptr);
        }
  }
  std::vector<host::hii::IfrFormset> listed;
  host::hii::ReadPackageListForms(std::vector<UINT8>(data, data + size), listed);
  return 0;
}
