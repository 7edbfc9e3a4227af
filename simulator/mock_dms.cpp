/*
 * A simulated DMS HTTP service for firmware updates. It keeps devices, channels with releases,
 * update jobs, built images and faults behind one mutex. `handle` routes a request path to a
 * member handler through the static `dms_routes()` table and runs that handler with the lock held.
 * Handlers first take a scripted fault for their endpoint, then validate the request and read or
 * change the shared state. A job is created by `update_request`, started, polled until
 * `finish_job` builds its image, then downloaded and cleaned up. The public setters, getters and
 * JSON converters let the control API and tests read and steer the same state under the same lock.
 */
#include "simulator/mock_dms.hpp"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "firmware_api/core/errors.hpp"

namespace velmora::sim {

namespace qfa = quarnel_firmware_api;
using ojson = nlohmann::ordered_json;
using json = nlohmann::json;

namespace {

// Maps each endpoint to the name used as a key in the faults JSON `errors` object; both lookups
// below scan it linearly.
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

// Dot-separated components, numeric ones compared as numbers, others as
// text; a missing component counts as "0".
int compare_versions(std::string_view a, std::string_view b) {
  // Splits off the text before the first dot and advances `s` past that dot; without a dot it
  // takes everything and leaves `s` empty, so "1." ends after one part.
  auto next = [](std::string_view& s) {
    auto dot = s.find('.');
    auto part = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1);
    return part;
  };
  // Only a non-empty run of ASCII digits counts as numeric, so a part like "1a" is compared as
  // text.
  auto numeric = [](std::string_view p) {
    return !p.empty() && std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Runs until both sides are used up; the shorter side supplies empty parts, so "1.0" and "1"
  // compare equal.
  while (!a.empty() || !b.empty()) {
    auto pa = next(a);
    auto pb = next(b);
    if (pa.empty()) pa = "0";
    if (pb.empty()) pb = "0";
    // Numbers are compared by digit count first and then as text, which orders digit strings of
    // equal length numerically: "0.10" vs "0.9" gives 1 because "10" has more digits.
    if (numeric(pa) && numeric(pb)) {
      // Strips leading zeros but keeps at least one digit: "007" becomes "7", and "000" has no
      // non-zero digit, so min(npos, 2) leaves "0".
      pa.remove_prefix(std::min(pa.find_first_not_of('0'), pa.size() - 1));
      pb.remove_prefix(std::min(pb.find_first_not_of('0'), pb.size() - 1));
      if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
    }
    // Reached for equal-length numbers and for any text part; a mixed pair such as "5" vs "rc" is
    // compared plainly as text.
    if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

// FNV-1a over the bytes, xor then multiply. The optional start value lets a second hash continue
// from an earlier one.
std::uint64_t fnv1a(std::string_view text, std::uint64_t h = 0xCBF29CE484222325ULL) {
  for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
  return h;
}

// A JSON id field as text: device ids arrive as text or as numbers.
std::optional<std::string> id_text(const ojson& value) {
  if (value.is_string()) return value.get<std::string>();
  // An integer id becomes its decimal text, so 42 and "42" name the same device; floats, booleans
  // and other values give nullopt.
  if (value.is_number_integer()) return value.dump();
  return std::nullopt;
}

// One release in the shape shared by the firmware endpoint and the channel JSON, carrying both the
// channel's name and its numeric id.
ojson release_json(const FirmwareChannel& channel, const FirmwareRelease& release) {
  return ojson{{"id", release.id},         {"version", release.version}, {"channel", channel.tid},
               {"channel_id", channel.id}, {"draft", release.draft},     {"release_notes", release.release_notes}};
}

}  // namespace

std::string_view endpoint_name(Endpoint endpoint) {
  for (const auto& [e, name] : kEndpointNames)
    if (e == endpoint) return name;
  // Unknown endpoints give a placeholder name instead of failing.
  return "unknown";
}

std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  for (const auto& [e, n] : kEndpointNames)
    if (n == name) return e;
  return std::nullopt;
}

// Builds a config that depends only on the device id, so the same device always gets the same
// values.
ojson make_config(std::string_view device_id, bool with_nist_offset, char permission) {
  auto h = fnv1a(device_id);
  // A second hash continued from the first over "rkey", which keeps the key's bits apart from the
  // algorithm values.
  auto h2 = fnv1a("rkey", h);
  // base + ((h >> shift) % span): for example S0 = (9000 + 0..1999) / 10000 lies in 0.9 to 1.0999,
  // and the offsets (-100 + 0..199) / 1000 lie in -0.1 to 0.099.
  auto scaled = [&](int shift, int span, int base) { return (base + static_cast<int>((h >> shift) % span)); };
  ojson algorithm{{"S0", scaled(0, 2000, 9000) / 10000.0},
                  {"S1", scaled(16, 2000, 9000) / 10000.0},
                  {"T0offset", scaled(32, 200, -100) / 1000.0},
                  {"T1offset", scaled(40, 200, -100) / 1000.0}};
  // The optional field is taken from bits 48 and up, scaled into -0.05 to 0.049.
  if (with_nist_offset) algorithm["T_NIST_offset"] = scaled(48, 100, -50) / 1000.0;
  // Permission letter, a dash, h2 as 16 hex digits, then 8 more from h2 >> 17 cut to 32 bits: 24
  // lowercase hex digits, the form permission_of_key accepts when the letter is A to Z.
  return ojson{{"rkey", fmt::format("{}-{:016x}{:08x}", permission, h2, static_cast<std::uint32_t>(h2 >> 17))},
               {"algorithm", std::move(algorithm)}};
}

std::optional<char> permission_of_key(std::string_view rkey) {
  // A function-local static, so the regex is compiled once; the match must cover the whole key,
  // and uppercase hex digits are rejected.
  static const std::regex form("([A-Z])-[0-9a-f]{24}");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(rkey.begin(), rkey.end(), m, form)) return std::nullopt;
  // The permission is the first character, the regex's capture group.
  return rkey[0];
}

// ---------------------------------------------------------------------------

MockDms::MockDms(Options options, std::function<std::string()> base_url)
    : options_(options), base_url_(std::move(base_url)) {
  add_release_locked("nimba", "0.3.9", false, "Last release before the storage rework.");
  add_release_locked("nimba", "0.4.2", false, "Heart rate over BLE.");
  add_release_locked("nimba", "0.4.3", false, "Standby fixes.");
  add_release_locked("solvane", "0.5.0", false, "Research algorithms.");
  add_release_locked("solvane", "0.5.2", false, "Storage format 1.");
  add_release_locked("solvane", "0.6.0", true, "Draft: new calibration.");
  add_release_locked("research", "0.5.1", false, "Raw signals.");
  add_release_locked("research", "0.6.1", true, "Draft: raw signals at 4 Hz.");
  add_release_locked("legacy", "0.2.9", false, "Legacy storage 1.0.");
  add_release_locked("legacy", "0.3.2", false, "Legacy storage 1.0, state control by PUT.");
}

// Patterns are matched against the whole path after DMS_API_PREFIX. `[^/]+` cannot take a slash,
// so ".../<id>/" and ".../<id>/download/" never match the same path.
const std::vector<MockDms::DmsRoute>& MockDms::dms_routes() {
  static const std::vector<DmsRoute> routes{
      {"GET", std::regex("channel/"), &MockDms::channel_list},
      {"GET", std::regex("device/find"), &MockDms::device_find},
      {"GET", std::regex("device/([^/]+)/setting/config/"), &MockDms::device_config},
      {"POST", std::regex("firmware-update/request"), &MockDms::update_request},
      {"GET", std::regex("firmware/([^/]+)/"), &MockDms::firmware},
      {"POST", std::regex("firmware-update/([^/]+)/start"), &MockDms::update_start},
      {"GET", std::regex("firmware-update/([^/]+)/"), &MockDms::update_status},
      {"GET", std::regex("firmware-update/([^/]+)/download/"), &MockDms::update_download},
      {"POST", std::regex("firmware-update/([^/]+)/cleanup"), &MockDms::update_cleanup},
  };
  return routes;
}

Reply MockDms::handle(const httplib::Request& req, std::string_view auth) {
  // Drops the prefix's length of characters without checking what they are; a path shorter than
  // the prefix gives an empty sub, which no pattern matches.
  std::string sub = req.path.substr(std::min(req.path.size(), DMS_API_PREFIX.size()));
  const DmsRoute* route = nullptr;
  bool path_known = false;
  std::smatch match;
  // Any matching pattern marks the path as known, even with another method, so 405 can be told
  // apart from 404; the first route whose method also matches wins.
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
  // Routing needs no state, so the lock is taken only here; every handler and helper below runs
  // with it held.
  std::lock_guard lock(mutex_);
  Reply reply;
  // Checks run in order: unknown path 404 first, then missing token 401, bad token 403, wrong
  // method 405, and only then the handler.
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
    // Calls the route's member-function pointer on this object, passing the capture groups.
    reply = (this->*(route->handler))(req, match);
  }
  return reply;
}

