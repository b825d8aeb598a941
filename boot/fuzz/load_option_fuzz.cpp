// Arbitrary bytes as a Boot#### body, as the operating system may have written it. The validity
// rule and the reader agree; the reader never reads past the body and what it accepts adds up to
// the body exactly; a valid body parses into records (a group into its header and members) that
// the writer turns back into a body which parses into the same records again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/host_rig.h"
#include "boot/boot_option_list.h"
#include "boot/boot_options.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"
#include "host/platform.h"
#include "support/support.h"

namespace {

// The records' parts that a round trip keeps.
struct Parsed {
  std::vector<std::vector<UINT8>> parts;
  UINTN count = 0;
};

Parsed Parse(const std::vector<UINT8> &body) {
  boot::BootOptionList list;
  UINT32 priority = 256;
  Parsed out;
  if (boot::ParseLoadOption(list, 1, body.data(), body.size(), &priority) == nullptr) std::abort();
  for (const boot::BootOption *o = list.First; o != nullptr; o = o->Next) {
    const auto *d = reinterpret_cast<const UINT8 *>(o->Description);
    out.parts.emplace_back(d, d + 2 * (StrLen(o->Description) + 1));
    out.parts.emplace_back(o->FilePathList, o->FilePathList + o->FilePathListLength);
    out.parts.emplace_back(o->OptionalData, o->OptionalData + o->OptionalDataSize);
    // Each record stands on its own as a load option.
    std::vector<UINT8> head(boot::LoadOptionSize(*o));
    if (boot::BuildLoadOption(*o, head.data()) != head.data() + head.size() || !boot::IsValidLoadOption(head.data(), head.size())) std::abort();
  }
  out.count = list.Count;
  // Only a group header has members behind it.
  if (list.Count > 1 && list.First->GroupHeader == 0) std::abort();
  // The writer's body for the first record and the members behind it.
  UINT8 *written = nullptr;
  UINTN size = 0;
  if (boot::BuildBootOptionBody(*list.First, list.Count - 1, &written, &size) != EFI_SUCCESS) std::abort();
  out.parts.emplace_back(written, written + size);
  FreePool(written);
  boot::FreeBootOptionList(list);
  return out;
}

void Start() { fuzzing::HostRig("BootLoadOptionFuzz"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Start();
  // A copy of exactly the input, so a read past it is seen by the address sanitizer.
  std::vector<UINT8> body(data, data + size);
  boot::LoadOptionView view;
  const bool valid = boot::ReadLoadOption(body, view) == EFI_SUCCESS;
  if (valid != (boot::IsValidLoadOption(body.data(), body.size()) != 0)) std::abort();
  if (!valid) return 0;
  if (6 + view.descriptionSize + view.filePathListLength + view.optionalDataSize != size) std::abort();
  if (view.descriptionSize < 2 || view.description[view.descriptionSize / 2 - 1] != 0) std::abort();
  UINTN pathSize = 0;
  if (support::DevicePathSizeBounded(view.filePath, view.filePathListLength, &pathSize) != EFI_SUCCESS || pathSize > view.filePathListLength)
    std::abort();

  const Parsed first = Parse(body);
  const std::vector<UINT8> &rewritten = first.parts.back();
  if (!boot::IsValidLoadOption(rewritten.data(), rewritten.size())) std::abort();
  const Parsed second = Parse(rewritten);
  // Members written back carry the boot manager's tag, so only what they hold is compared.
  if (second.count != first.count) std::abort();
  for (size_t i = 0; i + 1 < first.parts.size(); ++i)
    if (first.parts[i] != second.parts[i]) std::abort();
  return 0;
}
