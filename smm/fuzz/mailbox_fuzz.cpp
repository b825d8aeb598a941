// The software-SMI mailbox under hostile callers: a mailbox and communication-buffer header of the
// input's choosing, then a sequence of SMIs, caller-block calls and buffer checks. The buffer is
// exactly 256 KB of heap, so a run that hands a handler more than the buffer holds is caught.
#include <cstdlib>
#include <cstring>

#include "smm/fuzz/fuzz_input.h"
#include "smm/smm_core_services.h"

namespace {

struct Fixture {
  EFI_SMM_SYSTEM_TABLE2 smst{};
  UINT8 *buffer = nullptr;
  smm::SmmCommMailbox *mailbox = nullptr;
  Fixture() {
    buffer = static_cast<UINT8 *>(std::aligned_alloc(4096, smm::kMailboxBufferSize));
    mailbox = new smm::SmmCommMailbox();
    smst.SmiManage = [](const EFI_GUID *type, const void *, void *commBuffer, UINTN *size) -> EFI_STATUS {
      // A handler that uses all it was given and answers with a length of its own.
      std::memset(commBuffer, 0x5A, *size);
      if (type->Data1 & 1) return EFI_NOT_FOUND;
      *size = type->Data2;
      return EFI_SUCCESS;
    };
  }
};

Fixture &F() {
  static Fixture f;
  return f;
}

UINT32 Take32(const uint8_t *&data, size_t &size) { return smmfuzz::Take<UINT32>(data, size); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Fixture &f = F();
  smm::State() = smm::SmmCoreServices{};
  smm::MailboxState &box = smm::State().mailbox;
  smm::State().smst = &f.smst;
  box.mailbox = f.mailbox;
  box.buffer = reinterpret_cast<uintptr_t>(f.buffer);
  box.size = smm::kMailboxBufferSize;
  if (size < 1 + 4 + sizeof(smm::SmmCommMailbox) + sizeof(EFI_MM_COMMUNICATE_HEADER)) return 0;
  box.open = data[0] & 1;
  ++data;
  --size;
  box.sequence = Take32(data, size);
  std::memcpy(f.mailbox, data, sizeof(smm::SmmCommMailbox));
  data += sizeof(smm::SmmCommMailbox);
  size -= sizeof(smm::SmmCommMailbox);
  std::memcpy(f.buffer, data, sizeof(EFI_MM_COMMUNICATE_HEADER));
  data += sizeof(EFI_MM_COMMUNICATE_HEADER);
  size -= sizeof(EFI_MM_COMMUNICATE_HEADER);
  // The caller's view: a well-formed mailbox naming the buffer now and then.
  if (box.open && (box.sequence & 0x100)) {
    f.mailbox->State = smm::kMailboxStateOpen;
    f.mailbox->Buffer = box.buffer;
    f.mailbox->Sequence = box.sequence;
  }
  QelSmmCommunication *self = &box.protocol;
  while (size > 0) {
    const UINT8 op = *data++;
    --size;
    const UINT32 a = Take32(data, size), b = Take32(data, size);
    UINT8 block[kQelSmmCallerBlockSize] = {};
    switch (op % 6) {
      case 0: {
        UINTN contextSize = (op & 0x80) ? 8 : sizeof(EFI_SMM_SW_CONTEXT);
        UINT8 context[16] = {};
        f.mailbox->Command = a;
        smm::SmmMailboxHandler(nullptr, nullptr, context, &contextSize);
        break;
      }
      case 1:
        smm::GetCallerBlock(self, a, (op & 0x80) ? nullptr : block);
        break;
      case 2:
        smm::SetCallerBlock(self, a, (op & 0x80) ? nullptr : block);
        break;
      case 3:
        smm::CheckMailboxBuffer(box.buffer + static_cast<INT32>(a), b);
        break;
      case 4:
        smm::CheckMailboxRequest();
        break;
      case 5:
        std::memcpy(reinterpret_cast<UINT8 *>(f.mailbox) + (a % sizeof(smm::SmmCommMailbox) & ~3u), &b, 4);  // the caller writes again
        break;
    }
  }
  return 0;
}
