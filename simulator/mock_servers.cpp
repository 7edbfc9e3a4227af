#include "simulator/mock_servers.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/log.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

constexpr std::array<std::pair<Endpoint, std::string_view>, 10> kEndpointNames{{
    {Endpoint::CHANNEL_LIST, "channel_list"},
    {Endpoint::DEVICE_FIND, "device_find"},
    {Endpoint::DEVICE_CONFIG, "device_config"},
    {Endpoint::UPDATE_REQUEST, "update_request"},
    {Endpoint::FIRMWARE, "firmware"},
    {Endpoint::UPDATE_START, "update_start"},
    {Endpoint::UPDATE_STATUS, "update_status"},
    {Endpoint::UPDATE_DOWNLOAD, "update_download"},
    {Endpoint::UPDATE_CLEANUP, "update_cleanup"},
    {Endpoint::UPLOAD, "upload"},
}};

constexpr std::string_view API_PREFIX = "/api/v1/";
constexpr std::string_view TOKEN_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t TOKEN_LENGTH = 40;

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

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply json_reply(const ojson& value, int status = 200) { return Reply{status, value.dump(), "application/json", {}}; }

Reply detail(int status, std::string_view text) { return json_reply(ojson{{"detail", text}}, status); }

Reply field_errors(const ojson& errors) { return json_reply(errors, 400); }

Reply field_error(std::string_view field, std::string_view text) {
  return field_errors(ojson{{std::string(field), ojson::array({text})}});
}

Reply not_found() { return detail(404, "Not found."); }

// Dot-separated components, numeric ones compared as numbers, others as
// text; a missing component counts as "0".
int compare_versions(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    return part;
  };
  auto numeric = [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  while (!a.empty() || !b.empty()) {
    auto pa = next(a);
    auto pb = next(b);
    if (pa.empty()) pa = "0";
    if (pb.empty()) pb = "0";
    if (numeric(pa) && numeric(pb)) {
      pa.remove_prefix(std::min(pa.find_first_not_of('0'), pa.size() - 1));
      pb.remove_prefix(std::min(pb.find_first_not_of('0'), pb.size() - 1));
      if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
    }
    if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

std::string random_token() {
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, TOKEN_ALPHABET.size() - 1);
  std::string token(TOKEN_LENGTH, ' ');
  for (auto& c : token) c = TOKEN_ALPHABET[pick(device)];
  return token;
}

// Compares without an early exit, so the answer time does not tell how much
// of a guessed token was right. `secret` is never empty.
bool same_secret(std::string_view given, std::string_view secret) {
  std::size_t diff = given.size() ^ secret.size();
  for (std::size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ secret[i % secret.size()]);
  return diff == 0;
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  static const std::regex ipv4(R"(127\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  return std::regex_match(host.begin(), host.end(), ipv4);
}

std::string iso_time(std::chrono::system_clock::time_point tp) {
  return fmt::format("{:%FT%T}Z", std::chrono::floor<std::chrono::milliseconds>(tp));
}

std::optional<int> parse_id(std::string_view text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int id = std::stoi(std::string(text));
  return id > 0 ? std::optional<int>(id) : std::nullopt;
}

std::uint64_t fnv1a(std::string_view text, std::uint64_t h = 0xCBF29CE484222325ULL) {
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
  return h;
}

// A JSON id field as text: device ids arrive as text or as numbers.
std::optional<std::string> id_text(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

std::map<std::string, std::string> params_of(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : req.params) out.emplace(k, v);
  return out;
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.content_type);
}

std::string html_page(std::string_view title, std::string_view body) {
  return fmt::format("<!DOCTYPE html>\n<html><head><title>{0}</title></head><body><h1>{0}</h1>{1}</body></html>\n",
                     title, body);
}

bool ends_with_csv(std::string_view name) {
  if (name.size() < 4) return false;
  auto ext = name.substr(name.size() - 4);
  return ext[0] == '.' && std::tolower(static_cast<unsigned char>(ext[1])) == 'c' &&
         std::tolower(static_cast<unsigned char>(ext[2])) == 's' &&
         std::tolower(static_cast<unsigned char>(ext[3])) == 'v';
}

// Owns an archive opened from memory; the archive owns its source.
struct ZipArchive {
  zip_t* archive = nullptr;
  ~ZipArchive() {
    if (archive) zip_discard(archive);
  }
};

struct ZipFile {
  zip_file_t* file = nullptr;
  ~ZipFile() {
    if (file) zip_fclose(file);
  }
};

// The single CSV member of an upload, or the reason it is refused.
struct UnpackedCsv {
  std::string name;
  std::string text;
  int compression_method = 0;
  std::string error;
};

UnpackedCsv unpack_single_csv(const std::string& body, std::size_t max_bytes) {
  UnpackedCsv out;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    out.error = "Upload could not be read.";
    return out;
  }
  ZipArchive zip;
  zip.archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  zip_error_fini(&error);
  if (zip.archive == nullptr) {
    zip_source_free(source);
    out.error = "Upload is not a zip archive.";
    return out;
  }
  auto members = zip_get_num_entries(zip.archive, 0);
  if (members != 1) {
    out.error = fmt::format("Upload must hold exactly one CSV file, found {} members.", members);
    return out;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(zip.archive, 0, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) || !(stat.valid & ZIP_STAT_SIZE)) {
    out.error = "Upload zip member could not be read.";
    return out;
  }
  out.name = stat.name;
  if (!ends_with_csv(out.name)) {
    out.error = fmt::format("Upload member '{}' is not a CSV file.", out.name);
    return out;
  }
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE) {
    out.error = "Upload member is encrypted.";
    return out;
  }
  if (stat.size > max_bytes) {
    out.error = "Upload member is too large.";
    return out;
  }
  out.compression_method = (stat.valid & ZIP_STAT_COMP_METHOD) ? static_cast<int>(stat.comp_method) : 0;
  ZipFile file;
  file.file = zip_fopen_index(zip.archive, 0, 0);
  if (file.file == nullptr) {
    out.error = "Upload member could not be unpacked.";
    return out;
  }
  // The declared size is not trusted: read at most one byte past the limit.
  std::string text;
  std::array<char, 64 * 1024> buffer{};
  while (true) {
    auto n = zip_fread(file.file, buffer.data(), buffer.size());
    if (n < 0) {
      out.error = "Upload member is damaged.";
      return out;
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      out.error = "Upload member is too large.";
      return out;
    }
  }
  if (text.find('\0') != std::string::npos) {
    out.error = fmt::format("Upload member '{}' is not a CSV text file.", out.name);
    return out;
  }
  out.text = std::move(text);
  return out;
}