Reply MockDms::channel_list(const httplib::Request&, const std::smatch&) {
  // An empty device id means only global faults apply to this endpoint.
  if (auto f = fault(Endpoint::CHANNEL_LIST, {})) return *f;
  ojson results = ojson::array();
  for (const auto& c : channels_) results.push_back(ojson{{"id", c.id}, {"id_text", c.tid}});
  // A single page in paginated form: count of all channels, with no next or previous page.
  return json_reply(ojson{{"count", channels_.size()}, {"next", nullptr}, {"previous", nullptr}, {"results", results}});
}

Reply MockDms::device_find(const httplib::Request& req, const std::smatch&) {
  auto device_id = req.get_param_value("device_id");
  // The fault is taken before the parameter is validated, so a scripted error fires even for a
  // request that would fail with 400.
  if (auto f = fault(Endpoint::DEVICE_FIND, device_id)) return *f;
  if (device_id.empty()) return field_error("device_id", "This field is required.");
  auto it = devices_.find(device_id);
  // A `model` parameter that is given but does not match the stored device also gives 404, the
  // same answer as an unknown device.
  if (it == devices_.end() || (req.has_param("model") && req.get_param_value("model") != it->second.model))
    return not_found();
  const auto& d = it->second;
  return json_reply(ojson{{"id", d.dms_id}, {"device_id", d.device_id}, {"model", d.model}, {"channel", d.channel}});
}

