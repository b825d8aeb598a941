// The runner's check of Secure Boot key files before the board starts: a key file is a chain of
// EFI signature lists (efitools' .esl), held to the rules the variable services hold key
// databases to, so a wrong file is refused with what is wrong before anything touches the flash.
#pragma once

#include <span>
#include <string>

#include "uefi/base.h"

namespace boardsim {

// Empty for a well-formed chain of signature lists; otherwise what is wrong with it, first fault
// first ("the list at byte 0 says it holds 1937010273 bytes, but only 1620 are left").
std::string SignatureListFault(std::span<const UINT8> bytes);

}  // namespace boardsim
