/*
 * Tests the JSON REST server and route patterns over a real packet path. Each Link wires a started
 * server on the device end to a started client on the host end. Handlers are declared on
 * RestModule objects with route or route_async, using a method string such as "R", "C" or "RU" or
 * a method set. They are attached with register_module, whose returned registration removes the
 * module when it is unregistered or overwritten. The cases check pattern parsing, parameter
 * extraction, the mapping to 400 and 404, module precedence, how handler results and exceptions
 * become statuses, cancellation on stop, and that a server starts only once.
 */
#include "firmware_api/rest/rest_server.hpp"

#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include "firmware_api/link/packet.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "tests/support/rest_fixtures.hpp"

namespace qfa = quarnel_firmware_api;
using namespace std::chrono_literals;
using qfa::Json;
using qfa::RequestMethod;
using qfa::RestCall;
using qfa::RouteResult;
using velmora::test::LogRecorder;

namespace {

// A JSON server on the device end of a framed in-memory link and a client of
// the given kind on the host end.
template <typename Client = qfa::JsonRestClient>
struct Link {
  // The client timeout defaults to 2 s, and 5.0 is the shutdown timeout. Members are built in
  // declaration order, so pair exists before server and client take its ends.
  explicit Link(std::shared_ptr<const qfa::PacketSerializer> client_serializer =
                    std::make_shared<qfa::PacketJsonTransferRequestSerializer>(),
                double request_timeout_s = 2.0)
      : server(pair.device), client(pair.host, std::move(client_serializer), {request_timeout_s, {}, 5.0}) {
    server.start();
    client.start();
  }
  // The client is stopped before the server, the reverse of the start order.
  ~Link() {
    client.stop();
    server.stop();
  }

  velmora::test::SerialPair pair = velmora::test::make_serial_pair();
  qfa::JsonRestServer server;
  Client client;
};

// Three routes: a plain literal, a '#' parameter read as an integer, and a ':' parameter read as
// text. The "RU" route serves both GET and update, returning the update body read with call.json.
std::shared_ptr<qfa::RestModule> sensor_module() {
  auto module = std::make_shared<qfa::RestModule>();
  module->route("/version", "R", [](RestCall&) { return Json{{"v", "1.0"}}; });
  module->route("/hr/ble/pair/#index", "R", [](RestCall& call) { return Json{{"index", call.index("index")}}; });
  module->route("/user/:name/settings", "RU", [](RestCall& call) -> RouteResult {
    if (call.method() == RequestMethod::GET) return Json{{"name", call.text("name")}};
    return Json{{"name", call.text("name")}, {"body", call.json()}};
  });
  return module;
}

// wait(false) returns without throwing, so failed requests yield their status code.
int status_of(const std::shared_ptr<qfa::JsonRequest>& request) { return request->wait(false).status_code(); }

}  // namespace

// Segments split on '/' with an optional leading slash: '#name' gives INDEX and ':a_B' gives TEXT,
// while ':x1' stays LITERAL. Empty segments and a bare "/" throw ValueError. parse_index accepts
// "-0" as 0 but rejects "-1".
TEST(RoutePattern, PartsAndIndexParsing) {
  const auto pattern = qfa::RoutePattern::parse("/hr/ble/pair/#index");
  using K = qfa::RoutePattern::Kind;
  EXPECT_EQ(pattern.parts(), (std::vector<qfa::RoutePattern::Part>{
                                 {K::LITERAL, "hr"}, {K::LITERAL, "ble"}, {K::LITERAL, "pair"}, {K::INDEX, "index"}}));
  EXPECT_EQ(qfa::RoutePattern::parse(":a_B/:x1").parts(),
            (std::vector<qfa::RoutePattern::Part>{{K::TEXT, "a_B"}, {K::LITERAL, ":x1"}}));
  EXPECT_THROW(qfa::RoutePattern::parse("/a//b"), qfa::ValueError);
  EXPECT_THROW(qfa::RoutePattern::parse("/"), qfa::ValueError);

  EXPECT_EQ(qfa::parse_index("2"), 2);
  EXPECT_EQ(qfa::parse_index("-0"), 0);
  EXPECT_THROW(qfa::parse_index("-1"), qfa::ValueError);
  try {
    qfa::parse_index("x");
  } catch (const qfa::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'x'");
  }
  // Matches compare the kind as well as the name and value.
  EXPECT_EQ(qfa::RoutePartMatch(K::INDEX, "i", "7"), qfa::RoutePartMatch(K::INDEX, "i", "7"));
  EXPECT_NE(qfa::RoutePartMatch(K::INDEX, "i", "7"), qfa::RoutePartMatch(K::TEXT, "i", "7"));
}

