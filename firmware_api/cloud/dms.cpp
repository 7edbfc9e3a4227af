/*
 * Talks to the device management server over HTTP to obtain firmware images. A request creates an
 * update job, and the job is started and polled until it finishes or a deadline passes. The image
 * is then downloaded from the job's link, and the job is released with a cleanup call. Every
 * answer with a status from 400 to 599 becomes a typed exception carrying the URL, status, reason
 * text and parsed body. A configured token goes out as an Authorization header, and only to the
 * server's own origin.
 */
#include "firmware_api/cloud/dms.hpp"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api {

namespace {

using Clock = std::chrono::steady_clock;

log::Logger logger() { return log::get("quarnel.device.dms"); }

// Bytes of a reason phrase as text: UTF-8 when they are, else ISO-8859-1.
// Control bytes other than tab have no place in a status line; they are
// dropped, since a NUL would cut the error text short and a CR would break
// its log line.
std::string reason_text(std::string raw) {
  std::erase_if(raw, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
  try {
    return decode_utf8(std::string_view(raw));
  } catch (const ValueError&) {
    // As the fallback, each byte is read as an ISO-8859-1 code point and written as UTF-8. For
    // example, 0xE9 becomes 0xC3 0xA9, while bytes below 0x80 stay as they are.
    std::string out;
    for (unsigned char c : raw) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
}

// A missing field, or an answer that is no object, surfaces as a LookupError naming the key
// instead of as a null value.
const nlohmann::json& member(const nlohmann::json& answer, const char* key) {
  if (!answer.is_object() || !answer.contains(key))
    throw LookupError(std::string("Device management server answer without \"") + key + "\"");
  return answer[key];
}

// A job or firmware id as it goes into a path.
std::string id_text(const nlohmann::json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Empty text counts as not given, so such a field is left out of the request body.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }
// Null and empty objects, arrays or strings count as absent. Numbers and booleans count as given,
// including 0 and false.
bool given(const std::optional<Json>& value) {
  return value && !value->is_null() && !((value->is_object() || value->is_array() || value->is_string()) && value->empty());
}

}  // namespace

std::string DeviceManagementError::compose(const std::string& message, const nlohmann::json& details) {
  // Objects and arrays are indented by two with non-ASCII escaped. A string detail is appended as
  // raw text, and any other scalar as JSON, e.g. 42 gives "message: 42".
  if (details.is_null()) return message;
  if (details.is_object() || details.is_array()) {
    // nlohmann::json keeps object keys sorted.
    return message + ": " + details.dump(2, ' ', true);
  }
  if (details.is_string()) return message + ": " + details.get<std::string>();
  return message + ": " + details.dump();
}

DeviceManagementServerApi::DeviceManagementServerApi(std::optional<std::string> dms_token, DmsApiOptions options)
    : token_(std::move(dms_token)), options_(std::move(options)) {}

HttpFields DeviceManagementServerApi::get_auth_kwargs() const {
  // Without a token, no header is sent at all.
  if (!token_) return {};
  return {{"Authorization", "Token " + *token_}};
}

HttpOptions DeviceManagementServerApi::http_options(double timeout_s, bool with_token) const {
  HttpOptions options;
  if (with_token) options.headers = get_auth_kwargs();
  // The seconds are truncated to whole milliseconds, and a result of 0 or below becomes 1 ms. For
  // example, 0.0004 s gives 0 ms, which becomes 1 ms.
  options.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_s * 1000.0));
  if (options.timeout.count() <= 0) options.timeout = std::chrono::milliseconds(1);
  return options;
}

std::string DeviceManagementServerApi::url(const std::string& path) const {
  // An empty api_root makes every request fail with IOError before any network use.
  if (options_.api_root.empty()) throw IOError("Device management server address not configured");
  return url_join(options_.api_root, path);
}

