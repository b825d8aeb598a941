// Secure Boot keys enrolled on the board as an operator would enroll them in setup: while the
// platform has no PK, db, dbx, dbt and KEK are written through the variable services, in that
// order, as time-based authenticated writes without a signature (the form the variable services
// take in Setup mode), then PK, and the board resets so that the next boot starts with Secure Boot on; or, in place of
// a PK, AuditMode is set. A board that already has a PK keeps its keys.
#pragma once

#include <string>
#include <vector>

#include "uefi/system_table.h"

namespace host {

class HostPlatform;

// Each one an EFI signature list (efitools' .esl); empty ones are not written.
struct SecureBootKeys {
  std::vector<UINT8> pk, kek, db, dbx, dbt;
  // Audit mode instead of a PK: images are checked and recorded, and run.
  bool auditMode = false;
  bool Empty() const { return pk.empty() && kek.empty() && db.empty() && dbx.empty() && dbt.empty() && !auditMode; }
};

class SecureBootSetup {
 public:
  explicit SecureBootSetup(SecureBootKeys keys) : keys_(std::move(keys)) {}
  SecureBootSetup(const SecureBootSetup &) = delete;
  SecureBootSetup &operator=(const SecureBootSetup &) = delete;

  // Does its work once the variable services take writes (at once when they already do).
  void Attach(HostPlatform &platform);
  // What it did or could not do in the last boot, one line each.
  const std::vector<std::string> &Log() const { return log_; }

 private:
  static void EFIAPI OnWritable(EFI_EVENT event, void *context);
  void Enroll();

  SecureBootKeys keys_;
  HostPlatform *platform_ = nullptr;
  EFI_EVENT event_ = nullptr;
  void *registration_ = nullptr;
  std::vector<std::string> log_;
};

}  // namespace host
