// Arbitrary bytes as a disk: the GPT reader never reads past the disk, and every partition it
// accepts lies inside the disk.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/disk/gpt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<UINT8> disk(data, data + size);
  std::vector<host::GptPartition> partitions;
  if (host::ReadGpt(disk, 512, nullptr, &partitions) != EFI_SUCCESS) return 0;
  const UINT64 blocks = size / 512;
  for (const auto &p : partitions)
    if (p.firstLba > p.lastLba || p.lastLba >= blocks || p.number == 0) std::abort();
  return 0;
}