ojson release_json(const FirmwareChannel& channel, const FirmwareRelease& release) {
  return ojson{{"id", release.id},         {"version", release.version}, {"channel", channel.tid},
               {"channel_id", channel.id}, {"draft", release.draft},     {"release_notes", release.release_notes}};
}

const json& require_object(const json& value) {
  if (!value.is_object()) throw qfa::ValueError("Expected a JSON object");
  return value;
}

template <typename T>
void read_field(const json& object, std::string_view key, T& target) {
  auto it = object.find(std::string(key));
  if (it == object.end()) return;
  try {
    target = it->get<T>();
  } catch (const json::exception&) {
    throw qfa::ValueError(fmt::format("Field '{}' has the wrong type", key));
  }
}

}  // namespace

std::string_view endpoint_name(Endpoint endpoint) {
  for (const auto& [e, name] : kEndpointNames)
    if (e == endpoint) return name;
  return "unknown";
}

std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  for (const auto& [e, n] : kEndpointNames)
    if (n == name) return e;
  return std::nullopt;
}

ojson make_config(std::string_view device_id, bool with_nist_offset, char permission) {
  auto h = fnv1a(device_id);
  auto h2 = fnv1a("rkey", h);
  auto scaled = [&](int shift, int span, int base) { return (base + static_cast<int>((h >> shift) % span)); };
  ojson algorithm{{"S0", scaled(0, 2000, 9000) / 10000.0},
                  {"S1", scaled(16, 2000, 9000) / 10000.0},
                  {"T0offset", scaled(32, 200, -100) / 1000.0},
                  {"T1offset", scaled(40, 200, -100) / 1000.0}};
  if (with_nist_offset) algorithm["T_NIST_offset"] = scaled(48, 100, -50) / 1000.0;
  return ojson{{"rkey", fmt::format("{}-{:016x}{:08x}", permission, h2, static_cast<std::uint32_t>(h2 >> 17))},
               {"algorithm", std::move(algorithm)}};
}

std::optional<char> permission_of_key(std::string_view rkey) {
  static const std::regex form("([A-Z])-[0-9a-f]{24}");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(rkey.begin(), rkey.end(), m, form)) return std::nullopt;
  return rkey[0];
}

json ControlRequest::json() const {
  if (body.empty()) return nullptr;
  auto value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) throw qfa::ValueError("Body is not JSON");
  return value;
}

ControlResponse ControlResponse::json(const ojson& value, int status) {
  return ControlResponse{status, value.dump(), "application/json"};
}

// ---------------------------------------------------------------------------

struct MockServers::Impl {
  struct ControlRoute {
    std::string method;
    std::string pattern;
    std::regex regex;
    ControlHandler handler;
  };

  MockServersOptions options;
  std::string token;
  qfa::log::Logger logger = qfa::log::get("mock_servers");

  mutable std::mutex mutex;  // guards everything below up to the server part
  std::map<std::string, DmsDevice, std::less<>> devices;
  int next_dms_id = 1;
  std::vector<FirmwareChannel> channels;
  int next_channel_id = 1;
  int next_firmware_id = 1;
  DmsFaults global_faults;
  std::map<std::string, DmsFaults, std::less<>> device_faults;
  VersionAnswer version;
  std::vector<Upload> uploads;
  int next_upload_id = 1;
  std::map<int, UpdateJob> jobs;
  int next_job_id = 1;
  std::map<int, qfa::Bytes> images;
  std::vector<RecordedRequest> requests;
  std::vector<ControlRoute> control_routes;

  std::mutex server_mutex;  // serialises start and stop
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<int> port{0};
  std::atomic<bool> listen_ended{false};

  explicit Impl(MockServersOptions opts) : options(std::move(opts)) {
    if (!is_loopback(options.host))
      throw qfa::ValueError(fmt::format("Mock servers listen on loopback only, not on '{}'", options.host));
    if (options.token.empty()) {
      token = random_token();
    } else {
      if (!std::all_of(options.token.begin(), options.token.end(), [](char c) { return c > ' ' && c < 127; }))
        throw qfa::ValueError("The mock server token must be printable text without blanks");
      token = options.token;
    }
    options.token.clear();  // one copy of the secret is enough
  }

  // --- state helpers (lock held) -------------------------------------------

  FirmwareChannel* channel_by_tid(std::string_view tid) {
    for (auto& c : channels)
      if (c.tid == tid) return &c;
    return nullptr;
  }

  FirmwareChannel* channel_by_id(int id) {
    for (auto& c : channels)
      if (c.id == id) return &c;
    return nullptr;
  }

  // A channel named by id (number or digits) or by name.
  FirmwareChannel* resolve_channel(const ojson& value) {
    if (value.is_number_integer()) return channel_by_id(value.get<int>());
    if (!value.is_string()) return nullptr;
    auto text = value.get<std::string>();
    if (auto id = parse_id(text)) return channel_by_id(*id);
    return channel_by_tid(text);
  }

  DmsDevice* device_by_dms_id(int id) {
    for (auto& [key, d] : devices)
      if (d.dms_id == id) return &d;
    return nullptr;
  }

  int add_channel_locked(std::string_view tid) {
    if (auto* c = channel_by_tid(tid)) return c->id;
    channels.push_back(FirmwareChannel{next_channel_id++, std::string(tid), {}});
    return channels.back().id;
  }

