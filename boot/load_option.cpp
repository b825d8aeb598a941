// Stored options: the validity rule, the one reader of Boot#### bodies, the parse into list
// records with the boot manager's tags, and the writer of the load-option head. The operating
// system and anyone with run-time variable access can write these bodies.
#include "boot/boot_manager.h"
#include "boot/boot_options.h"
#include "boot/path_nodes.h"
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "support/support.h"

namespace boot {

namespace {

constexpr UINTN kHeadSize = 6;  // Attributes and FilePathListLength
constexpr UINT8 kEndEntire[4] = {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};

// Where the parts of a valid body lie; false when the body breaks the validity rule.
bool Measure(Bytes body, UINTN *descriptionEnd) {
  const UINTN size = body.size();
  if (size <= 7) return false;
  const UINTN listLength = ReadUnaligned16(body.data() + 4);
  if (listLength <= 3 || listLength >= size - kHeadSize) return false;
  // The description shares the bytes before the list with nothing else.
  const UINTN room = size - listLength - kHeadSize;
  if (room <= 1) return false;
  UINTN end = 0;
  for (UINTN at = kHeadSize; at + 2 <= kHeadSize + room; at += 2)
    if (ReadUnaligned16(body.data() + at) == 0) {
      end = at + 2;
      break;
    }
  if (end == 0) return false;

  // The list is a run of whole paths, the last one ending exactly where the list does.
  UINTN left = listLength;
  UINTN at = end;
  for (;;) {
    const auto *path = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(body.data() + at);
    UINTN pathSize = 0;
    if (EFI_ERROR(support::ValidateDevicePath(path, left)) || EFI_ERROR(support::DevicePathSizeBounded(path, left, &pathSize)) ||
        pathSize > left || pathSize < sizeof(EFI_DEVICE_PATH_PROTOCOL))
      return false;
    left -= pathSize;
    at += pathSize;
    if (left < sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
      if (left != 0 || CompareMem(body.data() + at - sizeof(kEndEntire), kEndEntire, sizeof(kEndEntire)) != 0) return false;
      break;
    }
  }
  *descriptionEnd = end;
  return true;
}

// A member body: at least a head, an empty description and an END node.
constexpr UINTN kMinimalBodySize = kHeadSize + 2 + sizeof(EFI_DEVICE_PATH_PROTOCOL);
constexpr UINTN kMemberBlockHeader = 8;

BootOption *ParseOne(BootOptionList &list, UINT16 number, Bytes body, UINT32 *priority, bool groupAllowed) {
  LoadOptionView view;
  if (EFI_ERROR(ReadLoadOption(body, view))) return nullptr;
  BootOption *option = NewBootOption(list);
  if (option == nullptr) return nullptr;
  option->Attributes = view.attributes;
  option->BootOptionNumber = number;
  option->Priority = *priority;
  *priority += 256;
  option->Description = static_cast<CHAR16 *>(AllocateCopyPool(view.descriptionSize, view.description));
  option->FilePathList = static_cast<UINT8 *>(AllocateCopyPool(view.filePathListLength, view.filePath));
  option->FilePathListLength = view.filePathListLength;
  if (option->Description == nullptr || option->FilePathList == nullptr) {
    FreeBootOption(list, option);
    return nullptr;
  }

  ByteReader rest(view.optionalData, view.optionalDataSize);
  UINT32 tag = 0;
  if (rest.Peek(tag) && tag == kTagBootManagerOption) {
    option->Tagged = 1;
    rest.Skip(sizeof(tag));
  } else if (groupAllowed && rest.Peek(tag) && tag == kTagGroupHeader) {
    option->Tagged = 1;
    option->GroupHeader = 1;
    rest.Skip(sizeof(tag));
    // Each member is a body of its own inside its block. A block that claims more than is left,
    // less than a member can be, or holds a body that does not stand on its own ends the members;
    // what follows becomes the header's own optional data.
    for (;;) {
      UINT32 memberTag = 0, blockLength = 0;
      ByteReader head = rest;
      if (rest.Remaining() <= kMemberBlockHeader || !head.Read(memberTag) || !head.Read(blockLength) || memberTag != kTagGroupMember) break;
      if (blockLength > rest.Remaining() || blockLength < kMemberBlockHeader + kMinimalBodySize) break;
      const Bytes member = rest.Rest().subspan(kMemberBlockHeader, blockLength - kMemberBlockHeader);
      LoadOptionView memberView;
      if (EFI_ERROR(ReadLoadOption(member, memberView))) break;
      // A group inside a group has no meaning: its members would belong to no one.
      UINT32 memberOwnTag = 0;
      if (memberView.optionalDataSize >= sizeof(memberOwnTag)) {
        CopyMem(&memberOwnTag, memberView.optionalData, sizeof(memberOwnTag));
        if (memberOwnTag == kTagGroupHeader) break;
      }
      if (ParseOne(list, number, member, priority, false) == nullptr) break;
      rest.Skip(blockLength);
    }
  }

  if (rest.Remaining() != 0) {
    option->OptionalData = static_cast<UINT8 *>(AllocateCopyPool(rest.Remaining(), rest.Rest().data()));
    if (option->OptionalData == nullptr) {
      FreeBootOption(list, option);
      return nullptr;
    }
    option->OptionalDataSize = rest.Remaining();
  }
  return option;
}

}  // namespace

BOOLEAN IsValidLoadOption(const void *loadOption, UINTN size) {
  if (loadOption == nullptr) return FALSE;
  UINTN end = 0;
  return Measure({static_cast<const UINT8 *>(loadOption), size}, &end) ? TRUE : FALSE;
}

EFI_STATUS ReadLoadOption(Bytes body, LoadOptionView &out) {
  UINTN end = 0;
  if (!Measure(body, &end)) return EFI_INVALID_PARAMETER;
  LoadOptionView view;
  view.attributes = ReadUnaligned32(body.data());
  view.filePathListLength = ReadUnaligned16(body.data() + 4);
  view.description = reinterpret_cast<const CHAR16 *>(body.data() + kHeadSize);
  view.descriptionSize = end - kHeadSize;
  view.filePath = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(body.data() + end);
  const UINTN optionalAt = end + view.filePathListLength;
  view.optionalDataSize = body.size() - optionalAt;
  view.optionalData = view.optionalDataSize != 0 ? body.data() + optionalAt : nullptr;
  out = view;
  return EFI_SUCCESS;
}

BootOption *ParseLoadOption(BootOptionList &list, UINT16 number, const void *loadOption, UINTN size, UINT32 *priority) {
  if (loadOption == nullptr || priority == nullptr) return nullptr;
  return ParseOne(list, number, {static_cast<const UINT8 *>(loadOption), size}, priority, true);
}

UINTN LoadOptionSize(const BootOption &option) {
  const UINTN description = option.Description != nullptr ? StrSize(option.Description) : sizeof(CHAR16);
  return kHeadSize + description + option.FilePathListLength;
}

UINT8 *BuildLoadOption(const BootOption &option, UINT8 *buffer) {
  WriteUnaligned32(buffer, option.Attributes);
  WriteUnaligned16(buffer + 4, static_cast<UINT16>(option.FilePathListLength));
  UINT8 *at = buffer + kHeadSize;
  if (option.Description != nullptr) {
    const UINTN size = StrSize(option.Description);
    CopyMem(at, option.Description, size);
    at += size;
  } else {
    WriteUnaligned16(at, 0);
    at += sizeof(CHAR16);
  }
  CopyMem(at, option.FilePathList, option.FilePathListLength);
  return at + option.FilePathListLength;
}

namespace {

// The size of the body of an option and the members behind it; false when a path list is longer
// than its 16-bit length field can say.
bool MeasureBody(const BootOption &option, UINTN memberCount, UINTN *total) {
  if (option.FilePathListLength > 0xFFFF) return false;
  const bool tagged = option.Tagged != 0 || memberCount != 0 || option.GroupHeader != 0;
  *total = LoadOptionSize(option) + (tagged ? sizeof(UINT32) : 0) + option.OptionalDataSize;
  const BootOption *member = option.Next;
  for (UINTN i = 0; i < memberCount; ++i, member = member->Next) {
    if (member->FilePathListLength > 0xFFFF) return false;
    *total += kMemberBlockHeader + LoadOptionSize(*member) + sizeof(UINT32) + member->OptionalDataSize;
  }
  return true;
}

// Writes the body MeasureBody measured.
void WriteBody(const BootOption &option, UINTN memberCount, UINT8 *buffer) {
  const bool group = memberCount != 0 || option.GroupHeader != 0;
  const bool tagged = option.Tagged != 0 || group;
  UINT8 *at = BuildLoadOption(option, buffer);
  if (tagged) {
    WriteUnaligned32(at, group ? kTagGroupHeader : kTagBootManagerOption);
    at += sizeof(UINT32);
  }
  const BootOption *member = option.Next;
  for (UINTN i = 0; i < memberCount; ++i, member = member->Next) {
    const UINTN blockLength = kMemberBlockHeader + LoadOptionSize(*member) + sizeof(UINT32) + member->OptionalDataSize;
    WriteUnaligned32(at, kTagGroupMember);
    WriteUnaligned32(at + 4, static_cast<UINT32>(blockLength));
    at = BuildLoadOption(*member, at + kMemberBlockHeader);
    WriteUnaligned32(at, kTagBootManagerOption);
    at += sizeof(UINT32);
    CopyMem(at, member->OptionalData, member->OptionalDataSize);
    at += member->OptionalDataSize;
  }
  CopyMem(at, option.OptionalData, option.OptionalDataSize);
}

}  // namespace

EFI_STATUS BuildBootOptionBody(const BootOption &option, UINTN memberCount, UINT8 **body, UINTN *size) {
  *body = nullptr;
  *size = 0;
  UINTN total = 0;
  // A list longer than its 16-bit length field cannot be stored.
  if (!MeasureBody(option, memberCount, &total)) return EFI_BAD_BUFFER_SIZE;
  auto *buffer = static_cast<UINT8 *>(AllocatePool(total));
  if (buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  WriteBody(option, memberCount, buffer);
  *body = buffer;
  *size = total;
  return EFI_SUCCESS;
}

EFI_STATUS BuildBootOptionBody(const BootOption &option, UINTN memberCount, ScratchBuffer &buffer, UINTN *size) {
  *size = 0;
  UINTN total = 0;
  if (!MeasureBody(option, memberCount, &total)) return EFI_BAD_BUFFER_SIZE;
  UINT8 *out = buffer.Reserve(total);
  if (out == nullptr) return EFI_OUT_OF_RESOURCES;
  WriteBody(option, memberCount, out);
  *size = total;
  return EFI_SUCCESS;
}

ScratchBuffer::~ScratchBuffer() { FreePool(bytes_); }

UINT8 *ScratchBuffer::Reserve(UINTN size) {
  if (size > capacity_ || bytes_ == nullptr) {
    auto *larger = static_cast<UINT8 *>(AllocatePool(size != 0 ? size : 1));
    if (larger == nullptr) return nullptr;
    FreePool(bytes_);
    bytes_ = larger;
    capacity_ = size;
  }
  return bytes_;
}

}  // namespace boot
