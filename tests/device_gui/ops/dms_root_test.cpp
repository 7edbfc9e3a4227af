// The DMS helpers reach the same paths whether the configured API root ends
// in "/" or not, against the mock device management server on loopback.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "device_gui/ops/dms_settings.hpp"
#include "simulator/mock_servers.hpp"
#include "tests/support/scoped_env.hpp"

namespace ops = device_gui::ops;
namespace sim = velmora::sim;

namespace {

TEST(DmsRoot, WithOrWithoutItsFinalSlashTheHelpersReachTheServersPaths) {
  sim::MockServers servers;
  servers.start();
  sim::DmsDevice device;
  device.device_id = "dev-7";
  device.config = sim::make_config(device.device_id, false, 'C');
  servers.put_device(device);
  // The helpers read their timeout from the environment; ScopedEnv puts the environment back when
  // the test ends.
  velmora::test::ScopedEnv env{{"VELMORA_DMS_TIMEOUT_S", "5"}};
  auto root = servers.dms_api_url();
  // The server's root ends in "/", so dropping the last character gives the same root without it.
  ASSERT_EQ(root.back(), '/');
  for (const auto& form : {root, root.substr(0, root.size() - 1)}) {
    SCOPED_TRACE(form);
    env.set("VELMORA_DMS_API_URL", form);
    // Requests are cleared for each form, so the path count of each run stands alone.
    servers.clear_requests();
    EXPECT_EQ(ops::dms_channel_list(servers.token()).size(), servers.channels().size());
    EXPECT_EQ(ops::get_dms_settings(servers.token(), "dev-7", std::nullopt)["rkey"], device.config["rkey"]);
    std::vector<std::string> paths;
    for (const auto& r : servers.requests()) paths.push_back(r.path);
    // Both calls together make exactly three requests. The first two paths must be the same for
    // both forms, with no doubled or missing slash.
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths.at(0), "/api/v1/channel/");
    EXPECT_EQ(paths.at(1), "/api/v1/device/find");
  }
}

}  // namespace