  int add_release_locked(std::string_view tid, std::string_view version, bool draft, std::string_view notes) {
    if (tid.empty() || version.empty()) throw qfa::ValueError("A release needs a channel and a version");
    add_channel_locked(tid);
    auto* channel = channel_by_tid(tid);
    for (const auto& r : channel->releases)
      if (r.version == version)
        throw qfa::ValueError(fmt::format("Channel '{}' already has version '{}'", tid, version));
    channel->releases.push_back(FirmwareRelease{next_firmware_id++, std::string(version), draft, std::string(notes)});
    return channel->releases.back().id;
  }

  std::optional<Reply> fault(Endpoint endpoint, std::string_view device_id) {
    auto apply = [&](DmsFaults& faults) -> std::optional<Reply> {
      auto it = faults.errors.find(endpoint);
      if (it == faults.errors.end()) return std::nullopt;
      int status = it->second.status;
      if (it->second.times > 0 && --it->second.times == 0) faults.errors.erase(it);
      return detail(status, fmt::format("{} (simulated)", reason_phrase(status)));
    };
    if (!device_id.empty()) {
      if (auto it = device_faults.find(device_id); it != device_faults.end())
        if (auto reply = apply(it->second)) return reply;
    }
    return apply(global_faults);
  }

  const DmsFaults* flagged(std::string_view device_id, bool DmsFaults::*flag) const {
    if (auto it = device_faults.find(device_id); !device_id.empty() && it != device_faults.end() && it->second.*flag)
      return &it->second;
    return global_faults.*flag ? &global_faults : nullptr;
  }

  ojson job_answer(const UpdateJob& job) const {
    ojson payload = ojson::object();
    if (job.state == "success")
      payload["download_link"] = fmt::format("{}{}firmware-update/{}/download/", base_url(), API_PREFIX, job.id);
    return ojson{{"id", job.id},
                 {"state", job.state},
                 {"device_id", job.device_id.empty() ? ojson(nullptr) : ojson(job.device_id)},
                 {"target_firmware", job.target_firmware == 0 ? ojson(nullptr) : ojson(job.target_firmware)},
                 {"finished", job.finished},
                 {"reason", job.reason},
                 {"payload", std::move(payload)}};
  }

  UpdateJob* live_job(std::string_view id_text_) {
    auto id = parse_id(id_text_);
    if (!id) return nullptr;
    auto it = jobs.find(*id);
    return it == jobs.end() || it->second.cleaned_up ? nullptr : &it->second;
  }

  void finish_job(UpdateJob& job) {
    job.finished = true;
    if (const auto* faults = flagged(job.device_id, &DmsFaults::fail_jobs)) {
      job.state = "failed";
      job.reason = faults->failure_reason;
      return;
    }
    try {
      images[job.id] = make_image(ImageSpec{job.model, job.target_version, job.device_id, options.image_payload_size});
      job.state = "success";
    } catch (const std::exception& e) {
      job.state = "failed";
      job.reason = ojson{{"error", e.what()}};
    }
  }

  // --- addresses -----------------------------------------------------------

  std::string base_url() const {
    int p = port.load();
    if (p == 0) throw qfa::RuntimeError("Mock servers are not running");
    auto host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    return fmt::format("http://{}:{}", host, p);
  }

  // --- DMS -----------------------------------------------------------------

  std::string authorization(const httplib::Request& req) const {
    if (!req.has_header("Authorization")) return "none";
    auto value = req.get_header_value("Authorization");
    auto blank = value.find(' ');
    if (blank == std::string::npos) return "none";
    auto scheme = value.substr(0, blank);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    auto credentials = value.substr(blank + 1);
    if (scheme != "token" || credentials.empty() || credentials.find(' ') != std::string::npos) return "none";
    return same_secret(credentials, token) ? "valid" : "invalid";
  }

  using DmsHandler = Reply (Impl::*)(const httplib::Request&, const std::smatch&);
  struct DmsRoute {
    std::string_view method;
    std::regex pattern;
    DmsHandler handler;
  };

  static const std::vector<DmsRoute>& dms_routes() {
    static const std::vector<DmsRoute> routes{
        {"GET", std::regex("channel/"), &Impl::channel_list},
        {"GET", std::regex("device/find"), &Impl::device_find},
        {"GET", std::regex("device/([^/]+)/setting/config/"), &Impl::device_config},
        {"POST", std::regex("firmware-update/request"), &Impl::update_request},
        {"GET", std::regex("firmware/([^/]+)/"), &Impl::firmware},
        {"POST", std::regex("firmware-update/([^/]+)/start"), &Impl::update_start},
        {"GET", std::regex("firmware-update/([^/]+)/"), &Impl::update_status},
        {"GET", std::regex("firmware-update/([^/]+)/download/"), &Impl::update_download},
        {"POST", std::regex("firmware-update/([^/]+)/cleanup"), &Impl::update_cleanup},
    };
    return routes;
  }

  Reply handle_dms(const httplib::Request& req) {
    std::string sub = req.path.substr(std::min(req.path.size(), API_PREFIX.size()));
    auto auth = authorization(req);
    const DmsRoute* route = nullptr;
    bool path_known = false;
    std::smatch match;
    for (const auto& r : dms_routes()) {
      std::smatch m;
      if (!std::regex_match(sub, m, r.pattern)) continue;
      path_known = true;
      if (r.method == req.method) {
        route = &r;
        match = m;
        break;
      }
    }
    std::lock_guard lock(mutex);
    Reply reply;
    if (!path_known) {
      reply = not_found();
    } else if (auth == "none") {
      reply = detail(401, "Authentication credentials were not provided.");
      reply.headers.emplace_back("WWW-Authenticate", "Token");
    } else if (auth == "invalid") {
      reply = detail(403, "Invalid token.");
    } else if (route == nullptr) {
      reply = detail(405, fmt::format("Method \"{}\" not allowed.", req.method));
    } else {
      reply = (this->*(route->handler))(req, match);
    }
    requests.push_back(RecordedRequest{req.method, req.path, params_of(req), req.body, auth, reply.status});
    return reply;
  }