Reply MockDms::device_config(const httplib::Request&, const std::smatch& m) {
  // The path carries the DMS id, so the device is found through it; its device id then selects
  // per-device faults.
  auto id = parse_id(m[1].str());
  auto* device = id ? device_by_dms_id(*id) : nullptr;
  if (auto f = fault(Endpoint::DEVICE_CONFIG, device ? device->device_id : "")) return *f;
  // A device whose config is null has no config to serve and answers 404.
  if (device == nullptr || device->config.is_null()) return not_found();
  return json_reply(ojson{{"name", "config"}, {"value", device->config}});
}

Reply MockDms::update_request(const httplib::Request& req, const std::smatch&) {
  // Parses without throwing; bad JSON gives a discarded value, which is rejected after the fault
  // check.
  auto body = ojson::parse(req.body, nullptr, false);
  std::string device_id;
  // The device id is read before validation so that per-device faults apply even to invalid
  // bodies.
  if (body.is_object() && body.contains("device_id"))
    if (auto text = id_text(body["device_id"])) device_id = *text;
  if (auto f = fault(Endpoint::UPDATE_REQUEST, device_id)) return *f;
  if (body.is_discarded() || !body.is_object()) return detail(400, "JSON parse error: expected an object.");

  // Validation collects every field error and answers them together, not just the first one found.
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
  // The device check runs only when a device id was given; a request without one makes a job with
  // no device.
  if (!device_id.empty()) {
    auto it = devices_.find(device_id);
    if (it == devices_.end()) return detail(404, fmt::format("Device '{}' not found.", device_id));
    if (it->second.model != model)
      return field_error("model",
                         fmt::format("Device '{}' is a '{}', not a '{}'.", device_id, it->second.model, model));
  }

  std::string channel_field = "target_channel_tid";
  ojson channel_value;
  // An empty target_channel_tid string counts as absent and falls back to current_channel; the
  // error then names whichever field was used.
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
    return field_error(channel_field,
                       fmt::format("Unknown channel '{}'.", channel_value.is_string() ? channel_value.get<std::string>()
                                                                                      : channel_value.dump()));

  const FirmwareRelease* release = nullptr;
  // Drafts are skipped unless allowed. With a target version, the release with exactly that
  // version is taken (versions are unique per channel); otherwise the highest version is kept and
  // the first one wins a tie. For solvane that gives 0.5.2, or 0.6.0 when drafts are allowed.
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

  // An up_to_date fault, device or global, forces the result whatever versions were sent.
  bool up_to_date = flagged(device_id, &DmsFaults::up_to_date) != nullptr;
  if (!up_to_date && body.contains("current_firmware_version") && body["current_firmware_version"].is_string()) {
    auto current = body["current_firmware_version"].get<std::string>();
    auto* current_channel = body.contains("current_channel") ? resolve_channel(body["current_channel"]) : nullptr;
    // Versions are compared only when current_channel names the same channel: with no target,
    // current >= newest (0.4.3 against 0.4.3 is up to date); with a target, only an exact match.
    if (current_channel == channel)
      up_to_date =
          target_version.empty() ? compare_versions(current, release->version) >= 0 : current == release->version;
  }

  UpdateJob job;
  job.id = next_job_id_++;
  job.device_id = device_id;
  job.model = model;
  job.channel = channel->tid;
  job.target_firmware = release->id;
  job.target_version = release->version;
  // An up-to-date job is finished at once and can never be started; any other job waits in
  // "ready".
  job.state = up_to_date ? "up_to_date" : "ready";
  job.finished = up_to_date;
  job.request = body;
  // Answers from the stored job, because `job` was moved into the table.
  auto& stored = jobs_.emplace(job.id, std::move(job)).first->second;
  return json_reply(job_answer(stored));
}

