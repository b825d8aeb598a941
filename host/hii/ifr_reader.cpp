/*
 * Turns the flat opcode stream of a package list's forms packages into a tree of form sets, forms
 * and statements in one forward pass, and evaluates the conditions kept with the statements.
 * ReadPackageListForms walks the packages and hands the forms packages to ReadFormsPackage, which
 * keeps a stack of open scopes to know where the next opcode belongs. A statement takes a copy of
 * the conditions open around it, so a caller can pass them to EvaluateCondition later, with a
 * callback that supplies current question values. The results own their data and do not point into
 * the package bytes.
 */
#include "host/hii/ifr_reader.h"

#include <cstring>

#include "lib/base_lib.h"

namespace host::hii {

namespace {

constexpr size_t kMaxDepth = 64;

// What kind of opcode opened a scope, so that its END knows what to close. Other marks scopes that
// just have to balance.
enum class Scope { FormSet, Form, Statement, Condition, Other };

// Decides how far a condition's expression reaches: the first opcode outside these ranges ends the
// collecting in ReadFormsPackage.
bool IsExpression(UINT8 op) {
  return (op >= 0x12 && op <= 0x17) || (op >= 0x2B && op <= 0x5A && op != EFI_IFR_VARSTORE_OP && op != EFI_IFR_END_OP && op != EFI_IFR_VARSTORE_EFI_OP);
}

bool IsCondition(UINT8 op) { return op == EFI_IFR_SUPPRESS_IF_OP || op == EFI_IFR_DISABLE_IF_OP || op == EFI_IFR_GRAY_OUT_IF_OP; }

// The low flag bits hold the power of two: 0, 1, 2 and 3 give 1, 2, 4 and 8 bytes.
UINT32 SizeOfFlags(UINT8 flags) { return 1u << (flags & EFI_IFR_NUMERIC_SIZE); }

// Builds a little-endian number byte by byte, so it needs no alignment: bytes 34 12 with width 2
// give 0x1234. The result of U8 is ignored, so callers must check the opcode's length first. Width
// 0 gives 0.
UINT64 Read(const ByteReader &in, size_t at, UINT32 width) {
  UINT64 value = 0;
  for (UINT32 i = 0; i < width; ++i) {
    UINT8 b = 0;
    in.U8(at + i, b);
    value |= UINT64{b} << (8 * i);
  }
  return value;
}

// Bytes that an option's value takes after the fixed part; a string value is a 2-byte string id.
// Types not listed give 0, and such an option is kept with value 0.
UINT32 ValueWidth(UINT8 type) {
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

}  // namespace

const IfrVarStore *IfrFormset::Store(UINT16 id) const {
  for (const IfrVarStore &store : stores)
    if (store.id == id) return &store;
  return nullptr;
}

// Form sets gather in a local vector and move to out after the last check, so a refused package
// leaves out as it was.
EFI_STATUS ReadFormsPackage(std::span<const UINT8> package, std::vector<IfrFormset> &out) {
  ByteReader in(package);
  UINT32 word = 0;
  // The header word holds the length in its low 24 bits and the type in the top 8. The length must
  // equal the span exactly, so trailing bytes refuse the package.
  if (!in.U32(0, word) || (word & 0xFFFFFF) != package.size() || (word >> 24) != EFI_HII_PACKAGE_FORMS) return EFI_VOLUME_CORRUPTED;
  std::vector<IfrFormset> sets;
  std::vector<Scope> scopes;
  std::vector<IfrCondition> conditions;  // open conditions, innermost last
  IfrCondition *collecting = nullptr;     // the condition whose expression is being read
  long question = -1;                     // the open question of the current form (options go to it)
  for (size_t at = 4; at < package.size();) {
    UINT8 op = 0, lengthByte = 0;
    if (!in.U8(at, op) || !in.U8(at + 1, lengthByte)) return EFI_VOLUME_CORRUPTED;
    // The second byte packs two things: 0x8E means 14 bytes long (low 7 bits) and opens a scope
    // (top bit).
    const size_t length = lengthByte & 0x7F;
    const bool scope = (lengthByte & 0x80) != 0;
    // A length below 2 would not cover the opcode's own header, and a length of 0 would keep the
    // loop at the same place for ever.
    if (length < 2 || !in.Has(at, length)) return EFI_VOLUME_CORRUPTED;
    auto need = [&](size_t fixed) { return length >= fixed; };

    // The pointer into conditions stays valid because the vector is not changed while collecting:
    // the first opcode that is not collected clears the pointer before the switch can push or pop.
    if (collecting != nullptr) {
      if (IsExpression(op) && !scope) {
        collecting->expression.emplace_back(package.begin() + static_cast<long>(at), package.begin() + static_cast<long>(at + length));
        at += length;
        continue;
      }
      collecting = nullptr;
    }
    // Looked up afresh for every opcode, since adding a form set or a form may move the earlier
    // ones in memory.
    IfrFormset *set = sets.empty() ? nullptr : &sets.back();
    IfrForm *form = set == nullptr || set->forms.empty() ? nullptr : &set->forms.back();
    bool inForm = false;
    // The form pointer still names the last form after that form's END, so the scope stack decides
    // whether a statement is really inside a form.
    for (Scope s : scopes) inForm = inForm || s == Scope::Form;
    Scope opened = Scope::Other;

    switch (op) {
      case EFI_IFR_FORM_SET_OP: {
        // A form set must stand at the outermost level, so one nested in another scope is refused.
        if (!need(sizeof(EFI_IFR_FORM_SET)) || !scopes.empty()) return EFI_VOLUME_CORRUPTED;
        IfrFormset fresh;
        in.Guid(at + 2, fresh.guid);
        in.U16(at + 18, fresh.title);
        in.U16(at + 20, fresh.help);
        UINT8 flags = 0;
        in.U8(at + 22, flags);
        // The low two flag bits count the class GUIDs that follow the fixed part. With a count of
        // 2 they lie at offsets 23 and 39, and the length check comes first so that both are
        // inside the opcode.
        const size_t classes = flags & 3;
        if (length < sizeof(EFI_IFR_FORM_SET) + classes * sizeof(EFI_GUID)) return EFI_VOLUME_CORRUPTED;
        for (size_t i = 0; i < classes; ++i) {
          EFI_GUID guid{};
          in.Guid(at + 23 + i * 16, guid);
          fresh.classGuids.push_back(guid);
        }
        sets.push_back(std::move(fresh));
        opened = Scope::FormSet;
        break;
      }
      case EFI_IFR_FORM_OP: {
        if (set == nullptr || inForm || !need(sizeof(EFI_IFR_FORM))) return EFI_VOLUME_CORRUPTED;
        IfrForm fresh;
        in.U16(at + 2, fresh.id);
        in.U16(at + 4, fresh.title);
        set->forms.push_back(std::move(fresh));
        opened = Scope::Form;
        break;
      }
      case EFI_IFR_VARSTORE_OP: {
        if (set == nullptr || !need(sizeof(EFI_IFR_VARSTORE) + 1)) return EFI_VOLUME_CORRUPTED;
        IfrVarStore store;
        in.Guid(at + 2, store.guid);
        in.U16(at + 18, store.id);
        in.U16(at + 20, store.size);
        size_t i = at + 22;
        // The name is stored as single bytes and widened here to 16-bit characters. The scan stops
        // at the opcode's end, not the package's, so a name cannot run into the next opcode.
        for (; i < at + length && package[i] != 0; ++i) store.name.push_back(package[i]);
        if (i == at + length) return EFI_VOLUME_CORRUPTED;  // the name ends inside the opcode
        set->stores.push_back(std::move(store));
        break;
      }
      case EFI_IFR_VARSTORE_EFI_OP: {
        if (set == nullptr || !need(sizeof(EFI_IFR_VARSTORE_EFI) + 1)) return EFI_VOLUME_CORRUPTED;
        IfrVarStore store;
        // Here the id comes before the GUID, the reverse of the plain varstore opcode above, so
        // the two cases cannot share their offsets.
        in.U16(at + 2, store.id);
        in.Guid(at + 4, store.guid);
        in.U16(at + 24, store.size);
        size_t i = at + 26;
        for (; i < at + length && package[i] != 0; ++i) store.name.push_back(package[i]);
        if (i == at + length) return EFI_VOLUME_CORRUPTED;
        set->stores.push_back(std::move(store));
        break;
      }
      case EFI_IFR_DEFAULTSTORE_OP: {
        if (set == nullptr || !need(sizeof(EFI_IFR_DEFAULTSTORE))) return EFI_VOLUME_CORRUPTED;
        UINT16 id = 0;
        in.U16(at + 4, id);
        set->defaultStores.push_back(id);
        break;
      }
      case EFI_IFR_GUID_OP: {
        if (!need(sizeof(EFI_IFR_GUID))) return EFI_VOLUME_CORRUPTED;
        EFI_GUID guid{};
        in.Guid(at + 2, guid);
        UINT8 kind = 0;
        UINT16 number = 0;
        // GUID opcodes with another GUID, or too short for a label, are passed over without an
        // error. Label, class and subclass share one layout: the kind at offset 18 and a 16-bit
        // number at 19.
        if (set != nullptr && length >= sizeof(EFI_IFR_GUID_LABEL) && std::memcmp(&guid, &kEfiIfrFrameworkGuid, sizeof(guid)) == 0 && in.U8(at + 18, kind) &&
            in.U16(at + 19, number)) {
          if (kind == EFI_IFR_EXTEND_OP_LABEL) set->labels.push_back(number);
          if (kind == EFI_IFR_EXTEND_OP_CLASS) set->classId = number;
          if (kind == EFI_IFR_EXTEND_OP_SUBCLASS) set->subClass = number;
        }
        break;
      }
      case EFI_IFR_SUBTITLE_OP:
      case EFI_IFR_TEXT_OP:
      case EFI_IFR_ONE_OF_OP:
      case EFI_IFR_NUMERIC_OP:
      case EFI_IFR_STRING_OP:
      case EFI_IFR_CHECKBOX_OP: {
        if (form == nullptr || !inForm) return EFI_VOLUME_CORRUPTED;
        IfrStatement s;
        s.opcode = op;
        // A snapshot of the open conditions, outermost first, including those opened around the
        // form itself. It stays with the statement after their scopes close.
        s.conditions = conditions;
        const bool isQuestion = op != EFI_IFR_SUBTITLE_OP && op != EFI_IFR_TEXT_OP;
        const size_t fixed = op == EFI_IFR_SUBTITLE_OP ? sizeof(EFI_IFR_SUBTITLE)
                             : op == EFI_IFR_TEXT_OP   ? sizeof(EFI_IFR_TEXT)
                             : op == EFI_IFR_STRING_OP ? sizeof(EFI_IFR_STRING)
                             : op == EFI_IFR_CHECKBOX_OP ? 2 + sizeof(EFI_IFR_QUESTION_HEADER) + 1
                                                         : 2 + sizeof(EFI_IFR_QUESTION_HEADER) + 1;
        if (!need(fixed)) return EFI_VOLUME_CORRUPTED;
        in.U16(at + 2, s.prompt);
        in.U16(at + 4, s.help);
        if (op == EFI_IFR_TEXT_OP) in.U16(at + 6, s.textTwo);
        if (isQuestion) {
          in.U16(at + 6, s.questionId);
          in.U16(at + 8, s.varStoreId);
          in.U16(at + 10, s.offset);
          in.U8(at + 12, s.flags);
        }
        if (op == EFI_IFR_ONE_OF_OP || op == EFI_IFR_NUMERIC_OP) {
          UINT8 flags = 0;
          in.U8(at + 13, flags);
          s.width = SizeOfFlags(flags);
          // Minimum, maximum and step follow the flags at the same width. With width 2 they start
          // at 14, 16 and 18, so the opcode needs 20 bytes; the step is checked for room but not
          // kept.
          if (!need(14 + 3 * s.width)) return EFI_VOLUME_CORRUPTED;
          s.minimum = Read(in, at + 14, s.width);
          s.maximum = Read(in, at + 14 + s.width, s.width);
        } else if (op == EFI_IFR_STRING_OP) {
          in.U8(at + 13, s.minSize);
          in.U8(at + 14, s.maxSize);
          // The size is a count of 16-bit characters, so a maximum of 20 takes 40 bytes in the
          // store.
          s.width = UINT32{s.maxSize} * 2;
        } else if (op == EFI_IFR_CHECKBOX_OP) {
          s.width = 1;
        }
        form->statements.push_back(std::move(s));
        // Kept as an index, not a pointer, because later statements may move the vector's
        // elements.
        if (isQuestion) question = static_cast<long>(form->statements.size() - 1);
        opened = Scope::Statement;
        break;
      }
      case EFI_IFR_ONE_OF_OPTION_OP: {
        // An option needs an open question, and the innermost open scope must be a statement's.
        if (form == nullptr || question < 0 || static_cast<size_t>(question) >= form->statements.size() || scopes.empty() || scopes.back() != Scope::Statement || !need(sizeof(EFI_IFR_ONE_OF_OPTION))) return EFI_VOLUME_CORRUPTED;
        IfrOption option;
        UINT8 type = 0;
        in.U16(at + 2, option.text);
        in.U8(at + 4, option.flags);
        in.U8(at + 5, type);
        const UINT32 width = ValueWidth(type);
        if (!need(sizeof(EFI_IFR_ONE_OF_OPTION) + width)) return EFI_VOLUME_CORRUPTED;
        option.value = Read(in, at + 6, width);
        form->statements[static_cast<size_t>(question)].options.push_back(option);
        break;
      }
      case EFI_IFR_END_OP: {
        if (scopes.empty()) return EFI_VOLUME_CORRUPTED;
        const Scope closed = scopes.back();
        scopes.pop_back();
        if (closed == Scope::Condition && !conditions.empty()) conditions.pop_back();
        if (closed == Scope::Statement) question = -1;
        // Leaves the loop body early so that END never reaches the scope push below.
        at += length;
        continue;
      }
      default:
        if (IsCondition(op)) {
          IfrCondition condition;
          condition.opcode = op;
          conditions.push_back(condition);
          collecting = &conditions.back();
          opened = Scope::Condition;
        }
        break;
    }
    if (scope) {
      // Tested before the push: the 64th nested scope is accepted and the 65th refuses the
      // package.
      if (scopes.size() == kMaxDepth) return EFI_VOLUME_CORRUPTED;
      scopes.push_back(opened);
    }
    at += length;
  }
  if (!scopes.empty()) return EFI_VOLUME_CORRUPTED;
  for (IfrFormset &set : sets) out.push_back(std::move(set));
  return EFI_SUCCESS;
}

// Stops at the end package or at the list's stated length, and ignores bytes beyond that length.
// When a forms package is refused, form sets from earlier packages are already in out.
EFI_STATUS ReadPackageListForms(std::span<const UINT8> list, std::vector<IfrFormset> &out) {
  ByteReader in(list);
  UINT32 length = 0;
  if (!in.U32(16, length) || length > list.size() || length < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return EFI_VOLUME_CORRUPTED;
  for (size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER); at + 4 <= length;) {
    UINT32 word = 0;
    in.U32(at, word);
    const size_t size = word & 0xFFFFFF;
    // Since at + 4 <= length here, the subtraction cannot wrap, and a size of at least 4 makes the
    // walk advance.
    if (size < 4 || size > length - at) return EFI_VOLUME_CORRUPTED;
    if ((word >> 24) == EFI_HII_PACKAGE_END) break;
    if ((word >> 24) == EFI_HII_PACKAGE_FORMS) {
      const EFI_STATUS status = ReadFormsPackage(list.subspan(at, size), out);
      if (status != EFI_SUCCESS) return status;
    }
    at += size;
  }
  return EFI_SUCCESS;
}

// Runs the expression in postfix order on a stack of booleans. For question 5 == 1 followed by
// NOT, with question 5 at 0, the stack goes from false to true. Each stored opcode must have at
// least one byte, which ReadFormsPackage ensures.
bool EvaluateCondition(const IfrCondition &condition, bool (*value)(void *context, UINT16 questionId, UINT64 &out), void *context) {
  std::vector<bool> stack;
  for (const std::vector<UINT8> &op : condition.expression) {
    switch (op[0]) {
      case EFI_IFR_TRUE_OP: stack.push_back(true); break;
      case EFI_IFR_FALSE_OP: stack.push_back(false); break;
      case EFI_IFR_EQ_ID_VAL_OP: {
        if (op.size() < sizeof(EFI_IFR_EQ_ID_VAL)) return false;
        UINT64 current = 0;
        const UINT16 id = static_cast<UINT16>(op[2] | op[3] << 8), expected = static_cast<UINT16>(op[4] | op[5] << 8);
        // A missing callback, or one that cannot supply the question, makes the whole condition
        // false rather than just this operand.
        if (value == nullptr || !value(context, id, current)) return false;
        stack.push_back(current == expected);
        break;
      }
      case EFI_IFR_NOT_OP:
        if (stack.empty()) return false;
        stack.back() = !stack.back();
        break;
      case 0x15:  // AND
      case 0x16: {  // OR
        if (stack.size() < 2) return false;
        const bool b = stack.back();
        stack.pop_back();
        stack.back() = op[0] == 0x15 ? (stack.back() && b) : (stack.back() || b);
        break;
      }
      default: return false;
    }
  }
  // Exactly one value must be left, so an empty expression or one with spare operands counts as
  // false.
  return stack.size() == 1 && stack.back();
}

}  // namespace host::hii
