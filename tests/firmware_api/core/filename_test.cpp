#include "firmware_api/core/filename.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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

// Names from outside (device names, group names, typed parts) never lead out
// of the folder a file is written to, whatever they hold.
TEST(NormalizeFilename, NamesStayInTheirFolder) {
  const std::vector<std::string> hostile = {
      "../../etc/passwd", "..", ".", "/etc/passwd", "/", "a/../../b", "..\\..\\windows\\system32",
      "C:\\Windows\\x", std::string("name\0/../x", 11), std::string(5000, '.'), std::string(300, 'a') + "/../b",
      "\xE2\x88\x95" "etc",  // division slash
      "\xEF\xBC\x8F..\xEF\xBC\x8F",  // full-width solidus, folded to "/" by NFKC
      "\xE2\x80\xA4\xE2\x80\xA4",  // one dot leader twice, folded to ".."
      "~/x", "$HOME", "a\nb", "\xC0\xAF..\xC0\xAF",  // overlong encodings of "/"
  };
  const std::filesystem::path folder = "/data/out";
  for (const auto& name : hostile) {
    SCOPED_TRACE(name.size() > 60 ? name.substr(0, 60) + "..." : name);
    const auto out = qfa::normalize_filename(name);
    for (char c : {'/', '\\', '\0', '.', ':', '~', '$', '\n'})
      EXPECT_EQ(out.find(c), std::string::npos) << "holds " << static_cast<int>(c) << ": " << out;
    const auto path = (folder / (out + "_1.csv")).lexically_normal();
    EXPECT_EQ(path.parent_path(), folder) << path;
  }
}
