// Members of a protocol the host plays that no driver of this system calls: each answers
// EFI_UNSUPPORTED whatever it is given. `Refuse<decltype(p.Member)>()` fills a member.
#pragma once

#include "uefi/base.h"

namespace host {

template <typename F>
struct Refusal;
template <typename... Args>
struct Refusal<EFI_STATUS(EFIAPI *)(Args...)> {
  static EFI_STATUS EFIAPI Call(Args...) { return EFI_UNSUPPORTED; }
};

template <typename F>
F Refuse() {
  return &Refusal<F>::Call;
}

}  // namespace host
