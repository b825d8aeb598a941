// The board's variable services as the firmware runs them: the real VariableServicesRt and
// VariableServicesSmm images (with the status-code routers and the SMM core services) booted on
// the default board, whose flash keeps the NVRAM areas between boots. Tests reach the variables
// only as drivers and the operating system do: the run-time services table, EfiSmmVariable inside
// SMM, and the flash part.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/board/board.h"
#include "host/board/os_side.h"
#include "uefi/board_variables.h"
#include "uefi/protocol/smm_variable.h"
#include "uefi/variable.h"

namespace vartest {

using Bytes = std::vector<UINT8>;

inline constexpr EFI_GUID kVendor = {0x3C1F9A20, 0x7B44, 0x4E0D, {0x91, 0x5A, 0x0E, 0x6B, 0x2D, 0x48, 0xC3, 0x17}};
inline constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kNvBs = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS;
inline constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
inline constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;

// Before SMM: the front end alone, writing flash itself.
inline std::vector<std::string> LocalImages() { return {"StatusCodeRt", "VariableServicesRt"}; }
// The whole variable services, SMM instance included.
inline std::vector<std::string> SmmImages() { return {"SmmCoreServices", "StatusCodeRt", "StatusCodeSmm", "VariableServicesRt", "VariableServicesSmm"}; }

// A driver between the two that writes a volatile and a non-volatile variable before SMM starts.
inline std::vector<std::string> EarlyWriterImages() {
  return {"StatusCodeRt", "VariableServicesRt", "VarTestEarlyWriter", "SmmCoreServices", "StatusCodeSmm", "VariableServicesSmm"};
}

inline Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class VariableBoard {
 public:
  explicit VariableBoard(host::BoardOptions options) : board_(WithDefaults(std::move(options))) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~VariableBoard() { session_.reset(); }

  // A fresh boot of the same board: the old one is dropped as a reset drops it.
  void Boot() {
    session_.reset();
    runtime_ = nullptr;
    session_ = std::make_unique<host::BoardSession>(board_);
    Platform().Dispatch();
  }
  void PowerOff() { session_.reset(); }

  host::Board &Board() { return board_; }
  host::HostPlatform &Platform() { return session_->Platform(); }
  EFI_RUNTIME_SERVICES *Rt() { return runtime_ != nullptr ? runtime_ : Platform().RuntimeServices(); }
  bool Started(const std::string &image) const {
    for (const auto &[name, status] : session_->Platform().Images().Started())
      if (name == image) return status == EFI_SUCCESS;
    return false;
  }

  EFI_STATUS Set(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data) {
    return Rt()->SetVariable(name.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data());
  }
  EFI_STATUS Delete(const std::u16string &name, const EFI_GUID &guid) { return Rt()->SetVariable(name.c_str(), &guid, 0, 0, nullptr); }
  EFI_STATUS Read(const std::u16string &name, const EFI_GUID &guid, Bytes &out, UINT32 *attributes = nullptr) {
    UINTN size = 0;
    EFI_STATUS status = Rt()->GetVariable(name.c_str(), &guid, attributes, &size, nullptr);
    if (status != EFI_BUFFER_TOO_SMALL) {
      out.clear();
      return status;
    }
    out.assign(size, 0);
    status = Rt()->GetVariable(name.c_str(), &guid, attributes, &size, out.data());
    out.resize(size);
    return status;
  }
  std::optional<Bytes> Get(const std::u16string &name, const EFI_GUID &guid, UINT32 *attributes = nullptr) {
    Bytes out;
    if (Read(name, guid, out, attributes) != EFI_SUCCESS) return std::nullopt;
    return out;
  }
  // Every name GetNextVariableName walks, with its GUID.
  std::vector<std::pair<std::u16string, EFI_GUID>> Names() {
    std::vector<std::pair<std::u16string, EFI_GUID>> names;
    std::vector<CHAR16> name(256, 0);
    EFI_GUID guid{};
    for (;;) {
      UINTN size = name.size() * sizeof(CHAR16);
      if (Rt()->GetNextVariableName(&size, name.data(), &guid) != EFI_SUCCESS) break;
      names.emplace_back(std::u16string(name.data()), guid);
    }
    return names;
  }
  bool Lists(const std::u16string &name, const EFI_GUID &guid) {
    for (const auto &[n, g] : Names())
      if (n == name && g == guid) return true;
    return false;
  }

  template <typename F>
  decltype(auto) InSmm(F &&body) {
    return Platform().Smm().EnterSmm(std::forward<F>(body));
  }
  template <typename T>
  T *SmmProtocol(const EFI_GUID &guid) {
    return InSmm([&]() -> T * {
      void *interface = nullptr;
      return Platform().Smm().Smst()->SmmLocateProtocol(&guid, nullptr, &interface) == EFI_SUCCESS ? static_cast<T *>(interface) : nullptr;
    });
  }
  // A write as another SMM driver makes it.
  EFI_STATUS SmmSet(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data) {
    auto *variable = SmmProtocol<EFI_SMM_VARIABLE_PROTOCOL>(kEfiSmmVariableProtocolGuid);
    if (variable == nullptr) return EFI_NOT_FOUND;
    return InSmm([&] { return variable->SmmSetVariable(name.c_str(), &guid, attributes, data.size(), data.empty() ? nullptr : data.data()); });
  }
  UINTN Smis() { return Platform().Smm().SmiCount(); }

  // ExitBootServices and SetVirtualAddressMap, as the operating system does them.
  void EnterOs() {
    runtime_ = host::EnterOperatingSystem(Platform(), Platform().Core().CoreImageHandle());
    ASSERT_NE(runtime_, nullptr);
  }

 private:
  static host::BoardOptions WithDefaults(host::BoardOptions options) {
    if (options.imageFolder.empty()) options.imageFolder = FW_TEST_IMAGE_DIR;
    return options;
  }
  host::Board board_;
  std::unique_ptr<host::BoardSession> session_;
  EFI_RUNTIME_SERVICES *runtime_ = nullptr;
};

inline host::BoardOptions Options(std::vector<std::string> images) {
  host::BoardOptions options;
  options.images = std::move(images);
  return options;
}

}  // namespace vartest
