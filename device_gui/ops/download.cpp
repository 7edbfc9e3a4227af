#include "device_gui/ops/download.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "device_gui/ops/app_log.hpp"
#include "device_gui/ops/download_journal.hpp"
#include "device_gui/ops/settings.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/core/value_text.hpp"
#include "firmware_api/rest/rest.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;
using qfa::Json;

namespace {

auto logger() { return qfa::log::root(); }

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_preview(std::string_view sensor) { return sensor == SENSOR_PREVIEW; }

std::optional<DeviceStatus> read_status(qfa::JsonRestClient& client) {
  const auto settings = client.read("/info/settings")->response();
  const auto s = settings.find("s");
  if (s == settings.end() || !s->is_number_integer()) throw qfa::ValueError("device status \"s\" is not a number");
  return device_status_from_int(s->get<long long>());
}

void put_status(qfa::JsonRestClient& client, DeviceStatus status) {
  client.update("/info/settings", Json{{"s", static_cast<int>(status)}})->wait(true);
}

// A file in the system's temporary folder, removed when this goes.
class TemporaryCsv {
 public:
  TemporaryCsv() {
    auto pattern = (std::filesystem::temp_directory_path() / "velmora_XXXXXX.csv").string();
    const int fd = ::mkstemps(pattern.data(), 4);
    if (fd < 0) throw qfa::IOError("Cannot create a temporary file: " + std::string(std::strerror(errno)));
    ::close(fd);
    path_ = pattern;
  }
  ~TemporaryCsv() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TemporaryCsv(const TemporaryCsv&) = delete;
  TemporaryCsv& operator=(const TemporaryCsv&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

bool is_permission(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::read_only_file_system;
}

// "10s", "0.05s".
std::string seconds_text(double s) {
  if (s == std::floor(s) && std::abs(s) < 1e15) return fmt::format("{}s", static_cast<long long>(s));
  return qfa::real_text(s) + "s";
}

// Joins the elements from `first` on into one (they were delivered newest
// first, so no later element falls between their seqs): long downloads keep
// a few large tables instead of many small ones. Left alone when their
// tables do not join.
void compact(std::vector<qfa::BucketStreamElement>& elements, std::size_t first) {
  if (elements.size() - first < 2) return;
  std::vector<const qfa::TimeSeriesTable*> tables;
  for (std::size_t i = elements.size(); i-- > first;) tables.push_back(&*elements[i].data);
  try {
    auto joined = qfa::TimeSeriesTable::concat(std::span<const qfa::TimeSeriesTable* const>(tables));
    qfa::BucketStreamElement e;
    e.sensor_id = elements.back().sensor_id;
    e.seq = elements.back().seq;
    e.data = std::move(joined);
    elements.resize(first);
    elements.push_back(std::move(e));
  } catch (const qfa::ValueError&) {
  }
}

constexpr std::size_t COMPACT_EVERY = 256;

// Waits `seconds`, ending early once the cancel flag is set.
void wait_unless_cancelled(double seconds, const CancelFlag& cancel) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!cancel.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

double calculate_download_time(std::int64_t used_buckets, std::string_view sensor) {
  return static_cast<double>(used_buckets) *
         (is_preview(sensor) ? DOWNLOAD_TIME_FACTOR_PREVIEW : DOWNLOAD_TIME_FACTOR_LOGGING);
}

std::string estimate_text(double seconds) {
  // Halves to even, as the estimate has always been rounded.
  const double minutes = std::nearbyint(seconds / 60.0);
  if (minutes != 0.0) return fmt::format("Estimated download time: {} min", static_cast<long long>(minutes));
  return fmt::format("Estimated download time: {} s", static_cast<long long>(std::nearbyint(seconds)));
}

DownloadSettings DownloadSettings::from_environment(std::filesystem::path folder, bool history_download) {
  DownloadSettings s;
  s.folder = std::move(folder);
  s.history_download = history_download;
  s.upload_url = setting_value(Setting::UPLOAD_URL);
  s.retry_wait_s = seconds_setting("VELMORA_DOWNLOAD_RETRY_WAIT_S", 10.0);
  s.upload.connect_timeout = std::chrono::milliseconds(
      static_cast<long long>(seconds_setting("VELMORA_UPLOAD_CONNECT_TIMEOUT_S", 10.0) * 1000.0));
  s.upload.total_timeout =
      std::chrono::milliseconds(static_cast<long long>(seconds_setting("VELMORA_UPLOAD_TIMEOUT_S", 300.0) * 1000.0));
  s.journal_dir = std::filesystem::path(join_to_log_dir("download_journal"));
  return s;
}

std::filesystem::path default_savepath() {
  const char* home = std::getenv("HOME");
#ifdef _WIN32
  if (!home) home = std::getenv("USERPROFILE");
#endif
  const std::filesystem::path base = home ? std::filesystem::path(home) : std::filesystem::current_path();
  return (base / "Documents" / "Dovrana_Velmora").lexically_normal();
}

// ---------------------------------------------------------------- read

ReadResult _read_data(qfa::JsonRestClient& client, std::string_view sensor, const Notify& notify,
                      const std::optional<qfa::ReadoutState>& last, const CancelFlag& cancel,
                      double progress_interval_s, const ElementSink& sink) {
  qfa::SignalStorage storage(client);
  if (!is_preview(sensor) && storage.is_recording()) throw qfa::RuntimeError(std::string(RECORDING_TEXT));
  const auto sensors = storage.sensor_list();
  if (std::find(sensors.begin(), sensors.end(), sensor) == sensors.end())
    throw qfa::LookupError("Sensor not available on device: '" + std::string(sensor) + "'");

  ReadResult result;
  result.state = last ? *last : storage.readout_initialize({std::string(sensor)});
  if (result.state.done()) return result;

  std::optional<Json> last_state_json;
  std::size_t compacted = 0;  // elements before this index are joined batches
  auto last_report = std::chrono::steady_clock::now();
  const auto interval = std::chrono::duration<double>(progress_interval_s);
  try {
    auto stream = storage.readout_stream_buckets(result.state);
    while (auto element = stream.next()) {
      const auto now = std::chrono::steady_clock::now();
      if (now - last_report >= interval) {
        last_report = now;
        if (notify) notify(element->progress);
        result.progress = true;
      }
      last_state_json = element->state_json;
      if (sink) sink(*element);
      if (element->error) {
        const auto& e = *element->error;
        result.damaged.push_back(e.contains("message") ? qfa::value_text(e["message"]) : e.dump());
      }
      if (element->data) {
        element->state_json = Json();
        result.elements.push_back(std::move(*element));
        if (result.elements.size() - compacted >= COMPACT_EVERY) {
          compact(result.elements, compacted);
          compacted = result.elements.size();
        }
      }
      if (cancel.load()) throw qfa::CancelledError("Cancelled");
    }
  } catch (const std::exception& e) {
    logger()->info("'{}' during BLE download: {}", qfa::exception_kind(e), e.what());
  }
  compact(result.elements, compacted);
  if (last_state_json) result.state = qfa::ReadoutState::from_json(*last_state_json);
  return result;
}

// ---------------------------------------------------------------- metadata

Metadata _read_metadata(qfa::JsonRestClient& client, std::string_view address) {
  auto version = client.read("/version");
  auto user = client.read("/user/settings");
  auto perm = client.read("/perm");
  auto fw = client.read("/fw");
  auto cbta = client.read("/cbta/settings");
  auto p0 = client.read("/cbtap0/settings");
  auto p1 = client.read("/cbtap1/settings");
  auto data = client.read("/cbta/data");

  const Json v = version->response();
  const Json u = user->response();
  const Json permission = perm->response();
  const Json firmware = fw->response();
  // Merged in order: a key keeps its first place and its last value.
  nlohmann::ordered_json merged = nlohmann::ordered_json::object();
  for (const auto& request : {cbta, p0, p1}) {
    const Json part = request->response();
    if (!part.is_object()) continue;
    for (auto it = part.begin(); it != part.end(); ++it) merged[it.key()] = *it;
  }
  int storage_format = 0;
  try {
    const Json d = data->response();
    if (d.contains("format") && d["format"].is_number_integer()) storage_format = d["format"].get<int>();
  } catch (const qfa::NotFoundError&) {
  }

  auto get = [](const Json& j, const char* key) -> nlohmann::ordered_json {
    const auto it = j.find(key);
    return it == j.end() ? nlohmann::ordered_json() : nlohmann::ordered_json(*it);
  };
  Metadata m = Metadata::object();
  m["ble_address"] = std::string(address);
  m["device_id"] = get(v, "device_id");
  m["measurement_id"] = get(u, "id");
  m["core_temp"] = merged.contains("T") ? merged["T"] : nlohmann::ordered_json();
  m["age"] = get(u, "age");
  m["weight"] = get(u, "weight");
  m["height"] = get(u, "height");
  m["gender"] = get(u, "sex");
  m["position"] = merged.contains("pos") ? merged["pos"] : nlohmann::ordered_json();
  m["permission_level"] = get(permission, "permission");
  m["firmware_version"] = get(v, "version");
  m["firmware_channel"] = firmware.contains("channel") ? nlohmann::ordered_json(firmware["channel"])
                                                       : nlohmann::ordered_json("");
  if (!merged.contains("dt")) throw qfa::LookupError("algorithm settings lack \"dt\"");
  merged.erase("T");
  merged.erase("pos");
  merged.erase("dt");
  std::string settings;
  for (auto it = merged.begin(); it != merged.end(); ++it) {
    if (!settings.empty()) settings += ',';
    settings += it.key() + "=" + qfa::value_text(it.value());
  }
  m["settings_str"] = settings;
  m["storage_format"] = storage_format;
  return m;
}

// ---------------------------------------------------------------- save

std::optional<std::filesystem::path> _save_and_upload_data(const std::vector<qfa::BucketStreamElement>& elements,
                                                           const Metadata& metadata, std::string_view sensor,
                                                           const qfa::DeviceRef& device, const Notify& notify,
                                                           std::int64_t offset_us, const DownloadSettings& settings) {
  auto table = _format_buckets(elements, offset_us);
  const int format = metadata.value("storage_format", 0);
  if (is_preview(sensor)) {
    format_df_history(table, format);
  } else {
    format_df_logging_native_to_csv(table, format);
  }
  if (const auto odd = odd_rows_text(table)) notify_message(notify, device, *odd);
  if (table.rows() == 0) {
    notify_message(notify, device, std::string(EMPTY_TEXT));
    return std::nullopt;
  }
  const auto name = _timestamped_filename(table, device.address, sensor);
  const auto target = settings.folder / name;

  TemporaryCsv temporary;
  try {
    save_data(table, temporary.path(), metadata);
  } catch (const PermissionError&) {
    notify_message(notify, device, "Could not write to file: " + name + ". Did you forget to close it?");
    throw;
  }

  if (settings.upload_url.empty()) {
    logger()->debug("{}: no upload endpoint configured, {} not uploaded", DOWNLOAD_TAG, name);
  } else {
    const auto url = settings.upload_url + (is_preview(sensor) ? "/preview" : "");
    const auto response = qfa::upload_zipped_file(url, temporary.path(), settings.upload);
    if (response.ok()) {
      notify_message(notify, device, std::string(UPLOADED_TEXT));
    } else {
      try {
        response.raise_for_status();
      } catch (const std::exception& e) {
        logger()->debug("Uploading preview .csv failed: {}", e.what());
      }
    }
  }

  std::error_code ec;
  std::filesystem::create_directories(settings.folder, ec);
  if (!ec) std::filesystem::copy_file(temporary.path(), target, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    if (is_permission(ec)) {
      notify_message(notify, device, "Could not write to file: " + name + ". Did you forget to close it?");
      throw PermissionError("Permission denied: '" + target.string() + "'");
    }
    throw qfa::IOError("Cannot save '" + target.string() + "': " + ec.message());
  }
  notify_message(notify, device, "Data saved as " + target.string());
  const auto summary = integrity_summary(table).text(*table.zone);
  logger()->info("{}: [{}] {}: {}", DOWNLOAD_TAG, device.address, name, summary);
  notify_message(notify, device, "Integrity: " + summary);
  return target;
}

// ---------------------------------------------------------------- per device

namespace {

// What survives between attempts.
struct Carried {
  std::vector<qfa::BucketStreamElement> elements;
  std::optional<qfa::ReadoutState> state;
  std::optional<Metadata> metadata;
  std::int64_t offset_us = 0;
  std::unique_ptr<DownloadJournal> journal;
  bool downloading_set = false;  // this download put the sensor into DOWNLOADING
};

// One attempt; returns the outcome, throws to fail the attempt. `attempts`
// is reset when the readout made progress.
DeviceDownloadResult attempt(const DownloadLink& link, const qfa::DeviceRef& device, std::string_view sensor,
                             const DownloadSettings& settings, const Notify& notify, const CancelFlag& cancel,
                             Carried& carried, int& attempts) {
  auto channel = link.open();
  auto* client = dynamic_cast<qfa::JsonRestClient*>(channel.get());
  if (!client) throw qfa::RuntimeError("The device channel has no JSON client");
  auto scope = channel->scoped();

  // The journal of an earlier run, when the sensor still holds its chain.
  auto load_journal = [&]() -> bool {
    if (carried.state || !settings.journal_dir || carried.journal) return false;
    carried.journal = std::make_unique<DownloadJournal>(*settings.journal_dir, device.address, sensor);
    qfa::SignalStorage storage(*client);
    const auto markers = storage.get_current_position_markers(std::vector<std::string>{std::string(sensor)});
    const auto it = markers.find(std::string(sensor));
    auto resumed = carried.journal->resume(it == markers.end() ? 0 : it->second);
    if (!resumed) return false;
    carried.elements = std::move(resumed->elements);
    carried.state = std::move(resumed->state);
    if (carried.offset_us == 0) carried.offset_us = resumed->offset_us;
    notify_message(notify, device,
                   fmt::format("Resuming an interrupted download ({} buckets kept).", carried.elements.size()));
    return true;
  };

  const auto status = read_status(*client);
  if (!is_preview(sensor)) {
    // "Downloading" is ours to go on with when this download set it (a
    // retry), or when an earlier run that was cut short left its journal.
    bool ours = carried.downloading_set;
    if (status == DeviceStatus::DOWNLOADING && !ours) ours = load_journal();
    if (status != DeviceStatus::DOWNLOAD_READY && !(status == DeviceStatus::DOWNLOADING && ours)) {
      notify_message(notify, device, std::string(NOT_DOWNLOAD_READY_TEXT));
      return {DownloadOutcome::Skipped, std::nullopt, {}};
    }
    if (status == DeviceStatus::DOWNLOAD_READY) {
      try {
        put_status(*client, DeviceStatus::DOWNLOADING);
      } catch (const qfa::RequestError& e) {
        logger()->debug("{}: [{}] status DOWNLOADING not set: {}", DOWNLOAD_TAG, device.address, e.what());
      }
    }
    carried.downloading_set = true;
  } else if (status == DeviceStatus::MEASURING && settings.history_download) {
    const auto device_time = client->read("/time")->response().at("t").get<std::int64_t>();
    carried.offset_us = now_us() - device_time;
  } else if (status != DeviceStatus::DOWNLOAD_READY && status != DeviceStatus::LOGGING) {
    notify_message(notify, device, std::string(NOT_LOGGING_TEXT));
    return {DownloadOutcome::Skipped, std::nullopt, {}};
  }
  load_journal();

  if (!carried.state) {
    const auto mem = client->read("/mem")->response();
    if (mem.contains("bucket_usage") && mem["bucket_usage"].is_number()) {
      const double t = calculate_download_time(mem["bucket_usage"].get<std::int64_t>(), sensor);
      notify_message(notify, device, estimate_text(t));
    } else {
      notify_message(notify, device, "Estimated download time: not supported");
    }
  }

  if (!carried.state || !carried.state->done()) {
    // A journal that cannot be written is given up; the download goes on.
    auto journal = [&](const std::function<void(DownloadJournal&)>& fn) {
      if (!carried.journal) return;
      try {
        fn(*carried.journal);
      } catch (const std::exception& e) {
        logger()->warn("{}: [{}] download journal given up: {}", DOWNLOAD_TAG, device.address, e.what());
        carried.journal.reset();
      }
    };
    ElementSink sink;
    if (carried.journal) {
      sink = [&](const qfa::BucketStreamElement& e) {
        journal([&](DownloadJournal& j) { j.record(e, carried.offset_us); });
      };
    }
    auto read =
        _read_data(*client, sensor, notify, carried.state, cancel, settings.progress_interval_s, sink);
    if (read.progress) attempts = settings.attempts;
    if (!read.damaged.empty()) {
      // The sensor's own data is damaged there: the file will lack those
      // buckets, and says so in its integrity line (gaps).
      for (const auto& text : read.damaged) logger()->warn("{}: [{}] {}", DOWNLOAD_TAG, device.address, text);
      notify_message(notify, device,
                     fmt::format("{} damaged bucket(s) on the device could not be read (see the log).",
                                 read.damaged.size()));
    }
    for (auto& e : read.elements) carried.elements.push_back(std::move(e));
    carried.state = std::move(read.state);
    journal([](DownloadJournal& j) { j.flush(); });
  }

  if (!carried.state->done()) throw qfa::RuntimeError(std::string(INCOMPLETE_TEXT));
  notify_message(notify, device,
                 std::string(carried.elements.empty() ? EMPTY_TEXT
                                                      : (is_preview(sensor) ? PREVIEW_FINISHED_TEXT
                                                                            : LOGGING_FINISHED_TEXT)));
  if (!carried.metadata) {
    carried.metadata = _read_metadata(*client, device.address);
    if (is_preview(sensor)) (*carried.metadata)["settings_str"] = PREVIEW_SETTINGS_STR;
  }
  DeviceDownloadResult result{DownloadOutcome::Empty, std::nullopt, {}};
  if (!carried.elements.empty()) {
    result.file = _save_and_upload_data(carried.elements, *carried.metadata, sensor, device, notify,
                                        carried.offset_us, settings);
    if (result.file) result.outcome = DownloadOutcome::Saved;
  }
  if (carried.journal) carried.journal->discard();
  if (!is_preview(sensor)) {
    notify_message(notify, device, std::string(PUT_READY_TEXT));
    put_status(*client, DeviceStatus::READY);
    notify_message(notify, device, std::string(DOWNLOAD_COMPLETE_TEXT));
  } else {
    notify_message(notify, device, std::string(PREVIEW_COMPLETE_TEXT));
  }
  return result;
}

}  // namespace

DeviceDownloadResult download_device_data(const DownloadLink& link, const qfa::DeviceRef& device,
                                          std::string_view sensor, const DownloadSettings& settings,
                                          const Notify& notify, const CancelFlag& cancel) {
  notify_message(notify, device, "Connecting to device '" + (device.name.empty() ? device.address : device.name) + "'");
  Carried carried;
  DeviceDownloadResult failed{DownloadOutcome::Failed, std::nullopt, {}};
  int attempts = settings.attempts;
  while (attempts > 0 && !cancel.load()) {
    try {
      return attempt(link, device, sensor, settings, notify, cancel, carried, attempts);
    } catch (const PermissionError& e) {
      logger()->error("Could not write to file. {}", e.what());
      notify_message(notify, device, std::string(PERMISSION_FAILED_TEXT));
      throw;
    } catch (...) {
      if (cancel.load()) {
        notify_message(notify, device, std::string(CANCELLED_TEXT));
        return {DownloadOutcome::Cancelled, std::nullopt, {}};
      }
      const auto error = std::current_exception();
      failed.error = qfa::error_text(error);
      notify_failure(notify, device, std::string(ATTEMPT_ERROR_TEXT), error);
      --attempts;
      if (attempts > 0) {
        notify_message(notify, device, "Restarting dongle and retrying in " + seconds_text(settings.retry_wait_s));
        if (link.restart) {
          try {
            link.restart();
          } catch (const std::exception& e) {
            logger()->warn("{}: [{}] dongle restart failed: {}", DOWNLOAD_TAG, device.address, e.what());
          }
        }
        wait_unless_cancelled(settings.retry_wait_s, cancel);
      }
    }
  }
  if (cancel.load() && failed.error.empty()) return {DownloadOutcome::Cancelled, std::nullopt, {}};
  return failed;
}

std::unique_ptr<qfa::RestClient> device_channel_for_address(qfa::BleBlueGigaClient& dongle, const std::string& address,
                                                            const qfa::DeviceSettings& settings) {
  std::shared_ptr<qfa::BleClient> client = dongle.shared_from_this();
  std::optional<qfa::TransmissionSettings> transmission;
  if (settings.transmission_serial_settings) transmission = *settings.transmission_serial_settings;
  return qfa::ble_device(std::move(client), false, address, settings.connect_timeout, settings.connect_retries,
                         transmission);
}

DeviceDownloadResult download_device_data(qfa::BleBlueGigaClient& dongle, const std::shared_ptr<NimbaDevice>& device,
                                          std::string_view sensor, const DownloadSettings& settings,
                                          const Notify& notify, const CancelFlag& cancel, const PortLister& list_ports) {
  qfa::BleBlueGigaClient* current = &dongle;
  std::optional<BorrowedDongle> taken_over;
  DownloadLink link;
  link.open = [&] { return device_channel(*current, *device, settings.device); };
  link.restart = [&] {
    try {
      current->reopen();
      return;
    } catch (const std::exception& e) {
      logger()->warn("{}: [{}] dongle {} cannot be opened again: {}", DOWNLOAD_TAG, device->address(),
                     current->port(), e.what());
    }
    // Pulled (or gone bad): the next attempt goes over another free dongle.
    taken_over.reset();
    auto other = first_available_bled112_client(list_ports);
    logger()->info("{}: [{}] going on with dongle {}", DOWNLOAD_TAG, device->address(), other.port());
    taken_over.emplace(std::move(other));
    current = &taken_over->client();
  };
  return download_device_data(link, device_ref(device), sensor, settings, notify, cancel);
}

DownloadJobResult run_download_job(const Notify& notify, const std::vector<std::shared_ptr<NimbaDevice>>& devices,
                                   BleWorkExecutor& pool, const DownloadSettings& settings, bool preview_only,
                                   std::shared_ptr<const CancelFlag> cancel) {
  DownloadJobResult job;
  const int n = static_cast<int>(devices.size());
  for (int i = 0; i < n; ++i) {
    if (notify) notify(qfa::DeviceStep{device_ref(devices[static_cast<std::size_t>(i)]), i + 1, n});
  }
  auto pass = [&](const char* sensor) {
    auto results = pool.map(
        "download_device_data",
        [notify, settings, sensor, cancel, list_ports = pool.port_lister()](qfa::BleBlueGigaClient& dongle,
                                                                           const std::shared_ptr<NimbaDevice>& device) {
          if (cancel->load()) return DeviceDownloadResult{DownloadOutcome::Cancelled, std::nullopt, {}};
          return download_device_data(dongle, device, sensor, settings, notify, *cancel, list_ports);
        },
        devices);
    for (const auto& result : results.all()) {
      if (result.file) job.files.push_back(*result.file);
    }
  };
  pass(SENSOR_PREVIEW);
  if (preview_only) {
    job.text = PREVIEW_RESULT_TEXT;
    return job;
  }
  pass(SENSOR_LOGGING);
  job.text = DOWNLOAD_RESULT_TEXT;
  return job;
}

}  // namespace device_gui::ops
