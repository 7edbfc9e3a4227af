/*
 * Holds the helpers every mock endpoint shares and a loopback-only HTTP server that runs them.
 * Endpoints return a `Reply` built by the JSON and detail helpers here, and `send` copies it into
 * the httplib response. `install` wraps each registered handler so that an exception becomes a
 * logged 500. `start` builds a fresh httplib server, installs the routes, binds and runs its loop
 * on `thread_` until the loop serves; `stop` stops the loop, joins the thread and drops the
 * server. Both hold `server_mutex_`, which also guards `routes_`.
 */
#include "simulator/mock_http.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <regex>

#include "firmware_api/core/errors.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;
using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TOKEN_LENGTH = 40;

// Compares without an early exit, so the answer time does not tell how much
// of a guessed token was right. `secret` is never empty.
bool same_secret(std::string_view given, std::string_view secret) {
  // Seeding with the size difference makes any length mismatch fail. The loop then visits every
  // byte of `given`, wrapping round `secret` (never empty, so the modulo is defined), and ORs each
  // difference in rather than returning at the first one.
  std::size_t diff = given.size() ^ secret.size();
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  return diff == 0;
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.content_type);
}

}  // namespace

std::string_view reason_phrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 418:
      return "I'm a teapot";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

Reply json_reply(const ojson& value, int status) { return Reply{status, value.dump(), "application/json", {}}; }

Reply detail(int status, std::string_view text) { return json_reply(ojson{{"detail", text}}, status); }

Reply field_errors(const ojson& errors) { return json_reply(errors, 400); }

Reply field_error(std::string_view field, std::string_view text) {
  return field_errors(ojson{{std::string(field), ojson::array({text})}});
}

Reply not_found() { return detail(404, "Not found."); }

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, TOKEN_ALPHABET.size() - 1);
  std::string token(TOKEN_LENGTH, ' ');
  for (auto& c : token) c = TOKEN_ALPHABET[pick(device)];
  return token;
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  static const std::regex ipv4(R"(127\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  return std::regex_match(host.begin(), host.end(), ipv4);
}

std::string iso_time(std::chrono::system_clock::time_point tp) {
  // Flooring gives the time point a millisecond period, so %T prints the seconds with exactly
  // three decimals.
  return fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(tp));
}

std::optional<int> parse_id(std::string_view text) {
  // At most nine digits keeps the value below 1,000,000,000, inside int, so stoi cannot overflow.
  // "007" reads as 7, while "0", "-3" and "12a" give nothing.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int id = std::stoi(std::string(text));
  return id > 0 ? std::optional<int>(id) : std::nullopt;
}

std::map<std::string, std::string> params_of(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  // req.params is a multimap and emplace never overwrites, so for "?a=1&a=2" the first value, "1",
  // is kept.
  for (const auto& [k, v] : req.params) out.emplace(k, v);
  return out;
}

std::string html_page(std::string_view title, std::string_view body) {
  return fmt::format("<!DOCTYPE html>\n<html><head><title>{0}</title></head><body><h1>{0}</h1>{1}</body></html>\n",
                     title, body);
}

std::string authorization(const httplib::Request& req, std::string_view token) {
  if (!req.has_header("Authorization")) return "none";
  auto value = req.get_header_value("Authorization");
  auto blank = value.find(' ');
  // Without a blank there is no "<scheme> <credentials>" form, so a bare "Token" counts as
  // missing.
  if (blank == std::string::npos) return "none";
  auto scheme = value.substr(0, blank);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  auto credentials = value.substr(blank + 1);
  // The scheme was lowercased, so "TOKEN abc" is accepted. The credentials are everything after
  // the first blank, so "Token  abc" leaves " abc", which holds a blank and counts as missing
  // rather than wrong.
  if (scheme != "token" || credentials.empty() || credentials.find(' ') != std::string::npos) return "none";
  return same_secret(credentials, token) ? "valid" : "invalid";
}

const nlohmann::json& require_object(const nlohmann::json& value) {
  if (!value.is_object()) throw qfa::ValueError("Expected a JSON object");
  return value;
}

void throw_wrong_field_type(std::string_view key) {
  throw qfa::ValueError(fmt::format("Field '{}' has the wrong type", key));
}

// ---------------------------------------------------------------------------

LoopbackHttpServer::LoopbackHttpServer(Options options, std::string log_name)
    : options_(std::move(options)), log_name_(std::move(log_name)), logger_(qfa::log::get(log_name_)) {
  // Checked before anything binds, so a non-loopback host fails at construction, not at start.
  if (!is_loopback(options_.host))
    throw qfa::ValueError(fmt::format("Mock servers listen on loopback only, not on '{}'", options_.host));
}

