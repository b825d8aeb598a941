// CommitPeiVariables: what the PEI phase left as variables, turned into store variables.
#include <cstring>

#include "support/support.h"
#include "uefi/hob.h"
#include "variables/smm_instance.h"
#include "variables/variable_hob.h"

namespace variables {

namespace {

constexpr UINTN kMaxNameUnits = 512;

// A name from a HOB as an aligned, terminated string in SMRAM-side storage of the caller.
bool CopyName(std::span<const UINT8> name, CHAR16 (&out)[kMaxNameUnits]) {
  if (name.size() < 2 || (name.size() & 1) != 0 || name.size() / 2 > kMaxNameUnits) return false;
  std::memcpy(out, name.data(), name.size());
  return out[name.size() / 2 - 1] == 0;
}

// True when the collected records already hold a variable of that name and GUID.
bool Collected(std::span<const UINT8> records, const PeiVariableRecord &wanted) {
  UINT64 at = 0;
  while (at < records.size()) {
    PeiVariableRecord r;
    if (EFI_ERROR(ParsePeiVariableHob(records.subspan(at), r))) return false;
    if (r.guid == wanted.guid && SameUcs2Name(r.name, wanted.name)) return true;
    at += r.record.size();
  }
  return false;
}

void CommitPeiVarStr(SmmInstance &s) {
  const std::span<const UINT8> list = support::HobList(s.st);
  if (list.empty()) return;
  UINT8 *buffer = nullptr;
  UINTN used = 0;
  UINT16 count = 0;
  bool tooLarge = false;
  for (support::HobRef hob; !tooLarge && !EFI_ERROR(support::FindGuidHob(list, kPeiVariableHobGuid, hob));) {
    const std::span<const UINT8> data = support::GuidHobData(hob);
    if (buffer == nullptr) {
      void *pool = nullptr;
      if (EFI_ERROR(s.smst->SmmAllocatePool(EfiRuntimeServicesData, kPeiVarStrMaximum, &pool))) return;
      buffer = static_cast<UINT8 *>(pool);
      used = sizeof count;
    }
    PeiVariableRecord record;
    // A record that breaks its own bounds carries no variable; the ones around it still count.
    if (EFI_ERROR(ParsePeiVariableHob(data, record))) continue;
    if (used + record.record.size() > kPeiVarStrMaximum) {
      tooLarge = true;
      break;
    }
    if (Collected(std::span<const UINT8>(buffer + sizeof count, used - sizeof count), record)) continue;
    std::memcpy(buffer + used, record.record.data(), record.record.size());
    used += record.record.size();
    ++count;
  }
  if (buffer == nullptr) return;
  if (!tooLarge) {
    std::memcpy(buffer, &count, sizeof count);
    SmmWriteVariable(s, SmmWriter::Instance, kPeiVarStrName, &kNvramKeepOnReclaimGuid, kPeiVarStrAttributes, used, buffer);
  }
  s.smst->SmmFreePool(buffer);
}

void CommitVariableHob(SmmInstance &s) {
  VariableHobStore store;
  if (s.variableHob.empty() || EFI_ERROR(ParseVariableHobStore(s.variableHob, store))) return;
  ForEachHobVariable(store, [&](const HobVariable &v) {
    CHAR16 name[kMaxNameUnits];
    if (v.state == kHobVariableAdded && CopyName(v.name, name))
      SmmWriteVariable(s, SmmWriter::Instance, name, &v.guid, v.attributes, v.data.size(), v.data.empty() ? nullptr : v.data.data());
    return true;
  });
}

}  // namespace

void CommitPeiVariables(SmmInstance &s) {
  if (!s.inEntry || s.st == nullptr) return;
  CommitPeiVarStr(s);
  CommitVariableHob(s);
  s.variableHob = {};
}

}  // namespace variables
