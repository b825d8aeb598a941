/*
 * Builds the byte form of setup pages and configuration strings, and moves it in and out of the
 * firmware's HII database. Opcode builders append to one growing buffer that remembers a failure,
 * so a chain of calls is tested once at its end. The form update exports a package list, walks its
 * packages and opcodes, splices two such buffers in where a pair of labels stood, and submits a
 * new list. The remaining code edits strings through the HII string protocol, writes and parses
 * hexadecimal configuration headers, and lays out an image's own package list. Buffers returned as
 * pointers come from the pool and become the caller's to free.
 */
#include "lib/hii_lib.h"

#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/uefi_lib.h"

namespace {

// The second header byte holds the length in its low seven bits and the scope flag in its top bit,
// so a length of 0x80 would read back as a scope with length 0.
constexpr UINTN kMaxOpcode = 0x7F;

// The protocol is looked up anew on each call and not cached. A null result covers both a missing
// boot services table and a missing protocol.
EFI_HII_DATABASE_PROTOCOL *Database() {
  void *database = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, &database))) return nullptr;
  return static_cast<EFI_HII_DATABASE_PROTOCOL *>(database);
}

EFI_HII_STRING_PROTOCOL *Strings() {
  void *strings = nullptr;
  if (gBS == nullptr || EFI_ERROR(gBS->LocateProtocol(&kEfiHiiStringProtocolGuid, nullptr, &strings))) return nullptr;
  return static_cast<EFI_HII_STRING_PROTOCOL *>(strings);
}

// Gives how many low bytes of a 64-bit value belong in an opcode of this type. A type not listed
// gives 0, and the opcode is then written without value bytes.
UINTN ValueSize(UINT8 type) {
  switch (type) {
    case EFI_IFR_TYPE_NUM_SIZE_8: return 1;
    case EFI_IFR_TYPE_NUM_SIZE_16: return 2;
    case EFI_IFR_TYPE_NUM_SIZE_32: return 4;
    case EFI_IFR_TYPE_NUM_SIZE_64: return 8;
    case EFI_IFR_TYPE_BOOLEAN: return 1;
    case EFI_IFR_TYPE_STRING: return 2;
    default: return 0;
  }
}

// The length counts these two bytes as well. A scoped opcode of 7 bytes gets 0x87 as its second
// byte, an unscoped END of 2 bytes gets 0x02.
void PutHeader(UINT8 *at, UINT8 opcode, UINTN length, bool scope) {
  at[0] = opcode;
  at[1] = static_cast<UINT8>(length | (scope ? 0x80 : 0));
}

// The label opcode `number` when `op` is one (length checked by the caller's walk).
bool IsLabel(const UINT8 *op, UINTN length, UINT16 number) {
  // The length test has to come before the reads below, which reach up to offset 20.
  if (op[0] != EFI_IFR_GUID_OP || length < sizeof(EFI_IFR_GUID_LABEL)) return false;
  EFI_GUID guid;
  // Opcodes lie at arbitrary byte offsets, so the GUID is copied to an aligned local before it is
  // compared.
  CopyMem(&guid, op + 2, sizeof(guid));
  // The same opcode carries other extensions too, such as class and sub-class, so the GUID and the
  // kind byte at offset 18 must both match before the number counts.
  return CompareGuid(&guid, &kEfiIfrFrameworkGuid) && op[18] == EFI_IFR_EXTEND_OP_LABEL && ReadUnaligned16(op + 19) == number;
}

// Looks at the buffer's first opcode only. The size test comes first because an empty buffer has a
// null data pointer. On a mismatch the result is 0, which is also a possible label number, so
// callers must check `ok`.
UINT16 LabelNumber(const HiiOpCodes &buffer, bool *ok) {
  *ok = buffer.Size() >= sizeof(EFI_IFR_GUID_LABEL) && buffer.Data()[0] == EFI_IFR_GUID_OP && buffer.Data()[18] == EFI_IFR_EXTEND_OP_LABEL;
  return *ok ? ReadUnaligned16(buffer.Data() + 19) : 0;
}

}  // namespace

// ---- Opcode buffers -------------------------------------------------------------------------

HiiOpCodes::~HiiOpCodes() { FreePool(data_); }

