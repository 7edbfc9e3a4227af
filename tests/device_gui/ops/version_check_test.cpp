/*
 * Tests the dotted-version comparison and the client that asks a version endpoint whether a newer
 * build exists and what text to show for it. `compare_versions` is checked alone against a table
 * of well- and ill-formed strings. `VersionEndpointTest` runs a loopback HTTP server whose
 * `/api/versions` reply is set per row under a mutex and which logs every request it gets.
 * `exists_new_version` and `get_download_info` are run against that server, against the
 * `VELMORA_VERSION_URL` variable when no base is given, and against bases that cannot be reached.
 */
#include "device_gui/ops/version_check.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <vector>

#include "tests/support/loopback_http_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace ops = device_gui::ops;
using namespace std::chrono_literals;
using velmora::test::LoopbackHttpServer;

TEST(CompareVersions, NumericComponentsFromTheLeft) {
  struct Row {
    const char* a;
    const char* b;
    std::optional<int> order;
  };
  const Row rows[] = {
      {"0.3.10", "0.3.6", 1},
      {"0.3.6", "0.3.6", 0},
      {"0.3.6", "0.3.10", -1},
      {"1.0", "0.9.9", 1},
      {"0.3.6.0", "0.3.6", 0},
      {"0.3.6.1", "0.3.6", 1},
      {"0.3", "0.3.1", -1},
      {"010.0", "10.0", 0},
      {"0.4.0-rc1", "0.3.6", std::nullopt},
      {"", "0.3.6", std::nullopt},
      {"0..1", "0.3.6", std::nullopt},
      {"v1.0", "0.3.6", std::nullopt},
      {" 1.0", "0.3.6", std::nullopt},
      {"1.0.", "0.3.6", std::nullopt},
      {"-1.0", "0.3.6", std::nullopt},
      {"99999999999999999999999.0", "0.3.6", std::nullopt},
      {"0.3.6", "x", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(ops::compare_versions(row.a, row.b), row.order) << row.a << " vs " << row.b;
}

namespace {

// The version endpoint: answers every request with the body the test set and
// records what it was asked.
class VersionEndpointTest : public ::testing::Test {
 protected:
  // The handler runs on the server's thread, so the reply is changed under the same mutex it reads
  // with.
  void answer(std::string body, int status = 200, std::string type = "application/json") {
    std::lock_guard lock(mutex);
    body_ = std::move(body);
    status_ = status;
    type_ = std::move(type);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex);
    return requests_;
  }

  std::mutex mutex;
  std::string body_, type_;
  int status_ = 200;
  std::vector<std::string> requests_;
  // Each request is logged as its path, its `name` parameter and whether an Authorization header
  // came, so the tests can check what the client sent.
  LoopbackHttpServer server{[this](httplib::Server& s) {
    s.Get("/api/versions", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      requests_.push_back(req.path + "?name=" + req.get_param_value("name") +
                          (req.has_header("Authorization") ? " with Authorization" : ""));
      res.status = status_;
      res.set_content(body_, type_);
    });
  }};
};

}  // namespace

TEST_F(VersionEndpointTest, AnswersDecideNewVersionAndInfo) {
  struct Row {
    const char* body;
    int status;
    bool newer;
    std::optional<std::string> info;
  };
  // "Newer" needs a `version` string that parses and is above 0.3.6. `info` is returned only when
  // it is a string. A non-object or non-JSON body yields neither, and a 500 status with a valid
  // body still counts as newer.
  const Row rows[] = {
      {R"({"version": "0.3.10", "info": "Version 0.3.10 is out."})", 200, true, "Version 0.3.10 is out."},
      {R"({"version": "0.3.6", "info": "same"})", 200, false, "same"},
      {R"({"version": "0.3.5"})", 200, false, std::nullopt},
      {R"({"version": "0.3.10"})", 200, true, std::nullopt},  // box with the fallback text
      {R"({"version": "1.0.0-beta"})", 200, false, std::nullopt},
      {R"({"version": 1})", 200, false, std::nullopt},
      {R"({"info": 5})", 200, false, std::nullopt},
      {R"(["0.3.10"])", 200, false, std::nullopt},
      {"<html><body>Bad gateway</body></html>", 502, false, std::nullopt},
      {R"({"version": "0.4"})", 500, true, std::nullopt},  // the status code is not looked at
      {"", 200, false, std::nullopt},
  };
  for (const auto& row : rows) {
    answer(row.body, row.status);
    EXPECT_EQ(ops::exists_new_version("0.3.6", server.url(), 5s), row.newer) << row.body;
    // A trailing slash on the base still reaches `/api/versions`.
    EXPECT_EQ(ops::get_download_info(server.url() + "/", 5s), row.info) << row.body;
  }
  auto seen = requests();
  // Each row makes two requests, and every one must carry `name=device_gui` and no Authorization
  // header.
  ASSERT_EQ(seen.size(), 2 * std::size(rows));
  for (const auto& r : seen) EXPECT_EQ(r, "/api/versions?name=device_gui");
}

TEST_F(VersionEndpointTest, UsesTheVersionUrlSetting) {
  answer(R"({"version": "0.3.10", "info": "new"})");
  velmora::test::ScopedEnv env{{"VELMORA_VERSION_URL", server.url()}};
  EXPECT_TRUE(ops::exists_new_version("0.3.6"));
  EXPECT_EQ(ops::get_download_info(), "new");

  // An empty setting sends no request at all, so only the first two calls appear in the log.
  env.set("VELMORA_VERSION_URL", "");  // not configured: like an unreachable server
  EXPECT_FALSE(ops::exists_new_version("0.3.6"));
  EXPECT_EQ(ops::get_download_info(), std::nullopt);

  env.restore();
  EXPECT_EQ(requests().size(), 2u);
}

TEST(VersionCheck, UnreachableOrRefusedEndpointIsNoNewVersion) {
  // A closed port, an unresolvable domain, an empty base and a malformed URL all read as no new
  // version and no info.
  for (const char* base : {"http://127.0.0.1:1", "http://example.invalid", "", "not a url"}) {
    EXPECT_FALSE(ops::exists_new_version("0.3.6", base, 2s)) << base;
    EXPECT_EQ(ops::get_download_info(base, 2s), std::nullopt) << base;
  }
  // Trailing slashes on the base are dropped before `/api/versions` is appended.
  EXPECT_EQ(ops::version_endpoint("https://v.example.com//"), "https://v.example.com/api/versions");
}
