// The upload's archive: member names from file paths, and the archive read
// back with libzip (one deflated member holding the file's bytes). The post
// itself is tested with the download against the mock upload endpoint.
#include "firmware_api/cloud/upload.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <random>

#include "firmware_api/core/errors.hpp"

namespace {

namespace qfa = quarnel_firmware_api;

TEST(Upload, MemberNamesDropDriveAndLeadingSeparators) {
  struct Case {
    const char* path;
    const char* member;
  };
  for (const auto& c : std::vector<Case>{{"/tmp/velmora_ab12.csv", "tmp/velmora_ab12.csv"},
                                         {"C:\\Users\\x\\AppData\\Local\\Temp\\v.csv", "Users/x/AppData/Local/Temp/v.csv"},
                                         {"d:/data/v.csv", "data/v.csv"},
                                         {"//server/share/v.csv", "server/share/v.csv"},
                                         {"v.csv", "v.csv"}}) {
    EXPECT_EQ(qfa::zip_member_name(c.path), c.member) << c.path;
  }
}

TEST(Upload, ArchiveHoldsOneDeflatedMemberWithTheFilesBytes) {
  const auto file = std::filesystem::temp_directory_path() / ("upload_test_" + std::to_string(::getpid()) + ".csv");
  std::string content;
  std::mt19937 rng(4);
  for (int i = 0; i < 20'000; ++i) content += std::to_string(rng() % 1000) + (i % 10 == 9 ? "\n" : ",");
  std::ofstream(file, std::ios::binary) << content;
  const auto bytes = qfa::zip_single_file(file, "tmp/x.csv");
  std::filesystem::remove(file);
  EXPECT_LT(bytes.size(), content.size() / 2);

  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  ASSERT_NE(source, nullptr);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(zip_get_num_entries(archive, 0), 1);
  zip_stat_t stat;
  ASSERT_EQ(zip_stat_index(archive, 0, 0, &stat), 0);
  EXPECT_STREQ(stat.name, "tmp/x.csv");
  EXPECT_EQ(stat.comp_method, ZIP_CM_DEFLATE);
  ASSERT_EQ(stat.size, content.size());
  std::string back(stat.size, '\0');
  zip_file_t* member = zip_fopen_index(archive, 0, 0);
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(zip_fread(member, back.data(), back.size()), static_cast<zip_int64_t>(back.size()));
  zip_fclose(member);
  zip_close(archive);
  EXPECT_EQ(back, content);

  EXPECT_THROW(qfa::zip_single_file("/nonexistent/velmora.csv", "x.csv"), qfa::IOError);
}

}  // namespace