void DeviceManagementServerApi::_raise_status(const HttpResponse& response) {
  const long status = response.status;
  // Only 4xx and 5xx answers raise; any other status passes through unchanged.
  if (status < 400 || status >= 600) return;
  // HTTP/2 has no reason phrase: the status's standard one stands in.
  auto reason = reason_text(response.reason);
  if (reason.empty()) reason = std::string(http_reason_phrase(status));
  DmsErrorInfo info;
  info.url = response.url;
  info.status_code = status;
  info.status_message = reason;
  // A body that is not JSON is parsed without throwing and kept as null details.
  info.details = nlohmann::json::parse(response.body, nullptr, false);
  if (info.details.is_discarded()) info.details = nullptr;
  // 403, 404 and 409 get their own types. Any other 4xx, such as 422, becomes ApiValidationError,
  // and every 5xx becomes ApiInternalError.
  if (status < 500) {
    auto message = fmt::format("{} Client Error: {} for url: {}", status, reason, response.url);
    switch (status) {
      case 403: throw ApiPermissionDenied(std::move(message), std::move(info));
      case 404: throw ApiNotFound(std::move(message), std::move(info));
      case 409: throw ApiResourceConflict(std::move(message), std::move(info));
      default: throw ApiValidationError(std::move(message), std::move(info));
    }
  }
  throw ApiInternalError(fmt::format("{} Server Error: {} for url: {}", status, reason, response.url), std::move(info));
}

nlohmann::json DeviceManagementServerApi::post(const std::string& path, const nlohmann::json& body) const {
  const auto response = http_post_json(url(path), body, http_options(options_.request_timeout_s));
  _raise_status(response);
  return response.json();
}

nlohmann::json DeviceManagementServerApi::get(const std::string& path) const {
  const auto response = http_get(url(path), http_options(options_.request_timeout_s));
  _raise_status(response);
  return response.json();
}

nlohmann::json DeviceManagementServerApi::process_job(const std::string& job_id) const {
  // The start answer is the first job state. If it already reports finished, no polling happens.
  auto job = post("firmware-update/" + job_id + "/start", nlohmann::json::object());
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.processing_timeout_s));
  const auto pause = std::chrono::duration<double>(options_.poll_interval_s);
  while (!member(job, "finished").get<bool>()) {
    // The check comes before sleeping: when one more pause would pass the deadline, the job is
    // released and the error raised at once. With a 10 s limit and a 3 s pause, polls happen near
    // 3, 6 and 9 s, and the check at 9 s fails since 12 exceeds 10.
    if (Clock::now() + pause > deadline) {
      cleanup(job_id);
      DmsErrorInfo info;
      info.url = url("firmware-update/" + job_id + "/");
      throw DeviceManagementError("Update processing did not finish in time.", std::move(info));
    }
    std::this_thread::sleep_for(pause);
    job = get("firmware-update/" + job_id + "/");
  }
  const auto state = member(job, "state");
  // Only ready and success count as done. Any other finished state logs the server's reason, or
  // null when absent, and raises.
  if (state != "ready" && state != "success") {
    const auto reason = job.contains("reason") ? job["reason"] : nlohmann::json();
    logger()->error("Update processing failed with error: {}", reason.dump(2, ' ', true));
    throw DeviceManagementError("Update processing failed on the server.");
  }
  return job;
}

Bytes DeviceManagementServerApi::download(const nlohmann::json& job) const {
  // The link is read from payload.download_link of the finished job. A missing level throws
  // LookupError, and a link that is no string throws ValueError.
  const auto& link = member(member(job, "payload"), "download_link");
  if (!link.is_string()) throw ValueError("Device management server answer with a download link that is no text");
  // The link may name another host (a storage service): the token is for
  // the device management server alone.
  const auto& address = link.get<std::string>();
  const auto origin = url_origin(address);
  // An empty origin never matches, so the token is sent only when both origins are known and
  // equal.
  const bool same_server = !origin.empty() && origin == url_origin(options_.api_root);
  const auto response = http_get(address, http_options(options_.download_timeout_s, same_server));
  _raise_status(response);
  return Bytes(response.body.begin(), response.body.end());
}

void DeviceManagementServerApi::cleanup(const std::string& job_id) const {
  // The answer does not matter: the image is already here (or the job failed).
  try {
    // The status is not checked, and any std::exception is logged as a warning and swallowed.
    http_post_json(url("firmware-update/" + job_id + "/cleanup"), nlohmann::json::object(),
                   http_options(options_.request_timeout_s));
  } catch (const std::exception& e) {
    logger()->warn("Releasing update job {} failed: {}", job_id, e.what());
  }
}

