// Any 512 bytes as a drive's reply: the parser accepts only headers nested inside each other and
// the transfer, every token it hands out lies inside the payload, and walking, skipping and
// reading the status never reads past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/tcg_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  UINT8 reply[512] = {};
  std::memcpy(reply, data, size < sizeof(reply) ? size : sizeof(reply));
  tcg::TcgParse parse;
  if (parse.Init(reply, sizeof(reply)) != tcg::kTcgSuccess) return 0;
  const auto payload = parse.Payload();
  if (payload.data() < reply + 56 || payload.data() + payload.size() > reply + sizeof(reply)) std::abort();
  UINT8 status = 0;
  parse.MethodStatus(status);
  tcg::TcgToken token;
  for (int i = 0; i < 600 && parse.Next(token) == tcg::kTcgSuccess; ++i)
    if (token.kind == tcg::TcgToken::Kind::Atom && (token.data.data() < payload.data() || token.data.data() + token.data.size() > payload.data() + payload.size())) std::abort();
  parse.Rewind();
  for (int i = 0; i < 600 && parse.SkipValue() == tcg::kTcgSuccess; ++i) {
  }
  parse.Rewind();
  UINT8 uid[8];
  UINT64 value = 0;
  std::span<const UINT8> bytes;
  parse.NextUid(uid);
  parse.NextUint(value);
  parse.NextBytes(bytes);
  return 0;
}
