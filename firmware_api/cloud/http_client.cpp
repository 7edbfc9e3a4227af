/*
 * Sends single HTTP(S) requests through libcurl and returns the status, body, content type and
 * reason phrase of the answer. Every request goes through perform, which runs in a fixed order:
 * one-time global init, URL parse and scheme/host check, a fresh handle with protocol, redirect,
 * TLS and time-out options, then the caller's method and body, then the transfer. The parsed URL
 * handle is given to curl directly, and the message URL is built from that same parse. The helpers
 * for URL text (query, origin, host, join) use the same parser, so they read a URL the same way
 * the requests do.
 */
#include "firmware_api/cloud/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {
namespace {

// Runs curl_global_init at most once per process, even when several threads make their first
// request at once. If the init throws, call_once does not mark the flag, so the next call tries
// again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw IOError("HTTP client initialisation failed");
  });
}

// Deleters for the RAII wrappers below, so each curl object is freed on every path, thrown
// exceptions included.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStringDeleter {
  void operator()(char* s) const { curl_free(s); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Gives nullopt when curl has no value for the part (for example a URL with no explicit port) and
// frees curl's copy of the text after copying it.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlStringDeleter> owned(raw);
  return std::string(raw);
}

// Gives null on any parse failure. Callers treat null as a URL that cannot be used, not as an
// error of its own.
Url parse_url(std::string_view text) {
  Url url(curl_url());
  if (!url) return nullptr;
  if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return nullptr;
  return url;
}

// curl reports an IPv6 host as "[::1]". Stripping the brackets gives "::1", which is the form
// is_loopback_host and url_host expect.
std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Each byte is cast to unsigned char first, because std::tolower is undefined for negative char
// values.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// What errors and debug lines show of a URL: no user info, no query.
std::string display_url(CURLU* url) {
  auto scheme = url_part(url, CURLUPART_SCHEME).value_or("?");
  auto host = url_part(url, CURLUPART_HOST).value_or("?");
  auto port = url_part(url, CURLUPART_PORT);
  auto path = url_part(url, CURLUPART_PATH).value_or("/");
  return scheme + "://" + host + (port ? ":" + *port : "") + path;
}

// Sets loopback for https as well as http, because perform also uses it to skip any proxy. The
// scheme is compared in lower case, so "HTTPS" passes.
bool allowed(CURLU* url, bool* loopback) {
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  *loopback = is_loopback_host(strip_brackets(*host));
  if (lower(*scheme) == "https") return true;
  return lower(*scheme) == "http" && *loopback;
}

// Returning the full byte count tells curl that everything was taken; any other value would abort
// the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 409 Conflict");
// after a redirect the final answer's line comes last. Other header lines
// are not looked at (nor logged).
size_t collect_reason(char* data, size_t size, size_t count, void* user) {
  const std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    auto& reason = *static_cast<std::string*>(user);
    reason.clear();
    // For "HTTP/1.1 409 Conflict\r\n", code_start is 8 and reason_start is 12, so the reason is
    // "Conflict" once the CR/LF are stripped. A status line with no second space leaves the reason
    // empty.
    const auto code_start = line.find(' ');
    const auto reason_start = code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
    if (reason_start != std::string_view::npos) {
      auto text = line.substr(reason_start + 1);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      reason.assign(text);
    }
  }
  return size * count;
}

// headers starts out null. The first append creates the list, and each later append extends the
// same list.
void add_header(List& headers, const std::string& line) {
  // A line break would let a value smuggle in further headers or a body.
  if (line.find_first_of("\r\n") != std::string::npos) throw ValueError("HTTP header contains a line break");
  curl_slist* next = curl_slist_append(headers.get(), line.c_str());
  if (!next) throw IOError("HTTP client out of memory");
  // The list's head stays the same node: `next` now owns what `headers` held.
  static_cast<void>(headers.release());
  headers.reset(next);
}

