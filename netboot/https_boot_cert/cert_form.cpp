// The HTTPS boot certificate page: its package list, its configuration access over the 511-byte
// `HvxHttpBootOobCfg`, and its removal once the out-of-band delivery is over. A change made at
// the console is only stored; certificates move only through the out-of-band hook.
#include "lib/base_lib.h"
#include "lib/hii_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "netboot/https_boot_cert/https_boot_cert.h"
#include "uefi/oob_files.h"
#include "uefi/variable.h"

namespace netboot {
namespace {

// String ids, the same in both languages (1 is each language's name).
enum : EFI_STRING_ID {
  kStrTitle = 2,
  kStrFormTitle = 3,
  kStrFormsetHelp = 4,
  kStrUploadPrompt = 5,
  kStrUploadHelp = 6,
  kStrDeletePrompt = 7,
  kStrDeleteHelp = 8,
  kStrDoNothing = 9,
  kStrDeleteAll = 10,
  // Equals the last id because ids start at 1: string id N sits at index N - 1 of the tables
  // below, so kStrDeleteHelp (8) is kEnglish[7]. A new string needs its id, its table entry and
  // this count changed together.
  kStringCount = 10,
};

constexpr const CHAR16 *kEnglish[kStringCount] = {
    u"English",
    u"Havrox HTTP BOOT Form",
    u"Havrox HTTP BOOT MAIN",
    u"",
    u"Enroll HTTPS Boot TLS Certificate",
    u"$HVXFU03$Enroll HTTPS Boot TLS Certificate with type .cer,.der,.crt,.pem",
    u"Delete HTTPS Boot TLS Certificate",
    nullptr,  // the delete's help, which names the built-in certificate's GUID: made from it
    u"Do Nothing",
    u"Delete all TLS Certificate",
};
// The keywords sit at their prompts' ids; the other ids stay empty.
constexpr const CHAR16 *kKeywords[7] = {kOobKeywordLanguageName, u"", u"", u"", u"COMMN0C2", u"", u"COMMN0C3"};

constexpr UINT8 kFrameworkClass = 1;
constexpr UINT16 kFrameworkSubClass = 0xFF;
// The narrow-character spelling of kHvxHttpBootOobCfgName for the form's opcode. The two must stay
// equal, since requests built from the form carry this name and OwnStore compares it with the wide
// one.
constexpr CHAR8 kVarStoreName[] = "HvxHttpBootOobCfg";
// "&OFFSET=0&WIDTH=" and 16 digits.
constexpr UINTN kWidenChars = 16 + 16;

// Accepts a configuration string only when both the GUID and the name in its header are this
// store's. On success rest points just past the header, where the caller looks for an OFFSET; on
// failure it is left untouched.
bool OwnStore(const CHAR16 *text, const CHAR16 **rest) {
  ConfigHeader header;
  if (EFI_ERROR(ConfigParseHeader(text, &header, nullptr))) return false;
  if (!CompareGuid(&header.guid, &kHttpsBootCertVarStoreGuid) || StrCmp(header.name, kHvxHttpBootOobCfgName) != 0) return false;
  *rest = header.rest;
  return true;
}

// The stored variable into the form's copy when it reads whole; the copy stays otherwise.
bool RefreshStorage(HttpsBootCertState &s) {
  // Read into a local buffer first, so a failed or odd-sized read can't leave s.storage half
  // overwritten. A longer variable fails in GetVariable, and a shorter one is caught by the size
  // test.
  UINT8 stored[kHvxHttpBootOobCfgSize];
  UINTN size = sizeof(stored);
  UINT32 attributes = 0;
  // The variable lives under the form set's GUID, while configuration strings and the out-of-band
  // hook use kHttpsBootCertVarStoreGuid. Mixing them up makes this read miss what RouteConfig and
  // the entry point stored.
  if (gRT->GetVariable(kHvxHttpBootOobCfgName, &kHttpsBootCertFormsetGuid, &attributes, &size, stored) != EFI_SUCCESS || size != sizeof(stored)) return false;
  CopyMem(s.storage, stored, sizeof(stored));
  return true;
}

}  // namespace

// Assembles the opcodes in nesting order (form set, store, form, questions), then pairs them with
// the two string tables. The store has to come before the questions that refer to its id. The
// caller frees the result, which is null when the options could not be built.
EFI_HII_PACKAGE_LIST_HEADER *BuildHttpsBootCertPackageList() {
  HiiOpCodes forms;
  forms.FormSet(kHttpsBootCertFormsetGuid, kStrTitle, kStrFormsetHelp, kFrameworkClass, kFrameworkSubClass);
  // Filled by byte offset: 2 bytes of opcode and length, 16 of GUID, 2 of store id (at 18), 2 of
  // size (at 20), then the name at 22 with its terminator.
  UINT8 varStore[sizeof(EFI_IFR_VARSTORE) + sizeof(kVarStoreName)] = {};
  varStore[0] = EFI_IFR_VARSTORE_OP;
  varStore[1] = sizeof(varStore);
  CopyMem(varStore + 2, &kHttpsBootCertVarStoreGuid, sizeof(EFI_GUID));
  WriteUnaligned16(varStore + 18, kHttpsBootCertVarStoreId);
  WriteUnaligned16(varStore + 20, kHvxHttpBootOobCfgSize);
  CopyMem(varStore + 22, kVarStoreName, sizeof(kVarStoreName));
  forms.Append(varStore, sizeof(varStore));
  // The top bit of the length byte opens a scope, so a 6-byte form opcode is written as 0x86.
  // Without it the questions would not belong to the form and the End calls below would not
  // balance.
  UINT8 form[sizeof(EFI_IFR_FORM)] = {EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM) | 0x80};
  WriteUnaligned16(form + 2, kHttpsBootCertFormId);
  WriteUnaligned16(form + 4, kStrFormTitle);
  forms.Append(form, sizeof(form));
  forms.String(kHttpsBootCertUploadQuestion, kHttpsBootCertVarStoreId, kHttpBootOobCfgFileName, kStrUploadPrompt, kStrUploadHelp,
               EFI_IFR_FLAG_RESET_REQUIRED, 0, 255, nullptr);
  // The choices go into a builder of their own because they nest inside the one-of question. Value
  // 0 is the default and matches the zeroed storage; the other value is the one OnOobCertWrite
  // tests for at the same offset.
  HiiOpCodes options;
  options.OneOfOption(kStrDoNothing, EFI_IFR_OPTION_DEFAULT | EFI_IFR_OPTION_DEFAULT_MFG, EFI_IFR_TYPE_NUM_SIZE_8, 0)
      .OneOfOption(kStrDeleteAll, 0, EFI_IFR_TYPE_NUM_SIZE_8, kHttpBootOobCfgDeleteAll);
  forms.OneOf(kHttpsBootCertDeleteQuestion, kHttpsBootCertVarStoreId, kHttpBootOobCfgDelete, kStrDeletePrompt, kStrDeleteHelp,
              EFI_IFR_FLAG_RESET_REQUIRED, options, nullptr);
  forms.End().End();  // the form, the form set
  if (!options.Ok()) return nullptr;
  // The sentence takes 72 characters and the GUID 36, so 109 with the terminator fit in 128. A
  // longer text needs a larger buffer.
  CHAR16 deleteHelp[128];
  const EFI_GUID &g = kBuiltInTlsCaFileGuid;
  UnicodeSPrint(deleteHelp, sizeof(deleteHelp), u"Delete all TLS Certificate except BIOS default built-in TLS Certificate %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  const CHAR16 *english[kStringCount];
  // The only null entry is the delete help, so deleteHelp lands at kStrDeleteHelp.
  for (UINTN i = 0; i < kStringCount; ++i) english[i] = kEnglish[i] != nullptr ? kEnglish[i] : deleteHelp;
  const HiiLanguageStrings languages[] = {{"en-US", english, kStringCount}, {kOobKeywordLanguage, kKeywords, 7}};
  return HiiBuildPackageList(&kHttpsBootCertFormsetGuid, &forms, languages, 2);
}

// Brings the request to a form with an explicit offset and width, refreshes the copy from the
// variable and lets the routing protocol turn the bytes into text. Results stays null on the early
// errors; on success the caller owns the string.
EFI_STATUS EFIAPI HttpsBootCertExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Request, const CHAR16 **Progress, CHAR16 **Results) {
  if (Progress == nullptr || Results == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Request;
  *Results = nullptr;
  HttpsBootCertState &s = CertState();
  if (s.routing == nullptr) return EFI_NOT_READY;
  PoolPtr<CHAR16> own;
  const CHAR16 *rest = nullptr;
  if (Request == nullptr) {
    // No request asks for the whole storage.
    own.Reset(ConfigBuildHeader(&kHttpsBootCertVarStoreGuid, kHvxHttpBootOobCfgName, &s.devicePath.vendor.Header));
    if (!own) return EFI_OUT_OF_RESOURCES;
    rest = own.Get();
  } else if (!OwnStore(Request, &rest)) {
    return EFI_NOT_FOUND;
  }
  const CHAR16 *request = own ? own.Get() : Request;
  PoolPtr<CHAR16> widened;
  // A header without an OFFSET means the whole store, so the range is appended: 511 is printed as
  // 16 hexadecimal digits ending in 1FF. The extra 1 in the length is for the terminator.
  if (ConfigFindOffset(rest) == nullptr) {
    const UINTN chars = StrLen(request) + kWidenChars + 1;
    widened.Reset(static_cast<CHAR16 *>(AllocatePool(chars * sizeof(CHAR16))));
    if (!widened) return EFI_OUT_OF_RESOURCES;
    UnicodeSPrint(widened.Get(), chars * sizeof(CHAR16), u"%s&OFFSET=0&WIDTH=%016lx", request, UINT64{kHvxHttpBootOobCfgSize});
    request = widened.Get();
  }
  // The result is ignored on purpose: if the variable can't be read, the last good copy is
  // reported.
  RefreshStorage(s);
  // Kept apart from the caller's pointer because own and widened are freed on return. For a
  // widened request success moves Progress to the end of Request, and failure leaves it at the
  // start.
  const CHAR16 *progress = nullptr;
  const EFI_STATUS status = s.routing->BlockToConfig(s.routing, request, s.storage, sizeof(s.storage), Results, &progress);
  // Progress points into the caller's request, never into a string of ours.
  if (Request != nullptr && request == Request) *Progress = progress;
  else if (Request != nullptr && !EFI_ERROR(status)) *Progress = Request + StrLen(Request);
  return status;
}

// A read, modify and write of the whole variable: bytes that Configuration does not name keep
// their stored values.
EFI_STATUS EFIAPI HttpsBootCertRouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, const CHAR16 *Configuration, const CHAR16 **Progress) {
  if (Configuration == nullptr || Progress == nullptr) return EFI_INVALID_PARAMETER;
  *Progress = Configuration;
  HttpsBootCertState &s = CertState();
  if (s.routing == nullptr) return EFI_NOT_READY;
  const CHAR16 *rest = nullptr;
  if (!OwnStore(Configuration, &rest)) return EFI_NOT_FOUND;
  RefreshStorage(s);
  // Changes are made on a scratch block, so a string that fails to convert halfway leaves
  // s.storage as it was.
  UINT8 block[kHvxHttpBootOobCfgSize];
  CopyMem(block, s.storage, sizeof(block));
  UINTN size = sizeof(block);
  EFI_STATUS status = s.routing->ConfigToBlock(s.routing, Configuration, block, &size, Progress);
  if (EFI_ERROR(status)) return status;
  // Writes sizeof(block) and not size, which ConfigToBlock has overwritten with its own result. A
  // shorter variable would be refused by RefreshStorage. The attributes make it volatile and
  // unseen by the operating system.
  status = gRT->SetVariable(kHvxHttpBootOobCfgName, &kHttpsBootCertFormsetGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(block), block);
  // Copied only after the write succeeded, so the form never shows a value that was not stored.
  if (!EFI_ERROR(status)) CopyMem(s.storage, block, sizeof(block));
  return status;
}

EFI_STATUS EFIAPI HttpsBootCertCallback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, UINT16, UINT8, EFI_IFR_TYPE_VALUE *,
                                        EFI_BROWSER_ACTION_REQUEST *) {
  // Only keeps the form's copy current with the stored variable; no question acts on its own.
  return RefreshStorage(CertState()) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// Takes away only the page. The hook, the device path and the configuration access stay installed,
// so OnOobCertWrite still answers later writes.
void EFIAPI RemoveCertForm(EFI_EVENT Event, void *) {
  HttpsBootCertState &s = CertState();
  gBS->CloseEvent(Event);
  if (s.dataReady == Event) s.dataReady = nullptr;
  if (s.database != nullptr && s.hiiHandle != nullptr) s.database->RemovePackageList(s.database, s.hiiHandle);
  // Cleared so that a second call can't remove the same package list again.
  s.hiiHandle = nullptr;
}

}  // namespace netboot