  Reply channel_list(const httplib::Request&, const std::smatch&) {
    if (auto f = fault(Endpoint::CHANNEL_LIST, {})) return *f;
    ojson results = ojson::array();
    for (const auto& c : channels) results.push_back(ojson{{"id", c.id}, {"id_text", c.tid}});
    return json_reply(
        ojson{{"count", channels.size()}, {"next", nullptr}, {"previous", nullptr}, {"results", results}});
  }

  Reply device_find(const httplib::Request& req, const std::smatch&) {
    auto device_id = req.get_param_value("device_id");
    if (auto f = fault(Endpoint::DEVICE_FIND, device_id)) return *f;
    if (device_id.empty()) return field_error("device_id", "This field is required.");
    auto it = devices.find(device_id);
    if (it == devices.end() || (req.has_param("model") && req.get_param_value("model") != it->second.model))
      return not_found();
    const auto& d = it->second;
    return json_reply(ojson{{"id", d.dms_id}, {"device_id", d.device_id}, {"model", d.model}, {"channel", d.channel}});
  }

  Reply device_config(const httplib::Request&, const std::smatch& m) {
    auto id = parse_id(m[1].str());
    auto* device = id ? device_by_dms_id(*id) : nullptr;
    if (auto f = fault(Endpoint::DEVICE_CONFIG, device ? device->device_id : "")) return *f;
    if (device == nullptr || device->config.is_null()) return not_found();
    return json_reply(ojson{{"name", "config"}, {"value", device->config}});
  }

  Reply update_request(const httplib::Request& req, const std::smatch&) {
    auto body = ojson::parse(req.body, nullptr, false);
    std::string device_id;
    if (body.is_object() && body.contains("device_id"))
      if (auto text = id_text(body["device_id"])) device_id = *text;
    if (auto f = fault(Endpoint::UPDATE_REQUEST, device_id)) return *f;
    if (body.is_discarded() || !body.is_object()) return detail(400, "JSON parse error: expected an object.");

    ojson errors = ojson::object();
    for (const char* key : {"model", "delivery_method", "delivery_procedure_tid"})
      if (!body.contains(key) || !body[key].is_string() || body[key].get<std::string>().empty())
        errors[key] = ojson::array({"This field is required."});
    if (body.contains("device_id") && !id_text(body["device_id"]))
      errors["device_id"] = ojson::array({"A valid text is required."});
    bool allow_draft = false;
    if (body.contains("allow_draft_firmware")) {
      if (body["allow_draft_firmware"].is_boolean())
        allow_draft = body["allow_draft_firmware"].get<bool>();
      else
        errors["allow_draft_firmware"] = ojson::array({"Must be a valid boolean."});
    }
    std::string target_version;
    if (body.contains("target_firmware_version")) {
      if (body["target_firmware_version"].is_string())
        target_version = body["target_firmware_version"].get<std::string>();
      else
        errors["target_firmware_version"] = ojson::array({"Not a valid string."});
    }
    if (body.contains("parameters") && !body["parameters"].is_object())
      errors["parameters"] = ojson::array({"Expected a dictionary of items."});
    if (!errors.empty()) return field_errors(errors);

    auto model = body["model"].get<std::string>();
    if (!device_id.empty()) {
      auto it = devices.find(device_id);
      if (it == devices.end()) return detail(404, fmt::format("Device '{}' not found.", device_id));
      if (it->second.model != model)
        return field_error("model",
                           fmt::format("Device '{}' is a '{}', not a '{}'.", device_id, it->second.model, model));
    }

    std::string channel_field = "target_channel_tid";
    ojson channel_value;
    if (body.contains("target_channel_tid") &&
        !(body["target_channel_tid"].is_string() && body["target_channel_tid"].get<std::string>().empty())) {
      channel_value = body["target_channel_tid"];
    } else if (body.contains("current_channel")) {
      channel_field = "current_channel";
      channel_value = body["current_channel"];
    } else {
      return field_error("target_channel_tid", "This field is required.");
    }
    auto* channel = resolve_channel(channel_value);
    if (channel == nullptr)
      return field_error(channel_field, fmt::format("Unknown channel '{}'.", channel_value.is_string()
                                                                                 ? channel_value.get<std::string>()
                                                                                 : channel_value.dump()));

    const FirmwareRelease* release = nullptr;
    for (const auto& r : channel->releases) {
      if (r.draft && !allow_draft) continue;
      if (!target_version.empty() ? r.version == target_version
                                  : release == nullptr || compare_versions(r.version, release->version) > 0)
        release = &r;
    }
    if (release == nullptr)
      return detail(404, target_version.empty()
                             ? fmt::format("No firmware in channel '{}'.", channel->tid)
                             : fmt::format("No firmware '{}' in channel '{}'.", target_version, channel->tid));

    bool up_to_date = flagged(device_id, &DmsFaults::up_to_date) != nullptr;
    if (!up_to_date && body.contains("current_firmware_version") && body["current_firmware_version"].is_string()) {
      auto current = body["current_firmware_version"].get<std::string>();
      auto* current_channel = body.contains("current_channel") ? resolve_channel(body["current_channel"]) : nullptr;
      if (current_channel == channel)
        up_to_date =
            target_version.empty() ? compare_versions(current, release->version) >= 0 : current == release->version;
    }

    UpdateJob job;
    job.id = next_job_id++;
    job.device_id = device_id;
    job.model = model;
    job.channel = channel->tid;
    job.target_firmware = release->id;
    job.target_version = release->version;
    job.state = up_to_date ? "up_to_date" : "ready";
    job.finished = up_to_date;
    job.request = body;
    auto& stored = jobs.emplace(job.id, std::move(job)).first->second;
    return json_reply(job_answer(stored));
  }

  Reply firmware(const httplib::Request&, const std::smatch& m) {
    if (auto f = fault(Endpoint::FIRMWARE, {})) return *f;
    if (auto id = parse_id(m[1].str()))
      for (const auto& c : channels)
        for (const auto& r : c.releases)
          if (r.id == *id) return json_reply(release_json(c, r));
    return not_found();
  }

