// A form browser stand-in: it reads every form set the HII database holds (through the database
// protocols and the bounded IFR reader), shows each as text with its questions' current values
// (read through the form set's configuration access), and sets a question as an operator would:
// the callback is asked first, then the new value goes to RouteConfig. It never shows what a
// string question holds (those are passwords), only whether it is empty.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/hii/ifr_reader.h"
#include "uefi/protocol/hii_config.h"
#include "uefi/system_table.h"

namespace host::hii {

struct BrowserPage {
  EFI_HII_HANDLE hiiHandle = nullptr;
  EFI_HANDLE driverHandle = nullptr;
  const EFI_HII_CONFIG_ACCESS_PROTOCOL *access = nullptr;
  std::vector<UINT8> devicePath;
  IfrFormset formset;
  std::map<UINT16, std::vector<UINT8>> stores;  // current contents by store id (read at Load)
};

// What `--answer FORMSET:QUESTION=VALUE` says: the form set by title or GUID, the question by id
// (0x100 or 256) or prompt, the value by option text or number (or the text of a string).
struct BrowserAnswer {
  std::string formset, question, value;
};
bool ParseBrowserAnswer(const std::string &text, BrowserAnswer &answer);

class FormBrowser {
 public:
  explicit FormBrowser(EFI_BOOT_SERVICES *bootServices);
  // Reads every form set anew; the pages whose forms cannot be read are left out (and named in
  // Problems()).
  EFI_STATUS Load();
  const std::vector<BrowserPage> &Pages() const { return pages_; }
  const std::vector<std::string> &Problems() const { return problems_; }
  // The page as text, one line each.
  std::vector<std::string> Render(const BrowserPage &page) const;
  std::string Text(const BrowserPage &page, EFI_STRING_ID id) const { return Text(page, id, "en-US"); }
  // The string in another of the package list's languages (the keywords: "x-UEFI-QEL").
  std::string Text(const BrowserPage &page, EFI_STRING_ID id, const char *language) const;
  // Sets the question; *resetRequired is set when the value changed and the question asks for a
  // reset. The message says what was done or what is wrong.
  EFI_STATUS Apply(const BrowserAnswer &answer, bool *resetRequired, std::string *message);
  // A question's current value, when its store was read.
  bool Value(const BrowserPage &page, const IfrStatement &question, UINT64 &value) const;
  bool Visible(const BrowserPage &page, const IfrStatement &statement) const;

 private:
  EFI_STATUS ReadStores(BrowserPage &page);
  BrowserPage *FindPage(const std::string &name);

  EFI_BOOT_SERVICES *bs_;
  std::vector<BrowserPage> pages_;
  std::vector<std::string> problems_;
};

std::string GuidText(const EFI_GUID &guid);

}  // namespace host::hii