Reply MockDms::firmware(const httplib::Request&, const std::smatch& m) {
  // Firmware lookups take only global faults, since no device is known here.
  if (auto f = fault(Endpoint::FIRMWARE, {})) return *f;
  // Release ids are handed out from one counter across all channels, so at most one release has a
  // given id.
  if (auto id = parse_id(m[1].str()))
    for (const auto& c : channels_)
      for (const auto& r : c.releases)
        if (r.id == *id) return json_reply(release_json(c, r));
  return not_found();
}

Reply MockDms::update_start(const httplib::Request&, const std::smatch& m) {
  // live_job returns null for a non-numeric, unknown or cleaned-up id, which all end as 404 after
  // the fault check.
  auto* job = live_job(m[1].str());
  if (auto f = fault(Endpoint::UPDATE_START, job ? job->device_id : "")) return *f;
  if (job == nullptr) return not_found();
  if (job->state == "up_to_date") return detail(409, "Nothing to start: the device is up to date.");
  if (job->started) return detail(409, "Update job already started.");
  job->started = true;
  job->state = "processing";
  // Example with processing_polls = 2: start sets 2, the first status poll leaves 1, and the
  // second reaches 0 and finishes the job.
  job->polls_left = options_.processing_polls;
  // A polls setting of zero or less finishes the job right away, so the start answer may already
  // be final.
  if (job->polls_left <= 0) finish_job(*job);
  return json_reply(job_answer(*job));
}

Reply MockDms::update_status(const httplib::Request&, const std::smatch& m) {
  auto* job = live_job(m[1].str());
  if (auto f = fault(Endpoint::UPDATE_STATUS, job ? job->device_id : "")) return *f;
  if (job == nullptr) return not_found();
  // Only a started, unfinished job counts down; polling a ready or finished job changes nothing.
  if (job->started && !job->finished && --job->polls_left <= 0) finish_job(*job);
  return json_reply(job_answer(*job));
}

Reply MockDms::update_download(const httplib::Request&, const std::smatch& m) {
  auto* job = live_job(m[1].str());
  if (auto f = fault(Endpoint::UPDATE_DOWNLOAD, job ? job->device_id : "")) return *f;
  if (job == nullptr) return not_found();
  auto image = images_.find(job->id);
  // The image exists only after a successful finish and until cleanup erases it.
  if (job->state != "success" || image == images_.end()) return detail(409, "Firmware image is not ready.");
  job->downloaded = true;
  // Copies the image bytes into the body of a binary reply.
  Reply reply{200, std::string(image->second.begin(), image->second.end()), "application/octet-stream", {}};
  reply.headers.emplace_back("Content-Disposition", fmt::format("attachment; filename=\"firmware-{}.bin\"", job->id));
  return reply;
}