  Reply update_start(const httplib::Request&, const std::smatch& m) {
    auto* job = live_job(m[1].str());
    if (auto f = fault(Endpoint::UPDATE_START, job ? job->device_id : "")) return *f;
    if (job == nullptr) return not_found();
    if (job->state == "up_to_date") return detail(409, "Nothing to start: the device is up to date.");
    if (job->started) return detail(409, "Update job already started.");
    job->started = true;
    job->state = "processing";
    job->polls_left = options.processing_polls;
    if (job->polls_left <= 0) finish_job(*job);
    return json_reply(job_answer(*job));
  }

  Reply update_status(const httplib::Request&, const std::smatch& m) {
    auto* job = live_job(m[1].str());
    if (auto f = fault(Endpoint::UPDATE_STATUS, job ? job->device_id : "")) return *f;
    if (job == nullptr) return not_found();
    if (job->started && !job->finished && --job->polls_left <= 0) finish_job(*job);
    return json_reply(job_answer(*job));
  }

  Reply update_download(const httplib::Request&, const std::smatch& m) {
    auto* job = live_job(m[1].str());
    if (auto f = fault(Endpoint::UPDATE_DOWNLOAD, job ? job->device_id : "")) return *f;
    if (job == nullptr) return not_found();
    auto image = images.find(job->id);
    if (job->state != "success" || image == images.end()) return detail(409, "Firmware image is not ready.");
    job->downloaded = true;
    Reply reply{200, std::string(image->second.begin(), image->second.end()), "application/octet-stream", {}};
    reply.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"firmware-{}.bin\"", job->id));
    return reply;
  }

  Reply update_cleanup(const httplib::Request&, const std::smatch& m) {
    auto* job = live_job(m[1].str());
    if (auto f = fault(Endpoint::UPDATE_CLEANUP, job ? job->device_id : "")) return *f;
    if (job == nullptr) return not_found();
    job->cleaned_up = true;
    images.erase(job->id);
    return json_reply(ojson{{"id", job->id}, {"detail", "Update job cleaned up."}});
  }

  // --- version endpoint, pages, upload -------------------------------------

  Reply handle_version(const httplib::Request& req) {
    std::lock_guard lock(mutex);
    Reply reply;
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
    requests.push_back(RecordedRequest{req.method, req.path, params_of(req), {}, authorization(req), reply.status});
    return reply;
  }

  Reply handle_download_page() const {
    std::string latest;
    {
      std::lock_guard lock(mutex);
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
    std::optional<Reply> refused;
    {
      std::lock_guard lock(mutex);
      refused = fault(Endpoint::UPLOAD, {});
    }
    Reply reply;
    if (refused) {
      reply = *refused;
    } else {
      // Unpacking runs without the lock: archives can be large.
      auto csv = unpack_single_csv(req.body, options.max_upload_bytes);
      if (!csv.error.empty()) {
        reply = detail(400, csv.error);
      } else {
        std::lock_guard lock(mutex);
        Upload upload;
        upload.id = next_upload_id++;
        upload.preview = preview;
        upload.member_name = std::move(csv.name);
        upload.csv = std::move(csv.text);
        upload.received_at = std::chrono::system_clock::now();
        upload.compression_method = csv.compression_method;
        upload.content_type = req.get_header_value("Content-Type");
        upload.body_size = req.body.size();
        reply = json_reply(
            ojson{
                {"id", upload.id}, {"filename", upload.member_name}, {"size", upload.csv.size()}, {"preview", preview}},
            201);
        uploads.push_back(std::move(upload));
      }
      if (!csv.error.empty()) logger->info("mock_servers: upload refused: {}", csv.error);
    }
    std::lock_guard lock(mutex);
    requests.push_back(RecordedRequest{req.method, req.path, params_of(req), {}, authorization(req), reply.status});
    return reply;
  }

  // --- control API ---------------------------------------------------------

  void add_control_route(std::string method, std::string pattern, ControlHandler handler) {
    std::regex regex;
    try {
      regex = std::regex(pattern);
    } catch (const std::regex_error& e) {
      throw qfa::ValueError(fmt::format("Bad control route pattern '{}': {}", pattern, e.what()));
    }
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    std::lock_guard lock(mutex);
    std::erase_if(control_routes, [&](const ControlRoute& r) { return r.method == method && r.pattern == pattern; });
    control_routes.push_back(ControlRoute{std::move(method), std::move(pattern), std::move(regex), std::move(handler)});
  }

  Reply handle_control(const httplib::Request& req, std::string path) {
    std::vector<ControlRoute> routes;
    {
      std::lock_guard lock(mutex);
      routes = control_routes;
    }
    bool path_known = false;
    for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
      std::smatch m;
      if (!std::regex_match(path, m, it->regex)) continue;
      path_known = true;
      if (it->method != req.method) continue;
      ControlRequest request{req.method, path, {}, params_of(req), req.body};
      for (std::size_t i = 1; i < m.size(); ++i) request.matches.push_back(m[i].str());
      try {
        auto response = it->handler(request);
        return Reply{response.status, std::move(response.body), std::move(response.content_type), {}};
      } catch (const qfa::ValueError& e) {
        return detail(400, e.what());
      } catch (const qfa::LookupError& e) {
        return detail(404, e.what());
      } catch (const std::exception& e) {
        qfa::log::log_error(logger, spdlog::level::err,
                            fmt::format("mock_servers: control {} {} failed", req.method, path),
                            std::current_exception());
        return detail(500, e.what());
      } catch (...) {
        logger->error("mock_servers: control {} {} failed", req.method, path);
        return detail(500, "Control handler failed.");
      }
    }
    return path_known ? detail(405, fmt::format("Method \"{}\" not allowed.", req.method)) : not_found();
  }

  // --- server --------------------------------------------------------------

  void install_routes(httplib::Server& s) {
    auto guarded = [this](auto&& body) {
      return [this, body](const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        try {
          reply = body(req);
        } catch (const std::exception& e) {
          qfa::log::log_error(logger, spdlog::level::err,
                              fmt::format("mock_servers: {} {} failed", req.method, req.path),
                              std::current_exception());
          reply = detail(500, "Internal server error.");
        }
        logger->debug("mock_servers: {} {} -> {}", req.method, req.path, reply.status);
        send(res, reply);
      };
    };
    s.Get("/api/versions", guarded([this](const httplib::Request& req) { return handle_version(req); }));
    s.Get("/download", guarded([this](const httplib::Request&) { return handle_download_page(); }));
    s.Get("/cloud", guarded([](const httplib::Request&) {
            return Reply{200,
                         html_page("Nimba cloud", "<p>Sign in to view your sensors' data.</p>"),
                         "text/html; charset=utf-8",
                         {}};
          }));
    s.Post("/upload", guarded([this](const httplib::Request& req) { return handle_upload(req, false); }));
    s.Post("/upload/preview", guarded([this](const httplib::Request& req) { return handle_upload(req, true); }));

    auto dms = guarded([this](const httplib::Request& req) { return handle_dms(req); });
    const std::string api = R"(/api/v1/.*)";
    s.Get(api, dms).Post(api, dms).Put(api, dms).Patch(api, dms).Delete(api, dms);

    auto control = guarded([this](const httplib::Request& req) {
      return handle_control(req, req.path.size() > 9 ? req.path.substr(9) : std::string{});
    });
    const std::string ctl = R"(/control(/.*)?)";
    s.Get(ctl, control).Post(ctl, control).Put(ctl, control).Patch(ctl, control).Delete(ctl, control);

    s.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
      logger->error("mock_servers: {} {} failed", req.method, req.path);
      send(res, detail(500, "Internal server error."));
    });
  }

  void start() {
    std::lock_guard lock(server_mutex);
    if (server) return;
    auto s = std::make_unique<httplib::Server>();
    install_routes(*s);
    s->set_keep_alive_timeout(static_cast<time_t>(options.keep_alive_timeout.count()));
    s->set_payload_max_length(options.max_upload_bytes);
    int bound = options.port == 0 ? s->bind_to_any_port(options.host)
                                  : (s->bind_to_port(options.host, options.port) ? options.port : -1);
    if (bound <= 0)
      throw qfa::IOError(fmt::format("Mock servers could not listen on {}:{}", options.host, options.port));
    listen_ended = false;
    auto* raw = s.get();
    thread = std::thread([this, raw] {
      try {
        raw->listen_after_bind();
      } catch (...) {
        logger->error("mock_servers: the server loop ended with an error");
      }
      listen_ended = true;
    });
    // stop() only reaches a server whose loop runs, so wait for the loop.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!raw->is_running() && !listen_ended && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    if (!raw->is_running()) {
      raw->stop();
      if (thread.joinable()) thread.join();
      throw qfa::IOError(fmt::format("Mock servers could not serve on {}:{}", options.host, bound));
    }
    server = std::move(s);
    port = bound;
    logger->info("mock_servers: serving on {}", base_url());
  }

  void stop() {
    std::lock_guard lock(server_mutex);
    if (!server) return;
    server->stop();
    if (thread.joinable()) thread.join();
    server.reset();
    port = 0;
    logger->info("mock_servers: stopped");
  }
};