// Runs one request on a prepared handle. `configure` adds the method and body.
template <typename Configure>
HttpResponse perform(std::string_view method, std::string_view base_url, const HttpOptions& options,
                     Configure&& configure, std::optional<std::chrono::milliseconds> connect_timeout = std::nullopt) {
  // Global init must come before any curl call in this function, including the URL parser.
  global_init();
  // Checked even when stall_timeout is set, because timeout then still bounds connecting.
  if (options.timeout.count() <= 0) throw ValueError("HTTP time-out must be positive");

  auto full_url = url_with_query(base_url, options.query);
  // The query is added before parsing, so the scheme and host check applies to the exact text
  // sent.
  Url url = parse_url(full_url);
  if (!url) throw IOError("HTTP " + std::string(method) + " refused: invalid URL");
  auto shown = display_url(url.get());
  bool loopback = false;
  if (!allowed(url.get(), &loopback))
    throw IOError("HTTP " + std::string(method) + " " + shown +
                  " refused: only https, or http to a loopback address, is allowed");

  // url was declared before easy, so the handle, which points at it through CURLOPT_CURLU, is
  // destroyed first.
  Easy easy(curl_easy_init());
  if (!easy) throw IOError("HTTP client initialisation failed");
  CURL* h = easy.get();
  HttpResponse response;
  response.url = shown;
  // curl writes a detailed message here on failure. The buffer must stay alive until
  // curl_easy_perform returns, which it does, since both are in this scope.
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  // Only http and https may be used at all. Redirect targets are limited to https below, so a
  // redirect cannot drop TLS, even from a loopback http start.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The connect bound is the smaller of the two. For example, a 2000 ms connect_timeout with a
  // 10000 ms timeout gives 2000 ms, and without connect_timeout the bound is the whole timeout.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min(connect_timeout.value_or(options.timeout), options.timeout).count()));
  if (options.stall_timeout.count() > 0) {
    // No bound on the whole: a large file on a slow line may take long, and
    // only a transfer that has stopped moving is given up.
    const auto seconds = std::max<long long>(1, (options.stall_timeout.count() + 999) / 1000);
    // For a stall_timeout of 1500 ms, the rounding above gives (1500 + 999) / 1000 = 2 s. A
    // stall_timeout of 1 ms gives 1 s.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
  } else {
    // Without a stall limit, the whole exchange, redirects included, is cut at timeout.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect_reason);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.reason);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "velmora");
  // A loopback address means this machine: never route it through a proxy.
  if (loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");

  List headers;
  for (const auto& [name, value] : options.headers) add_header(headers, fmt::format("{}: {}", name, value));
  // Holds what `configure` allocates (extra headers, mime body) until the end.
  Mime mime;
  // The caller's hook runs before the header list is attached, so headers it appends (such as
  // Content-Type) are sent too. headers and mime are destroyed only after the transfer.
  configure(h, headers, mime);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // No fail-on-error option is set, so 4xx and 5xx answers return CURLE_OK and come back as
  // responses. Only transport failures reach the throw.
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    throw IOError("HTTP " + std::string(method) + " " + shown + " failed: " + detail);
  }
  // This is the status of the last answer after any redirects, since FOLLOWLOCATION is on.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  char* content_type = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type)
    response.content_type = content_type;
  log::get("quarnel.http_client")
      ->debug("{} {} -> {} ({} bytes)", method, shown, response.status, response.body.size());
  return response;
}

}  // namespace

// Parse errors from nlohmann are rethrown as ValueError, so callers handle one error type for bad
// bodies.
nlohmann::json HttpResponse::json() const {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    throw ValueError(std::string("HTTP response is not JSON: ") + e.what());
  }
}

// Any status not listed, such as 299 or 599, gives "".
std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a Teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void HttpResponse::raise_for_status() const {
  if (ok()) return;
  const char* side = status >= 500 && status < 600   ? "Server Error"
                     : status >= 400 && status < 500 ? "Client Error"
                                                     : "HTTP Error";
  std::string text = std::to_string(status) + " " + side + ": ";
  text += http_reason_phrase(status);
  throw HTTPError(text + " for url: " + url);
}

std::string url_with_query(std::string_view url, const HttpFields& query) {
  if (query.empty()) return std::string(url);
  global_init();
  auto escape = [](const std::string& text) {
    std::unique_ptr<char, CurlStringDeleter> out(
        curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size())));
    if (!out) throw IOError("HTTP client out of memory");
    return std::string(out.get());
  };
  std::string out(url);
  // If the URL already has a query, the first new pair joins it with "&" instead of starting a
  // second "?".
  char separator = out.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : query) {
    out += separator;
    out += escape(name) + "=" + escape(value);
    separator = '&';
  }
  return out;
}