std::optional<Bytes> DeviceManagementServerApi::download_update_firmware_image(const UpdateImageRequest& request) {
  Json body;
  body["model"] = request.model;
  body["delivery_method"] = request.delivery_method;
  body["delivery_procedure_tid"] = request.delivery_procedure_tid;
  body["device_id"] = request.device_id;
  body["current_channel"] = request.current_channel;
  body["current_firmware_hash"] = request.current_firmware_hash;
  body["current_firmware_version"] = request.current_firmware_version;
  // Optional fields join the body only when given. allow_draft_firmware goes out whenever it is
  // set, false included.
  if (given(request.target_channel_tid)) body["target_channel_tid"] = *request.target_channel_tid;
  if (given(request.target_version)) body["target_firmware_version"] = *request.target_version;
  if (given(request.procedure_parameters)) body["parameters"] = *request.procedure_parameters;
  if (request.allow_draft_firmware) body["allow_draft_firmware"] = *request.allow_draft_firmware;

  // Dumped from the ordered form, so the keys go out in the order above.
  const auto response = http_post_body(url("firmware-update/request"), dump_json(body), "application/json",
                                       http_options(options_.request_timeout_s));
  _raise_status(response);
  const auto job = response.json();
  const auto& state = member(job, "state");
  // Both ready and up_to_date are accepted here, and up_to_date yields no image.
  if (state != "ready" && state != "up_to_date")
    throw DeviceManagementError("State should be ready or up_to_date when status is OK");
  if (state == "up_to_date") {
    logger()->info("Firmware up to date!");
    return std::nullopt;
  }
  const auto job_id = id_text(member(job, "id"));
  // The target firmware's description is fetched and handed to the callback before the image is
  // generated.
  const auto firmware = get("firmware/" + id_text(member(job, "target_firmware")) + "/");
  if (request.new_firmware_info_cb) request.new_firmware_info_cb(firmware);
  const auto version = firmware.is_object() && firmware.contains("version") ? firmware["version"] : nlohmann::json();
  logger()->info("Generating Firmware Image ({}) ...", version.is_string() ? version.get<std::string>() : version.dump());
  const auto done = process_job(job_id);
  logger()->info("Downloading Firmware Update ...");
  auto image = download(done);
  // The job is released only after the download has succeeded.
  cleanup(job_id);
  logger()->info("Downloaded {:.1f}k.", static_cast<double>(image.size()) / 1024.0);
  return image;
}

nlohmann::json DeviceManagementServerApi::offered_firmware(const FirmwareImageRequest& request) {
  // Without the procedure's parameters: only the description is wanted.
  const auto job = post_image_request(request, false);
  const auto job_id = id_text(member(job, "id"));
  // Released whatever the description's fate: nothing is ever started.
  try {
    auto firmware = get("firmware/" + id_text(member(job, "target_firmware")) + "/");
    cleanup(job_id);
    return firmware;
  } catch (...) {
    cleanup(job_id);
    throw;
  }
}

nlohmann::json DeviceManagementServerApi::post_image_request(const FirmwareImageRequest& request,
                                                             bool with_parameters) const {
  Json body;
  body["model"] = request.model;
  body["target_channel_tid"] = request.channel_tid;
  body["delivery_method"] = request.delivery_method;
  body["delivery_procedure_tid"] = request.delivery_procedure_tid;
  if (given(request.device_id)) body["device_id"] = *request.device_id;
  if (given(request.target_version)) body["target_firmware_version"] = *request.target_version;
  // Parameters go out only when the caller asks for them; offered_firmware leaves them out.
  if (with_parameters && given(request.procedure_parameters)) body["parameters"] = *request.procedure_parameters;
  if (request.allow_draft_firmware) body["allow_draft_firmware"] = *request.allow_draft_firmware;

  const auto response = http_post_body(url("firmware-update/request"), dump_json(body), "application/json",
                                       http_options(options_.request_timeout_s));
  _raise_status(response);
  return response.json();
}

std::pair<nlohmann::json, Bytes> DeviceManagementServerApi::request_firmware_image(const FirmwareImageRequest& request) {
  const auto job = post_image_request(request, true);
  // Only ready is accepted here, so an up_to_date answer raises DeviceManagementError.
  if (member(job, "state") != "ready") throw DeviceManagementError("State should always be ready when status is OK");
  const auto job_id = id_text(member(job, "id"));
  auto firmware = get("firmware/" + id_text(member(job, "target_firmware")) + "/");
  logger()->info("Generating Firmware Image ...");
  const auto done = process_job(job_id);
  logger()->info("Downloading Firmware Image ...");
  auto image = download(done);
  cleanup(job_id);
  return {std::move(firmware), std::move(image)};
}

}  // namespace quarnel_firmware_api