// ---------------------------------------------------------------------------

MockServers::MockServers(MockServersOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& s = *impl_;
  s.add_release_locked("nimba", "0.3.9", false, "Last release before the storage rework.");
  s.add_release_locked("nimba", "0.4.2", false, "Heart rate over BLE.");
  s.add_release_locked("nimba", "0.4.3", false, "Standby fixes.");
  s.add_release_locked("solvane", "0.5.0", false, "Research algorithms.");
  s.add_release_locked("solvane", "0.5.2", false, "Storage format 1.");
  s.add_release_locked("solvane", "0.6.0", true, "Draft: new calibration.");
  s.add_release_locked("research", "0.5.1", false, "Raw signals.");
  s.add_release_locked("research", "0.6.1", true, "Draft: raw signals at 4 Hz.");
  s.add_release_locked("legacy", "0.2.9", false, "Legacy storage 1.0.");
  s.add_release_locked("legacy", "0.3.2", false, "Legacy storage 1.0, state control by PUT.");

  auto add = [this](const char* method, const char* pattern, ControlHandler handler) {
    add_control_route(method, pattern, std::move(handler));
  };
  add("GET", "", [this](const ControlRequest&) {
    ojson routes = ojson::array();
    std::lock_guard lock(impl_->mutex);
    for (const auto& r : impl_->control_routes) routes.push_back(r.method + " /control/" + r.pattern);
    return ControlResponse::json(ojson{{"routes", routes}});
  });
  add("GET", "uploads", [this](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& u : uploads()) list.push_back(to_json(u));
    return ControlResponse::json(list);
  });
  add("DELETE", "uploads", [this](const ControlRequest&) {
    auto n = uploads().size();
    clear_uploads();
    return ControlResponse::json(ojson{{"cleared", n}});
  });
  add("GET", "devices", [this](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& d : devices()) list.push_back(to_json(d));
    return ControlResponse::json(list);
  });
  add("PUT", "devices/([^/]+)", [this](const ControlRequest& r) {
    put_device(device_from_json(r.json(), r.matches.at(0)));
    return ControlResponse::json(to_json(*device(r.matches.at(0))));
  });
  add("DELETE", "devices/([^/]+)", [this](const ControlRequest& r) {
    if (!remove_device(r.matches.at(0))) throw qfa::LookupError("Not found.");
    return ControlResponse::json(ojson{{"removed", r.matches.at(0)}});
  });
  add("PUT", "devices/([^/]+)/faults", [this](const ControlRequest& r) {
    auto faults = faults_from_json(r.json());
    auto answer = to_json(faults);
    set_device_faults(r.matches.at(0), std::move(faults));
    return ControlResponse::json(answer);
  });
  add("DELETE", "devices/([^/]+)/faults", [this](const ControlRequest& r) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->device_faults.find(r.matches.at(0));
    if (it != impl_->device_faults.end()) impl_->device_faults.erase(it);
    return ControlResponse::json(ojson{{"cleared", r.matches.at(0)}});
  });
  add("GET", "faults", [this](const ControlRequest&) {
    std::lock_guard lock(impl_->mutex);
    ojson per_device = ojson::object();
    for (const auto& [id, f] : impl_->device_faults) per_device[id] = to_json(f);
    return ControlResponse::json(ojson{{"global", to_json(impl_->global_faults)}, {"devices", per_device}});
  });
  add("PUT", "faults", [this](const ControlRequest& r) {
    auto faults = faults_from_json(r.json());
    auto answer = to_json(faults);
    set_faults(std::move(faults));
    return ControlResponse::json(answer);
  });
  add("DELETE", "faults", [this](const ControlRequest&) {
    clear_faults();
    return ControlResponse::json(ojson{{"cleared", true}});
  });
  add("GET", "version", [this](const ControlRequest&) { return ControlResponse::json(to_json(version_answer())); });
  add("PUT", "version", [this](const ControlRequest& r) {
    set_version_answer(version_answer_from_json(r.json()));
    return ControlResponse::json(to_json(version_answer()));
  });
  add("GET", "jobs", [this](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& j : jobs()) list.push_back(to_json(j));
    return ControlResponse::json(list);
  });
  add("GET", "channels", [this](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& c : channels()) list.push_back(to_json(c));
    return ControlResponse::json(list);
  });
  add("POST", "channels/([^/]+)/releases", [this](const ControlRequest& r) {
    const auto body = r.json();
    require_object(body);
    std::string version;
    bool draft = false;
    std::string notes;
    read_field(body, "version", version);
    read_field(body, "draft", draft);
    read_field(body, "release_notes", notes);
    auto id = add_release(r.matches.at(0), version, draft, notes);
    return ControlResponse::json(
        ojson{{"id", id}, {"channel", r.matches.at(0)}, {"version", version}, {"draft", draft}}, 201);
  });
  add("GET", "requests", [this](const ControlRequest&) {
    ojson list = ojson::array();
    for (const auto& q : requests()) list.push_back(to_json(q));
    return ControlResponse::json(list);
  });
  add("DELETE", "requests", [this](const ControlRequest&) {
    clear_requests();
    return ControlResponse::json(ojson{{"cleared", true}});
  });
}

