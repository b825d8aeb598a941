/*
 * Turns the form sets in the HII database into pages that can be printed as text and changed by
 * answers of the form "formset:question=value". Load fills the pages and has to run before they
 * are searched, rendered or changed; it reads each store through the driver's configuration access
 * into a byte copy kept with the page. Values, visibility conditions and the unchanged test work
 * on that copy, and Apply updates it once the driver has accepted a new value.
 */
#include "host/hii/form_browser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/hii/config_routing.h"
#include "uefi/protocol/loaded_image.h"

namespace host::hii {

namespace {

std::string Narrow(const std::u16string &text) {
  std::string out;
  // Anything outside ASCII becomes '?', one per UTF-16 unit. Titles, prompts and option texts are
  // compared with answers in this form.
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Widens byte by byte, which is right for the ASCII elements built here but would not decode
// UTF-8.
std::u16string Widen(const std::string &text) { return std::u16string(text.begin(), text.end()); }

bool ParseNumber(const std::string &text, UINT64 &value) {
  if (text.empty()) return false;
  char *end = nullptr;
  // "0x1F" is read as 31, and "010" as ten because the base is never guessed from a leading zero.
  // A bare "0x" falls to base 10 and fails on the 'x'.
  const bool hex = text.size() > 2 && (text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0);
  value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // The minus sign is refused explicitly because strtoull accepts it and wraps the result.
  return end != nullptr && *end == 0 && text[0] != '-';
}

std::string Lower(std::string text) {
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Callback through which EvaluateCondition gets question values; `context` is the browser and page
// pair built by Visible. It searches the page's whole form set, since a condition may name a
// question on another form.
bool ValueOf(void *context, UINT16 questionId, UINT64 &out) {
  auto *pair = static_cast<std::pair<const FormBrowser *, const BrowserPage *> *>(context);
  for (const IfrForm &form : pair->second->formset.forms)
    for (const IfrStatement &s : form.statements)
      if (s.IsQuestion() && s.questionId == questionId) return pair->first->Value(*pair->second, s, out);
  return false;
}

}  // namespace

std::string GuidText(const EFI_GUID &g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

bool ParseBrowserAnswer(const std::string &text, BrowserAnswer &answer) {
  const size_t colon = text.find(':');
  // The first colon and the first '=' after it split the text, so "Main:0x10=a=b" gives "Main",
  // "0x10" and "a=b". The value may be empty or contain either sign; the form set and question may
  // not be empty.
  const size_t equal = colon == std::string::npos ? std::string::npos : text.find('=', colon + 1);
  if (colon == std::string::npos || equal == std::string::npos || colon == 0 || equal == colon + 1) return false;
  answer = {text.substr(0, colon), text.substr(colon + 1, equal - colon - 1), text.substr(equal + 1)};
  return true;
}

FormBrowser::FormBrowser(EFI_BOOT_SERVICES *bootServices) : bs_(bootServices) {}

std::string FormBrowser::Text(const BrowserPage &page, EFI_STRING_ID id, const char *language) const {
  // Id 0 stands for no string. Lookup failures, including a text too long for the buffer, also
  // give an empty result.
  if (id == 0) return {};
  void *interface = nullptr;
  if (bs_->LocateProtocol(&kEfiHiiStringProtocolGuid, nullptr, &interface) != EFI_SUCCESS) return {};
  auto *strings = static_cast<EFI_HII_STRING_PROTOCOL *>(interface);
  std::vector<CHAR16> buffer(4096, 0);
  UINTN size = buffer.size() * sizeof(CHAR16);
  if (strings->GetString(strings, language, page.hiiHandle, id, buffer.data(), &size, nullptr) != EFI_SUCCESS) return {};
  std::u16string text;
  // The limit is one below the buffer's size because ReadDriverString also reads the position
  // after it, looking for the NUL.
  ReadDriverString(buffer.data(), text, buffer.size() - 1);
  return Narrow(text);
}

EFI_STATUS FormBrowser::ReadStores(BrowserPage &page) {
  for (const IfrVarStore &store : page.formset.stores) {
    std::u16string request = ConfigHeader(store.guid, store.name, page.devicePath);
    char element[64];
    // One element asks for the whole store: a size of 32 gives "&OFFSET=0&WIDTH=20".
    std::snprintf(element, sizeof(element), "&OFFSET=0&WIDTH=%x", store.size);
    request += Widen(element);
    const CHAR16 *progress = nullptr;
    CHAR16 *results = nullptr;
    // A store that cannot be fetched is left out of `page.stores` and the rest go on; its
    // questions then show as unreadable and cannot be set.
    if (page.access->ExtractConfig(page.access, reinterpret_cast<const CHAR16 *>(request.c_str()), &progress, &results) != EFI_SUCCESS || results == nullptr)
      continue;
    std::u16string text;
    const bool ok = ReadDriverString(results, text);
    // The driver's pool string is released as soon as it is copied, so a parse failure below
    // cannot leak it.
    bs_->FreePool(results);
    std::vector<UINT8> data(store.size, 0);
    size_t needed = 0, at = 0;
    // ConfigToBlock refuses a response reaching past the store, so a kept copy has exactly the
    // store's size. Bytes the response does not mention stay zero.
    if (ok && ConfigToBlock(text, data, needed, at) == EFI_SUCCESS) page.stores[store.id] = std::move(data);
  }
  return EFI_SUCCESS;
}

EFI_STATUS FormBrowser::Load() {
  // Clearing the pages invalidates pointers that FindPage returned earlier.
  pages_.clear();
  problems_.clear();
  void *interface = nullptr;
  if (bs_->LocateProtocol(&kEfiHiiDatabaseProtocolGuid, nullptr, &interface) != EFI_SUCCESS) return EFI_NOT_FOUND;
  auto *database = static_cast<EFI_HII_DATABASE_PROTOCOL *>(interface);
  UINTN size = 0;
  // The call with no buffer is a size query, expected to fail with EFI_BUFFER_TOO_SMALL. Any other
  // status is taken as no form packages: success with no pages.
  if (database->ListPackageLists(database, EFI_HII_PACKAGE_FORMS, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL) return EFI_SUCCESS;
  std::vector<EFI_HII_HANDLE> handles(size / sizeof(EFI_HII_HANDLE));
  if (database->ListPackageLists(database, EFI_HII_PACKAGE_FORMS, nullptr, &size, handles.data()) != EFI_SUCCESS) return EFI_DEVICE_ERROR;
  for (EFI_HII_HANDLE handle : handles) {
    UINTN listSize = 0;
    if (database->ExportPackageLists(database, handle, &listSize, nullptr) != EFI_BUFFER_TOO_SMALL) continue;
    std::vector<UINT8> list(listSize);
    if (database->ExportPackageLists(database, handle, &listSize, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER *>(list.data())) != EFI_SUCCESS) continue;
    std::vector<IfrFormset> sets;
    // One unreadable list is noted in `problems_` and skipped, so the other drivers' forms still
    // load.
    if (ReadPackageListForms(list, sets) != EFI_SUCCESS) {
      problems_.push_back("a package list whose forms cannot be read");
      continue;
    }
    EFI_HANDLE driver = nullptr;
    // If the lookup leaves `driver` null, the page is still listed, with no access and an empty
    // path; Apply then refuses it.
    database->GetPackageListHandle(database, handle, &driver);
    void *access = nullptr, *path = nullptr;
    if (driver != nullptr) bs_->HandleProtocol(driver, &kEfiHiiConfigAccessProtocolGuid, &access);
    if (driver != nullptr) bs_->HandleProtocol(driver, &kEfiDevicePathProtocolGuid, &path);
    std::vector<UINT8> pathBytes;
    if (path != nullptr) {
      const auto *node = static_cast<const UINT8 *>(path);
      for (size_t at = 0, i = 0; i < 64; ++i) {
        // A node's length is the little-endian 16-bit number at bytes 2 and 3 and includes its
        // 4-byte header: 2A 00 means 42. A shorter length than the header ends the walk, since
        // zero would never advance, and 64 nodes are the most it copies. The end node is copied
        // too.
        const size_t length = static_cast<size_t>(node[at + 2] | node[at + 3] << 8);
        if (length < 4) break;
        pathBytes.insert(pathBytes.end(), node + at, node + at + length);
        if (node[at] == END_DEVICE_PATH_TYPE) break;
        at += length;
      }
    }
    // The form sets of one list share its driver, access and path but read their own stores.
    for (IfrFormset &set : sets) {
      BrowserPage page;
      page.hiiHandle = handle;
      page.driverHandle = driver;
      page.access = static_cast<const EFI_HII_CONFIG_ACCESS_PROTOCOL *>(access);
      page.devicePath = pathBytes;
      // The form set has to be in place before ReadStores, which takes the list of stores from it.
      page.formset = std::move(set);
      if (page.access != nullptr) ReadStores(page);
      pages_.push_back(std::move(page));
    }
  }
  return EFI_SUCCESS;
}

bool FormBrowser::Value(const BrowserPage &page, const IfrStatement &question, UINT64 &value) const {
  const auto store = page.stores.find(question.varStoreId);
  // A value wider than eight bytes does not fit the result, and a question reaching past its store
  // has no value to report.
  if (store == page.stores.end() || question.width > 8 || question.offset + question.width > store->second.size()) return false;
  value = 0;
  // Bytes are little-endian, so 34 12 reads as 0x1234. Widening to UINT64 before the shift is
  // needed for shifts up to 56.
  for (UINT32 i = 0; i < question.width; ++i) value |= UINT64{store->second[question.offset + i]} << (8 * i);
  return true;
}

// Hidden as soon as one condition holds. Gray-out conditions are passed over, so a grayed question
// is still printed.
bool FormBrowser::Visible(const BrowserPage &page, const IfrStatement &statement) const {
  std::pair<const FormBrowser *, const BrowserPage *> context{this, &page};
  for (const IfrCondition &condition : statement.conditions)
    if (condition.opcode != EFI_IFR_GRAY_OUT_IF_OP && EvaluateCondition(condition, ValueOf, &context)) return false;
  return true;
}

std::vector<std::string> FormBrowser::Render(const BrowserPage &page) const {
  std::vector<std::string> lines;
  lines.push_back("Formset \"" + Text(page, page.formset.title) + "\" " + GuidText(page.formset.guid));
  for (const IfrForm &form : page.formset.forms) {
    char head[32];
    std::snprintf(head, sizeof(head), "  Form 0x%04X ", form.id);
    lines.push_back(head + ("\"" + Text(page, form.title) + "\""));
    for (const IfrStatement &s : form.statements) {
      if (!Visible(page, s)) continue;
      std::string left = Text(page, s.prompt), right;
      if (s.opcode == EFI_IFR_SUBTITLE_OP) {
        lines.push_back("    " + left);
        continue;
      }
      if (s.opcode == EFI_IFR_TEXT_OP) {
        right = Text(page, s.textTwo);
      } else {
        char id[16];
        std::snprintf(id, sizeof(id), " [0x%X]", s.questionId);
        left += id;
        UINT64 value = 0;
        const auto store = page.stores.find(s.varStoreId);
        // A string's content is not printed, just whether its first UTF-16 unit is non-zero. A
        // question that does not fit its store keeps the initial "(empty)".
        if (s.opcode == EFI_IFR_STRING_OP) {
          bool empty = true;
          if (store != page.stores.end() && s.offset + s.width <= store->second.size())
            empty = store->second[s.offset] == 0 && store->second[s.offset + 1] == 0;
          right = store == page.stores.end() ? "(unreadable)" : empty ? "(empty)" : "(set)";
        } else if (!Value(page, s, value)) {
          right = "(unreadable)";
        } else if (s.opcode == EFI_IFR_ONE_OF_OP) {
          // "<?>" stays when the stored value matches no option. Otherwise the line reads like
          // "<On>  (Off | On)", the current choice followed by them all.
          right = "<?>";
          std::string choices;
          for (const IfrOption &o : s.options) {
            if (o.value == value) right = "<" + Text(page, o.text) + ">";
            choices += (choices.empty() ? "" : " | ") + Text(page, o.text);
          }
          right += "  (" + choices + ")";
        } else {
          right = std::to_string(value);
        }
      }
      char line[512];
      // The left column is padded to 34 characters, and snprintf cuts a line that would exceed the
      // buffer.
      std::snprintf(line, sizeof(line), "    %-34s %s", left.c_str(), right.c_str());
      lines.push_back(line);
    }
  }
  return lines;
}

BrowserPage *FormBrowser::FindPage(const std::string &name) {
  for (BrowserPage &page : pages_)
    if (Text(page, page.formset.title) == name || Lower(GuidText(page.formset.guid)) == Lower(name)) return &page;
  return nullptr;
}

// Works in a fixed order: find the question, encode the value, ask the driver's callback, route
// the change, then update the page's copy. `resetRequired` is set but never cleared here, so one
// flag can gather the result of several answers.
EFI_STATUS FormBrowser::Apply(const BrowserAnswer &answer, bool *resetRequired, std::string *message) {
  BrowserPage *page = FindPage(answer.formset);
  if (page == nullptr) return (*message = "no form set \"" + answer.formset + "\""), EFI_NOT_FOUND;
  if (page->access == nullptr) return (*message = "the form set has no configuration access"), EFI_UNSUPPORTED;
  UINT64 wanted = 0;
  // An answer whose question part reads as a number is matched by id alone, so "0x10" means
  // question 16 and not a prompt with that text.
  const bool byId = ParseNumber(answer.question, wanted);
  const IfrStatement *question = nullptr;
  for (const IfrForm &form : page->formset.forms)
    for (const IfrStatement &s : form.statements)
      if (question == nullptr && s.IsQuestion() && (byId ? s.questionId == wanted : Text(*page, s.prompt) == answer.question)) question = &s;
  if (question == nullptr) return (*message = "no question \"" + answer.question + "\""), EFI_NOT_FOUND;
  const IfrVarStore *store = page->formset.Store(question->varStoreId);
  const auto current = page->stores.find(question->varStoreId);
  // This bound is what keeps the comparison and the copy into the store below inside its bytes.
  if (store == nullptr || current == page->stores.end() || question->offset + question->width > current->second.size())
    return (*message = "the question's store cannot be read"), EFI_NOT_FOUND;

  std::vector<UINT8> bytes(question->width, 0);
  if (question->opcode == EFI_IFR_STRING_OP) {
    if (answer.value.size() < question->minSize || answer.value.size() > question->maxSize)
      return (*message = "a text of " + std::to_string(question->minSize) + " to " + std::to_string(question->maxSize) + " characters"), EFI_INVALID_PARAMETER;
    // Characters are stored as UTF-16 little-endian, "Ab" as 41 00 62 00, and the rest of the
    // field stays zero. The question's width must therefore hold two bytes for each of up to
    // `maxSize` characters.
    for (size_t i = 0; i < answer.value.size(); ++i) bytes[2 * i] = static_cast<UINT8>(answer.value[i]);
  } else {
    UINT64 value = 0;
    bool found = false;
    // Option texts are tried before numbers, so an option labelled "1" with value 0 stores 0 for
    // the answer "1".
    for (const IfrOption &o : question->options)
      if (!found && Text(*page, o.text) == answer.value) found = (value = o.value, true);
    if (!found && !ParseNumber(answer.value, value)) return (*message = "no such value \"" + answer.value + "\""), EFI_INVALID_PARAMETER;
    // A number typed for a one-of question has to equal the value of one of its options.
    if (question->opcode == EFI_IFR_ONE_OF_OP && !found) {
      for (const IfrOption &o : question->options) found = found || o.value == value;
      if (!found) return (*message = "not one of the question's options"), EFI_INVALID_PARAMETER;
    }
    if (question->opcode == EFI_IFR_NUMERIC_OP && (value < question->minimum || value > question->maximum))
      return (*message = "outside the question's range"), EFI_INVALID_PARAMETER;
    for (UINT32 i = 0; i < question->width && i < 8; ++i) bytes[i] = static_cast<UINT8>(value >> (8 * i));
  }
  // An unchanged value returns before the callback and the routing, so the driver is not called
  // and no reset is asked for.
  if (std::equal(bytes.begin(), bytes.end(), current->second.begin() + question->offset)) return (*message = "unchanged"), EFI_SUCCESS;
  if ((question->flags & EFI_IFR_FLAG_CALLBACK) != 0 && page->access->Callback != nullptr) {
    EFI_IFR_TYPE_VALUE value{};
    std::memcpy(value.raw, bytes.data(), std::min<size_t>(bytes.size(), sizeof(value.raw)));
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    const UINT8 type = question->opcode == EFI_IFR_STRING_OP ? EFI_IFR_TYPE_STRING : EFI_IFR_TYPE_NUM_SIZE_8;
    const EFI_STATUS status = page->access->Callback(page->access, EFI_BROWSER_ACTION_CHANGING, question->questionId, type, &value, &request);
    // EFI_UNSUPPORTED counts as no objection; other failures stop the change before anything is
    // written.
    if (status != EFI_SUCCESS && status != EFI_UNSUPPORTED) return (*message = "the form's callback refused the change"), status;
  }
  std::u16string config = ConfigHeader(store->guid, store->name, page->devicePath);
  char element[64];
  std::snprintf(element, sizeof(element), "&OFFSET=%x&WIDTH=%x&VALUE=", question->offset, question->width);
  config += Widen(element);
  static const char16_t kHex[] = u"0123456789abcdef";
  // Digits go from the last byte to the first, as ConfigToBlock expects: the bytes 34 12 are sent
  // as "1234".
  for (size_t i = bytes.size(); i > 0; --i) config += {kHex[bytes[i - 1] >> 4], kHex[bytes[i - 1] & 0xF]};
  const CHAR16 *progress = nullptr;
  const EFI_STATUS status = page->access->RouteConfig(page->access, reinterpret_cast<const CHAR16 *>(config.c_str()), &progress);
  // The string holds the answer's digits, so it is overwritten before the status test and both
  // outcomes pass through here.
  std::fill(config.begin(), config.end(), u'0');
  if (status != EFI_SUCCESS) return (*message = "the form set refused the value"), status;
  // Reached after the driver has accepted the value, so a refusal leaves the page's copy as it
  // was. The copy has to come before `bytes` is zeroed on the next line.
  std::copy(bytes.begin(), bytes.end(), current->second.begin() + question->offset);
  std::fill(bytes.begin(), bytes.end(), 0);
  if ((question->flags & EFI_IFR_FLAG_RESET_REQUIRED) != 0) *resetRequired = true;
  *message = "set";
  return EFI_SUCCESS;
}

}  // namespace host::hii
