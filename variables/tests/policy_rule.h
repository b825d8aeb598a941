// A variable-policy rule as a driver registers it: the header, then the name (when there is one)
// with its terminator; no name covers the whole namespace.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "uefi/protocol/variable_policy.h"

namespace vartest {

inline std::vector<UINT8> PolicyRule(const EFI_GUID &guid, const std::u16string &name, UINT8 type, UINT32 minSize = VARIABLE_POLICY_NO_MIN_SIZE,
                                     UINT32 maxSize = VARIABLE_POLICY_NO_MAX_SIZE, UINT32 must = 0, UINT32 cant = 0) {
  VARIABLE_POLICY_ENTRY h{};
  h.Version = VARIABLE_POLICY_ENTRY_REVISION;
  h.OffsetToName = sizeof h;
  h.Size = UINT16(sizeof h + (name.empty() ? 0 : (name.size() + 1) * 2));
  h.Namespace = guid;
  h.MinSize = minSize;
  h.MaxSize = maxSize;
  h.AttributesMustHave = must;
  h.AttributesCantHave = cant;
  h.LockPolicyType = type;
  std::vector<UINT8> out(sizeof h);
  std::memcpy(out.data(), &h, sizeof h);
  for (char16_t c : name) out.insert(out.end(), {UINT8(c), UINT8(c >> 8)});
  if (!name.empty()) out.insert(out.end(), {0, 0});
  return out;
}

}  // namespace vartest
