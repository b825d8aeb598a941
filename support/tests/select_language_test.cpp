// The language selection rule of our HII string functions, as a table: the examples it was
// defined by, and the corners of its matching rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"
#include "support/tests/fixture.h"

namespace support {
namespace {

struct SelectCase {
  const char *what;
  const CHAR8 *supported;
  std::vector<const CHAR8 *> candidates;
  const CHAR8 *expected;  // NULL: no match
};

const SelectCase kSelect[] = {
    // The defining examples.
    {"a bare language takes its first region", "en-US;fr-FR", {"en"}, "en-US"},
    {"a region falls back to the bare language", "en;fr", {"en-US"}, "en"},
    {"an exact entry beats an earlier partial one", "en-GB;en-US", {"en-US"}, "en-US"},
    {"no shared start, no match", "en-US", {"de"}, nullptr},
    // The first matching candidate decides.
    {"second candidate when the first has no match", "fr-FR;en-US", {"de-DE", "en-US"}, "en-US"},
    {"first candidate wins even when a later one is exact", "fr-FR;en-US", {"fr", "en-US"}, "fr-FR"},
    // Partial matches: the last one wins unless an entry uses the candidate up.
    {"same language, other region", "fr-FR;en-US", {"en-GB"}, "en-US"},
    {"last of several partial matches", "en-GB;en-US;en-AU", {"en-NZ"}, "en-AU"},
    {"a used-up match ends the scan", "en-GB;en-US;en-AU", {"en-US"}, "en-US"},
    {"used up by a longer entry that comes first", "eng;en-US", {"en"}, "eng"},
    {"no '-' before the difference: no match", "es-ES", {"en-US"}, nullptr},
    {"'-' at the character where the comparison stopped counts", "en-US", {"en-US-x"}, "en-US"},
    {"scripts differ after the '-'", "zh-Hans;zh-Hant", {"zh-Hant"}, "zh-Hant"},
    // A candidate that is itself a list ends at its first ';'.
    {"the supported list as a candidate picks its first entry", "de-DE;fr-FR", {"de-DE;fr-FR"}, "de-DE"},
    {"a list candidate is used up at its ';'", "fr-FR;en", {"en;de"}, "en"},
    // Empty entries and candidates.
    {"empty supported list", "", {"en-US"}, nullptr},
    {"empty candidate", "en-US", {""}, nullptr},
    {"empty entry in the middle", "en-US;;fr-FR", {"fr"}, "fr-FR"},
    {"no candidates", "en-US", {}, nullptr},
    {"NULL ends the candidates", "en-US", {nullptr, "en-US"}, nullptr},
    {"NULL supported list", nullptr, {"en-US"}, nullptr},
};

using SelectLanguageTest = testing::SupportTest;

TEST_F(SelectLanguageTest, Table) {
  for (const auto &c : kSelect) {
    CHAR8 *chosen = SelectLanguageFrom(c.supported, c.candidates);
    if (c.expected == nullptr) {
      EXPECT_EQ(chosen, nullptr) << c.what << ": got " << chosen;
    } else {
      ASSERT_NE(chosen, nullptr) << c.what;
      EXPECT_STREQ(chosen, c.expected) << c.what;
      EXPECT_TRUE(IsPool(chosen, std::string(c.expected).size() + 1)) << c.what;
      FreePoolStatus(chosen);
    }
  }
  EXPECT_EQ(OutstandingPools(), 0u);
}

TEST_F(SelectLanguageTest, VariadicFormEndsAtNull) {
  CHAR8 *chosen = SelectLanguage("en-US;fr-FR", "de", "fr", nullptr, "en");
  ASSERT_NE(chosen, nullptr);
  EXPECT_STREQ(chosen, "fr-FR");
  FreePoolStatus(chosen);
  EXPECT_EQ(SelectLanguage("en-US;fr-FR", "de", nullptr, "en"), nullptr) << "candidates after the NULL are not read";
}

TEST_F(SelectLanguageTest, NoMemoryGivesNull) {
  FailNextAllocations(1);
  EXPECT_EQ(SelectLanguage("en-US", "en-US", nullptr), nullptr);
}

}  // namespace
}  // namespace support
