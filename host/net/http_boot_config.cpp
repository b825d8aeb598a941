/*
 * Gives a network card a setup form for an HTTP boot description and URI, and turns saved answers
 * into a UEFI boot option. Adding a card installs a config access protocol on its handle and
 * registers the form's packages. The protocol's static functions find their card through the
 * wrapper around the protocol, then read or update that card's data block. A successful route goes
 * on to write a new Boot#### variable and append its number to BootOrder.
 */
#include "host/net/http_boot_config.h"

#include <cstring>

#include "host/disk/device_paths.h"
#include "host/hii/config_routing.h"
#include "host/hii/package_builder.h"
#include "uefi/protocol/hii.h"
#include "uefi/variable.h"

namespace host {

namespace {

constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT16 kStoreId = 1;

// Copies the value's bytes as they lie in memory, so the output takes the host's byte order, and a
// struct's padding would be copied too.
template <typename T>
void Put(std::vector<UINT8> &out, const T &value) {
  const auto *bytes = reinterpret_cast<const UINT8 *>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}
// The length byte counts the two header bytes plus the body, with bit 7 marking an opened scope,
// so a body can hold at most 125 bytes. A string question has 14: 14 + 2 = 16, or 0x90 with the
// scope bit. Each opcode written with a scope needs a matching EFI_IFR_END_OP.
void Op(std::vector<UINT8> &out, UINT8 opcode, bool scope, const std::vector<UINT8> &body) {
  out.push_back(opcode);
  out.push_back(static_cast<UINT8>((body.size() + 2) | (scope ? 0x80 : 0)));
  out.insert(out.end(), body.begin(), body.end());
}
std::vector<UINT8> StringQuestion(UINT16 questionId, EFI_STRING_ID prompt, UINT16 offset, UINT8 maxChars) {
  std::vector<UINT8> body;
  Put(body, prompt);
  Put(body, EFI_STRING_ID{5});  // help
  Put(body, questionId);
  Put(body, kStoreId);
  Put(body, offset);
  body.push_back(0);  // question flags
  body.push_back(0);  // MinSize
  body.push_back(maxChars);
  body.push_back(0);  // string flags
  return body;
}

// Returns null when the pool is exhausted. The buffer includes the terminating NUL and belongs to
// whoever receives the string.
CHAR16 *PoolString(EFI_BOOT_SERVICES *bs, const std::u16string &text) {
  void *buffer = nullptr;
  if (bs->AllocatePool(EfiBootServicesData, (text.size() + 1) * sizeof(CHAR16), &buffer) != EFI_SUCCESS) return nullptr;
  std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(CHAR16));
  return static_cast<CHAR16 *>(buffer);
}

// The characters of a CHAR16 field of the block, up to its NUL or its end.
std::u16string Field(const std::vector<UINT8> &data, size_t offset, size_t chars) {
  std::u16string out;
  for (size_t i = 0; i < chars; ++i) {
    // Joins two bytes, low one first: 0x48 then 0x00 gives 'H'. The caller must keep offset + 2 *
    // chars within the block, as no bound is checked here.
    const char16_t c = static_cast<char16_t>(data[offset + 2 * i] | data[offset + 2 * i + 1] << 8);
    if (c == 0) break;
    out.push_back(c);
  }
  return out;
}

}  // namespace

HttpBootConfigDriver::HttpBootConfigDriver(EFI_BOOT_SERVICES *bs, EFI_RUNTIME_SERVICES *rt) : bs_(bs), rt_(rt) {}

HttpBootConfigDriver::~HttpBootConfigDriver() = default;