// A negative or non-numeric index gives 400, and the negative case is logged as a warning. A URI
// known only for GET, an unknown URI, and a path missing its index segment all give 404, logged at
// info.
TEST(RestServer, RoutesParametersAndNotFound) {
  LogRecorder capture;
  Link link;
  auto registration = link.server.register_module(sensor_module());
  auto& c = link.client;

  EXPECT_EQ(c.read("/version")->response(), (Json{{"v", "1.0"}}));
  EXPECT_EQ(c.read("/hr/ble/pair/2")->response(), (Json{{"index", 2}}));
  EXPECT_EQ(c.update("/user/bob/settings", Json{{"a", 1}})->response(),
            (Json{{"name", "bob"}, {"body", {{"a", 1}}}}));
  EXPECT_EQ(c.read("/user/al/settings")->response(), (Json{{"name", "al"}}));

  EXPECT_THROW(c.read("/hr/ble/pair/-1")->response(), qfa::BadRequestError);
  EXPECT_TRUE(capture.contains("Processing Request GET /hr/ble/pair/-1 failed: ValueError: index must be positive",
                               spdlog::level::warn));
  EXPECT_EQ(status_of(c.read("/hr/ble/pair/x")), 400);
  // A URI known for another method is answered 404, like unknown ones.
  EXPECT_THROW(c.update("/version", Json{{"v", "2"}})->response(), qfa::NotFoundError);
  EXPECT_EQ(status_of(c.read("/nothing")), 404);
  EXPECT_EQ(status_of(c.read("/hr/ble/pair")), 404);
  EXPECT_TRUE(capture.contains("Processing Request GET /nothing failed: status_code=404 message='View not found'",
                               spdlog::level::info));
}

// The raw client sends "{bad" as bytes. At a known URI decoding fails with 400, but at an unknown
// URI route lookup fails first with 404. The good answer comes back as JSON text with ", " and ":
// " separators and a trailing NUL.
TEST(RestServer, UndecodableBodyIsABadRequestForKnownUris) {
  Link<qfa::RawRestClient> link(std::make_shared<qfa::PacketRawTransferRequestSerializer>());
  auto registration = link.server.register_module(sensor_module());
  auto bad = link.client.update("/user/bob/settings", qfa::PacketData(std::string("{bad")));
  EXPECT_EQ(bad->wait(false).status_code(), 400);
  auto unknown = link.client.update("/elsewhere", qfa::PacketData(std::string("{bad")));
  EXPECT_EQ(unknown->wait(false).status_code(), 404);
  auto good = link.client.update("/user/bob/settings", qfa::PacketData(std::string("[1]")));
  EXPECT_EQ(good->response(), qfa::to_bytes(R"({"name": "bob", "body": [1]})" + std::string(1, '\0')));
}

// For /x the module registered first answers; the second module's /y is still reachable.
// Registering the same module twice throws RuntimeError. Unregistering the first exposes the
// second's /x.
TEST(RestServer, ModulesAnswerInRegistrationOrder) {
  Link link;
  auto first = std::make_shared<qfa::RestModule>();
  first->route("/x", "R", [](RestCall&) { return Json(1); });
  auto second = std::make_shared<qfa::RestModule>();
  second->route("/x", "R", [](RestCall&) { return Json(2); });
  second->route("/y", {RequestMethod::POST}, [](RestCall&) { return Json(3); });

  auto r1 = link.server.register_module(first);
  qfa::RestServer::ModuleRegistration r2;
  std::thread([&] { r2 = link.server.register_module(second); }).join();  // any thread may register
  EXPECT_EQ(link.client.read("/x")->response(), Json(1));
  EXPECT_EQ(link.client.create("/y")->response(), Json(3));
  EXPECT_THROW((void)link.server.register_module(first), qfa::RuntimeError);

  r1.unregister();
  EXPECT_EQ(link.client.read("/x")->response(), Json(2));
  r2 = qfa::RestServer::ModuleRegistration();  // unregisters
  EXPECT_EQ(status_of(link.client.read("/x")), 404);
}

