/*
 * Turns files in the efivarfs layout into variables and sets them through the firmware's own
 * SetVariable once it takes writes. Parsing checks a file's name and bytes and fills a
 * VariableFile. Attaching to a platform either finds the write protocol already installed and sets
 * everything at once, or registers an event whose notification does so when the protocol appears.
 * Both ways end in SetAll, which marks the work done, so a later Attach does nothing, and logs
 * each result.
 */
#include "host/board/variable_files.h"

#include <cstdio>
#include <cstring>

#include "host/board/status_text.h"
#include "host/core/fatal.h"
#include "host/platform.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/variable_arch.h"

namespace host {

bool ParseVariableFile(const std::string &fileName, const std::vector<UINT8> &bytes, VariableFile &out, std::string &error) {
  const size_t slash = fileName.rfind('/');
  const std::string base = slash == std::string::npos ? fileName : fileName.substr(slash + 1);
  // A GUID's text has 36 characters and the hyphen before it makes 37, so 38 is the shortest name
  // that leaves one character for the variable.
  if (base.size() < 38 || base[base.size() - 37] != '-') return (error = "the file name is not Name-GUID"), false;
  const std::string name = base.substr(0, base.size() - 37), guid = base.substr(base.size() - 36);
  unsigned a = 0, b = 0, c = 0, d[8] = {};
  char tail = 0;
  // Eleven fields must convert. The final %c catches a leftover character, which makes the count
  // twelve and refuses the name.
  if (std::sscanf(guid.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%c", &a, &b, &c, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], &d[6], &d[7], &tail) != 11)
    return (error = "the file name's GUID is not well formed"), false;
  for (char ch : name)
    if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7F) return (error = "the variable name is not plain text"), false;
  if (bytes.size() < 4) return (error = "shorter than its 4-byte attributes"), false;
  out.name = std::u16string(name.begin(), name.end());
  out.guid = {a, static_cast<UINT16>(b), static_cast<UINT16>(c), {}};
  for (int i = 0; i < 8; ++i) out.guid.Data4[i] = static_cast<UINT8>(d[i]);
  std::memcpy(&out.attributes, bytes.data(), 4);
  out.data.assign(bytes.begin() + 4, bytes.end());
  // `out` is already filled by now, so it may be used only when the result is true.
  if (out.attributes == 0 || (out.attributes & ~UINT32{0x7F}) != 0) return (error = "its attributes are not a variable's"), false;
  if (out.name == u"Setup" && std::memcmp(&out.guid, &kSetupVariableGuid, sizeof(EFI_GUID)) == 0 && out.data.size() != kSetupVariableSize)
    return (error = "Setup has " + std::to_string(kSetupVariableSize) + " bytes on this board, not " + std::to_string(out.data.size())), false;
  return true;
}

void VariableFiles::Attach(HostPlatform &platform) {
  if (done_ || files_.empty()) return;
  platform_ = &platform;
  EFI_BOOT_SERVICES *bs = platform.BootServices();
  void *marker = nullptr;
  if (bs->LocateProtocol(&kEfiVariableWriteArchProtocolGuid, nullptr, &marker) == EFI_SUCCESS) {
    SetAll();
    return;
  }
  if (bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnWritable, this, &event_) != EFI_SUCCESS ||
      bs->RegisterProtocolNotify(&kEfiVariableWriteArchProtocolGuid, event_, &registration_) != EFI_SUCCESS)
    HostFatal("the board could not wait for the variable services");
}

void EFIAPI VariableFiles::OnWritable(EFI_EVENT event, void *context) {
  auto *files = static_cast<VariableFiles *>(context);
  EFI_BOOT_SERVICES *bs = files->platform_->BootServices();
  void *marker = nullptr;
  // Not found means the signal came without a new instance of the protocol; the event stays open
  // for the next one.
  if (bs->LocateProtocol(&kEfiVariableWriteArchProtocolGuid, files->registration_, &marker) != EFI_SUCCESS) return;
  // Closed before the variables are set, so no later installation can set them again.
  bs->CloseEvent(event);
  files->event_ = nullptr;
  files->SetAll();
}

void VariableFiles::SetAll() {
  done_ = true;
  EFI_RUNTIME_SERVICES *rt = platform_->RuntimeServices();
  for (const VariableFile &file : files_) {
    // A refusal is logged and the remaining files are still set.
    const EFI_STATUS status = rt->SetVariable(reinterpret_cast<const CHAR16 *>(file.name.c_str()), &file.guid, file.attributes, file.data.size(), file.data.data());
    const std::string name(file.name.begin(), file.name.end());
    log_.push_back(status == EFI_SUCCESS ? "set " + name : name + " refused: " + StatusText(status));
  }
}

}  // namespace host
