// Test rig for authenticated variables and the Secure Boot modes: the store engine on the board's
// flash part, the real signature service of the crypto library (the DXE twin's code), a Secure
// Boot state wired into the engine's authenticated-variable step, and the write pipeline a driver
// runs (parameter check, the Secure Boot pre-hooks, SetVariableCore). Vectors made by efitools and
// openssl (vectors/make_auth_vectors.sh) are read from the source tree.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uefi/protocol/secure_key_oob.h"
#include "variables/secure_boot.h"
#include "variables/tests/engine_fixture.h"

namespace authtest {

using nvramtest::Bytes;

inline constexpr EFI_GUID kPrivateGuid = {0x6A4E1A55, 0x0C7B, 0x4D1B, {0x9E, 0x4A, 0x2A, 0x57, 0xF0, 0xC9, 0xE1, 0xD3}};
inline constexpr EFI_GUID kRecoveryGuid = {0x0B2F4E90, 0x5C41, 0x4A1F, {0x8B, 0x52, 0x7E, 0x0D, 0x6C, 0x3A, 0x9F, 0x11}};
// The owner the vectors' lists carry: the one the out-of-band enrollment gives the lists it packs.
inline constexpr EFI_GUID kOwnerGuid = kHvxOobKeyOwnerGuid;
inline constexpr UINT32 kAuthAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS;
inline constexpr UINT32 kAppendAttributes = kAuthAttributes | EFI_VARIABLE_APPEND_WRITE;
inline constexpr UINT32 kCountAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS;

// A file of the vector folder (auth/, esl/, certs/, count/).
Bytes Vector(const std::string &relative);
// Where a write of a vector goes.
struct Target {
  std::string name;
  EFI_GUID guid;
};
Target TargetOf(const std::string &variable);  // "PK", "KEK", "db", "dbx", "dbr", "QelTestPrivate", ...

// The signature service started once per process on a malloc pool, with no platform key.
const QelDigitalSignature *SignatureService();

class AuthRig {
 public:
  explicit AuthRig(UINT32 areaSize = 0x20000);
  ~AuthRig();

  // A start of the board: the store loaded from flash (volatile variables gone), a fresh state,
  // the front end's Secure Boot start-up. SecureBootSetup, when given, is stored first (attributes
  // 0x03) as the setup engine leaves it.
  EFI_STATUS Boot();
  // The store loaded, the state attached, no start-up run (for tests that set the state by hand).
  void LoadOnly();

  // The driver's pipeline: CheckSetVariableParams, the Secure Boot pre-hooks, SetVariableCore.
  EFI_STATUS Set(const std::string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data);
  EFI_STATUS Set(const std::string &name, const EFI_GUID &guid, UINT32 attributes, const void *data, UINTN size);
  // A vector from auth/ written to the variable it was signed for.
  EFI_STATUS SetAuth(const std::string &variable, const std::string &file, UINT32 attributes = kAuthAttributes);
  // Below the hooks, with the authenticated-variable step switched off: a store as another
  // firmware left it.
  EFI_STATUS Seed(const std::string &name, const EFI_GUID &guid, UINT32 attributes, const Bytes &data,
                  const variables::NvarAuthFields *fields = nullptr);

  std::optional<Bytes> Get(const std::string &name, const EFI_GUID &guid, UINT32 *attributes = nullptr);
  std::optional<UINT8> Byte(const std::string &name, const EFI_GUID &guid);
  // The authentication fields of the variable's current record.
  std::optional<variables::NvarAuthFields> Fields(const std::string &name, const EFI_GUID &guid);

  // Administrator access as the setup engine grants it before the end of DXE.
  EFI_STATUS GrantSystemAccess() { return Set("SystemAccess", kSystemAccessGuid, 0x02, Bytes{0}); }
  void ExitBootServices() { variables::NvramExitBootServices(harness.engine); }

  variables::SecureBootState &State() { return *state; }
  variables::NvramEngine &Engine() { return harness.engine; }
  nvramtest::Harness harness;
  std::unique_ptr<variables::SecureBootState> state;
  std::optional<Bytes> secureBootSetup;  // written before each Boot when set
  bool withSignatureService = true;
  UINT8 accessKey[variables::kSystemAccessKeySize] = {0x5A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                     0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  std::vector<std::pair<std::u16string, Bytes>> phaseWrites;  // through the state's SetVariable

 private:
  struct Platform;
  void Attach();
  std::unique_ptr<Platform> platform_;
  std::vector<UINT8> mergeBuffer_ = std::vector<UINT8>(variables::kAuthPayloadBufferSize, 0);
  bool seeding_ = false;
  const variables::NvarAuthFields *seedFields_ = nullptr;
};

}  // namespace authtest