// Makes room for `more` bytes past size_ without changing size_. A failure sticks: later calls
// return false at once, so nothing is appended after a gap.
bool HiiOpCodes::Reserve(UINTN more) {
  if (failed_) return false;
  // One request may ask for at most 1 MiB; a larger one marks the buffer failed before any
  // allocation is tried.
  if (more > 0x100000) {
    failed_ = true;
    return false;
  }
  if (size_ + more <= capacity_) return true;
  // Capacity starts at 256 and doubles until the request fits: with 250 bytes used and 21 more
  // wanted, 271 exceeds 256 and the buffer grows to 512.
  UINTN capacity = capacity_ == 0 ? 256 : capacity_;
  while (capacity < size_ + more) capacity *= 2;
  // The result goes into a local first, so a failed allocation does not overwrite data_, which the
  // destructor still has to free.
  auto *grown = static_cast<UINT8 *>(ReallocatePool(capacity_, capacity, data_));
  if (grown == nullptr) {
    failed_ = true;
    return false;
  }
  data_ = grown;
  capacity_ = capacity;
  return true;
}

// Copies the bytes, so callers may pass a local array. `length` is not compared with the length
// bits inside the opcode; the two must agree, because HiiUpdateForm steps through opcodes by those
// bits.
HiiOpCodes &HiiOpCodes::Append(const void *opcode, UINTN length) {
  if (opcode == nullptr || length < sizeof(EFI_IFR_OP_HEADER) || length > kMaxOpcode) {
    failed_ = true;
    return *this;
  }
  if (!Reserve(length)) return *this;
  CopyMem(data_ + size_, opcode, length);
  size_ += length;
  return *this;
}

HiiOpCodes &HiiOpCodes::AppendBuffer(const HiiOpCodes &other) {
  // Carries a failure in a nested buffer, such as a question's options, over to this one, so
  // testing the outer Ok() is enough.
  if (!other.Ok()) failed_ = true;
  // An empty buffer has a null data pointer, so it returns before the copy.
  if (other.size_ == 0 || !Reserve(other.size_)) return *this;
  CopyMem(data_ + size_, other.data_, other.size_);
  size_ += other.size_;
  return *this;
}

namespace {
// Writes the layout that IsLabel reads back: header at 0, GUID at 2, kind at 18, 16-bit value at
// 19. A change here must be made there and in LabelNumber too.
HiiOpCodes &Extension(HiiOpCodes &out, UINT8 kind, UINT16 value) {
  UINT8 op[sizeof(EFI_IFR_GUID_LABEL)] = {};
  PutHeader(op, EFI_IFR_GUID_OP, sizeof(op), false);
  CopyMem(op + 2, &kEfiIfrFrameworkGuid, sizeof(EFI_GUID));
  op[18] = kind;
  WriteUnaligned16(op + 19, value);
  return out.Append(op, sizeof(op));
}
}  // namespace

HiiOpCodes &HiiOpCodes::Label(UINT16 number) { return Extension(*this, EFI_IFR_EXTEND_OP_LABEL, number); }
HiiOpCodes &HiiOpCodes::FormSet(const EFI_GUID &guid, EFI_STRING_ID title, EFI_STRING_ID help, UINT16 classValue, UINT16 subClassValue) {
  UINT8 formset[sizeof(EFI_IFR_FORM_SET) + sizeof(EFI_GUID)] = {};
  formset[0] = EFI_IFR_FORM_SET_OP;
  // Sets the scope bit by hand: the opcodes that follow belong to the form set until the caller's
  // End().
  formset[1] = sizeof(formset) | 0x80;
  CopyMem(formset + 2, &guid, sizeof(EFI_GUID));
  WriteUnaligned16(formset + 18, title);
  WriteUnaligned16(formset + 20, help);
  // The low bits of this flags byte count the class GUIDs that follow the fixed part. One follows
  // at offset 23, so the count and the array size must change together.
  formset[22] = 1;
  CopyMem(formset + 23, &kEfiHiiPlatformSetupFormsetGuid, sizeof(EFI_GUID));
  // The form set opcode goes first because it opens the scope in which the extensions and default
  // stores have to lie.
  Append(formset, sizeof(formset)).Class(classValue).SubClass(subClassValue);
  for (UINT16 id : {EFI_HII_DEFAULT_CLASS_STANDARD, EFI_HII_DEFAULT_CLASS_MANUFACTURING}) {
    UINT8 store[sizeof(EFI_IFR_DEFAULTSTORE)] = {EFI_IFR_DEFAULTSTORE_OP, sizeof(EFI_IFR_DEFAULTSTORE)};
    // The name field at offset 2 stays zero; only the default identifier is filled in.
    WriteUnaligned16(store + 4, id);
    Append(store, sizeof(store));
  }
  return *this;
}

