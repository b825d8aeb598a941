// The board's platform configuration database: typed values keyed by (token space, token number).
// Local tokens (the dynamic protocol's plain calls) live in the space without a GUID. The board
// defines each token with its type (and, for pointer tokens, the most bytes it may hold) and its
// value for every SKU it differs in; drivers read and set them through the two PCD protocols.
// A token nobody defined reads 0, NULL and size 0; setting it is EFI_NOT_FOUND.
#pragma once

#include <array>
#include <compare>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "uefi/protocol/pcd.h"
#include "uefi/system_table.h"

namespace host {

enum class PcdType { U8, U16, U32, U64, Bool, Ptr };

// A driver reading a token as a type it is not (the firmware's database would hand it garbage).
struct PcdMisuse {
  std::optional<EFI_GUID> space;
  UINTN token;
  PcdType defined, asked;
};

class PcdStore {
 public:
  PcdStore() = default;
  ~PcdStore();
  PcdStore(const PcdStore &) = delete;
  PcdStore &operator=(const PcdStore &) = delete;

  // Definitions, by the board; space NULL is the local space. Defining again replaces. sku 0 is the
  // default value; other SKUs take effect at SetSku.
  void Define(const EFI_GUID *space, UINTN token, PcdType type, UINT64 value, UINTN sku = 0);
  void DefinePtr(const EFI_GUID *space, UINTN token, std::span<const UINT8> value, UINTN maxSize, UINTN sku = 0);

  // The services behind both protocols.
  void SetSku(UINTN sku);
  UINT64 Get(const EFI_GUID *space, UINTN token, PcdType type);
  void *GetPtr(const EFI_GUID *space, UINTN token);
  UINTN GetSize(const EFI_GUID *space, UINTN token);
  EFI_STATUS Set(const EFI_GUID *space, UINTN token, PcdType type, UINT64 value);
  EFI_STATUS SetPtr(const EFI_GUID *space, UINTN token, UINTN *size, const void *buffer);
  EFI_STATUS CallbackOnSet(const EFI_GUID *space, UINTN token, PCD_PROTOCOL_CALLBACK callback);
  EFI_STATUS CancelCallback(const EFI_GUID *space, UINTN token, PCD_PROTOCOL_CALLBACK callback);
  EFI_STATUS GetNextToken(const EFI_GUID *space, UINTN *token);
  EFI_STATUS GetNextTokenSpace(const EFI_GUID **space);

  const std::vector<PcdMisuse> &Misuses() const { return misuses_; }

  // The protocol tables; their calls reach the store installed last (or bound by Bind()).
  static const PCD_PROTOCOL &PcdProtocol();
  static const EFI_PCD_PROTOCOL &EfiPcdProtocol();
  void Bind();
  // Binds the store and installs both protocols on one new handle.
  EFI_STATUS Install(EFI_BOOT_SERVICES *bootServices);

 private:
  struct Key {
    bool local;
    std::array<UINT8, 16> space;
    UINTN token;
    auto operator<=>(const Key &) const = default;
  };
  struct Token {
    PcdType type = PcdType::U8;
    UINT64 value = 0;
    std::vector<UINT8> bytes;  // pointer tokens: maxSize bytes, the first `size` in use
    UINTN size = 0;
    std::map<UINTN, std::vector<UINT8>> skuBytes;
    std::map<UINTN, UINT64> skuValues;
    std::vector<PCD_PROTOCOL_CALLBACK> callbacks;
  };
  static Key MakeKey(const EFI_GUID *space, UINTN token);
  Token *Find(const EFI_GUID *space, UINTN token, std::optional<PcdType> asked);
  void Notify(const Key &key, Token &token);

  std::map<Key, Token> tokens_;
  // The token spaces in walking order; map nodes keep the GUID pointers GetNextTokenSpace hands out.
  std::map<std::array<UINT8, 16>, EFI_GUID> spaces_;
  std::vector<PcdMisuse> misuses_;
  PcdStore *previous_ = nullptr;
};

}  // namespace host
