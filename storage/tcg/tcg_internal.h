// Helpers the method layer's files share: big-endian reads, wiping, and the builder of one call.
#pragma once

#include "storage/tcg/tcg_method_layer.h"

namespace storage {

inline UINT16 ReadBe16(const UINT8 *p) { return static_cast<UINT16>((p[0] << 8) | p[1]); }
inline UINT32 ReadBe32(const UINT8 *p) { return (UINT32(p[0]) << 24) | (UINT32(p[1]) << 16) | (UINT32(p[2]) << 8) | p[3]; }

// Zeroes memory that held a secret, in a way the compiler keeps.
void TcgWipe(void *buffer, UINTN length);

// One method call being built in its own aligned buffer, which is wiped when it goes (it may
// have carried a PIN out and back).
struct TcgCall {
  TcgBuffer buffer;
  tcg::TcgCreate create;
  // ComPacket, packet, sub-packet, Call, the UIDs, and the parameter list opened.
  UINT32 Begin(const TcgSession *session, const TcgUid invoking, const TcgUid method);
  // Closes the parameters, the call with its status list, and the three headers.
  UINT32 Finish(UINT32 &length);
  // Named values: an integer name (Opal) or a text name (Enterprise), a byte or integer value.
  UINT32 Named(UINT64 name, const void *bytes, UINT32 length);
  UINT32 NamedUint(UINT64 name, UINT64 value);
  UINT32 NamedText(const char *name, const void *bytes, UINT32 length);
  UINT32 NamedTextUint(const char *name, UINT64 value);
  ~TcgCall();
};

}  // namespace storage