HiiOpCodes &HiiOpCodes::Class(UINT16 value) { return Extension(*this, EFI_IFR_EXTEND_OP_CLASS, value); }
HiiOpCodes &HiiOpCodes::SubClass(UINT16 value) { return Extension(*this, EFI_IFR_EXTEND_OP_SUBCLASS, value); }

// Closes the innermost scope still open, so the builder must issue one for each scope it opened
// and did not already close.
HiiOpCodes &HiiOpCodes::End() {
  UINT8 op[2];
  PutHeader(op, EFI_IFR_END_OP, 2, false);
  return Append(op, 2);
}

HiiOpCodes &HiiOpCodes::Text(EFI_STRING_ID prompt, EFI_STRING_ID help, EFI_STRING_ID textTwo) {
  UINT8 op[sizeof(EFI_IFR_TEXT)];
  PutHeader(op, EFI_IFR_TEXT_OP, sizeof(op), false);
  WriteUnaligned16(op + 2, prompt);
  WriteUnaligned16(op + 4, help);
  WriteUnaligned16(op + 6, textTwo);
  return Append(op, sizeof(op));
}

HiiOpCodes &HiiOpCodes::Subtitle(EFI_STRING_ID prompt, EFI_STRING_ID help, UINT8 flags) {
  UINT8 op[sizeof(EFI_IFR_SUBTITLE)];
  // The subtitle opens a scope that the End() below closes at once, so opcodes appended afterwards
  // are its siblings and not its children.
  PutHeader(op, EFI_IFR_SUBTITLE_OP, sizeof(op), true);
  WriteUnaligned16(op + 2, prompt);
  WriteUnaligned16(op + 4, help);
  op[6] = flags;
  return Append(op, sizeof(op)).End();
}

HiiOpCodes &HiiOpCodes::OneOfOption(EFI_STRING_ID text, UINT8 flags, UINT8 type, UINT64 value) {
  const UINTN valueSize = ValueSize(type);
  // Sized for the widest value, 8 bytes; only the part that the type uses is appended.
  UINT8 op[sizeof(EFI_IFR_ONE_OF_OPTION) + 8] = {};
  PutHeader(op, EFI_IFR_ONE_OF_OPTION_OP, sizeof(EFI_IFR_ONE_OF_OPTION) + valueSize, false);
  WriteUnaligned16(op + 2, text);
  op[4] = flags;
  op[5] = type;
  // Takes the low bytes of the value, which come first in little-endian memory: 0x0102 as a 16-bit
  // type is stored as 02 01. Higher bytes are dropped without an error.
  CopyMem(op + 6, &value, valueSize);
  return Append(op, sizeof(EFI_IFR_ONE_OF_OPTION) + valueSize);
}

HiiOpCodes &HiiOpCodes::Default(UINT16 defaultId, UINT8 type, UINT64 value) {
  const UINTN valueSize = ValueSize(type);
  // The fixed part is 5 bytes: header, default identifier and type. A boolean default is therefore
  // 6 bytes long and a 64-bit one 13.
  UINT8 op[5 + 8] = {};
  PutHeader(op, EFI_IFR_DEFAULT_OP, 5 + valueSize, false);
  WriteUnaligned16(op + 2, defaultId);
  op[4] = type;
  CopyMem(op + 5, &value, valueSize);
  return Append(op, 5 + valueSize);
}

namespace {
// Fills the 11 bytes that question opcodes share. With `at` two bytes into the opcode this covers
// offsets 2 to 12, which is why OneOf and String put their own fields from offset 13 on.
void PutQuestion(UINT8 *at, UINT16 questionId, UINT16 varStoreId, UINT16 offset, EFI_STRING_ID prompt, EFI_STRING_ID help, UINT8 flags) {
  WriteUnaligned16(at, prompt);
  WriteUnaligned16(at + 2, help);
  WriteUnaligned16(at + 4, questionId);
  WriteUnaligned16(at + 6, varStoreId);
  WriteUnaligned16(at + 8, offset);
  at[10] = flags;
}
}  // namespace