// The form set encloses the variable store and one form, which encloses two string questions.
// String ids are positions in the list below, counted from 1: 1 is the title, 2 the form set's
// help, 3 and 4 the prompts, and 5 the help shared by both questions. Reordering the strings would
// relabel the form.
std::vector<UINT8> HttpBootConfigDriver::PackageList() {
  std::vector<UINT8> ifr;
  std::vector<UINT8> formSet;
  Put(formSet, kHttpBootConfigGuid);
  Put(formSet, EFI_STRING_ID{1});
  Put(formSet, EFI_STRING_ID{2});
  formSet.push_back(0);  // no class GUIDs
  Op(ifr, EFI_IFR_FORM_SET_OP, true, formSet);
  std::vector<UINT8> store;
  Put(store, kHttpBootConfigGuid);
  Put(store, kStoreId);
  Put(store, static_cast<UINT16>(kHttpBootConfigSize));
  // The store name is written as single-byte characters with a closing zero, not as the CHAR16
  // text used in configuration headers.
  for (CHAR16 c : std::u16string(kHttpBootConfigName)) store.push_back(static_cast<UINT8>(c));
  store.push_back(0);
  Op(ifr, EFI_IFR_VARSTORE_OP, false, store);
  std::vector<UINT8> form;
  Put(form, UINT16{1});
  Put(form, EFI_STRING_ID{1});
  Op(ifr, EFI_IFR_FORM_OP, true, form);
  // One less than the field holds, which leaves room for the NUL.
  Op(ifr, EFI_IFR_STRING_OP, true, StringQuestion(1, 3, kHttpBootConfigDescription, kHttpBootConfigDescriptionChars - 1));
  Op(ifr, EFI_IFR_END_OP, false, {});
  Op(ifr, EFI_IFR_STRING_OP, true, StringQuestion(2, 4, kHttpBootConfigUri, kHttpBootConfigUriChars - 1));
  Op(ifr, EFI_IFR_END_OP, false, {});
  Op(ifr, EFI_IFR_END_OP, false, {});  // the form
  Op(ifr, EFI_IFR_END_OP, false, {});  // the form set
  const std::vector<UINT8> strings =
      hii::StringPackageBytes("en-US", hii::StringBlocks()
                                           .Ucs2s({u"HTTP Boot Configuration", u"The card's HTTP boot option", u"Boot Description", u"Boot URI",
                                                   u"Up to 75 characters of description, or a URI"})
                                           .End());
  return hii::PackageListBytes(kHttpBootConfigGuid, {hii::PackageBytes(EFI_HII_PACKAGE_FORMS, ifr), strings});
}

EFI_STATUS HttpBootConfigDriver::AddCard(EFI_HANDLE card, std::vector<UINT8> path) {
  // Held by pointer so the card's address stays fixed when cards_ grows; the installed protocol
  // and the wrapper's back pointer both depend on that.
  auto entry = std::make_unique<Card>();
  entry->owner = this;
  entry->handle = card;
  entry->path = std::move(path);
  entry->wrapper.protocol = {ExtractConfig, RouteConfig, Callback};
  entry->wrapper.card = entry.get();
  Card &added = *entry;
  // Kept from here on: the protocol installed points into it.
  cards_.push_back(std::move(entry));
  // The handle is passed by address because a null one is replaced with a newly created handle,
  // which the package list is then registered on.
  EFI_STATUS status = bs_->InstallProtocolInterface(&added.handle, &kEfiHiiConfigAccessProtocolGuid, EFI_NATIVE_INTERFACE, &added.wrapper.protocol);
  if (status != EFI_SUCCESS) return status;
  void *database = nullptr;
  status = bs_->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, &database);
  if (status != EFI_SUCCESS || database == nullptr) return EFI_NOT_FOUND;
  auto *hii = static_cast<EFI_HII_DATABASE_PROTOCOL *>(database);
  const std::vector<UINT8> list = PackageList();
  return hii->NewPackageList(hii, reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER *>(list.data()), added.handle, &added.hiiHandle);
}

HttpBootConfigDriver::Card *HttpBootConfigDriver::Of(const EFI_HII_CONFIG_ACCESS_PROTOCOL *self) {
  // The cast works only while the protocol is the first member of Wrapper, and only for a protocol
  // that AddCard set up.
  return self == nullptr ? nullptr : reinterpret_cast<const Card::Wrapper *>(self)->card;
}

