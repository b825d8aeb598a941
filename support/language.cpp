// The platform language and the language selection rule our HII string functions use.
#include <cstdarg>
#include <cstring>

#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "support/support.h"
#include "uefi/variable.h"

namespace support {
namespace {

constexpr CHAR8 kDefaultLanguage[] = "en-US";

bool EndsEntry(CHAR8 c) { return c == '\0' || c == ';'; }

UINTN EntryLength(const CHAR8 *entry) {
  UINTN length = 0;
  while (!EndsEntry(entry[length])) ++length;
  return length;
}

enum class EntryMatch { None, Partial, UsedUp };

// Compares from the start, stopping at the first difference, at a ';' or at the end of either.
// At least one character must agree; then the candidate used up at the stop is the strongest
// match, and a '-' in the candidate up to and including the stop character a weaker one.
EntryMatch MatchEntry(const CHAR8 *candidate, const CHAR8 *entry, UINTN entryLength) {
  UINTN agreed = 0;
  while (!EndsEntry(candidate[agreed]) && agreed < entryLength && candidate[agreed] == entry[agreed]) ++agreed;
  if (agreed == 0) return EntryMatch::None;
  if (EndsEntry(candidate[agreed])) return EntryMatch::UsedUp;
  for (UINTN i = 0; i <= agreed; ++i)
    if (candidate[i] == '-') return EntryMatch::Partial;
  return EntryMatch::None;
}

CHAR8 *CopyEntry(const CHAR8 *entry, UINTN length) {
  auto *copy = static_cast<CHAR8 *>(AllocatePool(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, entry, length);
  copy[length] = '\0';
  return copy;
}

}  // namespace

CHAR8 *SelectLanguageFrom(const CHAR8 *supported, std::span<const CHAR8 *const> candidates) {
  if (supported == nullptr) return nullptr;
  for (const CHAR8 *candidate : candidates) {
    if (candidate == nullptr) break;
    const CHAR8 *chosen = nullptr;
    UINTN chosenLength = 0;
    for (const CHAR8 *entry = supported;;) {
      const UINTN length = EntryLength(entry);
      const EntryMatch match = MatchEntry(candidate, entry, length);
      if (match != EntryMatch::None) {
        chosen = entry;
        chosenLength = length;
        if (match == EntryMatch::UsedUp) break;
      }
      if (entry[length] == '\0') break;
      entry += length + 1;
    }
    if (chosen != nullptr) return CopyEntry(chosen, chosenLength);
  }
  return nullptr;
}

CHAR8 *SelectLanguage(const CHAR8 *supported, ...) {
  // Enough for every caller we have; a longer list is cut here rather than read without end.
  constexpr UINTN kMaxCandidates = 16;
  const CHAR8 *candidates[kMaxCandidates];
  UINTN count = 0;
  va_list args;
  va_start(args, supported);
  while (count < kMaxCandidates) {
    const CHAR8 *candidate = va_arg(args, const CHAR8 *);
    if (candidate == nullptr) break;
    candidates[count++] = candidate;
  }
  va_end(args);
  return SelectLanguageFrom(supported, std::span<const CHAR8 *const>(candidates, count));
}

const CHAR8 *GetPlatformLanguage() {
  SupportState &state = State();
  static constexpr CHAR16 kName[] = u"PlatformLang";
  if (gRT == nullptr) return kDefaultLanguage;

  // One byte is always kept back for the terminator: the variable's bytes need not end in one.
  UINTN size = state.platformLanguageCapacity == 0 ? 0 : state.platformLanguageCapacity - 1;
  EFI_STATUS status = gRT->GetVariable(kName, &kEfiGlobalVariableGuid, nullptr, &size, state.platformLanguage);
  if (status == EFI_BUFFER_TOO_SMALL) {
    auto *larger = static_cast<CHAR8 *>(AllocatePool(size + 1));
    if (larger == nullptr) return kDefaultLanguage;
    FreePool(state.platformLanguage);
    state.platformLanguage = larger;
    state.platformLanguageCapacity = size + 1;
    status = gRT->GetVariable(kName, &kEfiGlobalVariableGuid, nullptr, &size, state.platformLanguage);
  }
  if (EFI_ERROR(status) || size >= state.platformLanguageCapacity) return kDefaultLanguage;
  state.platformLanguage[size] = '\0';
  if (state.platformLanguage[0] == '\0') return kDefaultLanguage;
  return state.platformLanguage;
}

}  // namespace support