// A ClientError keeps its own status (403), ValueError becomes 400, and any other exception
// becomes 500 logged at error. A RouteResult status and body are answered as given; 503 reaches
// the client as UnavailableError, and a bare Json value counts as success.
TEST(RestServer, HandlerOutcomesChooseTheAnswer) {
  LogRecorder capture;
  Link link(std::make_shared<qfa::PacketJsonTransferRequestSerializer>(), 0.3);
  auto module = std::make_shared<qfa::RestModule>();
  module->route("/forbidden", "R", [](RestCall&) -> RouteResult {
    throw qfa::ClientError("no", {RequestMethod::GET, "/forbidden", 403, std::nullopt});
  });
  module->route("/value", "R", [](RestCall&) -> RouteResult { throw qfa::ValueError("bad value"); });
  module->route("/crash", "R", [](RestCall&) -> RouteResult { throw std::runtime_error("boom"); });
  module->route("/created", "C", [](RestCall& call) { return RouteResult(201, call.json()); });
  module->route("/busy", "R", [](RestCall&) { return RouteResult(503, Json{{"ignored", true}}); });
  module->route("/text", "R", [](RestCall&) { return Json("plain"); });
  module->route("/unencodable", "R", [](RestCall&) { return RouteResult(504); });
  auto registration = link.server.register_module(module);
  auto& c = link.client;

  EXPECT_THROW(c.read("/forbidden")->response(), qfa::ClientError);
  EXPECT_EQ(status_of(c.read("/forbidden")), 403);
  EXPECT_THROW(c.read("/value")->response(), qfa::BadRequestError);
  EXPECT_EQ(status_of(c.read("/crash")), 500);
  EXPECT_TRUE(capture.contains("Processing Request GET /crash failed", spdlog::level::err));
  EXPECT_EQ(c.create("/created", Json{{"id", 4}})->response(), (Json{{"id", 4}}));
  EXPECT_THROW(c.read("/busy")->response(), qfa::UnavailableError);
  EXPECT_EQ(c.read("/text")->response(), Json("plain"));
  // 504 has no answer code: nothing is sent and the client times out.
  EXPECT_THROW(c.read("/unencodable")->response(), qfa::TimeoutError);
}

// The slow handler waits 30 s on the server's executor. /fast is answered meanwhile, which shows
// that handlers interleave. stop must return within 5 s, cancelling the slow handler, and a second
// stop must not throw.
TEST(RestServer, AsyncHandlersInterleaveAndStopCancelsThem) {
  LogRecorder capture;
  Link link;
  bool slow_started = false;
  auto module = std::make_shared<qfa::RestModule>();
  module->route_async("/slow", "R", [&](RestCall&) -> asio::awaitable<RouteResult> {
    slow_started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return Json("late");
  });
  module->route("/fast", "R", [](RestCall&) { return Json("fast"); });
  auto registration = link.server.register_module(module);

  auto slow = link.client.read("/slow");
  EXPECT_EQ(link.client.read("/fast")->response(), Json("fast"));
  EXPECT_FALSE(slow->done());
  EXPECT_TRUE(slow_started);

  const auto t0 = std::chrono::steady_clock::now();
  link.server.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The server answers 502 "Cancelled", which travels as INTERR (500), and
  // then closes the link: the answer may be cut off with it (502).
  const int status = slow->wait(false).status_code();
  EXPECT_TRUE(status == 500 || status == 502) << status;
  EXPECT_TRUE(capture.contains("Processing Request GET /slow cancelled", spdlog::level::info));
  EXPECT_TRUE(capture.contains("RestServer stopped", spdlog::level::info));
  EXPECT_NO_THROW(link.server.stop());
}

// scoped() already starts the server, so the explicit start is the second one and is refused with
// "only once".
TEST(RestServer, StartsOnlyOnce) {
  auto pair = velmora::test::make_serial_pair();
  qfa::JsonRestServer server(pair.device);
  auto scope = server.scoped();
  try {
    server.start();
    FAIL() << "no error";
  } catch (const qfa::RuntimeError& e) {
    EXPECT_STREQ(e.what(), "only once");
  }
}