std::u16string HttpBootConfigDriver::Header(const Card &card) const { return hii::ConfigHeader(kHttpBootConfigGuid, kHttpBootConfigName, card.path); }

EFI_STATUS EFIAPI HttpBootConfigDriver::ExtractConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *self, const CHAR16 *request, const CHAR16 **progress,
                                                      CHAR16 **results) {
  Card *card = Of(self);
  if (card == nullptr || progress == nullptr || results == nullptr) return EFI_INVALID_PARAMETER;
  HttpBootConfigDriver &d = *card->owner;
  // Counted before the request is examined, so refused requests count too; calls with missing
  // arguments do not.
  ++card->extracts;
  *results = nullptr;
  const std::u16string header = d.Header(*card);
  std::u16string text;
  // Without a request the whole block is asked for. Numbers in configuration strings are
  // hexadecimal, so a width of 298 means 664 bytes. Progress is left alone, as there is no request
  // string for it to point into.
  if (request == nullptr) {
    text = header + u"&OFFSET=0&WIDTH=" + std::u16string(u"298");
  } else {
    if (!hii::ReadDriverString(request, text)) return EFI_INVALID_PARAMETER;
    *progress = request;
    // Another store's request is not this form's to answer.
    if (text.compare(0, header.size(), header) != 0 || (text.size() > header.size() && text[header.size()] != u'&')) return EFI_NOT_FOUND;
  }
  // Applied after the header check, so a request for another store still gets EFI_NOT_FOUND even
  // when a failure is set.
  if (d.extractFailure_ != EFI_SUCCESS) return d.extractFailure_;
  std::u16string out;
  size_t at = 0;
  const EFI_STATUS status = hii::BlockToConfig(text, card->data, out, at);
  // The index into the copied text is also valid in the caller's string. It is stored before the
  // status is tested, so a failed request also reports how far parsing got.
  if (request != nullptr) *progress = request + at;
  if (status != EFI_SUCCESS) return status;
  *results = PoolString(d.bs_, out);
  return *results == nullptr ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS;
}

EFI_STATUS EFIAPI HttpBootConfigDriver::RouteConfig(const EFI_HII_CONFIG_ACCESS_PROTOCOL *self, const CHAR16 *configuration, const CHAR16 **progress) {
  Card *card = Of(self);
  if (card == nullptr || configuration == nullptr || progress == nullptr) return EFI_INVALID_PARAMETER;
  HttpBootConfigDriver &d = *card->owner;
  ++card->routes;
  *progress = configuration;
  std::u16string text;
  if (!hii::ReadDriverString(configuration, text)) return EFI_INVALID_PARAMETER;
  const std::u16string header = d.Header(*card);
  if (text.compare(0, header.size(), header) != 0) return EFI_NOT_FOUND;
  if (d.routeFailure_ != EFI_SUCCESS) return d.routeFailure_;
  // Parsing works on a copy, so a configuration that fails halfway leaves the card's data as it
  // was.
  std::vector<UINT8> data = card->data;
  size_t needed = 0, at = 0;
  const EFI_STATUS status = hii::ConfigToBlock(text, data, needed, at);
  *progress = configuration + at;
  if (status != EFI_SUCCESS) return status;
  // Stored before the boot option is made: if writing the variables fails, the caller sees that
  // error but the card keeps the new settings.
  card->data = std::move(data);
  return d.MakeBootOption(*card);
}

EFI_STATUS EFIAPI HttpBootConfigDriver::Callback(const EFI_HII_CONFIG_ACCESS_PROTOCOL *, EFI_BROWSER_ACTION, UINT16, UINT8, EFI_IFR_TYPE_VALUE *,
                                                 EFI_BROWSER_ACTION_REQUEST *) {
  return EFI_UNSUPPORTED;
}

