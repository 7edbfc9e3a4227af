// The groups file: the tolerant reading rules, the broken files that must
// stop the start, the exact written form, and the atomic replacement (real
// files in a temporary directory).
#include "device_gui/ops/groups_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
namespace ops = device_gui::ops;
namespace qfa = quarnel_firmware_api;

namespace {

// Gives each test its own directory, created by mkdtemp from a template under the system temporary
// path, and deletes it with everything inside when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "velmora_groups_XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so it needs the string's own writable buffer; a null
    // return means no directory exists, and the constructor throws.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // Gives the owner full rights on the directory again before deleting it, so remove_all can
    // list and unlink its entries; both calls report through ec, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode writes the text byte for byte, so CRLF line ends and bytes that are not valid UTF-8
// reach the parser unchanged.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

using Groups = std::vector<ops::GroupMap::Group>;

// One reading case: name becomes the test-name suffix, text is the file content, and expected
// lists the groups in file order.
struct ReadCase {
  const char* name;
  std::string text;
  Groups expected;
};

class ReadRules : public ::testing::TestWithParam<ReadCase> {};

// Compares groups() as a whole vector, so both the groups and their members must come out in the
// order the file gives them.
TEST_P(ReadRules, GivesTheGroupsInFileOrder) {
  EXPECT_EQ(ops::parse_groups(GetParam().text).groups(), GetParam().expected);
}

// In header_names, the first '[' is at the start and the last ']' is at the end of "[ x [y] ]", so
// the name is " x [y] ". Blank lines and comment lines produce nothing.
INSTANTIATE_TEST_SUITE_P(
    GroupsFile, ReadRules,
    ::testing::Values(
        ReadCase{"written_form",
                 "[Team A]\n00:07:80:12:34:56\n00:07:80:AB:CD:EF\n\n[spare]\n\n",
                 {{"Team A", {"00:07:80:12:34:56", "00:07:80:AB:CD:EF"}}, {"spare", {}}}},
        ReadCase{"empty_file", "", {}},
        // Blanks around lines, comments, CRLF, no final line feed.
        ReadCase{"trimmed_and_comments",
                 "  # groups\r\n[b]\r\n  ; note\r\n\t00:07:80:12:34:56  \r\n\r\n[a]\r\nc6:55:44:33:ab:cd",
                 {{"b", {"00:07:80:12:34:56"}}, {"a", {"c6:55:44:33:ab:cd"}}}},
        // key = value: the key alone; the value is dropped.
        ReadCase{"key_value_members", "[g]\n00:07:80:12:34:56 = yes\nAA:BB = \n", {{"g", {"00:07:80:12:34:56", "AA:BB"}}}},
        // Between the first '[' and the last ']'; blanks and case kept.
        ReadCase{"header_names", "[ x [y] ]\n[Team A]\n[team a]\n",
                 {{" x [y] ", {}}, {"Team A", {}}, {"team a", {}}}},
        // A section called DEFAULT is an ordinary group; an indented line is
        // an ordinary member.
        ReadCase{"default_and_indent", "[DEFAULT]\nAA\n    BB\n", {{"DEFAULT", {"AA", "BB"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One broken file: message_part must appear in the error text along with the path.
struct BrokenCase {
  const char* name;
  std::string text;
  const char* message_part;
};

class BrokenFiles : public ::testing::TestWithParam<BrokenCase> {};

// Throwing nothing reaches FAIL. Any exception other than GroupsFileError escapes the catch and
// fails the test too. The path must appear in single quotes.
TEST_P(BrokenFiles, RaiseNamingFileAndLine) {
  try {
    ops::parse_groups(GetParam().text, "/x/groups.cfg");
    FAIL() << "no error";
  } catch (const ops::GroupsFileError& e) {
    EXPECT_EQ(e.kind(), "GroupsFileError");
    EXPECT_NE(std::string(e.what()).find("'/x/groups.cfg'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().message_part), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    GroupsFile, BrokenFiles,
    ::testing::Values(BrokenCase{"member_before_header", "# c\nAA:BB\n[g]\n", "line 2: member 'AA:BB' before the first"},
                      BrokenCase{"header_twice", "[g]\nAA\n\n[h]\n[g]\n", "line 5: group 'g' occurs twice"},
                      BrokenCase{"header_twice_in_a_row", "[g]\n[g]\n", "line 2: group 'g' occurs twice"},
                      BrokenCase{"member_twice", "[g]\nAA\nBB\nAA = 1\n", "line 4: member 'AA' occurs twice in group 'g'"},
                      BrokenCase{"not_utf8", "[g]\nAA\n\xff\xfe\n", "line 3: the text cannot be decoded"},
                      BrokenCase{"truncated_utf8", "[g\xc3]\n", "line 1: the text cannot be decoded"}),
    [](const auto& info) { return std::string(info.param.name); });

// Duplicates are refused only within one group; size() counts the two groups.
TEST(GroupsFile, TheSameMemberInTwoGroupsIsFine) {
  EXPECT_EQ(ops::parse_groups("[a]\nAA\n[b]\nAA\n").size(), 2u);
}

// Each group is written as its header, its members one per line, then a blank line, even when the
// group is empty. Names are compared with case, so "Team A" and "team a" are two groups, and
// member text keeps its case.
TEST(GroupsFile, WritesTheExactFormAndReadsItBack) {
  ops::GroupMap groups;
  groups.set("Team A", {"00:07:80:12:34:56", "00:07:80:AB:CD:EF"});
  groups.set("spare", {});
  groups.set("team a", {"C6:55:44:33:AB:CD"});
  const std::string expected =
      "[Team A]\n00:07:80:12:34:56\n00:07:80:AB:CD:EF\n\n[spare]\n\n[team a]\nC6:55:44:33:AB:CD\n\n";
  EXPECT_EQ(ops::format_groups(groups), expected);
  EXPECT_EQ(ops::parse_groups(expected), groups);
}

// set on an existing name swaps the members but keeps the group's position. erase returns whether
// something was removed, so a second erase and a differently cased name both return false.
TEST(GroupsFile, ReplacingAGroupKeepsItsPlaceAndErasingRemovesIt) {
  ops::GroupMap groups;
  groups.set("a", {"1"});
  groups.set("b", {"2"});
  groups.set("c", {"3"});
  groups.set("a", {"4", "5"});
  EXPECT_EQ(groups.names(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*groups.find("a"), (std::vector<std::string>{"4", "5"}));
  EXPECT_TRUE(groups.erase("b"));
  EXPECT_FALSE(groups.erase("b"));
  EXPECT_FALSE(groups.erase("A"));
  EXPECT_EQ(ops::format_groups(groups), "[a]\n4\n5\n\n[c]\n3\n\n");
}

// A missing file is the normal first start: no groups, no error flag, and reading does not create
// the file.
TEST(GroupsFileOnDisk, MissingFileGivesNoGroupsAndWritesNothing) {
  TempDir dir;
  const auto read = ops::read_groups_file(dir.path() / "groups.cfg");
  EXPECT_TRUE(read.groups.empty());
  EXPECT_FALSE(read.read_error);
  EXPECT_FALSE(fs::exists(dir.path() / "groups.cfg"));
}

// Content that cannot be parsed raises an exception, unlike an unreadable file, which only sets a
// flag.
TEST(GroupsFileOnDisk, BrokenFileRaises) {
  TempDir dir;
  write_file(dir.path() / "groups.cfg", "AA:BB\n");
  EXPECT_THROW(ops::read_groups_file(dir.path() / "groups.cfg"), ops::GroupsFileError);
}

// A directory at the file's path cannot be read as a file. It must set read_error, so the caller
// can tell it apart from an empty file.
TEST(GroupsFileOnDisk, UnreadableFileIsReportedNotTakenAsEmpty) {
  TempDir dir;
  fs::create_directory(dir.path() / "groups.cfg");
  const auto read = ops::read_groups_file(dir.path() / "groups.cfg");
  EXPECT_TRUE(read.groups.empty());
  ASSERT_TRUE(read.read_error);
  // Removing every permission bit only blocks the read for a user other than root.
  if (::geteuid() != 0) {  // root reads any file
    write_file(dir.path() / "locked.cfg", "[g]\nAA\n");
    fs::permissions(dir.path() / "locked.cfg", fs::perms::none);
    EXPECT_TRUE(ops::read_groups_file(dir.path() / "locked.cfg").read_error);
  }
}

// The old file is set to owner read/write plus group read, that is 0640, before the write, so the
// check after the write shows those bits are kept.
TEST(GroupsFileOnDisk, WriteReplacesTheFileAtomicallyAndLeavesNoTemporaryFile) {
  TempDir dir;
  const auto path = dir.path() / "groups.cfg";
  write_file(path, "[old]\nAA\n\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ops::GroupMap groups;
  groups.set("new", {"BB"});
  ops::write_groups_file(path, groups);
  EXPECT_EQ(read_file(path), "[new]\nBB\n\n");
  // The old file's permissions carry over; only the file itself is left.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // Exactly one entry in the directory means no temporary file was left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

// Both failures must raise IOError: a directory in the file's place, and a parent directory that
// does not exist.
TEST(GroupsFileOnDisk, FailedWriteRaisesAndKeepsTheOldFile) {
  TempDir dir;
  ops::GroupMap groups;
  groups.set("g", {"AA"});
  // A directory where the file should be: the rename cannot replace it.
  fs::create_directory(dir.path() / "groups.cfg");
  EXPECT_THROW(ops::write_groups_file(dir.path() / "groups.cfg", groups), qfa::IOError);
  // After the failure the directory is still there and is the only entry, so no temporary file is
  // left behind.
  EXPECT_TRUE(fs::is_directory(dir.path() / "groups.cfg"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
  // No directory at all.
  EXPECT_THROW(ops::write_groups_file(dir.path() / "missing" / "groups.cfg", groups), qfa::IOError);
}

}  // namespace
