// Secure Boot on the board, as an operator would set it up before a boot: db, dbx and dbt enrolled
// through the variable services as time-based authenticated writes without a signature (the form
// the variable services take while the platform has no PK), and the SecureBoot flag, published
// while the variable services publish none of their own. The setup outlives the boots of a run;
// the databases are enrolled at its first boot.
#pragma once

#include <string>
#include <vector>

#include "uefi/system_table.h"

namespace host {

class HostPlatform;

struct SecureBootConfig {
  bool enabled = false;
  std::vector<UINT8> db, dbx, dbt;
};

class SecureBootSetup {
 public:
  explicit SecureBootSetup(SecureBootConfig config) : config_(std::move(config)) {}
  SecureBootSetup(const SecureBootSetup &) = delete;
  SecureBootSetup &operator=(const SecureBootSetup &) = delete;

  // Does its work once the variable services take writes (at once when they already do).
  void Attach(HostPlatform &platform);
  // What it did or could not do in the last boot, one line each.
  const std::vector<std::string> &Log() const { return log_; }

 private:
  static void EFIAPI OnWritable(EFI_EVENT event, void *context);
  void Apply();

  SecureBootConfig config_;
  HostPlatform *platform_ = nullptr;
  EFI_EVENT event_ = nullptr;
  void *registration_ = nullptr;
  bool enrolled_ = false;
  std::vector<std::string> log_;
};

}  // namespace host
