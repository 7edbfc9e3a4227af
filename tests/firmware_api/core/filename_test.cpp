#include "firmware_api/core/filename.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qfa = quarnel_firmware_api;

TEST(NormalizeFilename, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"  My file: draft 2 / test  ", "My-file-draft-2-test"},
      {"a\t--  b", "a-b"},
      {"under_score.csv", "under_scorecsv"},
      {"../../etc/passwd", "etcpasswd"},
      {"Ｆｕｌｌ　ｗｉｄｔｈ", "Full-width"},  // NFKC folds full-width forms and the ideographic space
      {"ﬁle²", "file2"},                       // ligature and superscript digit
      {"Größe café", "Größe-café"},            // letters of any script stay
      {"e\xCC\x81", "\xC3\xA9"},               // decomposed é is composed
      {"bad\xFF\xFEutf8", "badutf8"},          // invalid bytes dropped
      {" - ", "-"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qfa::normalize_filename(c.in), c.out) << "input: " << c.in;
}