// Each call with both fields filled takes a new number; an option made by an earlier call is not
// updated.
EFI_STATUS HttpBootConfigDriver::MakeBootOption(Card &card) {
  const std::u16string description = Field(card.data, kHttpBootConfigDescription, kHttpBootConfigDescriptionChars);
  const std::u16string uri16 = Field(card.data, kHttpBootConfigUri, kHttpBootConfigUriChars);
  // A form without both makes no option, as the driver's own page would not.
  if (description.empty() || uri16.empty()) return EFI_SUCCESS;
  std::string uri;
  // Keeps the low byte of each character, which is all of it for ASCII text.
  for (char16_t c : uri16) uri.push_back(static_cast<char>(c & 0xFF));
  DevicePathBuilder builder;
  // Nodes follow the route outward from the hardware: the card's own path, then the IP node, then
  // the URI.
  builder.Append(card.path);
  if (card.data[kHttpBootConfigIpVersion] != 0)
    builder.Ipv6();
  else
    builder.Ipv4();
  const std::vector<UINT8> path = builder.Uri(uri).Build();

  // A load option is its attributes, the path length in bytes, the NUL-terminated description and
  // then the path. For the description "Net" the path starts at 4 + 2 + 8 = 14.
  std::vector<UINT8> body;
  Put(body, UINT32{1});  // ACTIVE
  Put(body, static_cast<UINT16>(path.size()));
  for (char16_t c : description) Put(body, static_cast<UINT16>(c));
  Put(body, UINT16{0});
  body.insert(body.end(), path.begin(), path.end());

  // BootOrder as it stands, and the first free number.
  std::vector<UINT8> order(2 * 4096);
  UINTN size = order.size();
  // An existing BootOrder is written back with the attributes it was read with, since SetVariable
  // refuses different ones. The failure branch resets both values because the call may have
  // changed them.
  UINT32 attributes = kNvBsRt;
  if (rt_->GetVariable(u"BootOrder", &kEfiGlobalVariableGuid, &attributes, &size, order.data()) != EFI_SUCCESS) {
    size = 0;
    attributes = kNvBsRt;
  }
  // Entries are two bytes each, so an odd trailing byte is dropped: 5 bytes become 4.
  order.resize(size & ~size_t{1});
  // Formats the number as four uppercase hex digits, so 26 gives Boot001A.
  auto name = [](UINT16 number) {
    static const char16_t digits[] = u"0123456789ABCDEF";
    std::u16string n = u"Boot";
    for (int shift = 12; shift >= 0; shift -= 4) n.push_back(digits[(number >> shift) & 0xF]);
    return n;
  };
  // Wider than the 16-bit option number, so the count can reach 0x10000 and end the loop instead
  // of wrapping to 0.
  UINT32 number = 0;
  for (; number < 0x10000; ++number) {
    UINTN probe = 0;
    // With no buffer, a variable that exists answers with some other status, so only EFI_NOT_FOUND
    // marks a free number.
    if (rt_->GetVariable(reinterpret_cast<const CHAR16 *>(name(static_cast<UINT16>(number)).c_str()), &kEfiGlobalVariableGuid, nullptr, &probe, nullptr) ==
        EFI_NOT_FOUND)
      break;
  }
  if (number == 0x10000) return EFI_OUT_OF_RESOURCES;
  // The option is written before BootOrder, so a failure here never leaves the order naming an
  // option that does not exist.
  EFI_STATUS status = rt_->SetVariable(reinterpret_cast<const CHAR16 *>(name(static_cast<UINT16>(number)).c_str()), &kEfiGlobalVariableGuid, kNvBsRt,
                                       body.size(), body.data());
  if (status != EFI_SUCCESS) return status;
  // Added low byte first at the end of the list, so existing options keep their precedence: 0x001A
  // becomes 1A 00.
  order.push_back(static_cast<UINT8>(number));
  order.push_back(static_cast<UINT8>(number >> 8));
  status = rt_->SetVariable(u"BootOrder", &kEfiGlobalVariableGuid, attributes, order.size(), order.data());
  // Recorded only once both variables are written.
  if (status == EFI_SUCCESS) card.madeOptions.push_back(static_cast<UINT16>(number));
  return status;
}

}  // namespace host
