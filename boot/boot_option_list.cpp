#include "boot/boot_option_list.h"

#include <new>

#include "host/lib/memory_lib.h"

namespace boot {

BootOption *NewBootOption() {
  void *memory = AllocatePool(sizeof(BootOption));
  if (memory == nullptr) return nullptr;
  return new (memory) BootOption{};
}

void AppendBootOption(BootOptionList &list, BootOption *option) {
  option->Next = nullptr;
  option->Prev = list.Last;
  if (list.Last != nullptr)
    list.Last->Next = option;
  else
    list.First = option;
  list.Last = option;
  ++list.Count;
}

void FreeBootOptionList(BootOptionList &list) {
  for (BootOption *option = list.First; option != nullptr;) {
    BootOption *next = option->Next;
    FreePool(option->Description);
    FreePool(option->FilePathList);
    FreePool(option->OptionalData);
    FreePool(option);
    option = next;
  }
  list = BootOptionList{};
}

}  // namespace boot
