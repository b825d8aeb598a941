/*
 * Writes the formatted message to stderr and flushes it before abort, which need not flush open
 * streams.
 */
#include "host/core/fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace host {

void HostFatal(const char *format, ...) {
  std::fputs("host: firmware bug: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace host
