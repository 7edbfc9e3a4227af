#include "firmware_api/rest/client_kinds.hpp"

#include <gtest/gtest.h>

#include <typeinfo>

#include "firmware_api/link/packet.hpp"
#include "tests/support/rest_fixtures.hpp"

namespace qfa = quarnel_firmware_api;
using velmora::test::LoopbackTransmission;

namespace {

// A configured kind picks the client class; a word outside the four is
// refused before anything is built.
TEST(ClientKinds, KindsChooseClientAndSerializer) {
  auto fresh = [] { return LoopbackTransmission::create().first; };
  try {
    qfa::make_rest_client("rest:xml", fresh());
    FAIL() << "no error";
  } catch (const qfa::ValueError& e) {
    EXPECT_STREQ(e.what(), "client type \"rest:xml\" is not available");
  }
  EXPECT_THROW(qfa::check_client_kind("rest:pjt:raw"), qfa::ValueError);

  const struct {
    std::string_view kind;
    const std::type_info& type;
  } rows[] = {{qfa::CLIENT_KIND_PJT, typeid(qfa::JsonRestClient)},
              {qfa::CLIENT_KIND_PJT_JSON, typeid(qfa::JsonRestClient)},
              {qfa::CLIENT_KIND_PRT_JSON, typeid(qfa::JsonRestClient)},
              {qfa::CLIENT_KIND_PRT_RAW, typeid(qfa::RawRestClient)}};
  for (const auto& row : rows) {
    qfa::check_client_kind(row.kind);
    auto client = qfa::make_rest_client(row.kind, fresh());
    const auto& made = *client;
    EXPECT_EQ(typeid(made), row.type) << row.kind;
  }

  // "rest:prt:json": JSON text in raw packets, behind the log filter.
  auto [host, device] = LoopbackTransmission::create();
  velmora::test::PeerReader peer(*host);  // outlives the client, whose stop ends the link
  peer.start();
  auto client = qfa::make_rest_client(qfa::CLIENT_KIND_PRT_JSON, device);
  auto scope = client->scoped();
  auto request = client->read_as<qfa::JsonRequest>("/v");
  EXPECT_EQ(qfa::PacketRawTransfer::parse(peer.next()->data).payload(), (qfa::Bytes{'{', '}', 0}));
  host->push(qfa::PacketRawTransfer::response("/v", 200, "[2]").buffer());
  EXPECT_EQ(request->response(), qfa::Json::array({2}));
}

}  // namespace
