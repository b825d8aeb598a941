// The parameter check every SetVariable passes before anything is looked up or written, and the
// test a new defaults image must pass.
#include <cstring>

#include "uefi/variable.h"
#include "variables/engine_internal.h"

namespace variables {

namespace {

struct GlobalVariableRule {
  constexpr GlobalVariableRule(const CHAR16 *n, UINT32 a) : name(n), attributes(a) {
    while (n[length] != 0) ++length;
  }
  const CHAR16 *name;
  UINT32 attributes;
  UINT32 length = 0;  // in characters: most names are told apart by it without reading them
};

// The variables the UEFI global GUID may carry, with exactly these attributes.
constexpr GlobalVariableRule kGlobalVariables[] = {
    {u"LangCodes", 0x06},         {u"Lang", 0x07},          {u"Timeout", 0x07},
    {u"PlatformLangCodes", 0x06}, {u"PlatformLang", 0x07},  {u"ConIn", 0x07},
    {u"ConOut", 0x07},            {u"ErrOut", 0x07},        {u"ConInDev", 0x06},
    {u"ConOutDev", 0x06},         {u"ErrOutDev", 0x06},     {u"BootOrder", 0x07},
    {u"BootNext", 0x07},          {u"BootCurrent", 0x06},   {u"BootOptionSupport", 0x06},
    {u"DriverOrder", 0x07},       {u"SysPrepOrder", 0x07},  {u"HwErrRecSupport", 0x07},
    {u"OsIndicationsSupported", 0x06}, {u"OsIndications", 0x07}, {u"SetupMode", 0x06},
    {u"KEK", 0x27},               {u"PK", 0x27},            {u"SignatureSupport", 0x06},
    {u"SecureBoot", 0x06},        {u"KEKDefault", 0x06},    {u"PKDefault", 0x06},
    {u"dbDefault", 0x06},         {u"dbxDefault", 0x06},    {u"dbtDefault", 0x06},
    {u"VendorKeys", 0x06},        {u"dbrDefault", 0x06},    {u"OsRecoveryOrder", 0x27},
    {u"AuditMode", 0x06},         {u"DeployedMode", 0x06},
};

// Prefixes followed by exactly four hexadecimal digits.
constexpr GlobalVariableRule kGlobalWildcards[] = {
    {u"Boot", 0x07}, {u"Driver", 0x07}, {u"Key", 0x07}, {u"SysPrep", 0x07}, {u"PlatformRecovery", 0x06},
};

constexpr const CHAR16 *kSecurityDatabaseNames[] = {u"db", u"dbx", u"dbt", u"dbr"};

constexpr GlobalVariableRule kHwErrRecPrefix{u"HwErrRec", 0};

bool IsHexDigit(CHAR16 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// A rule's name as the names it is compared with, its length taken from the rule.
NameRef RuleName(const GlobalVariableRule &rule) { return NameRef{reinterpret_cast<const UINT8 *>(rule.name), rule.length, false}; }

// name is prefix followed by exactly four hexadecimal digits.
bool MatchesNumbered(const NameRef &name, const GlobalVariableRule &prefix) {
  if (name.length != prefix.length + 4) return false;
  const NameRef p = RuleName(prefix);
  for (UINT32 i = 0; i < p.length; ++i)
    if (name.At(i) != p.At(i)) return false;
  for (UINT32 i = p.length; i < name.length; ++i)
    if (!IsHexDigit(name.At(i))) return false;
  return true;
}

bool GlobalVariableAttributes(const NameRef &name, UINT32 &attributes) {
  for (const auto &rule : kGlobalVariables)
    if (name.length == rule.length && name == RuleName(rule)) {
      attributes = rule.attributes;
      return true;
    }
  for (const auto &rule : kGlobalWildcards)
    if (MatchesNumbered(name, rule)) {
      attributes = rule.attributes;
      return true;
    }
  return false;
}

// PlatformLang must name one of the codes PlatformLangCodes offers, whole.
EFI_STATUS CheckPlatformLang(NvramEngine &engine, UINTN dataSize, const void *data) {
  const UINT8 *value = static_cast<const UINT8 *>(data);
  if (dataSize <= 2) return EFI_INVALID_PARAMETER;
  for (UINTN i = 0; i + 1 < dataSize; ++i)
    if (value[i] == 0 || value[i] >= 0x80 || value[i] == ';') return EFI_INVALID_PARAMETER;
  if (value[dataSize - 1] != 0) return EFI_INVALID_PARAMETER;

  ScratchBuffer buffer(engine.scratch, 1);
  if (!buffer.data) return EFI_SUCCESS;
  UINTN codesSize = engine.scratch.bufferSize;
  if (EFI_ERROR(GetVariable(engine, u"PlatformLangCodes", &kEfiGlobalVariableGuid, nullptr, &codesSize, buffer.data)))
    return EFI_SUCCESS;
  if (codesSize < dataSize) return EFI_INVALID_PARAMETER;
  const UINT8 *codes = buffer.data;
  const UINTN length = dataSize - 1;
  for (UINTN i = 0; i + length < codesSize; ++i) {
    // A match must be a whole code: "US" is not offered by "en-US".
    if (i != 0 && codes[i - 1] != ';') continue;
    if (std::memcmp(codes + i, value, length) != 0) continue;
    if (codes[i + length] == 0 || codes[i + length] == ';') return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}

}  // namespace

EFI_STATUS CheckParams(NvramEngine &engine, const NameRef &name, const CHAR16 *hookName, const EFI_GUID &guid,
                       UINT32 attributes, UINTN dataSize, const void *data) {
  constexpr UINT32 nvRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_RUNTIME_ACCESS;
  if (name.length == 0 || attributes >= 0x80) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if (dataSize != 0 && !data) return EFI_INVALID_PARAMETER;
  if (engine.atRuntime && attributes != 0 && (attributes & nvRt) != nvRt) return EFI_INVALID_PARAMETER;

  const UINT32 plain = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  const bool carriesData = dataSize != 0 || (attributes & EFI_VARIABLE_APPEND_WRITE);
  if (carriesData && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS)) {
    if (guid == kEfiGlobalVariableGuid) {
      UINT32 required = 0;
      if (!GlobalVariableAttributes(name, required) || plain != required) return EFI_INVALID_PARAMETER;
      if (name == NameOf(u"Timeout") && dataSize != 2) return EFI_INVALID_PARAMETER;
      if (name == NameOf(u"PlatformLang")) {
        EFI_STATUS status = CheckPlatformLang(engine, dataSize, data);
        if (EFI_ERROR(status)) return status;
      }
    } else if (guid == kEfiImageSecurityDatabaseGuid) {
      bool known = false;
      for (const CHAR16 *n : kSecurityDatabaseNames) known = known || name == NameOf(n);
      if (!known || plain != 0x27) return EFI_INVALID_PARAMETER;
    }
    if (plain & EFI_VARIABLE_HARDWARE_ERROR_RECORD) {
      if (!(guid == kEfiHardwareErrorVariableGuid) || !MatchesNumbered(name, kHwErrRecPrefix)) return EFI_INVALID_PARAMETER;
    }
  }
  if (engine.platform->VariableCheck && hookName) {
    EFI_STATUS status = engine.platform->VariableCheck(engine.platform, hookName, &guid, plain, dataSize, data);
    if (EFI_ERROR(status) && status != EFI_NOT_READY) return status;
  }
  return EFI_SUCCESS;
}

EFI_STATUS CheckSetVariableParams(NvramEngine &engine, const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                  UINTN dataSize, const void *data) {
  if (!name || !guid) return EFI_INVALID_PARAMETER;
  return CheckParams(engine, NameOf(name), name, *guid, attributes, dataSize, data);
}

EFI_STATUS DefaultsImageTest(NvramEngine &engine, const NameRef &name, std::span<const UINT8> data) {
  const CHAR16 *which = name == NameOf(kStdDefaultsName) ? kStdDefaultsName : kMfgDefaultsName;
  NvarStore current;
  if (!LocateNestedStore(engine.stores[engine.mainIndex], which, current)) return EFI_ACCESS_DENIED;
  NvarStore image;
  // Only read: the descriptor type is shared with writable stores.
  InitStore(image, const_cast<UINT8 *>(data.data()), data.size(), 0, current.Kind, nullptr);
  ScratchBuffer names(engine.scratch, 1);
  if (!names.data) return EFI_ACCESS_DENIED;
  CHAR16 *wide = reinterpret_cast<CHAR16 *>(names.data);

  INT64 allowedGrowth = 0;
  bool ok = true;
  ForEachRecord(image, [&](const NvarRecordView &r) {
    if (!r.Live() || r.DataOnly()) return true;
    EFI_GUID guid;
    NvarRecordView last, oldFirst, oldLast;
    if (!RecordGuid(image, r, guid) || !FindInStore(current, r.name, guid, oldFirst)) return ok = false;
    if (UINT64(r.name.length + 1) * sizeof(CHAR16) > engine.scratch.bufferSize) return ok = false;
    for (UINT32 i = 0; i < r.name.length; ++i) wide[i] = r.name.At(i);
    wide[r.name.length] = 0;
    LastOfChain(image, r, last);
    LastOfChain(current, oldFirst, oldLast);
    const UINT32 attributes = VariableAttributes(image, r);
    const std::span<const UINT8> value = RecordData(image, last), old = RecordData(current, oldLast);
    const EFI_STATUS check = CheckParams(engine, r.name, wide, guid, attributes, value.size(), value.data());
    if (EFI_ERROR(check) && check != EFI_WRITE_PROTECTED) return ok = false;
    if (VariableAttributes(current, oldFirst) != attributes) return ok = false;
    if (value.size() != old.size()) {
      if (!(guid == kEfiGlobalVariableGuid) || !(r.name == NameOf(u"PlatformLang"))) return ok = false;
      allowedGrowth += INT64(value.size()) - INT64(old.size());
    }
    if (check == EFI_WRITE_PROTECTED && (value.size() != old.size() || std::memcmp(value.data(), old.data(), value.size()) != 0))
      return ok = false;
    return true;
  });
  if (!ok || INT64(data.size()) - INT64(current.Size) != allowedGrowth) return EFI_ACCESS_DENIED;
  return EFI_SUCCESS;
}

}  // namespace variables
