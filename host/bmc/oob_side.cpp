#include "host/bmc/oob_side.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "host/board/status_text.h"
#include "host/hii/form_browser.h"
#include "uefi/oob_files.h"
#include "uefi/protocol/secure_key_oob.h"
#include "uefi/variable.h"

namespace host {

namespace {

// Makes a byte copy that the caller must release with FreePool. Empty data still gets a one-byte
// buffer, so a null result always means that the allocation failed, and data may be null when size
// is 0.
template <typename T>
T *PoolCopy(EFI_BOOT_SERVICES *bs, const void *data, size_t size) {
  void *buffer = nullptr;
  if (bs->AllocatePool(EfiBootServicesData, size == 0 ? 1 : size, &buffer) != EFI_SUCCESS) return nullptr;
  if (size != 0) std::memcpy(buffer, data, size);
  return static_cast<T *>(buffer);
}

// Every installed instance of the out-of-band variable hook, in handle order.
template <class Call>
void ForEachHookInstance(EFI_BOOT_SERVICES *bs, Call &&call) {
  UINTN count = 0;
  EFI_HANDLE *handles = nullptr;
  // The lookup also fails when no instance is installed, in which case call never runs and callers
  // see an empty status list.
  if (bs->LocateHandleBuffer(ByProtocol, &kHvxOobUpdatePlatformVariableGuid, nullptr, &count, &handles) != EFI_SUCCESS) return;
  for (UINTN i = 0; i < count; ++i) {
    void *interface = nullptr;
    // The handle list is a snapshot, so a hook that has lost its interface since then is passed
    // over.
    if (bs->HandleProtocol(handles[i], &kHvxOobUpdatePlatformVariableGuid, &interface) != EFI_SUCCESS || interface == nullptr) continue;
    call(static_cast<HvxOobUpdatePlatformVariable *>(interface));
  }
  bs->FreePool(handles);
}

}  // namespace

// Offers each write to the hooks without storing it. Every hook gets fresh copies of name, GUID
// and data, so an edit made by one is invisible to the next and is dropped with the copies. Each
// result has one status per hook called, and a failed allocation counts as EFI_OUT_OF_RESOURCES
// for that hook.
std::vector<OobWriteResult> OobVariableSide::Deliver(EFI_BOOT_SERVICES *bs, const std::vector<OobVariableWrite> &writes) {
  std::vector<OobWriteResult> results;
  for (const OobVariableWrite &write : writes) {
    OobWriteResult result{write, {}, write.data, false};
    ForEachHookInstance(bs, [&](HvxOobUpdatePlatformVariable *hook) {
      std::u16string name = write.name;
      // The extra character carries the terminator: a three-letter name copies 4 * 2 = 8 bytes.
      auto *poolName = PoolCopy<CHAR16>(bs, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
      auto *poolGuid = PoolCopy<EFI_GUID>(bs, &write.guid, sizeof(EFI_GUID));
      auto *poolData = PoolCopy<UINT8>(bs, write.data.data(), write.data.size());
      if (poolName == nullptr || poolGuid == nullptr || poolData == nullptr) {
        result.statuses.push_back(EFI_OUT_OF_RESOURCES);
      } else {
        result.statuses.push_back(hook->OobUpdateVariable(hook, poolName, poolGuid, poolData, write.data.size()));
      }
      if (poolName != nullptr) bs->FreePool(poolName);
      if (poolGuid != nullptr) bs->FreePool(poolGuid);
      if (poolData != nullptr) bs->FreePool(poolData);
    });
    results.push_back(std::move(result));
  }
  return results;
}

namespace {

// "$HVXFU", two decimal digits and "$": the tool's own reading of an upload mark.
bool UploadMark(const std::string &help, UINT8 &fileId) {
  // The length test comes first so that indexes 6 to 8 exist. "$HVXFU07$" yields file 7, and text
  // after the ninth character is ignored.
  if (help.size() < 9 || help.compare(0, 6, "$HVXFU") != 0 || help[8] != '$') return false;
  if (help[6] < '0' || help[6] > '9' || help[7] < '0' || help[7] > '9') return false;
  fileId = static_cast<UINT8>((help[6] - '0') * 10 + (help[7] - '0'));
  return true;
}

std::string Ids(const std::vector<UINT8> &ids) {
  std::string out;
  // to_string prints the id as a number, where appending the UINT8 itself would add a character.
  // Ids 3 and 12 give "3, 12".
  for (UINT8 id : ids) out += (out.empty() ? "" : ", ") + std::to_string(id);
  return out;
}

}  // namespace

std::vector<OobUploadField> OobUploadSide::FindUploadFields(EFI_BOOT_SERVICES *bs) {
  std::vector<OobUploadField> fields;
  hii::FormBrowser browser(bs);
  // If the forms can't be loaded the list is empty, and Deliver then skips every file.
  if (browser.Load() != EFI_SUCCESS) return fields;
  for (const hii::BrowserPage &page : browser.Pages())
    for (const hii::IfrForm &form : page.formset.forms)
      for (const hii::IfrStatement &statement : form.statements) {
        UINT8 fileId = 0;
        // The mark sits in the help text of a string question. The prompt is read twice, in the
        // default language for display and in the keyword language for the field's keyword.
        if (statement.opcode != EFI_IFR_STRING_OP || !UploadMark(browser.Text(page, statement.help), fileId)) continue;
        fields.push_back({browser.Text(page, page.formset.title), statement.questionId, fileId, browser.Text(page, statement.prompt),
                          browser.Text(page, statement.prompt, kOobKeywordLanguage)});
      }
  return fields;
}

// Packs the files back to back as id, 16-bit little-endian length and contents. File 7 with 300
// bytes becomes 07 2C 01 and then the 300 bytes. The length field limits each record to 65535
// bytes of contents.
std::vector<UINT8> OobUploadSide::VeqFiles(const std::vector<OobFileUpload> &files) {
  std::vector<UINT8> out;
  for (const OobFileUpload &file : files) {
    const size_t length = std::min<size_t>(file.contents.size(), 0xFFFF);
    out.push_back(file.fileId);
    out.push_back(static_cast<UINT8>(length));
    out.push_back(static_cast<UINT8>(length >> 8));
    out.insert(out.end(), file.contents.begin(), file.contents.begin() + static_cast<long>(length));
  }
  return out;
}

// The null handle makes the firmware create a new one, and the interface is null because the
// installation itself is the message: it signals events registered for this GUID.
EFI_STATUS OobUploadSide::SignalDataReady(EFI_BOOT_SERVICES *bs) {
  EFI_HANDLE handle = nullptr;
  return bs->InstallProtocolInterface(&handle, &kHvxOobDataReadyGuid, EFI_NATIVE_INTERFACE, nullptr);
}

// The order matters: hooks see the data first, then it is stored, and only then is readiness
// signalled, so a listener can already find the variable. The signal is sent even when no file was
// wanted.
void OobUploadSide::Deliver(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *rt, const std::vector<OobFileUpload> &files, std::vector<std::string> &log) {
  const std::vector<OobUploadField> fields = FindUploadFields(bs);
  for (const OobUploadField &field : fields)
    log.push_back("BMC upload field \"" + field.prompt + "\" (" + (field.keyword.empty() ? "no keyword" : field.keyword) + ") of \"" + field.formset +
                  "\": file " + std::to_string(field.fileId));
  std::vector<OobFileUpload> sent;
  std::vector<UINT8> sentIds, skipped;
  for (const OobFileUpload &file : files) {
    const bool asked = std::any_of(fields.begin(), fields.end(), [&](const OobUploadField &f) { return f.fileId == file.fileId; });
    (asked ? sentIds : skipped).push_back(file.fileId);
    if (asked) sent.push_back(file);
  }
  if (!skipped.empty()) log.push_back("BMC upload: no upload field for file " + Ids(skipped) + ": not sent");
  if (!sent.empty()) {
    const std::vector<UINT8> data = VeqFiles(sent);
    UINT8 *buffer = PoolCopy<UINT8>(bs, data.data(), data.size());
    CHAR16 *name = PoolCopy<CHAR16>(bs, kVeqFilesName, sizeof(kVeqFilesName));
    EFI_GUID *guid = PoolCopy<EFI_GUID>(bs, &kVeqFilesGuid, sizeof(EFI_GUID));
    std::string statuses;
    if (buffer != nullptr && name != nullptr && guid != nullptr) {
      // All hooks share one buffer here, so the variable stored below holds any bytes they
      // changed. The size is passed by value and stays as packed.
      ForEachHookInstance(bs, [&](HvxOobUpdatePlatformVariable *hook) {
        statuses += (statuses.empty() ? "" : ", ") + StatusText(hook->OobUpdateVariable(hook, name, guid, buffer, data.size()));
      });
      // Stored whatever the hooks returned. Without the non-volatile and runtime attributes, the
      // variable is lost at reset and out of the operating system's reach.
      const EFI_STATUS stored = rt->SetVariable(name, guid, EFI_VARIABLE_BOOTSERVICE_ACCESS, data.size(), buffer);
      log.push_back("BMC upload VEQ_FILES (files " + Ids(sentIds) + ", " + std::to_string(data.size()) + " bytes): hooks " +
                    (statuses.empty() ? "none installed" : statuses) + "; stored: " + StatusText(stored));
    } else {
      log.push_back("BMC upload VEQ_FILES: out of pool");
    }
    if (buffer != nullptr) bs->FreePool(buffer);
    if (name != nullptr) bs->FreePool(name);
    if (guid != nullptr) bs->FreePool(guid);
  }
  log.push_back("BMC: out-of-band data delivered (HvxOobDataReady): " + StatusText(SignalDataReady(bs)));
}

EFI_STATUS OobUploadSide::EnrollKey(EFI_BOOT_SERVICES *bs, const OobKeyHandOver &key, std::vector<std::string> &log) {
  void *interface = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&kHvxSecureKeyOobProtocolGuid, nullptr, &interface);
  if (status != EFI_SUCCESS || interface == nullptr) {
    log.push_back("BMC key type " + std::to_string(key.type) + ": no HvxSecureKeyOobProtocol (" + StatusText(status) + ")");
    return status;
  }
  log.push_back("BMC key type " + std::to_string(key.type) + " (" + std::to_string(key.data.size()) + " bytes) handed to HvxSecureKeyOobProtocol");
  UINT8 *data = PoolCopy<UINT8>(bs, key.data.data(), key.data.size());
  if (data == nullptr) return EFI_OUT_OF_RESOURCES;
  // The protocol works on a pool copy that is freed as soon as the call returns, so key.data
  // itself is never exposed to changes.
  status = static_cast<HvxSecureKeyOobProtocol *>(interface)->EnrollOobKey(key.type, data, key.data.size());
  bs->FreePool(data);
  log.push_back("BMC key type " + std::to_string(key.type) + ": " + StatusText(status));
  return status;
}

// Unlike Deliver, this passes one set of copies through all hooks in turn, so each sees the edits
// of those before it and the final bytes are what gets stored. If an allocation fails, no hook is
// called, the status list stays empty and nothing is stored.
std::vector<OobWriteResult> OobVariableSide::DeliverAndStore(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *rt, const std::vector<OobVariableWrite> &writes) {
  std::vector<OobWriteResult> results;
  for (const OobVariableWrite &write : writes) {
    OobWriteResult result{write, {}, write.data, false};
    std::u16string name = write.name;
    auto *poolName = PoolCopy<CHAR16>(bs, name.c_str(), (name.size() + 1) * sizeof(CHAR16));
    auto *poolGuid = PoolCopy<EFI_GUID>(bs, &write.guid, sizeof(EFI_GUID));
    auto *poolData = PoolCopy<UINT8>(bs, write.data.data(), write.data.size());
    if (poolName != nullptr && poolGuid != nullptr && poolData != nullptr) {
      ForEachHookInstance(bs, [&](HvxOobUpdatePlatformVariable *hook) {
        result.statuses.push_back(hook->OobUpdateVariable(hook, poolName, poolGuid, poolData, write.data.size()));
      });
      result.edited.assign(poolData, poolData + write.data.size());
      // Storing needs at least one hook and success from all of them. With no hook installed, or
      // with one refusal among several, the variable is left alone.
      bool accepted = !result.statuses.empty();
      for (EFI_STATUS status : result.statuses) accepted = accepted && status == EFI_SUCCESS;
      if (accepted && rt != nullptr) {
        // A new variable is not the operating system's to read: what the BMC uploads stays with
        // the firmware.
        UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
        UINTN size = 0;
        UINT32 existing = 0;
        // A zero-size read answers EFI_BUFFER_TOO_SMALL only if the variable exists with data, and
        // it also yields the size for the second read. The existing attributes are reused because
        // UEFI rejects a SetVariable whose attributes differ from the stored ones.
        if (rt->GetVariable(poolName, poolGuid, nullptr, &size, nullptr) == EFI_BUFFER_TOO_SMALL) {
          std::vector<UINT8> old(size);
          if (rt->GetVariable(poolName, poolGuid, &existing, &size, old.data()) == EFI_SUCCESS && existing != 0) attributes = existing;
        }
        // An empty write arrives here with size 0, which UEFI treats as deleting the variable.
        result.stored = rt->SetVariable(poolName, poolGuid, attributes, write.data.size(), poolData) == EFI_SUCCESS;
      }
    }
    if (poolName != nullptr) bs->FreePool(poolName);
    if (poolGuid != nullptr) bs->FreePool(poolGuid);
    if (poolData != nullptr) bs->FreePool(poolData);
    results.push_back(std::move(result));
  }
  return results;
}

PauseHookStandIn::PauseHookStandIn(EFI_BOOT_SERVICES *bs) : bs_(bs) {
  // Install publishes the address of wrapper_.protocol, so this object must stay in place for as
  // long as firmware may call Pause.
  wrapper_.protocol.Pause = Pause;
  wrapper_.owner = this;
}

EFI_STATUS PauseHookStandIn::Install() { return bs_->InstallProtocolInterface(&handle_, &kQelPauseGuid, EFI_NATIVE_INTERFACE, &wrapper_.protocol); }

void EFIAPI PauseHookStandIn::Pause(QelPause *self) {
  // The callback gets only the protocol pointer. The cast back to Wrapper relies on protocol being
  // its first member.
  PauseHookStandIn *owner = reinterpret_cast<Wrapper *>(self)->owner;
  // Steps count from 0, so the first pause runs the actions filed under 0. The count advances
  // before they run, and a pause without actions still uses up a number.
  const UINTN step = owner->pauses_++;
  auto due = owner->actions_.find(step);
  if (due == owner->actions_.end()) return;
  for (auto &action : due->second) action();
}

// ComputeDigest receives no protocol pointer, so this static is its only way to an instance. The
// latest Install wins and gets the call counts.
OobLibraryStandIn *OobLibraryStandIn::current_ = nullptr;

OobLibraryStandIn::OobLibraryStandIn(EFI_BOOT_SERVICES *bs, Options options) : bs_(bs), options_(options) {
  library_.Version = options_.version;
  library_.ComputeDigest = ComputeDigest;
  gate_.CompareDigest = options_.compareDigest;
}

EFI_STATUS OobLibraryStandIn::Install() {
  // Set before the protocol is published, so that a digest call made from an install notification
  // is already counted.
  current_ = this;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs_->InstallProtocolInterface(&handle, &kHvxOobLibraryGuid, EFI_NATIVE_INTERFACE, &library_);
  // The gate gets a handle of its own and is installed only after the library succeeded and the
  // options ask for it.
  if (status != EFI_SUCCESS || !options_.gate) return status;
  EFI_HANDLE gateHandle = nullptr;
  return bs_->InstallProtocolInterface(&gateHandle, &kHvxOobGateGuid, EFI_NATIVE_INTERFACE, &gate_);
}

std::vector<UINT8> OobLibraryStandIn::Digest(const void *data, size_t size) {
  // Sized for the largest digest OpenSSL can produce, then cut to the length it reports, 16 bytes
  // for MD5. A failure returns an empty vector.
  std::vector<UINT8> out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, EVP_md5(), nullptr) != 1) return {};
  out.resize(length);
  return out;
}

EFI_STATUS EFIAPI OobLibraryStandIn::ComputeDigest(const void *image, UINTN size, UINT8 *digest) {
  if (image == nullptr || digest == nullptr) return EFI_INVALID_PARAMETER;
  // Calls with null arguments have already been turned away and are not counted, while a digest
  // that fails below still is.
  if (current_ != nullptr) ++current_->digestCalls_;
  const std::vector<UINT8> md5 = Digest(image, size);
  // This also catches the empty vector of a failed Digest, so the caller's buffer is written only
  // with a full-size result.
  if (md5.size() != kBootSettingsDigestSize) return EFI_DEVICE_ERROR;
  std::memcpy(digest, md5.data(), md5.size());
  return EFI_SUCCESS;
}

}  // namespace host
