/*
 * Serves every mock service from one loopback HTTP server: a version endpoint, a download page, a
 * cloud page, uploads, the DMS API under "/api/v1/" and a control API under "/control".
 * `MockServers` is itself the `MockDms`. Its `Impl` holds the HTTP server, the token, the upload
 * server, the control routes, the version answer and a request log. Version, upload and DMS
 * requests are logged with the status they got; download page, cloud page and control requests are
 * not. Routes are installed in the constructor, so they are in place at the first `start`.
 */
#include "simulator/mock_servers.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <mutex>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

const std::vector<std::string> ALL_METHODS{"GET", "POST", "PUT", "PATCH", "DELETE"};

// An empty configured token means a random one. Otherwise only characters from '!' to '~' are
// allowed, because `authorization` treats credentials containing a blank as missing, so such a
// token could never match.
std::string checked_token(const std::string& configured) {
  if (configured.empty()) return random_token();
  if (!std::all_of(configured.begin(), configured.end(), [](char c) { return c > ' ' && c < 127; }))
    throw qfa::ValueError("The mock server token must be printable text without blanks");
  return configured;
}

}  // namespace

struct MockServers::Impl {
  // Members are initialised in declaration order and `http` and `token` read from `options`, so
  // `options` must stay declared first. max_upload_bytes also becomes the server's payload limit.
  Impl(MockServersOptions opts, MockDms& dms)
      : options(std::move(opts)),
        http({options.host, options.port, options.keep_alive_timeout, options.max_upload_bytes}, "mock_servers"),
        token(checked_token(options.token)),
        dms(dms),
        upload(options.max_upload_bytes) {
    options.token.clear();  // one copy of the secret is enough
  }

  MockServersOptions options;
  LoopbackHttpServer http;
  std::string token;
  MockDms& dms;  // the servers' private base
  MockUploadServer upload;
  ControlRoutes control;

  mutable std::mutex mutex;  // guards the two below
  VersionAnswer version;
  std::vector<RecordedRequest> requests;

  void record(const httplib::Request& req, std::string body, const Reply& reply) {
    std::lock_guard lock(mutex);
    // The authorization result is worked out again, so the log holds "none", "valid" or "invalid"
    // and never the credentials.
    requests.push_back(RecordedRequest{req.method, req.path, params_of(req), std::move(body), authorization(req, token),
                                       reply.status});
  }

  Reply handle_version(const httplib::Request& req) {
    Reply reply;
    {
      std::lock_guard lock(mutex);
      // Only ?name=device_gui is known; any other or missing name gives 404.
      if (req.get_param_value("name") != "device_gui") {
        reply = detail(404, "Unknown application.");
      } else if (version.non_json) {
        reply = Reply{version.status,
                      html_page("Service notice", "<p>The version service is down for maintenance.</p>"),
                      "text/html; charset=utf-8",
                      {}};
      } else {
        ojson answer{{"name", "device_gui"}, {"version", version.version}};
        if (version.info) answer["info"] = *version.info;
        reply = json_reply(answer, version.status);
      }
    }
    // record locks the same non-recursive mutex, so it must run after the scope above has released
    // it.
    record(req, {}, reply);
    return reply;
  }

  Reply handle_download_page() const {
    std::string latest;
    {
      std::lock_guard lock(mutex);
      // Only the version is copied under the lock; the page is built outside it.
      latest = version.version;
    }
    return Reply{200,
                 html_page("Velmora downloads",
                           fmt::format("<p>The newest release is Velmora {}. Installers are handed out on request.</p>",
                                       latest)),
                 "text/html; charset=utf-8",
                 {}};
  }

  Reply handle_upload(const httplib::Request& req, bool preview) {
    // Only a global UPLOAD fault applies (empty device id). Taking it counts it down, and when it
    // fires the upload server never sees the request.
    auto refused = dms.take_fault(Endpoint::UPLOAD, {});
    Reply reply = refused ? *refused : upload.handle(req, preview);
    record(req, {}, reply);
    return reply;
  }

  Reply handle_dms(const httplib::Request& req) {
    // The authorization result is passed as text; MockDms turns "none" into 401 and "invalid" into
    // 403.
    auto reply = dms.handle(req, authorization(req, token));
    record(req, req.body, reply);
    return reply;
  }

