// A bounded reader of IFR: the form sets of a package list (their stores, forms, statements and
// questions, one-of options, the suppress/disable/gray-out conditions around them), as the form
// browser stand-in shows and sets them. Forms packages come from drivers and are read as hostile:
// every opcode at least its header and its fixed part long and inside its package, scopes nested
// at most 64 deep and balanced; anything else refuses the package whole.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "uefi/protocol/hii_config.h"

namespace host::hii {

struct IfrOption {
  EFI_STRING_ID text = 0;
  UINT8 flags = 0;
  UINT64 value = 0;
};

// One condition around a statement: its opcode and the expression's opcodes in order.
struct IfrCondition {
  UINT8 opcode = 0;
  std::vector<std::vector<UINT8>> expression;
};

struct IfrStatement {
  UINT8 opcode = 0;
  EFI_STRING_ID prompt = 0, help = 0, textTwo = 0;
  // Questions.
  UINT16 questionId = 0, varStoreId = 0, offset = 0;
  UINT8 flags = 0;
  UINT32 width = 0;  // bytes in the store
  UINT8 minSize = 0, maxSize = 0;
  UINT64 minimum = 0, maximum = 0;
  std::vector<IfrOption> options;
  std::vector<IfrCondition> conditions;
  bool IsQuestion() const { return opcode == EFI_IFR_ONE_OF_OP || opcode == EFI_IFR_NUMERIC_OP || opcode == EFI_IFR_STRING_OP || opcode == EFI_IFR_CHECKBOX_OP; }
};

struct IfrVarStore {
  UINT16 id = 0;
  EFI_GUID guid{};
  UINT16 size = 0;
  std::u16string name;
};

struct IfrForm {
  UINT16 id = 0;
  EFI_STRING_ID title = 0;
  std::vector<IfrStatement> statements;
};

struct IfrFormset {
  EFI_GUID guid{};
  EFI_STRING_ID title = 0, help = 0;
  std::vector<EFI_GUID> classGuids;
  UINT16 classId = 0, subClass = 0;
  std::vector<UINT16> defaultStores;
  std::vector<IfrVarStore> stores;
  std::vector<IfrForm> forms;
  std::vector<UINT16> labels;  // in order of appearance

  const IfrVarStore *Store(UINT16 id) const;
};

// One forms package (its header included).
EFI_STATUS ReadFormsPackage(std::span<const UINT8> package, std::vector<IfrFormset> &out);
// Every forms package of a package list.
EFI_STATUS ReadPackageListForms(std::span<const UINT8> list, std::vector<IfrFormset> &out);

// A condition's value when the expression is one the reader evaluates (TRUE, FALSE, EQ_ID_VAL,
// NOT, AND, OR); `value(questionId, out)` gives a question's current value. An expression it
// cannot evaluate counts as false (the statement shows).
bool EvaluateCondition(const IfrCondition &condition, bool (*value)(void *context, UINT16 questionId, UINT64 &out), void *context);

}  // namespace host::hii