MockServers::~MockServers() {
  try {
    stop();
  } catch (...) {
    // Destructors must not throw; stop() only fails if the thread cannot be joined.
  }
}

void MockServers::start() { impl_->start(); }
void MockServers::stop() { impl_->stop(); }
bool MockServers::running() const { return impl_->port.load() != 0; }
int MockServers::port() const { return impl_->port.load(); }

std::string MockServers::base_url() const { return impl_->base_url(); }
std::string MockServers::dms_api_url() const { return base_url() + std::string(API_PREFIX); }
std::string MockServers::version_url() const { return base_url(); }
std::string MockServers::download_page_url() const { return base_url() + "/download"; }
std::string MockServers::upload_url() const { return base_url() + "/upload"; }
std::string MockServers::cloud_app_url() const { return base_url() + "/cloud"; }
const std::string& MockServers::token() const { return impl_->token; }

std::vector<std::pair<std::string, std::string>> MockServers::settings() const {
  return {{"VELMORA_DMS_API_URL", dms_api_url()},
          {"VELMORA_VERSION_URL", version_url()},
          {"VELMORA_DOWNLOAD_PAGE_URL", download_page_url()},
          {"VELMORA_UPLOAD_URL", upload_url()},
          {"VELMORA_CLOUD_APP_URL", cloud_app_url()},
          {"VELMORA_DMS_TOKEN", token()}};
}

int MockServers::put_device(DmsDevice device) {
  if (device.device_id.empty()) throw qfa::ValueError("A device needs a device id");
  if (device.dms_id < 0) throw qfa::ValueError("A DMS id must be positive");
  std::lock_guard lock(impl_->mutex);
  auto existing = impl_->devices.find(device.device_id);
  if (device.dms_id == 0 && existing != impl_->devices.end()) device.dms_id = existing->second.dms_id;
  if (device.dms_id != 0) {
    if (auto* other = impl_->device_by_dms_id(device.dms_id); other && other->device_id != device.device_id)
      throw qfa::ValueError(fmt::format("DMS id {} belongs to device '{}'", device.dms_id, other->device_id));
  } else {
    while (impl_->device_by_dms_id(impl_->next_dms_id)) ++impl_->next_dms_id;
    device.dms_id = impl_->next_dms_id++;
  }
  int id = device.dms_id;
  impl_->devices.insert_or_assign(device.device_id, std::move(device));
  return id;
}

bool MockServers::remove_device(std::string_view device_id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) return false;
  impl_->devices.erase(it);
  return true;
}

std::optional<DmsDevice> MockServers::device(std::string_view device_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) return std::nullopt;
  return it->second;
}

std::vector<DmsDevice> MockServers::devices() const {
  std::vector<DmsDevice> out;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& [id, d] : impl_->devices) out.push_back(d);
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.dms_id < b.dms_id; });
  return out;
}

void MockServers::update_device(std::string_view device_id, const std::function<void(DmsDevice&)>& change) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find(device_id);
  if (it == impl_->devices.end()) throw qfa::LookupError(fmt::format("Device '{}' is not registered", device_id));
  auto copy = it->second;
  change(copy);
  // The key and the DMS id identify the device; a change may not move them.
  copy.device_id = it->second.device_id;
  copy.dms_id = it->second.dms_id;
  it->second = std::move(copy);
}

int MockServers::add_channel(std::string_view tid) {
  if (tid.empty()) throw qfa::ValueError("A channel needs a name");
  std::lock_guard lock(impl_->mutex);
  return impl_->add_channel_locked(tid);
}