  void install_routes() {
    http.route({"GET"}, "/api/versions", [this](const httplib::Request& req) { return handle_version(req); });
    http.route({"GET"}, "/download", [this](const httplib::Request&) { return handle_download_page(); });
    http.route({"GET"}, "/cloud", [](const httplib::Request&) {
      return Reply{
          200, html_page("Nimba cloud", "<p>Sign in to view your sensors' data.</p>"), "text/html; charset=utf-8", {}};
    });
    http.route({"POST"}, "/upload", [this](const httplib::Request& req) { return handle_upload(req, false); });
    http.route({"POST"}, "/upload/preview", [this](const httplib::Request& req) { return handle_upload(req, true); });
    http.route(ALL_METHODS, R"(/api/v1/.*)", [this](const httplib::Request& req) { return handle_dms(req); });
    http.route(ALL_METHODS, R"(/control(/.*)?)", [this](const httplib::Request& req) {
      // "/control" is eight characters, so substr(9) also drops the next slash:
      // "/control/devices/x" becomes "devices/x", while "/control" and "/control/" become empty.
      return control.handle(req.method, req.path.size() > 9 ? req.path.substr(9) : std::string{}, params_of(req),
                            req.body);
    });
  }
};

// ---------------------------------------------------------------------------

MockServers::MockServers(MockServersOptions options)
    : MockDms({options.image_payload_size, options.processing_polls}, [this] { return impl_->http.base_url(); }),
      impl_(std::make_unique<Impl>(std::move(options), static_cast<MockDms&>(*this))) {
  // The MockDms base, built before impl_, is what Impl's `dms` refers to. Its base_url lambda
  // reaches impl_ only when called, which happens while answering a request.
  impl_->install_routes();
  add_builtin_control_routes(*this);
}

MockServers::~MockServers() {
  // The handlers reach into the parts: the server stops before they go.
  try {
    stop();
  } catch (...) {
    // Destructors must not throw; stop() only fails if the thread cannot be joined.
  }
}

void MockServers::start() { impl_->http.start(); }
void MockServers::stop() { impl_->http.stop(); }
// The HTTP server reports port 0 whenever it is stopped.
bool MockServers::running() const { return impl_->http.port() != 0; }
int MockServers::port() const { return impl_->http.port(); }

std::string MockServers::base_url() const { return impl_->http.base_url(); }
std::string MockServers::dms_api_url() const { return base_url() + std::string(DMS_API_PREFIX); }
std::string MockServers::version_url() const { return base_url(); }
std::string MockServers::download_page_url() const { return base_url() + "/download"; }
std::string MockServers::upload_url() const { return base_url() + "/upload"; }
std::string MockServers::cloud_app_url() const { return base_url() + "/cloud"; }
const std::string& MockServers::token() const { return impl_->token; }

std::vector<std::pair<std::string, std::string>> MockServers::settings() const {
  // Each URL comes from base_url, which throws RuntimeError while stopped, so this needs a running
  // server.
  return {{"VELMORA_DMS_API_URL", dms_api_url()},
          {"VELMORA_VERSION_URL", version_url()},
          {"VELMORA_DOWNLOAD_PAGE_URL", download_page_url()},
          {"VELMORA_UPLOAD_URL", upload_url()},
          {"VELMORA_CLOUD_APP_URL", cloud_app_url()},
          {"VELMORA_DMS_TOKEN", token()}};
}

void MockServers::set_version_answer(VersionAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->version = std::move(answer);
}

VersionAnswer MockServers::version_answer() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->version;
}

std::vector<Upload> MockServers::uploads() const { return impl_->upload.uploads(); }
void MockServers::clear_uploads() { impl_->upload.clear(); }

std::vector<RecordedRequest> MockServers::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void MockServers::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

void MockServers::add_control_route(std::string method, std::string pattern, ControlHandler handler) {
  impl_->control.add(std::move(method), std::move(pattern), std::move(handler));
}

// ---------------------------------------------------------------------------

ojson to_json(const VersionAnswer& a) {
  // An absent info is written as null, which version_answer_from_json reads back as absent.
  return ojson{{"version", a.version},
               {"info", a.info ? ojson(*a.info) : ojson(nullptr)},
               {"non_json", a.non_json},
               {"status", a.status}};
}

ojson to_json(const RecordedRequest& r) {
  return ojson{{"method", r.method},
               {"path", r.path},
               {"params", r.params},
               {"body", r.body},
               {"authorization", r.authorization},
               {"status", r.status}};
}

VersionAnswer version_answer_from_json(const json& value) {
  VersionAnswer a;
  // A null body gives the defaults.
  if (value.is_null()) return a;
  require_object(value);
  read_field(value, "version", a.version);
  // A present null also leaves info unset; any other non-text value is refused.
  if (auto it = value.find("info"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) throw qfa::ValueError("Field 'info' must be text or null");
    a.info = it->get<std::string>();
  }
  read_field(value, "non_json", a.non_json);
  read_field(value, "status", a.status);
  // A status outside 100 to 599, such as 0 or 600, is refused.
  if (a.status < 100 || a.status > 599) throw qfa::ValueError(fmt::format("Status {} is not an HTTP status", a.status));
  return a;
}

}  // namespace velmora::sim