Reply MockDms::update_cleanup(const httplib::Request&, const std::smatch& m) {
  auto* job = live_job(m[1].str());
  if (auto f = fault(Endpoint::UPDATE_CLEANUP, job ? job->device_id : "")) return *f;
  if (job == nullptr) return not_found();
  // The job stays in the table for jobs(), but live_job hides it from now on, so later calls on
  // this id answer 404.
  job->cleaned_up = true;
  images_.erase(job->id);
  return json_reply(ojson{{"id", job->id}, {"detail", "Update job cleaned up."}});
}

// --- state helpers (lock held) ---------------------------------------------

FirmwareChannel* MockDms::channel_by_tid(std::string_view tid) {
  // Linear scans over the channel list.
  for (auto& c : channels_)
    if (c.tid == tid) return &c;
  return nullptr;
}

FirmwareChannel* MockDms::channel_by_id(int id) {
  for (auto& c : channels_)
    if (c.id == id) return &c;
  return nullptr;
}

// A channel named by id (number or digits) or by name.
FirmwareChannel* MockDms::resolve_channel(const ojson& value) {
  // Integers are channel ids. Text that parse_id accepts is looked up as an id, and any other text
  // as a name, so "nimba" finds that channel by name.
  if (value.is_number_integer()) return channel_by_id(value.get<int>());
  if (!value.is_string()) return nullptr;
  auto text = value.get<std::string>();
  if (auto id = parse_id(text)) return channel_by_id(*id);
  return channel_by_tid(text);
}

DmsDevice* MockDms::device_by_dms_id(int id) {
  for (auto& [key, d] : devices_)
    if (d.dms_id == id) return &d;
  return nullptr;
}

int MockDms::add_channel_locked(std::string_view tid) {
  // Adding an existing name returns its id and adds nothing.
  if (auto* c = channel_by_tid(tid)) return c->id;
  channels_.push_back(FirmwareChannel{next_channel_id_++, std::string(tid), {}});
  return channels_.back().id;
}

int MockDms::add_release_locked(std::string_view tid, std::string_view version, bool draft, std::string_view notes) {
  // Checked before the channel is created, so a rejected empty input adds no channel.
  if (tid.empty() || version.empty()) throw qfa::ValueError("A release needs a channel and a version");
  add_channel_locked(tid);
  auto* channel = channel_by_tid(tid);
  // A version may appear only once per channel, which the exact-version lookup in update_request
  // relies on.
  for (const auto& r : channel->releases)
    if (r.version == version) throw qfa::ValueError(fmt::format("Channel '{}' already has version '{}'", tid, version));
  channel->releases.push_back(FirmwareRelease{next_firmware_id_++, std::string(version), draft, std::string(notes)});
  return channel->releases.back().id;
}

std::optional<Reply> MockDms::fault(Endpoint endpoint, std::string_view device_id) {
  auto apply = [&](DmsFaults& faults) -> std::optional<Reply> {
    // Device faults are tried first, then global ones. A fault with times > 0 counts down and is
    // removed when it reaches zero: {"status": 503, "times": 2} fails two calls and lets the third
    // through. Other counts never run out.
    auto it = faults.errors.find(endpoint);
    if (it == faults.errors.end()) return std::nullopt;
    int status = it->second.status;
    if (it->second.times > 0 && --it->second.times == 0) faults.errors.erase(it);
    return detail(status, fmt::format("{} (simulated)", reason_phrase(status)));
  };
  // When the device entry has a fault for this endpoint, only that entry is consumed on this call;
  // the global one is left for later.
  if (!device_id.empty()) {
    if (auto it = device_faults_.find(device_id); it != device_faults_.end())
      if (auto reply = apply(it->second)) return reply;
  }
  return apply(global_faults_);
}

const DmsFaults* MockDms::flagged(std::string_view device_id, bool DmsFaults::*flag) const {
  // A device entry with the flag set wins; an entry without it falls through to the global faults.
  // The entry returned also supplies failure_reason.
  if (auto it = device_faults_.find(device_id); !device_id.empty() && it != device_faults_.end() && it->second.*flag)
    return &it->second;
  return global_faults_.*flag ? &global_faults_ : nullptr;
}

