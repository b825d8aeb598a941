// An in-memory variable service with UEFI's rules, for drivers that need variables before (or
// without) the real variable drivers. Non-volatile variables live in a VariableStore that outlives
// the boot; volatile ones die with the service. Install() puts it into the run-time table and
// installs the variable and variable-write architectural protocols.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "host/vars/variable_store.h"
#include "uefi/protocol/variable_arch.h"
#include "uefi/system_table.h"
#include "uefi/variable.h"

namespace host {

struct VariableServiceOptions {
  // Space for variables, counted as name + data + recordOverhead bytes each.
  UINT64 nonVolatileCapacity = 0x10000;
  UINT64 volatileCapacity = 0x10000;
  UINT64 hardwareErrorCapacity = 0x2000;
  // The largest name + data of one variable (of one hardware-error record).
  UINT64 maxVariableSize = 0x2000;
  UINT64 maxHardwareErrorSize = 0x1000;
  UINT64 recordOverhead = 32;
  // Authenticated writes (count-based and time-based) are refused with EFI_UNSUPPORTED unless on.
  bool authenticatedWrites = false;
};

// Asked for every authenticated write once its descriptor has been checked for form: the
// certificate bytes and the payload. False refuses the write with EFI_SECURITY_VIOLATION. Without
// one, every well-formed write is accepted: this service checks form and order, not signatures.
struct AuthenticatedWrite {
  const std::u16string &name;
  const EFI_GUID &guid;
  UINT32 attributes;
  std::span<const UINT8> certificate;
  std::span<const UINT8> payload;
};
using AuthenticationCheck = std::function<bool(const AuthenticatedWrite &)>;

class VariableService {
 public:
  explicit VariableService(VariableStore &store, VariableServiceOptions options = {});
  ~VariableService();
  VariableService(const VariableService &) = delete;
  VariableService &operator=(const VariableService &) = delete;

  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);
  EFI_STATUS GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const void *data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64 *maximumStorage, UINT64 *remainingStorage, UINT64 *maximumVariableSize);

  // From here on only run-time variables are seen and only non-volatile run-time ones written.
  // Install() arranges for it to be called at ExitBootServices.
  void ExitBootServices() { atRuntime_ = true; }
  bool AtRuntime() const { return atRuntime_; }

  void SetAuthenticatedWrites(bool on) { options_.authenticatedWrites = on; }
  void SetAuthenticationCheck(AuthenticationCheck check) { check_ = std::move(check); }

  // Takes the run-time table's variable slots (the header CRC is made right again), installs the
  // variable and variable-write architectural protocols with no interface on one new handle, and
  // registers for ExitBootServices. The table's functions reach the service installed last.
  EFI_STATUS Install(EFI_SYSTEM_TABLE *systemTable);

  std::vector<StoredVariable> &Volatile() { return volatile_; }
  VariableStore &Store() { return store_; }

 private:
  struct Found {
    StoredVariable *variable = nullptr;
    bool nonVolatile = false;
  };
  Found Find(const std::u16string &name, const EFI_GUID &guid);
  bool Visible(const StoredVariable &v) const;
  // Every variable in walking order: the non-volatile store first, then the volatile ones.
  std::vector<StoredVariable *> Walk();
  UINT64 Used(bool nonVolatile, bool hardwareError) const;
  EFI_STATUS Authenticate(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes, const StoredVariable *existing,
                          std::span<const UINT8> &payload, EFI_TIME &timeStamp, UINT64 &count);
  void Remove(const Found &found);
  static void EFIAPI OnExitBootServices(EFI_EVENT event, void *context);

  VariableStore &store_;
  VariableServiceOptions options_;
  std::vector<StoredVariable> volatile_;
  bool atRuntime_ = false;
  AuthenticationCheck check_;
  VariableService *previous_ = nullptr;
};

}  // namespace host