HiiOpCodes &HiiOpCodes::OneOf(UINT16 questionId, UINT16 varStoreId, UINT16 offset, EFI_STRING_ID prompt, EFI_STRING_ID help, UINT8 questionFlags,
                              const HiiOpCodes &options, const HiiOpCodes *defaults) {
  UINT8 op[sizeof(EFI_IFR_NUMERIC_U8)] = {};
  PutHeader(op, EFI_IFR_ONE_OF_OP, sizeof(op), true);
  PutQuestion(op + 2, questionId, varStoreId, offset, prompt, help, questionFlags);
  // The size flag makes the minimum, maximum and step one byte each: 0, 0xFF and 0 at offsets 14
  // to 16.
  op[13] = EFI_IFR_NUMERIC_SIZE_1;
  op[14] = 0;
  op[15] = 0xFF;
  op[16] = 0;
  // Options and defaults must come between the question and its END, since the scope is what ties
  // them to it.
  Append(op, sizeof(op)).AppendBuffer(options);
  if (defaults != nullptr) AppendBuffer(*defaults);
  return End();
}

HiiOpCodes &HiiOpCodes::String(UINT16 questionId, UINT16 varStoreId, UINT16 offset, EFI_STRING_ID prompt, EFI_STRING_ID help, UINT8 questionFlags,
                               UINT8 minSize, UINT8 maxSize, const HiiOpCodes *defaults) {
  UINT8 op[sizeof(EFI_IFR_STRING)] = {};
  PutHeader(op, EFI_IFR_STRING_OP, sizeof(op), true);
  PutQuestion(op + 2, questionId, varStoreId, offset, prompt, help, questionFlags);
  op[13] = minSize;
  op[14] = maxSize;
  // The string flags stay zero. As in OneOf, the opcode opens a scope for the defaults, so the
  // closing End() is needed even when there are none.
  op[15] = 0;
  Append(op, sizeof(op));
  if (defaults != nullptr) AppendBuffer(*defaults);
  return End();
}

// ---- Form updates ---------------------------------------------------------------------------