ojson MockDms::job_answer(const UpdateJob& job) const {
  ojson payload = ojson::object();
  // The download link is offered only for successful jobs and is built from the current base URL.
  if (job.state == "success")
    payload["download_link"] = fmt::format("{}{}firmware-update/{}/download/", base_url_(), DMS_API_PREFIX, job.id);
  return ojson{{"id", job.id},
               {"state", job.state},
               {"device_id", job.device_id.empty() ? ojson(nullptr) : ojson(job.device_id)},
               {"target_firmware", job.target_firmware == 0 ? ojson(nullptr) : ojson(job.target_firmware)},
               {"finished", job.finished},
               {"reason", job.reason},
               {"payload", std::move(payload)}};
}

UpdateJob* MockDms::live_job(std::string_view id_text_) {
  auto id = parse_id(id_text_);
  if (!id) return nullptr;
  auto it = jobs_.find(*id);
  return it == jobs_.end() || it->second.cleaned_up ? nullptr : &it->second;
}

void MockDms::finish_job(UpdateJob& job) {
  job.finished = true;
  // Fail flags are read when the job finishes, not when it was requested, so setting them between
  // start and the last poll still fails the job.
  if (const auto* faults = flagged(job.device_id, &DmsFaults::fail_jobs)) {
    job.state = "failed";
    job.reason = faults->failure_reason;
    return;
  }
  try {
    images_[job.id] = make_image(ImageSpec{job.model, job.target_version, job.device_id, options_.image_payload_size});
    job.state = "success";
  } catch (const std::exception& e) {
    job.state = "failed";
    job.reason = ojson{{"error", e.what()}};
  }
}

int MockDms::put_device(DmsDevice device) {
  // Inputs are checked before locking; a DMS id of 0 means "keep the existing one or assign one".
  if (device.device_id.empty()) throw qfa::ValueError("A device needs a device id");
  if (device.dms_id < 0) throw qfa::ValueError("A DMS id must be positive");
  std::lock_guard lock(mutex_);
  auto existing = devices_.find(device.device_id);
  // Replacing a device without giving an id keeps its old DMS id.
  if (device.dms_id == 0 && existing != devices_.end()) device.dms_id = existing->second.dms_id;
  if (device.dms_id != 0) {
    // An explicit id already used by another device is rejected; reusing one's own id is allowed.
    if (auto* other = device_by_dms_id(device.dms_id); other && other->device_id != device.device_id)
      throw qfa::ValueError(fmt::format("DMS id {} belongs to device '{}'", device.dms_id, other->device_id));
  } else {
    while (device_by_dms_id(next_dms_id_)) ++next_dms_id_;
    device.dms_id = next_dms_id_++;
  }
  int id = device.dms_id;
  devices_.insert_or_assign(device.device_id, std::move(device));
  return id;
}

bool MockDms::remove_device(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return false;
  // Only the device is removed; its faults and jobs stay.
  devices_.erase(it);
  return true;
}

std::optional<DmsDevice> MockDms::device(std::string_view device_id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::vector<DmsDevice> MockDms::devices() const {
  std::vector<DmsDevice> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, d] : devices_) out.push_back(d);
  }
  // Sorted by DMS id rather than by the device id key, sorting outside the lock on the copies.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.dms_id < b.dms_id; });
  return out;
}

void MockDms::update_device(std::string_view device_id, const std::function<void(DmsDevice&)>& change) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) throw qfa::LookupError(fmt::format("Device '{}' is not registered", device_id));
  auto copy = it->second;
  // The change works on a copy, so if it throws the stored device is left as it was.
  change(copy);
  // The key and the DMS id identify the device; a change may not move them.
  copy.device_id = it->second.device_id;
  copy.dms_id = it->second.dms_id;
  it->second = std::move(copy);
}

int MockDms::add_channel(std::string_view tid) {
  if (tid.empty()) throw qfa::ValueError("A channel needs a name");
  std::lock_guard lock(mutex_);
  return add_channel_locked(tid);
}

int MockDms::add_release(std::string_view channel_tid, std::string_view version, bool draft,
                         std::string_view release_notes) {
  std::lock_guard lock(mutex_);
  return add_release_locked(channel_tid, version, draft, release_notes);
}

std::vector<FirmwareChannel> MockDms::channels() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, taken under the lock.
  return channels_;
}