bool is_loopback_host(std::string_view host) {
  auto name = lower(std::string(host));
  if (name == "localhost" || name == "::1") return true;
  if (!name.starts_with("127.")) return false;
  int parts = 2;  // "127." and what follows
  int digits = 0;
  for (char c : name.substr(4)) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && ++digits <= 3) {
      continue;
    } else {
      return false;
    }
  }
  return parts == 4 && digits > 0;
}

// Gives "" for non-http(s) schemes too, so callers never get a host they could not contact.
std::string url_host(std::string_view url) {
  global_init();
  Url parsed = parse_url(url);
  if (!parsed) return {};
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) return {};
  return strip_brackets(url_part(parsed.get(), CURLUPART_HOST).value_or(""));
}

std::string url_origin(std::string_view url) {
  global_init();
  Url parsed = parse_url(url);
  if (!parsed) return {};
  auto scheme = url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) return {};
  auto host = url_part(parsed.get(), CURLUPART_HOST);
  if (!host || host->empty()) return {};
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PORT, &raw, CURLU_DEFAULT_PORT) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlStringDeleter> port(raw);
  return lower(*scheme) + "://" + lower(*host) + ":" + port.get();
}

std::string url_join(std::string_view base, std::string_view path) {
  std::string out(base);
  if (path.empty()) return out;
  const bool slash_at_end = !out.empty() && out.back() == '/';
  const bool slash_in_front = path.front() == '/';
  if (slash_at_end && slash_in_front) {
    path.remove_prefix(1);
  } else if (!slash_at_end && !slash_in_front) {
    out += '/';
  }
  return out + std::string(path);
}

// loopback is needed only because allowed writes to it. The result depends only on the scheme and
// host.
bool is_allowed_url(std::string_view url) {
  global_init();
  Url parsed = parse_url(url);
  bool loopback = false;
  return parsed && allowed(parsed.get(), &loopback);
}

HttpResponse http_get(std::string_view url, const HttpOptions& options) {
  // HTTPGET also resets any earlier body settings, so the handle sends a plain GET.
  return perform("GET", url, options, [](CURL* h, List&, Mime&) { curl_easy_setopt(h, CURLOPT_HTTPGET, 1L); });
}

HttpResponse http_post_body(std::string_view url, std::string body, std::string_view content_type,
                            const HttpOptions& options, std::chrono::milliseconds connect_timeout) {
  // POSTFIELDS points into body without copying it. body is this function's own parameter, so it
  // stays alive until perform returns.
  return perform(
      "POST", url, options,
      [&](CURL* h, List& headers, Mime&) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        // "Content-Type:" alone keeps curl from sending its form default.
        add_header(headers, content_type.empty() ? std::string("Content-Type:")
                                                 : "Content-Type: " + std::string(content_type));
      },
      connect_timeout);
}

HttpResponse http_post_body(std::string_view url, std::string body, std::string_view content_type,
                            const HttpOptions& options) {
  // With this overload, connecting may use the whole timeout.
  return http_post_body(url, std::move(body), content_type, options, options.timeout);
}

HttpResponse http_post_json(std::string_view url, const nlohmann::json& body, const HttpOptions& options) {
  // dump() gives compact JSON text, and the content type is always application/json.
  return http_post_body(url, body.dump(), "application/json", options);
}

HttpResponse http_post_multipart(std::string_view url, const std::vector<HttpPart>& parts, const HttpOptions& options) {
  // Files are checked before any connection is made, so a missing file fails without contacting
  // the server. The error_code overload turns a failed lookup into false instead of throwing.
  for (const auto& part : parts) {
    std::error_code ec;
    if (part.file && !std::filesystem::is_regular_file(*part.file, ec))
      throw IOError("HTTP POST: cannot read file " + part.file->string());
  }
  return perform("POST", url, options, [&](CURL* h, List&, Mime& mime) {
    // The mime body is bound to this handle and stored in perform's Mime, so it is freed only
    // after the transfer.
    mime.reset(curl_mime_init(h));
    if (!mime) throw IOError("HTTP client out of memory");
    for (const auto& part : parts) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      if (!p) throw IOError("HTTP client out of memory");
      curl_mime_name(p, part.name.c_str());
      if (part.file) {
        if (curl_mime_filedata(p, part.file->string().c_str()) != CURLE_OK)
          throw IOError("HTTP POST: cannot read file " + part.file->string());
      } else {
        curl_mime_data(p, part.data.data(), part.data.size());
      }
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  });
}

}  // namespace quarnel_firmware_api