int MockServers::add_release(std::string_view channel_tid, std::string_view version, bool draft,
                             std::string_view release_notes) {
  std::lock_guard lock(impl_->mutex);
  return impl_->add_release_locked(channel_tid, version, draft, release_notes);
}

std::vector<FirmwareChannel> MockServers::channels() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->channels;
}

void MockServers::set_faults(DmsFaults faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->global_faults = std::move(faults);
}

void MockServers::set_device_faults(std::string_view device_id, DmsFaults faults) {
  std::lock_guard lock(impl_->mutex);
  impl_->device_faults.insert_or_assign(std::string(device_id), std::move(faults));
}

void MockServers::clear_faults() {
  std::lock_guard lock(impl_->mutex);
  impl_->global_faults = DmsFaults{};
  impl_->device_faults.clear();
}

void MockServers::set_version_answer(VersionAnswer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->version = std::move(answer);
}

VersionAnswer MockServers::version_answer() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->version;
}

std::vector<Upload> MockServers::uploads() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->uploads;
}

void MockServers::clear_uploads() {
  std::lock_guard lock(impl_->mutex);
  impl_->uploads.clear();
}

std::vector<UpdateJob> MockServers::jobs() const {
  std::vector<UpdateJob> out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& [id, j] : impl_->jobs) out.push_back(j);
  return out;
}

std::vector<RecordedRequest> MockServers::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

void MockServers::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->requests.clear();
}

void MockServers::add_control_route(std::string method, std::string pattern, ControlHandler handler) {
  if (!handler) throw qfa::ValueError("A control route needs a handler");
  impl_->add_control_route(std::move(method), std::move(pattern), std::move(handler));
}

// ---------------------------------------------------------------------------

ojson to_json(const DmsDevice& d) {
  return ojson{{"device_id", d.device_id},
               {"model", d.model},
               {"dms_id", d.dms_id},
               {"channel", d.channel},
               {"firmware_version", d.firmware_version},
               {"config", d.config}};
}

ojson to_json(const UpdateJob& j) {
  return ojson{{"id", j.id},
               {"device_id", j.device_id},
               {"model", j.model},
               {"channel", j.channel},
               {"target_firmware", j.target_firmware},
               {"target_version", j.target_version},
               {"state", j.state},
               {"started", j.started},
               {"finished", j.finished},
               {"polls_left", j.polls_left},
               {"downloaded", j.downloaded},
               {"cleaned_up", j.cleaned_up},
               {"request", j.request},
               {"reason", j.reason}};
}

ojson to_json(const Upload& u) {
  return ojson{{"id", u.id},
               {"preview", u.preview},
               {"member_name", u.member_name},
               {"csv", u.csv},
               {"received_at", iso_time(u.received_at)},
               {"compression_method", u.compression_method},
               {"content_type", u.content_type},
               {"body_size", u.body_size}};
}

ojson to_json(const DmsFaults& f) {
  ojson errors = ojson::object();
  for (const auto& [endpoint, fault] : f.errors)
    errors[std::string(endpoint_name(endpoint))] = ojson{{"status", fault.status}, {"times", fault.times}};
  return ojson{{"up_to_date", f.up_to_date},
               {"fail_jobs", f.fail_jobs},
               {"failure_reason", f.failure_reason},
               {"errors", errors}};
}

ojson to_json(const VersionAnswer& a) {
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

ojson to_json(const FirmwareChannel& c) {
  ojson releases = ojson::array();
  for (const auto& r : c.releases) releases.push_back(release_json(c, r));
  return ojson{{"id", c.id}, {"id_text", c.tid}, {"releases", releases}};
}

DmsDevice device_from_json(const json& value, std::string device_id) {
  DmsDevice d;
  d.device_id = std::move(device_id);
  if (value.is_null()) return d;
  require_object(value);
  read_field(value, "model", d.model);
  read_field(value, "dms_id", d.dms_id);
  read_field(value, "channel", d.channel);
  read_field(value, "firmware_version", d.firmware_version);
  if (auto it = value.find("config"); it != value.end()) {
    if (!it->is_null() && !it->is_object()) throw qfa::ValueError("Field 'config' must be an object or null");
    d.config = ojson::parse(it->dump());
  }
  return d;
}

DmsFaults faults_from_json(const json& value) {
  DmsFaults f;
  if (value.is_null()) return f;
  require_object(value);
  read_field(value, "up_to_date", f.up_to_date);
  read_field(value, "fail_jobs", f.fail_jobs);
  if (auto it = value.find("failure_reason"); it != value.end()) f.failure_reason = ojson::parse(it->dump());
  if (auto it = value.find("errors"); it != value.end()) {
    require_object(*it);
    for (const auto& [name, desc] : it->items()) {
      auto endpoint = endpoint_from_name(name);
      if (!endpoint) throw qfa::ValueError(fmt::format("Unknown endpoint '{}'", name));
      ErrorFault fault;
      if (desc.is_number_integer()) {
        fault.status = desc.get<int>();
      } else {
        require_object(desc);
        read_field(desc, "status", fault.status);
        read_field(desc, "times", fault.times);
      }
      if (fault.status < 100 || fault.status > 599)
        throw qfa::ValueError(fmt::format("Status {} is not an HTTP status", fault.status));
      if (fault.times != 0) f.errors[*endpoint] = fault;
    }
  }
  return f;
}

VersionAnswer version_answer_from_json(const json& value) {
  VersionAnswer a;
  if (value.is_null()) return a;
  require_object(value);
  read_field(value, "version", a.version);
  if (auto it = value.find("info"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) throw qfa::ValueError("Field 'info' must be text or null");
    a.info = it->get<std::string>();
  }
  read_field(value, "non_json", a.non_json);
  read_field(value, "status", a.status);
  if (a.status < 100 || a.status > 599) throw qfa::ValueError(fmt::format("Status {} is not an HTTP status", a.status));
  return a;
}

}  // namespace velmora::sim
