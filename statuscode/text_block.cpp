/*
 * Turns a block into an empty debug message: zeroes it first, then sets the header's sizes and
 * type.
 */
#include "statuscode/text_block.h"

namespace statuscode {

void InitDebugMessageBlock(DebugMessageBlock &block) {
  std::memset(&block, 0, sizeof(block));
  block.Header.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  block.Header.Size = sizeof(DebugMessageBlock) - sizeof(EFI_STATUS_CODE_DATA);
  block.Header.Type = kEfiStatusCodeDataTypeDebugGuid;
}

}  // namespace statuscode