EFI_HII_PACKAGE_LIST_HEADER *HiiExportPackageList(EFI_HII_HANDLE handle, UINTN *size) {
  EFI_HII_DATABASE_PROTOCOL *database = Database();
  if (database == nullptr || size == nullptr) return nullptr;
  UINTN needed = 0;
  // The first call passes no buffer and only asks for the size. Any answer but "too small", even
  // success, means there is no list to fetch.
  if (database->ExportPackageLists(database, handle, &needed, nullptr) != EFI_BUFFER_TOO_SMALL || needed < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return nullptr;
  auto *list = static_cast<EFI_HII_PACKAGE_LIST_HEADER *>(AllocatePool(needed));
  if (list == nullptr) return nullptr;
  // The second call may write `needed` again, and that value is what the caller receives as the
  // size.
  if (EFI_ERROR(database->ExportPackageLists(database, handle, &needed, list))) {
    FreePool(list);
    return nullptr;
  }
  *size = needed;
  return list;
}

// Works in three steps: export the list, build a second list holding only its forms packages with
// the labelled range exchanged, and submit that. Early returns leave the database untouched,
// because it is written by the last statement alone.
EFI_STATUS HiiUpdateForm(EFI_HII_HANDLE handle, const EFI_GUID *formsetGuid, const HiiOpCodes &start, const HiiOpCodes &end) {
  bool startOk = false, endOk = false;
  const UINT16 startLabel = LabelNumber(start, &startOk);
  const UINT16 endLabel = LabelNumber(end, &endOk);
  if (!startOk || !endOk || !start.Ok() || !end.Ok()) return EFI_INVALID_PARAMETER;
  EFI_HII_DATABASE_PROTOCOL *database = Database();
  if (database == nullptr) return EFI_NOT_FOUND;
  UINTN exportedSize = 0;
  PoolPtr<EFI_HII_PACKAGE_LIST_HEADER> exported(HiiExportPackageList(handle, &exportedSize));
  if (!exported) return EFI_NOT_FOUND;
  ByteReader list(exported.Get(), exportedSize);
  UINT32 listLength = 0;
  // The list's own length follows the 16-byte GUID. It bounds the walk below, so it may not exceed
  // the bytes actually exported.
  if (!list.U32(16, listLength) || listLength > exportedSize || listLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_VOLUME_CORRUPTED;

  // The update: a list of the changed forms packages only, so the strings stay as they are.
  const UINTN room = listLength + (start.Size() + end.Size()) * 4 + 64;
  PoolPtr<UINT8> update(static_cast<UINT8 *>(AllocateZeroPool(room)));
  if (!update) return EFI_OUT_OF_RESOURCES;
  // The list header is skipped for now and filled in at the end, when the total length is known.
  UINTN used = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  bool replacedAny = false;
  const auto *bytes = reinterpret_cast<const UINT8 *>(exported.Get());
  UINTN at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (at + sizeof(EFI_HII_PACKAGE_HEADER) <= listLength) {
    UINT32 word = 0;
    list.U32(at, word);
    // A package header packs a 24-bit length and an 8-bit type: the word 0x02000123 is type 2 with
    // 0x123, or 291, bytes, header included.
    const UINTN length = word & 0xFFFFFF;
    const UINT8 type = static_cast<UINT8>(word >> 24);
    // The loop condition guarantees that `at` is below listLength, so the subtraction cannot wrap.
    // The lower limit keeps the walk moving forward.
    if (length < sizeof(EFI_HII_PACKAGE_HEADER) || length > listLength - at) return EFI_VOLUME_CORRUPTED;
    if (type == EFI_HII_PACKAGE_END) break;
    if (type == EFI_HII_PACKAGE_FORMS) {
      // Walk the opcodes: the form set's GUID, then the two labels.
      UINTN op = at + sizeof(EFI_HII_PACKAGE_HEADER), startAt = 0, endAt = 0;
      // Without a GUID any form set matches. Otherwise this stays false until a form set opcode
      // with that GUID is met, and turns false again at a form set with another one.
      bool inSet = formsetGuid == nullptr;
      while (op + 2 <= at + length) {
        // The scope bit is masked off; left in, it would add 128 to the length.
        const UINTN opLength = bytes[op + 1] & 0x7F;
        // A length of 0 would repeat the same opcode forever, and one past the package would let
        // the reads below leave it.
        if (opLength < 2 || opLength > at + length - op) return EFI_VOLUME_CORRUPTED;
        if (bytes[op] == EFI_IFR_FORM_SET_OP && opLength >= sizeof(EFI_IFR_FORM_SET) && formsetGuid != nullptr) {
          EFI_GUID guid;
          CopyMem(&guid, bytes + op + 2, sizeof(guid));
          inSet = CompareGuid(&guid, formsetGuid);
        }
        // Zero can mean "not found yet" because opcodes start behind the list and package headers.
        // In each package the first start label is taken, then the first end label after it; an
        // end label ahead of the start is passed over.
        if (inSet && startAt == 0 && IsLabel(bytes + op, opLength, startLabel)) {
          startAt = op;
        } else if (inSet && startAt != 0 && endAt == 0 && IsLabel(bytes + op, opLength, endLabel)) {
          // Points behind the old end label, since `end` brings its own. The replaced range thus
          // includes both old labels.
          endAt = op + opLength;
        }
        op += opLength;
      }
      if (startAt != 0 && endAt != 0) {
        // With a 200-byte package, labels spanning offsets 60 to 120, a 51-byte `start` and a
        // 21-byte `end`, the new length is 200 - 60 + 51 + 21 = 212.
        const UINTN newLength = length - (endAt - startAt) + start.Size() + end.Size();
        // The length must fit its 24-bit field, and the 4 extra bytes keep space for the end
        // package written after the loop.
        if (newLength > 0xFFFFFF || used + newLength + 4 > room) return EFI_BAD_BUFFER_SIZE;
        UINT8 *out = update.Get() + used;
        WriteUnaligned32(out, static_cast<UINT32>(newLength) | UINT32{EFI_HII_PACKAGE_FORMS} << 24);
        UINTN put = sizeof(EFI_HII_PACKAGE_HEADER);
        // Copies the opcodes ahead of the start label. The old package header is left out, as the
        // new one above carries the changed length.
        CopyMem(out + put, bytes + at + 4, startAt - at - 4);
        put += startAt - at - 4;
        CopyMem(out + put, start.Data(), start.Size());
        put += start.Size();
        CopyMem(out + put, end.Data(), end.Size());
        put += end.Size();
        // Copies what followed the old end label, including the ENDs that close the form and the
        // form set.
        CopyMem(out + put, bytes + endAt, at + length - endAt);
        used += newLength;
        replacedAny = true;
      } else {
        // Forms packages are replaced as a whole set: one left out would be dropped.
        if (used + length + 4 > room) return EFI_BAD_BUFFER_SIZE;
        CopyMem(update.Get() + used, bytes + at, length);
        used += length;
      }
    }
    at += length;
  }
  // If no package had both labels, the copy would be identical, so it is dropped without touching
  // the database.
  if (!replacedAny) return EFI_NOT_FOUND;
  WriteUnaligned32(update.Get() + used, 4u | UINT32{EFI_HII_PACKAGE_END} << 24);
  used += 4;
  // The update keeps the exported list's GUID; its length can be written only now that the end
  // package is counted.
  CopyMem(update.Get(), exported.Get(), sizeof(EFI_GUID));
  WriteUnaligned32(update.Get() + 16, static_cast<UINT32>(used));
  return database->UpdatePackageList(database, handle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(update.Get()));
}

// ---- Strings --------------------------------------------------------------------------------

EFI_STRING_ID HiiSetString(EFI_HII_HANDLE handle, EFI_STRING_ID id, const CHAR16 *text, const CHAR8 *language) {
  EFI_HII_STRING_PROTOCOL *strings = Strings();
  if (strings == nullptr || text == nullptr || language == nullptr) return 0;
  // Zero is not a valid string identifier, so it serves both as the request for a new one and as
  // the failure result.
  if (id == 0) {
    EFI_STRING_ID created = 0;
    return EFI_ERROR(strings->NewString(strings, handle, &created, language, nullptr, text, nullptr)) ? 0 : created;
  }
  return EFI_ERROR(strings->SetString(strings, handle, id, language, text, nullptr)) ? 0 : id;
}

CHAR8 *HiiGetSupportedLanguages(EFI_HII_HANDLE handle) {
  EFI_HII_STRING_PROTOCOL *strings = Strings();
  if (strings == nullptr) return nullptr;
  UINTN size = 0;
  CHAR8 probe = 0;
  // The probe gives the call a real address while the size is 0, so it reports only the length.
  // Answers above 64 KiB are refused.
  if (strings->GetLanguages(strings, handle, &probe, &size) != EFI_BUFFER_TOO_SMALL || size == 0 || size > 0x10000) return nullptr;
  // One extra zeroed byte guarantees a terminator even if the returned text has none.
  auto *languages = static_cast<CHAR8 *>(AllocateZeroPool(size + 1));
  if (languages == nullptr) return nullptr;
  if (EFI_ERROR(strings->GetLanguages(strings, handle, languages, &size))) {
    FreePool(languages);
    return nullptr;
  }
  return languages;
}

// ---- Configuration strings ------------------------------------------------------------------

namespace {

constexpr CHAR16 kHex[] = u"0123456789abcdef";

// Accepts both cases although this library writes lower case only. A string's terminator gives -1,
// which is how the parser stops at an early end.
int HexValue(CHAR16 c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A text shorter than the prefix is not read past its terminator, because the NUL already differs
// from the prefix character.
bool StartsWith(const CHAR16 *text, const CHAR16 *prefix) {
  for (; *prefix != 0; ++text, ++prefix)
    if (*text != *prefix) return false;
  return true;
}

}  // namespace

BOOLEAN ConfigAppendHexBytes(CHAR16 *out, UINTN outChars, const void *bytes, UINTN size) {
  const UINTN length = StrnLenS(out, outChars);
  // The first test keeps the subtraction from wrapping, and dividing avoids an overflow in size *
  // 2. With 10 characters of room and 5 used, (10 - 5 - 1) / 2 allows 2 bytes. On FALSE, `out` is
  // unchanged.
  if (length >= outChars || size > (outChars - length - 1) / 2) return FALSE;
  const auto *in = static_cast<const UINT8 *>(bytes);
  CHAR16 *at = out + length;
  for (UINTN i = 0; i < size; ++i) {
    *at++ = kHex[in[i] >> 4];
    *at++ = kHex[in[i] & 0xF];
  }
  *at = 0;
  return TRUE;
}

BOOLEAN ConfigAppendHexName(CHAR16 *out, UINTN outChars, const CHAR16 *name) {
  const UINTN length = StrnLenS(out, outChars);
  const UINTN chars = StrLen(name);
  if (length >= outChars || chars > (outChars - length - 1) / 4) return FALSE;
  CHAR16 *at = out + length;
  // Writes the highest digit first, so 'A' (0x0041) becomes "0041"; passing the same character
  // through ConfigAppendHexBytes would give "4100".
  for (UINTN i = 0; i < chars; ++i)
    for (int shift = 12; shift >= 0; shift -= 4) *at++ = kHex[(name[i] >> shift) & 0xF];
  *at = 0;
  return TRUE;
}

CHAR16 *ConfigBuildHeader(const EFI_GUID *guid, const CHAR16 *name, const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (guid == nullptr || name == nullptr || StrLen(name) > kConfigNameMaxChars) return nullptr;
  UINTN pathSize = 0;
  if (path != nullptr) {
    // Our own handle's path, walked to its end node.
    const auto *node = reinterpret_cast<const UINT8 *>(path);
    for (UINTN i = 0; i < 64; ++i) {
      const UINTN nodeLength = ReadUnaligned16(node + pathSize + 2);
      // A node's length includes its own 4-byte header, so a smaller one is malformed, and 0 would
      // not advance.
      if (nodeLength < 4) return nullptr;
      pathSize += nodeLength;
      // pathSize has already moved on, so the node's type byte is found by stepping back. The end
      // node is thereby counted in the path.
      if (node[pathSize - nodeLength] == END_DEVICE_PATH_TYPE) break;
    }
  }
  // Counts each piece of text plus the terminator. A 5-character name with a 4-byte path needs 5 +
  // 32 + 6 + 20 + 6 + 8 + 1 = 78 characters. The appends below rely on this sum, so it must change
  // with them.
  const UINTN chars = 5 + 32 + 6 + StrLen(name) * 4 + 6 + pathSize * 2 + 1;
  auto *header = static_cast<CHAR16 *>(AllocateZeroPool(chars * sizeof(CHAR16)));
  if (header == nullptr) return nullptr;
  StrCpyS(header, chars, u"GUID=");
  ConfigAppendHexBytes(header, chars, guid, sizeof(EFI_GUID));
  StrCatS(header, chars, u"&NAME=");
  ConfigAppendHexName(header, chars, name);
  StrCatS(header, chars, u"&PATH=");
  // A null path leaves "&PATH=" with an empty value.
  if (path != nullptr) ConfigAppendHexBytes(header, chars, path, pathSize);
  return header;
}

EFI_STATUS ConfigParseHeader(const CHAR16 *text, ConfigHeader *header, const CHAR16 **errorAt) {
  const CHAR16 *dummy = nullptr;
  // Lets the code below store the error position without testing for null each time.
  if (errorAt == nullptr) errorAt = &dummy;
  *errorAt = text;
  if (text == nullptr || header == nullptr) return EFI_INVALID_PARAMETER;
  // Clears the result before parsing, so a failure further on can leave it partly filled; use it
  // only on success.
  ZeroMem(header, sizeof(*header));
  if (!StartsWith(text, u"GUID=")) return EFI_INVALID_PARAMETER;
  const CHAR16 *at = text + 5;
  auto *guid = reinterpret_cast<UINT8 *>(&header->guid);
  for (UINTN i = 0; i < sizeof(EFI_GUID); ++i) {
    const int high = HexValue(at[0]);
    // The second digit is read only when the first is valid, so a text that ends early is not read
    // past its terminator.
    const int low = high < 0 ? -1 : HexValue(at[1]);
    if (high < 0 || low < 0) {
      *errorAt = high < 0 ? at : at + 1;
      return EFI_INVALID_PARAMETER;
    }
    // Bytes are stored in the order of the text, matching ConfigAppendHexBytes: "3f" gives 3 << 4
    // | 15 = 0x3F.
    guid[i] = static_cast<UINT8>(high << 4 | low);
    at += 2;
  }
  *errorAt = at;
  if (!StartsWith(at, u"&NAME=")) return EFI_INVALID_PARAMETER;
  at += 6;
  UINTN chars = 0;
  while (*at != 0 && *at != u'&') {
    UINT32 value = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(at[i]);
      if (digit < 0) {
        *errorAt = at + i;
        return EFI_INVALID_PARAMETER;
      }
      value = value << 4 | static_cast<UINT32>(digit);
    }
    // Tested before the store, so at most 80 characters are written and the last slot stays free
    // for the terminator. A zero character would cut the name short for later readers.
    if (chars == kConfigNameMaxChars || value == 0) {
      *errorAt = at;
      return EFI_INVALID_PARAMETER;
    }
    header->name[chars++] = static_cast<CHAR16>(value);
    at += 4;
  }
  header->name[chars] = 0;
  // Points into the caller's text and is not a copy, so the header's `rest` is usable only as long
  // as that text lives.
  header->rest = at;
  *errorAt = at;
  return EFI_SUCCESS;
}

// The result points at the '&' itself. A null or empty `rest` gives null.
const CHAR16 *ConfigFindOffset(const CHAR16 *rest) {
  for (const CHAR16 *at = rest; at != nullptr && *at != 0; ++at)
    if (StartsWith(at, u"&OFFSET=")) return at;
  return nullptr;
}

// ---- An image's own package list ------------------------------------------------------------

EFI_HII_PACKAGE_LIST_HEADER *HiiBuildPackageList(const EFI_GUID *guid, const HiiOpCodes *forms, const HiiLanguageStrings *languages, UINTN languageCount) {
  if (guid == nullptr || (forms != nullptr && !forms->Ok())) return nullptr;
  // This first pass adds up the sizes that the second pass writes, and must match it item by item.
  // The 4 bytes are the end package.
  UINTN total = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4;
  if (forms != nullptr) total += 4 + forms->Size();
  for (UINTN l = 0; l < languageCount; ++l) {
    // The two single bytes are the language's terminator and the block that ends the string list.
    total += sizeof(EFI_HII_STRING_PACKAGE_HDR) + AsciiStrLen(languages[l].language) + 1 + 1;
    for (UINTN i = 0; i < languages[l].count; ++i) total += 1 + StrSize(languages[l].strings[i]);
  }
  // Keeps the whole list, and with it each package, within the 24-bit length field.
  if (total > 0xFFFFFF) return nullptr;
  auto *list = static_cast<UINT8 *>(AllocateZeroPool(total));
  if (list == nullptr) return nullptr;
  CopyMem(list, guid, sizeof(EFI_GUID));
  WriteUnaligned32(list + 16, static_cast<UINT32>(total));
  UINTN at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  if (forms != nullptr) {
    WriteUnaligned32(list + at, static_cast<UINT32>(4 + forms->Size()) | UINT32{EFI_HII_PACKAGE_FORMS} << 24);
    CopyMem(list + at + 4, forms->Data(), forms->Size());
    at += 4 + forms->Size();
  }
  for (UINTN l = 0; l < languageCount; ++l) {
    const UINTN header = sizeof(EFI_HII_STRING_PACKAGE_HDR) + AsciiStrLen(languages[l].language) + 1;
    UINTN length = header + 1;
    for (UINTN i = 0; i < languages[l].count; ++i) length += 1 + StrSize(languages[l].strings[i]);
    UINT8 *package = list + at;
    WriteUnaligned32(package, static_cast<UINT32>(length) | UINT32{EFI_HII_PACKAGE_STRINGS} << 24);
    WriteUnaligned32(package + offsetof(EFI_HII_STRING_PACKAGE_HDR, HdrSize), static_cast<UINT32>(header));
    // The string blocks start right behind the header, whose size varies with the language text,
    // so both fields hold the same value.
    WriteUnaligned32(package + offsetof(EFI_HII_STRING_PACKAGE_HDR, StringInfoOffset), static_cast<UINT32>(header));
    // Makes string 1 the language's display name, so the first entry of `strings` must be that
    // name.
    WriteUnaligned16(package + offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageName), 1);
    CopyMem(package + sizeof(EFI_HII_STRING_PACKAGE_HDR), languages[l].language, AsciiStrLen(languages[l].language) + 1);
    UINT8 *block = package + header;
    for (UINTN i = 0; i < languages[l].count; ++i) {
      *block++ = EFI_HII_SIBT_STRING_UCS2;
      // The blocks carry no identifiers; a string's place in the sequence sets it, so entry i
      // becomes id i + 1. All languages must list their strings in the same order.
      CopyMem(block, languages[l].strings[i], StrSize(languages[l].strings[i]));
      block += StrSize(languages[l].strings[i]);
    }
    *block = EFI_HII_SIBT_END;
    at += length;
  }
  WriteUnaligned32(list + at, 4u | UINT32{EFI_HII_PACKAGE_END} << 24);
  return reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list);
}

EFI_STATUS HiiInstallImagePackageList(EFI_HANDLE image, EFI_HII_PACKAGE_LIST_HEADER *list) {
  // A null list is reported as lack of memory, so the result of HiiBuildPackageList can be passed
  // in untested.
  if (list == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE handle = image;
  const EFI_STATUS status = gBS->InstallProtocolInterface(&handle, &kEfiHiiPackageListProtocolGuid, EFI_NATIVE_INTERFACE, list);
  // The list is taken over in either case: on failure it is freed here, and the caller must not
  // free it again.
  if (EFI_ERROR(status)) FreePool(list);
  return status;
}

void HiiUninstallImagePackageList(EFI_HANDLE image) {
  void *list = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(image, &kEfiHiiPackageListProtocolGuid, &list)) || list == nullptr) return;
  // Freed only once the protocol is gone; if the uninstall is refused, the handle still points at
  // the list.
  if (!EFI_ERROR(gBS->UninstallProtocolInterface(image, &kEfiHiiPackageListProtocolGuid, list))) FreePool(list);
}