LoopbackHttpServer::~LoopbackHttpServer() {
  try {
    stop();
  } catch (...) {
    // Destructors must not throw; stop() only fails if the thread cannot be joined.
  }
}

void LoopbackHttpServer::route(std::vector<std::string> methods, std::string pattern, Handler handler) {
  // start holds the same mutex while install reads routes_, so a route added during a start waits
  // and takes effect at the next start.
  std::lock_guard lock(server_mutex_);
  routes_.push_back(Route{std::move(methods), std::move(pattern), std::move(handler)});
}

void LoopbackHttpServer::install(httplib::Server& s) {
  // Only std::exception is caught here. Anything else reaches the exception handler set below,
  // which answers the same 500.
  auto guarded = [this](const Handler& body) {
    return [this, body](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      try {
        reply = body(req);
      } catch (const std::exception& e) {
        qfa::log::log_error(logger_, spdlog::level::err,
                            fmt::format("{}: {} {} failed", log_name_, req.method, req.path), std::current_exception());
        reply = detail(500, "Internal server error.");
      }
      logger_->debug("{}: {} {} -> {}", log_name_, req.method, req.path, reply.status);
      send(res, reply);
    };
  };
  for (const auto& route : routes_) {
    auto handler = guarded(route.handler);
    for (const auto& method : route.methods) {
      if (method == "GET") s.Get(route.pattern, handler);
      if (method == "POST") s.Post(route.pattern, handler);
      if (method == "PUT") s.Put(route.pattern, handler);
      if (method == "PATCH") s.Patch(route.pattern, handler);
      if (method == "DELETE") s.Delete(route.pattern, handler);
    }
  }
  s.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, const std::exception_ptr&) {
    logger_->error("{}: {} {} failed", log_name_, req.method, req.path);
    send(res, detail(500, "Internal server error."));
  });
}

void LoopbackHttpServer::start() {
  std::lock_guard lock(server_mutex_);
  if (server_) return;
  // A new httplib server on each start, so routes added since the last start get installed.
  auto s = std::make_unique<httplib::Server>();
  install(*s);
  s->set_keep_alive_timeout(static_cast<time_t>(options_.keep_alive_timeout.count()));
  if (options_.max_payload_bytes > 0) s->set_payload_max_length(options_.max_payload_bytes);
  // bind_to_any_port returns the chosen port or a failure value, and a fixed port is mapped to
  // itself or -1. Either way a non-positive result means failure.
  int bound = options_.port == 0 ? s->bind_to_any_port(options_.host)
                                 : (s->bind_to_port(options_.host, options_.port) ? options_.port : -1);
  if (bound <= 0)
    throw qfa::IOError(fmt::format("Mock servers could not listen on {}:{}", options_.host, options_.port));
  // Reset because a previous run may have left it true. The thread sets it when the loop returns,
  // which lets the wait below end early when the loop fails.
  listen_ended_ = false;
  auto* raw = s.get();
  // The thread works through the raw pointer while `s` keeps ownership. Every failure path joins
  // the thread before `s` is destroyed by the unwinding throw.
  thread_ = std::thread([this, raw] {
    try {
      raw->listen_after_bind();
    } catch (...) {
      logger_->error("{}: the server loop ended with an error", log_name_);
    }
    listen_ended_ = true;
  });
  // stop() only reaches a server whose loop runs, so wait for the loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!raw->is_running() && !listen_ended_ && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  if (!raw->is_running()) {
    raw->stop();
    if (thread_.joinable()) thread_.join();
    throw qfa::IOError(fmt::format("Mock servers could not serve on {}:{}", options_.host, bound));
  }
  // server_ and port_ are set only on success, so a failed start leaves the object stopped and
  // startable again.
  server_ = std::move(s);
  port_ = bound;
  logger_->info("{}: serving on {}", log_name_, base_url());
}

void LoopbackHttpServer::stop() {
  std::lock_guard lock(server_mutex_);
  if (!server_) return;
  // The server is reset only after the join, because the loop thread uses it until listen returns.
  // Setting port_ to 0 then makes base_url throw.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
  port_ = 0;
  logger_->info("{}: stopped", log_name_);
}

std::string LoopbackHttpServer::base_url() const {
  int p = port_.load();
  if (p == 0) throw qfa::RuntimeError("Mock servers are not running");
  auto host = options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
  return fmt::format("http://{}:{}", host, p);
}

}  // namespace velmora::sim
