// The keyword form the out-of-band tool reads its upload fields from, and its configuration
// access. The six text fields are never acted on: their help texts carry the upload marks
// ("$HVXFUnn$", nn the VEQ_FILES id), their keywords (x-UEFI-QEL) name them to the tool.
#include "lib/base_lib.h"
#include "lib/hii_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "security/oob_keys/oob_keys.h"

namespace security::oob {

namespace {

enum : EFI_STRING_ID {
  kStrLanguage = 1,
  kStrFormsetTitle,
  kStrFormTitle,
  kStrFirstPrompt,  // 4-9 the prompts (the keywords in the keyword package)
  kStrFirstHelp = kStrFirstPrompt + 6,  // 10-15
  kStrEmpty = kStrFirstHelp + 6,        // 16
  kStringCount = kStrEmpty,
};

const CHAR16 *const kPrompts[6] = {u"Insert PK", u"Insert KEK", u"Insert DB", u"Insert DBx", u"Insert DBt", u"Insert DBr"};
const CHAR16 *const kHelps[6] = {
    u"$HVXFU04$Insert PK for Secure-Boot",  u"$HVXFU05$Insert KEK for Secure-Boot", u"$HVXFU06$Insert DB for Secure-Boot",
    u"$HVXFU07$Insert DBx for Secure-Boot", u"$HVXFU08$Insert DBt for Secure-Boot", u"$HVXFU09$Insert DBr for Secure-Boot",
};
const CHAR16 *const kKeywords[6] = {u"COMMN09D", u"COMMN09E", u"COMMN09F", u"COMMN0A0", u"COMMN0A1", u"COMMN0A2"};

constexpr UINT8 kStringMaxChars = 255;

EFI_HII_CONFIG_ROUTING_PROTOCOL *Routing() {
  void *routing = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&kEfiHiiConfigRoutingProtocolGuid, nullptr, &routing))) return nullptr;
  return static_cast<EFI_HII_CONFIG_ROUTING_PROTOCOL *>(routing);
}

// The request's header names this form's store: the IFR varstore's GUID and name.
bool IsOwnHeader(const CHAR16 *text) {
  ConfigHeader header;
  if (EFI_ERROR(ConfigParseHeader(text, &header, nullptr))) return false;
  return CompareGuid(&header.guid, &kHvxSecureBootOobVarStoreGuid) && StrCmp(header.name, kHvxSecureBootOobCfgName) == 0;
}

CHAR16 *WholeStoreRequest(const CHAR16 *head) {
  const UINTN chars = StrLen(head) + 40;
  auto *request = static_cast<CHAR16 *>(AllocateZeroPool(chars * sizeof(CHAR16)));
  if (request != nullptr)
    UnicodeSPrint(request, chars * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016lx", head, static_cast<UINT64>(kHvxSecureBootOobCfgSize));
  return request;
}

}  // namespace

EFI_HII_PACKAGE_LIST_HEADER *BuildOobFormPackageList() {
  HiiOpCodes forms;
  forms.FormSet(kHvxSecureBootOobFormsetGuid, kStrFormsetTitle, kStrEmpty, 0);
  UINT8 store[sizeof(EFI_IFR_VARSTORE) + sizeof("HvxSecureBootOobCfg")] = {EFI_IFR_VARSTORE_OP, sizeof(store)};
  CopyMem(store + 2, &kHvxSecureBootOobVarStoreGuid, sizeof(EFI_GUID));
  WriteUnaligned16(store + 18, kHvxSecureBootOobVarStoreId);
  WriteUnaligned16(store + 20, static_cast<UINT16>(kHvxSecureBootOobCfgSize));
  CopyMem(store + 22, "HvxSecureBootOobCfg", sizeof("HvxSecureBootOobCfg"));
  forms.Append(store, sizeof(store));
  UINT8 form[sizeof(EFI_IFR_FORM)] = {EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM) | 0x80};
  WriteUnaligned16(form + 2, kHvxSecureBootOobFormId);
  WriteUnaligned16(form + 4, kStrFormTitle);
  forms.Append(form, sizeof(form));
  for (UINT16 i = 0; i < 6; ++i)
    forms.String(static_cast<UINT16>(i + 1), kHvxSecureBootOobVarStoreId, static_cast<UINT16>(i * kHvxSecureBootOobSlotSize),
                 static_cast<EFI_STRING_ID>(kStrFirstPrompt + i), static_cast<EFI_STRING_ID>(kStrFirstHelp + i), EFI_IFR_FLAG_RESET_REQUIRED, 0,
                 kStringMaxChars, nullptr);
  forms.End().End();  // the form, the form set

  const CHAR16 *english[kStringCount] = {u"English", u"Havrox Secure Boot Form", u"Havrox Secure Boot Main"};
  const CHAR16 *keywords[kStringCount] = {kOobKeywordLanguageName, u"", u""};
  for (UINTN i = 0; i < 6; ++i) {
    english[kStrFirstPrompt - 1 + i] = kPrompts[i];
    english[kStrFirstHelp - 1 + i] = kHelps[i];
    keywords[kStrFirstPrompt - 1 + i] = kKeywords[i];
    keywords[kStrFirstHelp - 1 + i] = u"";
  }
  english[kStrEmpty - 1] = u"";
  keywords[kStrEmpty - 1] = u"";
  const HiiLanguageStrings languages[] = {{"en-US", english, kStringCount}, {kOobKeywordLanguage, keywords, kStringCount}};
  return HiiBuildPackageList(&kHvxSecureBootOobFormsetGuid, &forms, languages, 2);
}

EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Request, const CHAR16 **Progress, CHAR16 **Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  *Results = nullptr;
  OobKeyState &s = State();
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  if (routing == nullptr) return EFI_NOT_FOUND;
  PoolPtr<CHAR16> built;
  const CHAR16 *request = Request;
  if (Request == nullptr) {
    // No request: the whole storage, under this driver's own header.
    PoolPtr<CHAR16> head(ConfigBuildHeader(&kHvxSecureBootOobVarStoreGuid, kHvxSecureBootOobCfgName,
                                           reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(&s.devicePath)));
    if (!head) return EFI_OUT_OF_RESOURCES;
    built.Reset(WholeStoreRequest(head.Get()));
  } else {
    if (!IsOwnHeader(Request)) return EFI_NOT_FOUND;
    if (ConfigFindOffset(Request) == nullptr) built.Reset(WholeStoreRequest(Request));
  }
  if (Request == nullptr || ConfigFindOffset(Request) == nullptr) {
    if (!built) return EFI_OUT_OF_RESOURCES;
    request = built.Get();
  }
  const CHAR16 *progress = request;
  const EFI_STATUS status = routing->BlockToConfig(routing, request, s.config, sizeof(s.config), Results, &progress);
  if (Request != nullptr) {
    // The progress of a widened request points into the driver's own copy: map it back.
    if (request == Request) *Progress = progress;
    else *Progress = EFI_ERROR(status) ? Request : Request + StrLen(Request);
  }
  return status;
}

EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Configuration, const CHAR16 **Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  if (!IsOwnHeader(Configuration)) return EFI_NOT_FOUND;
  EFI_HII_CONFIG_ROUTING_PROTOCOL *routing = Routing();
  if (routing == nullptr) return EFI_NOT_FOUND;
  OobKeyState &s = State();
  // Into a copy: a configuration that does not convert, or a store that cannot be written, leaves
  // the form's data as it was.
  PoolPtr<UINT8> block(static_cast<UINT8 *>(AllocateCopyPool(sizeof(s.config), s.config)));
  if (!block) return EFI_OUT_OF_RESOURCES;
  UINTN size = sizeof(s.config);
  EFI_STATUS status = routing->ConfigToBlock(routing, Configuration, block.Get(), &size, Progress);
  if (EFI_ERROR(status)) return status;
  status = gRT->SetVariable(kHvxSecureBootOobCfgName, &kHvxSecureBootOobFormsetGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(s.config), block.Get());
  if (EFI_ERROR(status)) return status;
  CopyMem(s.config, block.Get(), sizeof(s.config));
  return EFI_SUCCESS;
}

// The browser keeps its copy current through ExtractConfig; the callback only confirms the store
// can be read whole, and changes nothing.
EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, UINT16, UINT8, EFI_IFR_TYPE_VALUE *, EFI_BROWSER_ACTION_REQUEST *) {
  UINTN size = 0;
  const EFI_STATUS status = gRT->GetVariable(kHvxSecureBootOobCfgName, &kHvxSecureBootOobFormsetGuid, nullptr, &size, nullptr);
  return status == EFI_BUFFER_TOO_SMALL && size == kHvxSecureBootOobCfgSize ? EFI_SUCCESS : EFI_NOT_FOUND;
}

void EFIAPI RemoveOobForm(EFI_EVENT Event, void *) {
  OobKeyState &s = State();
  if (Event != nullptr) gBS->CloseEvent(Event);
  if (Event == s.readyNotify) s.readyNotify = nullptr;
  if (s.hiiHandle == nullptr) return;
  void *database = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, &database)))
    static_cast<EFI_HII_DATABASE_PROTOCOL *>(database)->RemovePackageList(static_cast<EFI_HII_DATABASE_PROTOCOL *>(database), s.hiiHandle);
  s.hiiHandle = nullptr;
}

}  // namespace security::oob
