// A small HTTP(S) client shared by the library (device management server,
// firmware images) and the application (version check, data upload).
//
// Rules every request follows, whatever the caller passes:
// - https to any host; plain http only to a loopback address (the simulator's
//   and the tests' servers). The URL is parsed once and the request goes to
//   exactly the host that was checked. Redirects are followed only to https.
// - TLS certificate and host name verification are always on.
// - Every request is bounded: by a time-out for the whole exchange (> 0), or,
//   for transfers whose length is not known up front (large uploads), by a
//   stall limit that ends a transfer only when it stops moving.
// - Request headers are never logged: the device management token travels in
//   "Authorization". Errors name the method and the URL without its query.
// Failures to reach the server (DNS, connect, TLS, time-out, refused URL) are
// `IOError`s; any answer, whatever its status code, is a returned response.
//
// Thread safety: every function may be called from any thread at the same
// time; each call uses its own connection. All calls block until the answer
// has arrived or the time-out has run out.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "firmware_api/core/errors.hpp"

namespace quarnel_firmware_api {

// An answer whose status is not a success, for callers that treat it as a
// failure (`HttpResponse::raise_for_status`). Also an IOError, so callers
// that tolerate unreachable servers tolerate it the same way.
QFA_DECLARE_ERROR(HTTPError, public IOError);

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  // Request headers, sent as given (for example {"Authorization", "Token ..."}).
  HttpFields headers;
  // Query parameters, URL-encoded and appended to the URL in this order.
  HttpFields query;
  // Upper bound for the whole exchange, connecting included.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // Above zero: the exchange is cut once it has moved less than one byte a
  // second for this long (whole seconds, at least 1), and `timeout` bounds
  // connecting alone, so a slow but moving transfer runs to its end.
  std::chrono::milliseconds stall_timeout{0};
};

// One part of a multipart/form-data body: a plain field, in-memory file
// content (with `filename`), or a file read from disk (`file`).
struct HttpPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::filesystem::path> file;
  std::string content_type;  // empty: curl's default for the part kind
};

struct HttpResponse {
  long status = 0;
  std::string body;
  std::string content_type;
  // The reason phrase of the final status line as the server sent it (raw
  // bytes; empty when there is none, as in HTTP/2).
  std::string reason;
  // The address asked, without its query (for messages).
  std::string url;

  bool ok() const { return status >= 200 && status < 300; }
  // The body parsed as JSON; throws ValueError when it is not JSON.
  nlohmann::json json() const;
  // Throws HTTPError "404 Client Error: Not Found for url: <url>" ("Server
  // Error" for 5xx, "HTTP Error" for other codes; the standard phrase of the
  // code, none for codes without a common one) unless the status is a success.
  void raise_for_status() const;
};

HttpResponse http_get(std::string_view url, const HttpOptions& options = {});
// POST with a JSON body ("Content-Type: application/json").
HttpResponse http_post_json(std::string_view url, const nlohmann::json& body, const HttpOptions& options = {});
// POST with a body of the given content type (empty: no Content-Type header).
HttpResponse http_post_body(std::string_view url, std::string body, std::string_view content_type,
                            const HttpOptions& options = {});
// The same with a shorter bound for connecting alone.
HttpResponse http_post_body(std::string_view url, std::string body, std::string_view content_type,
                            const HttpOptions& options, std::chrono::milliseconds connect_timeout);
// POST with a multipart/form-data body.
HttpResponse http_post_multipart(std::string_view url, const std::vector<HttpPart>& parts,
                                 const HttpOptions& options = {});

// `url` with `query` URL-encoded and appended ("?" or "&" as needed).
std::string url_with_query(std::string_view url, const HttpFields& query);

// True when `url` may be contacted: https to any host, http only to loopback.
bool is_allowed_url(std::string_view url);
// True for 127.0.0.0/8, ::1 and "localhost" (any case).
bool is_loopback_host(std::string_view host);
// The host part of an http(s) URL as the HTTP client will contact it, IPv6
// addresses without brackets; "" when the URL cannot be parsed.
std::string url_host(std::string_view url);
// "scheme://host:port" of an http(s) URL, lower case and with the scheme's
// port filled in, so two addresses of one server compare equal; "" when the
// URL cannot be parsed. A credential goes only where the origin matches.
std::string url_origin(std::string_view url);
// `path` below the base address, whether or not the base ends in "/":
// "https://h/api" and "https://h/api/" both give "https://h/api/channel/" for
// "channel/". A leading "/" of `path` is not doubled.
std::string url_join(std::string_view base, std::string_view path);
// The standard reason phrase of a status ("Forbidden" for 403), "" for a
// status without a common one. HTTP/2 answers carry no phrase of their own.
std::string_view http_reason_phrase(long status);

}  // namespace quarnel_firmware_api