void MockDms::set_faults(DmsFaults faults) {
  std::lock_guard lock(mutex_);
  // Replaces every global fault, including error counts still running.
  global_faults_ = std::move(faults);
}

void MockDms::set_device_faults(std::string_view device_id, DmsFaults faults) {
  std::lock_guard lock(mutex_);
  // Replaces the whole entry for that device rather than merging with it.
  device_faults_.insert_or_assign(std::string(device_id), std::move(faults));
}

void MockDms::clear_faults() {
  std::lock_guard lock(mutex_);
  global_faults_ = DmsFaults{};
  device_faults_.clear();
}

void MockDms::clear_device_faults(std::string_view device_id) {
  std::lock_guard lock(mutex_);
  if (auto it = device_faults_.find(device_id); it != device_faults_.end()) device_faults_.erase(it);
}

DmsFaults MockDms::global_faults() const {
  std::lock_guard lock(mutex_);
  return global_faults_;
}

std::map<std::string, DmsFaults, std::less<>> MockDms::device_faults() const {
  std::lock_guard lock(mutex_);
  return device_faults_;
}

std::optional<Reply> MockDms::take_fault(Endpoint endpoint, std::string_view device_id) {
  std::lock_guard lock(mutex_);
  // Consumes a fault exactly as the endpoint handlers do, for callers outside them; `upload` has a
  // name but no route in dms_routes().
  return fault(endpoint, device_id);
}

std::vector<UpdateJob> MockDms::jobs() const {
  std::vector<UpdateJob> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, j] : jobs_) out.push_back(j);
  return out;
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
  // The full job, including the original request body and the internal poll count, unlike
  // job_answer.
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

ojson to_json(const DmsFaults& f) {
  ojson errors = ojson::object();
  for (const auto& [endpoint, fault] : f.errors)
    errors[std::string(endpoint_name(endpoint))] = ojson{{"status", fault.status}, {"times", fault.times}};
  return ojson{{"up_to_date", f.up_to_date},
               {"fail_jobs", f.fail_jobs},
               {"failure_reason", f.failure_reason},
               {"errors", errors}};
}

ojson to_json(const FirmwareChannel& c) {
  ojson releases = ojson::array();
  for (const auto& r : c.releases) releases.push_back(release_json(c, r));
  return ojson{{"id", c.id}, {"id_text", c.tid}, {"releases", releases}};
}

DmsDevice device_from_json(const json& value, std::string device_id) {
  DmsDevice d;
  d.device_id = std::move(device_id);
  // A null body gives a device with only its id set.
  if (value.is_null()) return d;
  require_object(value);
  read_field(value, "model", d.model);
  read_field(value, "dms_id", d.dms_id);
  read_field(value, "channel", d.channel);
  read_field(value, "firmware_version", d.firmware_version);
  if (auto it = value.find("config"); it != value.end()) {
    if (!it->is_null() && !it->is_object()) throw qfa::ValueError("Field 'config' must be an object or null");
    // Converted through text into the ordered type; the unordered json keeps object keys sorted,
    // so the config's keys come out in sorted order.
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
  // The failure reason may be any JSON value and is stored as given.
  if (auto it = value.find("failure_reason"); it != value.end()) f.failure_reason = ojson::parse(it->dump());
  if (auto it = value.find("errors"); it != value.end()) {
    require_object(*it);
    for (const auto& [name, desc] : it->items()) {
      auto endpoint = endpoint_from_name(name);
      if (!endpoint) throw qfa::ValueError(fmt::format("Unknown endpoint '{}'", name));
      ErrorFault fault;
      // A bare integer sets just the status and leaves times at the ErrorFault default.
      if (desc.is_number_integer()) {
        fault.status = desc.get<int>();
      } else {
        require_object(desc);
        read_field(desc, "status", fault.status);
        read_field(desc, "times", fault.times);
      }
      // Only 100 to 599 are accepted, so every simulated answer is a real HTTP status.
      if (fault.status < 100 || fault.status > 599)
        throw qfa::ValueError(fmt::format("Status {} is not an HTTP status", fault.status));
      // An entry with times 0 is dropped, since it could never fire.
      if (fault.times != 0) f.errors[*endpoint] = fault;
    }
  }
  return f;
}

}  // namespace velmora::sim
