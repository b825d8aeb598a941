// The drive-security page: the package list the image carries (the form set, its stores and its
// strings), the per-disk content built at every boot between labels 0x1000 and 0x1500, and the
// "Last Status Code" line shown once after a function ran.
#include "lib/base_lib.h"
#include "lib/memory_lib.h"
#include "lib/print.h"
#include "lib/uefi_lib.h"
#include "storage/security_erase/security_erase.h"
#include "uefi/board_variables.h"

namespace storage {

namespace {

// Strings 1 to 27 and the per-slot prompts (28-77, 78-127, 128-177) are filled in at build time.
const CHAR16 *const kFixedStrings[27] = {
    u"English",
    u"HavroxSecEFrom",
    u"",
    u"Havrox Security Erase Configuration",
    u"Password",
    u"Havrox HDD Security function",
    u"Help text for Security Function",
    u"Input the new password for changing password.",
    u"HDD Name",
    u"HDD Serial Number",
    u"Security Mode",
    u"Estimated Time",
    u"",
    u"HDD User Pwd Status",
    u"Admin Pwd Status",
    u"Disable",
    u"Set Password",
    u"Security Erase - Password",
    u"Security Erase - PSID",
    u"Security Erase - Without Password",
    u"Change Password",
    u"Clear Password",
    u"Last Status Code",
    u"TCG Device Type",
    u"Security Module Version",
    u"",
    u"1.01",
};

// Indexed by the SecurityFunction value, so the order must follow that enum:
// kFunctionErasePassword is 2, entry 2 is id 18, and kFixedStrings[17] is "Security Erase -
// Password". A new function needs its entry here as well as its text.
constexpr EFI_STRING_ID kOptionText[7] = {16, 17, 18, 19, 20, 21, 22};  // by function value
// The callback flag makes the form browser report changes of these questions to the configuration
// access; the reset flag makes it ask for a restart, as a chosen function runs at the next boot.
constexpr UINT8 kQuestionFlags = EFI_IFR_FLAG_CALLBACK | EFI_IFR_FLAG_RESET_REQUIRED;
constexpr UINT16 kReadyToBootQuestion = 1;

// The position is the status code without its error bit, so entries must stay in numeric order: 15
// is EFI_ACCESS_DENIED.
const CHAR8 *const kStatusNames[25] = {
    "EFI_SUCCESS",        "EFI_LOAD_ERROR",    "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",   "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY",   "EFI_DEVICE_ERROR",      "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA",          "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED",  "EFI_NO_RESPONSE",   "EFI_NO_MAPPING",        "EFI_TIMEOUT",       "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED", "EFI_ABORTED",      "EFI_ICMP_ERROR",        "EFI_TFTP_ERROR",    "EFI_PROTOCOL_ERROR",
};

const CHAR16 kAtaHelp[] =
    u"Password: With a user password set, the device and its password are erased with the user password.\n"
    u"Without Password: With no user password set, the system sets a temporary user password and erases the device with it.\n"
    u"Without Password fails when a user password is set.";
const CHAR16 kTcgHelp[] =
    u"Password: When TCG admin password was set, device and password can be erased by TCG admin password.\n"
    u"PSID: Password and device are erased by PSID.\n"
    u"Without Password: When TCG admin password was not set, don't need to input password/PSID. If TCG admin password was set, system "
    u"return error status.";

// Null means the feature code is not one the page knows. The form builder then shows "Unknown" and
// offers no function for that disk.
const CHAR16 *TcgTypeName(UINT16 code) {
  switch (code) {
    case 0x0100: return u"Enterprise";
    case 0x0203: return u"Opal V2";
    case 0x0301: return u"Opalite";
    case 0x0302: return u"Pyrite V1";
    case 0x0303: return u"Pyrite V2";
    case 0x0304: return u"Ruby V1";
    default: return nullptr;
  }
}

// Copies at most outChars - 1 characters and terminates the result, so outChars must be at least
// 1. The cast through UINT8 keeps a byte such as 0xE9 at 0x00E9; a signed CHAR8 would otherwise
// widen to 0xFFE9.
void Widen(const CHAR8 *in, CHAR16 *out, UINTN outChars) {
  UINTN i = 0;
  for (; in[i] != 0 && i + 1 < outChars; ++i) out[i] = static_cast<UINT8>(in[i]);
  out[i] = 0;
}

}  // namespace

// Appends at the current end. `used` counts characters without the terminator, which the next
// piece overwrites. With 500 used, the room passed on is 13 characters, so at most 12 are added
// plus the terminator, and `used` cannot pass 512.
void EraseHelpText::Add(const CHAR16 *format, ...) {
  if (used >= kEraseHelpChars) return;
  va_list marker;
  va_start(marker, format);
  used += UnicodeVSPrint(text + used, (kEraseHelpChars + 1 - used) * sizeof(CHAR16), format, marker);
  va_end(marker);
}

// Expects only the low byte of a status, since the error bit does not fit in it. Values from 25 up
// have no table entry and get the fallback name.
const CHAR8 *EfiStatusName(UINT8 LowByte) { return LowByte < 25 ? kStatusNames[LowByte] : "UnKnown"; }

// Builds the fixed part of the page. The opcodes form nested scopes, so each one opened here must
// be closed by its own End, in reverse order. The disks are added later by BuildSecurityEraseForm,
// between the two labels.
EFI_HII_PACKAGE_LIST_HEADER *BuildSecurityErasePackageList() {
  HiiOpCodes forms;
  forms.FormSet(kSecurityEraseFormsetGuid, kStrTitle, kStrEmptyHelp, kSecurityEraseClass);
  auto varStore = [&forms](const EFI_GUID &guid, UINT16 id, UINT16 size, const CHAR8 *name) {
    // Leaves room for a name of up to 31 characters, as the length below takes the structure, the
    // name and one more byte. For "HvxSecurityEraseSetupVar", 24 characters, that is 23 + 24 + 1 =
    // 48 bytes; the last stays zero.
    UINT8 op[sizeof(EFI_IFR_VARSTORE) + 32] = {};
    const UINTN length = sizeof(EFI_IFR_VARSTORE) + AsciiStrLen(name) + 1;
    op[0] = EFI_IFR_VARSTORE_OP;
    op[1] = static_cast<UINT8>(length);
    CopyMem(op + 2, &guid, sizeof(EFI_GUID));
    WriteUnaligned16(op + 18, id);
    WriteUnaligned16(op + 20, size);
    CopyMem(op + 22, name, AsciiStrLen(name) + 1);
    forms.Append(op, length);
  };
  varStore(kSecurityEraseFormsetGuid, kEraseVarStoreId, sizeof(HvxSecurityEraseSetupVar), "HvxSecurityEraseSetupVar");
  varStore(kSetupVariableGuid, kSetupVarStoreId, kSetupVariableSize, "Setup");
  // In an opcode's length byte, 0x80 is the scope bit: what follows belongs to this opcode until
  // the matching End.
  UINT8 form[sizeof(EFI_IFR_FORM)] = {EFI_IFR_FORM_OP, sizeof(EFI_IFR_FORM) | 0x80};
  WriteUnaligned16(form + 2, kSecurityEraseFormId);
  WriteUnaligned16(form + 4, kStrFormTitle);
  forms.Append(form, sizeof(form));
  // The version line shows once ready-to-boot was signalled (question 1 holds that byte).
  const UINT8 suppress[2] = {EFI_IFR_SUPPRESS_IF_OP, 2 | 0x80};
  // The value to compare with is left at zero, so the condition holds, and the version line stays
  // hidden, while the byte behind question 1 is 0.
  UINT8 equal[sizeof(EFI_IFR_EQ_ID_VAL)] = {EFI_IFR_EQ_ID_VAL_OP, sizeof(EFI_IFR_EQ_ID_VAL)};
  WriteUnaligned16(equal + 2, kReadyToBootQuestion);
  forms.Append(suppress, 2).Append(equal, sizeof(equal)).Text(kStrVersionPrompt, kStrVersionHelp, kStrVersion).End();
  // Nothing lies between the labels yet. Their numbers must match those BuildSecurityEraseForm
  // starts its opcode lists with, or the update has no place to go.
  forms.Label(kEraseStartLabel).Label(kEraseEndLabel);
  const UINT8 disable[2] = {EFI_IFR_DISABLE_IF_OP, 2 | 0x80};
  const UINT8 always[2] = {EFI_IFR_TRUE_OP, 2};
  // An expression can only refer to a question, so the Setup byte needs one. Wrapping it in a
  // disable-if that is constantly true keeps it off the page while the suppress condition above
  // can still name it.
  UINT8 numeric[sizeof(EFI_IFR_NUMERIC_U8)] = {EFI_IFR_NUMERIC_OP, sizeof(EFI_IFR_NUMERIC_U8) | 0x80};
  WriteUnaligned16(numeric + 2, kStrEmpty);
  WriteUnaligned16(numeric + 4, kStrEmpty);
  WriteUnaligned16(numeric + 6, kReadyToBootQuestion);
  WriteUnaligned16(numeric + 8, kSetupVarStoreId);
  WriteUnaligned16(numeric + 10, kSetupEraseReadyToBoot);
  numeric[13] = EFI_IFR_NUMERIC_SIZE_1 | EFI_IFR_DISPLAY_UINT_DEC;
  numeric[14] = 0;
  numeric[15] = 255;
  forms.Append(disable, 2).Append(always, 2).Append(numeric, sizeof(numeric)).End().End();
  forms.End().End();  // the form, the form set

  const CHAR16 *strings[kEraseStringCount];
  // String ids start at 1, so array index i becomes id i + 1. Index 27 is therefore id 28,
  // kStrFunctionPrompt, and indexes 77 and 127 give the two password prompt ranges. Each range has
  // 50 entries, more than the 32 disks kept.
  for (UINTN i = 0; i < 27; ++i) strings[i] = kFixedStrings[i];
  for (UINTN i = 27; i < 77; ++i) strings[i] = u"Security Function";
  for (UINTN i = 77; i < 127; ++i) strings[i] = u"Password";
  for (UINTN i = 127; i < 177; ++i) strings[i] = u"New Password";
  const CHAR16 *const qel[] = {u"x-QEL"};
  const HiiLanguageStrings languages[] = {{"en-US", strings, kEraseStringCount}, {"x-UEFI-QEL", qel, 1}};
  return HiiBuildPackageList(&kSecurityEraseFormsetGuid, &forms, languages, 2);
}

// Returns 0 when the languages cannot be read or the first string cannot be created. The language
// list is read with the first handle and then kept in the shared state, so later calls reuse it
// whatever handle they pass.
EFI_STRING_ID NewStringAllLanguages(EFI_HII_HANDLE Handle, const CHAR16 *Text) {
  SecurityEraseState &s = EraseState();
  if (s.languages == nullptr) s.languages = HiiGetSupportedLanguages(Handle);
  if (s.languages == nullptr) return 0;
  // The first language creates the id; each further one gets the same text under it.
  EFI_STRING_ID id = 0;
  CHAR8 language[64];
  const CHAR8 *at = s.languages;
  while (*at != 0) {
    UINTN length = 0;
    while (at[length] != 0 && at[length] != ';') ++length;
    // Empty entries, and codes too long for the buffer with its terminator, are passed over; the
    // longest accepted has 63 characters.
    if (length > 0 && length < sizeof(language)) {
      CopyMem(language, at, length);
      language[length] = 0;
      // An id of 0 asks for a new string; a nonzero id sets the text of that string in another
      // language. Carrying `id` through the loop is what keeps the translations together.
      const EFI_STRING_ID set = HiiSetString(Handle, id, Text, language);
      if (id == 0) id = set;
      if (id == 0) return 0;
    }
    at += length;
    if (*at == ';') ++at;
  }
  return id;
}

EFI_STRING_ID NewEnglishString(EFI_HII_HANDLE Handle, const CHAR16 *Text) { return HiiSetString(Handle, 0, Text, "en-US"); }

// Returns 0 when there is no line to show: slot out of range, Setup unreadable or of another size,
// or no new status for the slot. A successful call changes Setup, so asking again for the same
// slot gives 0.
EFI_STRING_ID UpdateLastStatusString(EFI_HII_HANDLE Handle, UINT8 Slot) {
  if (Slot >= kSecurityEraseSlots) return 0;
  UINT8 setup[kSetupVariableSize];
  UINTN size = sizeof(setup);
  UINT32 attributes = 0;
  // The variable is later written back whole, so a copy of any other size is refused here. The
  // attributes read are reused for that write.
  if (EFI_ERROR(gRT->GetVariable(u"Setup", &kSetupVariableGuid, &attributes, &size, setup)) || size != kSetupVariableSize) return 0;
  if (setup[kSetupEraseStatusNew + Slot] == 0) return 0;
  const UINT8 status = setup[kSetupEraseStatus + Slot];
  CHAR16 text[64];
  // A stored byte of 15 becomes "EFI_ACCESS_DENIED (F)"; the number is hexadecimal.
  UnicodeSPrint(text, sizeof(text), u"%a (%x)", EfiStatusName(status), status);
  const EFI_STRING_ID id = NewStringAllLanguages(Handle, text);
  // Shown once: the next boot's page has no such line.
  setup[kSetupEraseStatusNew + Slot] = 0;
  setup[kSetupEraseStatusShown] = 0;
  gRT->SetVariable(u"Setup", &kSetupVariableGuid, attributes, kSetupVariableSize, setup);
  return id;
}

// Turns each kept disk into a block of opcodes, and puts the serial numbers into Image as it goes.
// The index k is the slot number throughout: it picks the strings, the question ids, the fields of
// the variable and the status byte. A null KeptCount counts as no disks, which still updates the
// page.
EFI_STATUS BuildSecurityEraseForm(HvxSecurityEraseSetupVar *Image, EFI_HII_HANDLE Handle, const UINT16 *KeptCount, SecurityDeviceRecord *Records) {
  SecurityEraseState &s = EraseState();
  HiiOpCodes start, end, defaults;
  start.Label(kEraseStartLabel);
  end.Label(kEraseEndLabel);
  defaults.Default(EFI_HII_DEFAULT_CLASS_STANDARD, EFI_IFR_TYPE_STRING, kStrEmptyHelp);
  if (!start.Ok() || !end.Ok() || !defaults.Ok()) return EFI_INVALID_PARAMETER;
  const UINTN kept = KeptCount != nullptr ? *KeptCount : 0;
  for (UINTN k = 0; k < kept && k < kMaxKeptDisks; ++k) {
    SecurityDeviceRecord &r = Records[k];
    // A skipped record still uses up its index, so the slots of later disks do not shift.
    if (r.Kind != kSecurityDeviceSata && r.Kind != kSecurityDeviceNvme) continue;
    HiiOpCodes options;
    CHAR16 wide[64];
    Widen(r.ModelName, wide, 64);
    s.modelStr[k] = NewStringAllLanguages(Handle, wide);
    start.Text(kStrHddName, kStrEmpty, s.modelStr[k]);
    Widen(r.SerialNumber, wide, 64);
    s.serialStr[k] = NewStringAllLanguages(Handle, wide);
    start.Text(kStrHddSerial, kStrEmpty, s.serialStr[k]);
    // The serial goes into the slot next to the choice made there, which lets StoredSlotMatches
    // check at the next boot that the choice belongs to the same disk.
    Widen(r.SerialNumber, Image->SerialNumber[k], kSecurityEraseSerialChars);

    const CHAR16 *mode = r.AtaSecuritySupported ? u"SAT3 Supported" : nullptr;
    // TCG support takes precedence over ATA security in the mode line. Bit 1 of the first Block
    // SID feature byte only changes the wording.
    if (r.TcgSupported) mode = r.BlockSidFeature != nullptr && (r.BlockSidFeature[0] & 0x02) != 0 ? u"TCG Supported(Blocked)" : u"TCG Supported";
    // Fetching the string clears the slot's "new" flag, so call this once per disk, at the place
    // where the line should appear.
    auto lastStatus = [&] {
      s.lastStatusStr[k] = UpdateLastStatusString(Handle, static_cast<UINT8>(k));
      if (s.lastStatusStr[k] != 0) start.Text(kStrLastStatus, kStrEmpty, s.lastStatusStr[k]);
    };
    auto option = [&options](UINT8 value, UINT8 flags = 0) { options.OneOfOption(kOptionText[value], flags, EFI_IFR_TYPE_NUM_SIZE_8, value); };
    const auto functionQuestion = [&](EFI_STRING_ID help) {
      // One byte per slot holds the choice. For k = 2 the question id is 0x102, the prompt is
      // string 30 and the value lies 2 bytes into SecurityFunction.
      start.OneOf(static_cast<UINT16>(0x100 + k), kEraseVarStoreId, static_cast<UINT16>(offsetof(HvxSecurityEraseSetupVar, SecurityFunction) + k),
                  static_cast<EFI_STRING_ID>(kStrFunctionPrompt + k), help, kQuestionFlags, options, nullptr);
    };
    if (mode == nullptr) {
      s.modeStr[k] = NewStringAllLanguages(Handle, u"Not TCG/SAT3 Supported");
      start.Text(kStrSecurityMode, kStrEmpty, s.modeStr[k]);
      // Without TCG or ATA security there is no password to manage, so an NVMe disk with a
      // pass-thru gets only "Disable" and the erase without password. Other disks here get no
      // question.
      if (r.Kind == kSecurityDeviceNvme && r.NvmePassThru != nullptr) {
        option(kFunctionNone, EFI_IFR_OPTION_DEFAULT | EFI_IFR_OPTION_DEFAULT_MFG);
        option(kFunctionEraseNoPassword);
        EraseHelpText help;
        help.Add(u"Erase device without password.\nHDD Name:%a, HDD Serial Number:%a, Support Mode: Native\n", r.ModelName, r.SerialNumber);
        functionQuestion(NewEnglishString(Handle, help.text));
      }
      lastStatus();
      start.Subtitle(kStrEmpty);
      continue;
    }
    s.modeStr[k] = NewStringAllLanguages(Handle, mode);
    start.Text(kStrSecurityMode, kStrEmpty, s.modeStr[k]);
    if (r.Kind == kSecurityDeviceNvme && !r.TcgSupported) {
      start.Subtitle(kStrEmpty);
      continue;
    }
    const bool installed = r.PasswordInstalled != 0;
    s.pwdStatusStr[k] = NewStringAllLanguages(Handle, installed ? u"INSTALLED" : u"NOT INSTALLED");
    EraseHelpText help;
    EFI_STRING_ID statusPrompt = kStrUserPwdStatus;
    // UseTcg, not TcgSupported, picks the path: the ATA side takes its time from the record and
    // reports a user password, the TCG side has fixed times and reports an admin password.
    if (!r.UseTcg) {
      UnicodeSPrint(wide, sizeof(wide), u"%d Minutes", static_cast<UINT32>(r.EraseTimeMinutes));
      s.timeStr[k] = NewStringAllLanguages(Handle, wide);
      help.Add(u"%s \n", kAtaHelp);
      help.Add(u"HDD Name:%a", r.ModelName);
      help.Add(u", HDD Serial Number:%a", r.SerialNumber);
      help.Add(u", Security Mode: SAT3 Supported");
      help.Add(u", Estimated Time:%d Minutes", static_cast<UINT32>(r.EraseTimeMinutes));
      help.Add(installed ? u", HDD User Pwd Status: INSTALLED" : u", HDD User Pwd Status: NOT INSTALLED");
    } else {
      const CHAR16 *type = TcgTypeName(r.TcgFeatureCode);
      s.typeStr[k] = NewStringAllLanguages(Handle, type != nullptr ? type : u"Unknown");
      start.Text(kStrTcgDeviceType, kStrEmpty, s.typeStr[k]);
      // An unknown type ends the block before any function question is added.
      if (type == nullptr) {
        start.Subtitle(kStrEmpty);
        lastStatus();
        continue;
      }
      help.Add(u"%s\n", kTcgHelp);
      help.Add(u"HDD Name:%a", r.ModelName);
      help.Add(u", HDD Serial Number:%a", r.SerialNumber);
      help.Add(u", Security Mode:TCG Supported");
      help.Add(u", TCG Device Type:");
      help.Add(u"%s", type);
      s.timeStr[k] = NewStringAllLanguages(Handle, r.Enterprise ? u"16 Sec" : u"1 Sec");
      help.Add(r.Enterprise ? u", Estimated Time:16 Sec" : u", Estimated Time:1 Sec");
      help.Add(installed ? u", Admin Pwd Status:INSTALLED" : u", Admin Pwd Status:NOT INSTALLED");
      statusPrompt = kStrAdminPwdStatus;
    }
    start.Text(kStrEstimatedTime, kStrEmpty, s.timeStr[k]);
    start.Text(statusPrompt, kStrEmpty, s.pwdStatusStr[k]);
    option(kFunctionNone, EFI_IFR_OPTION_DEFAULT | EFI_IFR_OPTION_DEFAULT_MFG);
    // Setting a password is offered only while none is installed, changing or clearing only while
    // one is. A TCG disk with a password and PSID support thus lists 0, 5, 6, 2, 3, 4; an ATA disk
    // without a password lists 0, 1, 2, 4.
    if (!installed) {
      option(kFunctionSetPassword);
    } else {
      option(kFunctionChangePassword);
      option(kFunctionClearPassword);
    }
    option(kFunctionErasePassword);
    if (r.UseTcg && r.PsidSupported) option(kFunctionErasePsid);
    option(kFunctionEraseNoPassword);
    functionQuestion(NewEnglishString(Handle, help.text));
    // Each slot's field is 66 bytes: 32 characters and a terminator, two bytes each. For k = 2 the
    // offset is 132 and the question id 0x252. The limit of 32 must change together with that
    // stride; the minimum of 0 lets the field stay empty.
    start.String(static_cast<UINT16>(0x250 + k), kEraseVarStoreId, static_cast<UINT16>(offsetof(HvxSecurityEraseSetupVar, Password) + 66 * k),
                 static_cast<EFI_STRING_ID>(kStrPasswordPrompt + k), kStrPasswordHelp, kQuestionFlags, 0, 32, &defaults);
    // Only Change Password needs a second password, and it is offered under this same condition.
    if (installed)
      start.String(static_cast<UINT16>(0x350 + k), kEraseVarStoreId, static_cast<UINT16>(offsetof(HvxSecurityEraseSetupVar, NewPassword) + 66 * k),
                   static_cast<EFI_STRING_ID>(kStrNewPasswordPrompt + k), kStrNewPasswordHelp, kQuestionFlags, 0, 32, &defaults);
    lastStatus();
    start.Subtitle(kStrEmpty);
  }
  // Returning here leaves the form as it was, rather than showing a page with pieces missing.
  if (!start.Ok()) return EFI_INVALID_PARAMETER;
  return HiiUpdateForm(Handle, &kSecurityEraseFormsetGuid, start, end);
}

}  // namespace storage
