// The HTTP boot driver's configuration side, as the platform's HTTP boot driver publishes it for
// each network card: a form set (4D20583A) whose store is the 664-byte HTTP_BOOT_CONFIG_IFR_NVDATA,
// registered with the card's handle as its driver handle, and the configuration access on that
// handle. A block routed to it with a description and a URI makes the card's HTTP boot option:
// Boot#### with the card's path, an IPv4 or IPv6 node and the URI node, added at the end of
// BootOrder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "uefi/http_boot.h"
#include "uefi/protocol/hii_config.h"
#include "uefi/system_table.h"

namespace host {

class HttpBootConfigDriver {
 public:
  HttpBootConfigDriver(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *rt);
  ~HttpBootConfigDriver();
  HttpBootConfigDriver(const HttpBootConfigDriver &) = delete;
  HttpBootConfigDriver &operator=(const HttpBootConfigDriver &) = delete;

  // The card's handle (carrying its device path) gets the form, through the HII database installed
  // then, and the configuration access.
  EFI_STATUS AddCard(EFI_HANDLE card, std::vector<UINT8> path);

  struct Card {
    struct Wrapper {
      EFI_HII_CONFIG_ACCESS_PROTOCOL protocol;
      Card *card;
    };
    HttpBootConfigDriver *owner = nullptr;
    EFI_HANDLE handle = nullptr;
    std::vector<UINT8> path;
    std::vector<UINT8> data = std::vector<UINT8>(kHttpBootConfigSize, 0);
    EFI_HII_HANDLE hiiHandle = nullptr;
    Wrapper wrapper{};
    int extracts = 0;
    int routes = 0;
    std::vector<UINT16> madeOptions;  // in the order they were made
  };
  size_t CardCount() const { return cards_.size(); }
  const Card &CardAt(size_t i) const { return *cards_.at(i); }
  // What RouteConfig answers from now on (EFI_SUCCESS: it works); so does ExtractConfig when
  // `extract` is set.
  void FailRoute(EFI_STATUS status) { routeFailure_ = status; }
  void FailExtract(EFI_STATUS status) { extractFailure_ = status; }

  // The form set's package list (forms and English strings), as registered.
  static std::vector<UINT8> PackageList();

 private:
  static Card *Of(const EFI_HII_CONFIG_ACCESS_PROTOCOL *self);
  static EFI_STATUS EFIAPI ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *self, const CHAR16 *request, const CHAR16 **progress, CHAR16 **results);
  static EFI_STATUS EFIAPI RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *self, const CHAR16 *configuration, const CHAR16 **progress);
  static EFI_STATUS EFIAPI Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *self, EFI_BROWSER_ACTION action, UINT16 questionId, UINT8 type,
                                    EFI_IFR_TYPE_VALUE *value, EFI_BROWSER_ACTION_REQUEST *actionRequest);
  // The header of this card's store, lower-case hexadecimal.
  std::u16string Header(const Card &card) const;
  EFI_STATUS MakeBootOption(Card &card);

  EFI_BOOT_SERVICES *bs_;
  EFI_RUNTIME_SERVICES *rt_;
  std::vector<std::unique_ptr<Card>> cards_;
  EFI_STATUS routeFailure_ = EFI_SUCCESS;
  EFI_STATUS extractFailure_ = EFI_SUCCESS;
};

}  // namespace host
