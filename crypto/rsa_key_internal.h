// The key record, for the RSA sources only; callers see RsaKey as opaque.
#pragma once

#include <tommath.h>

#include "uefi/base.h"

namespace crypto {

struct RsaKey {
  BOOLEAN isPrivate;  // always 0: only public keys are built
  mp_int n;
  mp_int e;
};

}  // namespace crypto
