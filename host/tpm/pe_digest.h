// The PE/COFF image digest the TCG platform firmware profile measures: the Authenticode hash
// (the file without its checksum, its certificate-table entry and the certificate table, the
// sections in file order, then what follows them), computed here by the host itself with OpenSSL
// so that the firmware's own hashing is never what checks it.
#pragma once

#include <span>
#include <vector>

#include "uefi/base.h"

namespace host {

// The digest with a TPM 2.0 algorithm (SHA-1, SHA-256, SHA-384, SHA-512); empty for an image
// whose headers do not hold together or an algorithm the host does not have.
std::vector<UINT8> AuthenticodeDigest(std::span<const UINT8> file, UINT16 algorithm);
// A plain digest of bytes with a TPM 2.0 algorithm; empty for one the host does not have.
std::vector<UINT8> TpmHash(std::span<const UINT8> bytes, UINT16 algorithm);
// The digest size of an algorithm; 0 for one the host does not have.
UINT16 TpmDigestSize(UINT16 algorithm);

}  // namespace host
