#include "device_gui/ops/download.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "device_gui/ops/app_log.hpp"
#include "device_gui/ops/download_journal.hpp"
#include "device_gui/ops/settings.hpp"
#include "device_gui/ops/upload_queue.hpp"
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
  // Upload turned off: as if no endpoint were configured.
  s.upload_off = !upload_enabled();
  s.upload_url = s.upload_off ? std::string() : setting_value(Setting::UPLOAD_URL);
  s.retry_wait_s = seconds_setting("VELMORA_DOWNLOAD_RETRY_WAIT_S");
  s.upload.connect_timeout = std::chrono::milliseconds(
      static_cast<long long>(seconds_setting("VELMORA_UPLOAD_CONNECT_TIMEOUT_S") * 1000.0));
  s.upload.stall_timeout = std::chrono::milliseconds(
      static_cast<long long>(seconds_setting("VELMORA_UPLOAD_STALL_TIMEOUT_S") * 1000.0));
  s.journal_dir = std::filesystem::path(join_to_log_dir("download_journal"));
  s.pending_uploads = UploadQueue::default_list_file();
  return s;
}

std::filesystem::path default_savepath() { return setting_value(Setting::SAVE_FOLDER); }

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

  std::optional<qfa::ReadoutState> last_state;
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
      last_state = element->state;
      if (sink) sink(*element);
      if (element->error) {
        const auto& e = *element->error;
        // Where a chain cannot be followed further (its next bucket gone or
        // taken over by newer data) is where every wrapped, full storage
        // ends: the end of the data, not damage.
        if (e.code == "bucket-lookup-not-found" || e.code == "bucket-lookup-seq-mismatch")
          logger()->info("{}: '{}' ends: {}", DOWNLOAD_TAG, sensor, e.message);
        else
          result.damaged.push_back(e.message);
      }
      if (element->data) {
        ++result.buckets;
        element->state = qfa::ReadoutState();
        result.elements.push_back(std::move(*element));
        if (result.elements.size() - compacted >= COMPACT_EVERY) {
          compact(result.elements, compacted);
          compacted = result.elements.size();
        }
      }
      if (cancel.load()) throw qfa::CancelledError("Cancelled");
    }
  } catch (const qfa::CancelledError&) {
    // The user's own stop, no failure of the link: it ends the download.
    throw;
  } catch (const std::exception& e) {
    logger()->info("'{}' during BLE download: {}", qfa::exception_kind(e), e.what());
  }
  compact(result.elements, compacted);
  if (last_state) result.state = std::move(*last_state);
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

namespace {

[[noreturn]] void throw_errno(const std::string& what, int error) {
  const std::error_code ec(error, std::generic_category());
  if (is_permission(ec)) throw PermissionError("Permission denied: '" + what + "'");
  throw qfa::IOError("Cannot save '" + what + "': " + ec.message());
}

void fsync_path(const std::filesystem::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) throw_errno(path.string(), errno);
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    // Some file systems cannot sync a folder; the file itself is on disk.
    if (directory && (error == EINVAL || error == ENOTSUP)) return;
    throw_errno(path.string(), error);
  }
  ::close(fd);
}

bool same_content(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(a, ec);
  if (ec || size != std::filesystem::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary);
  std::ifstream fb(b, std::ios::binary);
  if (!fa || !fb) return false;
  std::array<char, 65536> ba{};
  std::array<char, 65536> bb{};
  while (fa && fb) {
    fa.read(ba.data(), ba.size());
    fb.read(bb.data(), bb.size());
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<std::size_t>(fa.gcount())) != 0)
      return false;
  }
  return fa.eof() && fb.eof();
}

// Gives `from` the name `to` unless `to` exists (EEXIST then); 0 or errno.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  // A hard link fails on an existing name, atomically.
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != EMLINK) return errno;
  // A file system with neither: checked, then renamed.
  std::error_code ec;
  if (std::filesystem::exists(to, ec)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// A file in the save folder under a name of its own (hidden), removed when
// this goes unless it was given its final name.
class PartFile {
 public:
  explicit PartFile(const std::filesystem::path& folder, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    for (int tries = 0;; ++tries) {
      path_ = folder / fmt::format(".{}.{}-{}.part", name, ::getpid(), counter.fetch_add(1));
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        return;
      }
      if (errno != EEXIST || tries > 100) throw_errno((folder / name).string(), errno);
    }
  }
  ~PartFile() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void placed() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// `name` with "_<n>" before its extension (none for n = 0).
std::string counted_name(const std::string& name, int n) {
  if (n == 0) return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return name + "_" + std::to_string(n);
  return name.substr(0, dot) + "_" + std::to_string(n) + name.substr(dot);
}

// Writes the file into `folder` durably (see the header) and returns its path.
std::filesystem::path save_durably(const CsvTable& table, const Metadata& metadata, const std::filesystem::path& folder,
                                   const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw_errno(folder.string(), ec.value());
  PartFile part(folder, name);
  save_data(table, part.path(), metadata);
  fsync_path(part.path(), false);
  std::filesystem::path target;
  for (int n = 0;; ++n) {
    target = folder / counted_name(name, n);
    const int error = rename_no_replace(part.path(), target);
    if (error == 0) {
      part.placed();
      break;
    }
    if (error != EEXIST) throw_errno(target.string(), error);
    // The same data saved before (a second download of an unchanged
    // storage): that file is this one.
    if (same_content(part.path(), target)) break;
  }
  // The name is on disk only once the folder is.
  fsync_path(folder, true);
  return target;
}

UploadAttempt upload_saved_file(const std::filesystem::path& file, std::string_view sensor,
                                const qfa::DeviceRef& device, const Notify& notify, const DownloadSettings& settings) {
  UploadAttempt attempt;
  attempt.at_us = now_us();
  if (settings.upload_url.empty()) {
    logger()->debug("{}: no upload endpoint configured, {} not uploaded", DOWNLOAD_TAG, file.string());
    attempt.answer = std::string(settings.upload_off ? UPLOADS_OFF_TEXT : NO_UPLOAD_ADDRESS_TEXT);
    notify_message(notify, device, attempt.answer);
    return attempt;
  }
  const auto url = settings.upload_url + (is_preview(sensor) ? "/preview" : "");
  std::optional<UploadQueue> queue;
  if (settings.pending_uploads) queue.emplace(*settings.pending_uploads);
  // Listed before the upload: a program that ends during the upload still
  // knows the file was not sent.
  auto change_list = [&](const std::function<void(UploadQueue&)>& change) {
    if (!queue) return;
    try {
      change(*queue);
    } catch (const std::exception& e) {
      logger()->warn("{}: [{}] the list of files not uploaded was not changed: {}", DOWNLOAD_TAG, device.address,
                     e.what());
    }
  };
  change_list([&](UploadQueue& q) { q.remember(file, url); });
  std::string failure;
  try {
    const auto response = qfa::upload_zipped_file(url, file, settings.upload);
    if (!response.ok()) {
      try {
        response.raise_for_status();
      } catch (const std::exception& e) {
        logger()->debug("Uploading preview .csv failed: {}", e.what());
        failure = e.what();
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    logger()->warn("{}: [{}] upload of {} failed: {}", DOWNLOAD_TAG, device.address, file.string(), failure);
    notify_message(notify, device, upload_failed_text(failure, file));
    attempt.result = UploadAttempt::Result::Failed;
    attempt.answer = failure;
    return attempt;
  }
  change_list([&](UploadQueue& q) { q.forget(file); });
  notify_message(notify, device, std::string(UPLOADED_TEXT));
  attempt.result = UploadAttempt::Result::Sent;
  return attempt;
}

}  // namespace

std::optional<std::filesystem::path> _save_and_upload_data(const std::vector<qfa::BucketStreamElement>& elements,
                                                           const Metadata& metadata, std::string_view sensor,
                                                           const qfa::DeviceRef& device, const Notify& notify,
                                                           std::int64_t offset_us, const DownloadSettings& settings,
                                                           std::size_t* rows_left_out, SavedFile* saved,
                                                           const std::function<void(const std::filesystem::path&)>& on_saved) {
  auto table = _format_buckets(elements, offset_us);
  const int format = metadata.value("storage_format", 0);
  if (is_preview(sensor)) {
    format_df_history(table, format);
  } else {
    format_df_logging_native_to_csv(table, format);
  }
  if (const auto odd = odd_rows_text(table)) notify_message(notify, device, *odd);
  if (rows_left_out) *rows_left_out = table.left_out_without_time + table.left_out_other_columns;
  if (table.rows() == 0) {
    notify_message(notify, device, std::string(EMPTY_TEXT));
    return std::nullopt;
  }
  const auto name = _timestamped_filename(table, device.address, sensor);

  std::filesystem::path target;
  try {
    target = save_durably(table, metadata, settings.folder, name);
  } catch (const PermissionError&) {
    notify_message(notify, device, "Could not write to file: " + name + ". Did you forget to close it?");
    throw;
  }
  if (on_saved) on_saved(target);
  notify_message(notify, device, "Data saved as " + target.string());
  const auto facts = integrity_summary(table);
  const auto summary = facts.text(*table.zone);
  logger()->info("{}: [{}] {}: {}", DOWNLOAD_TAG, device.address, target.filename().string(), summary);
  notify_message(notify, device, "Integrity: " + summary);

  // The file is safe on disk whatever the upload does.
  auto upload = upload_saved_file(target, sensor, device, notify, settings);
  if (saved) {
    saved->rows = static_cast<std::int64_t>(facts.samples);
    if (facts.samples > 0) {
      saved->first_us = facts.first_us;
      saved->last_us = facts.last_us;
    }
    saved->integrity = summary;
    saved->upload = std::move(upload);
  }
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
  // The outcome once the data is in the save folder: all that is left is the
  // status write, so a retry (or a later run, through the journal) writes
  // only that and reports this file, never saves and uploads a second copy.
  std::optional<DeviceDownloadResult> saved;
  // The last failure cannot go away by trying again (no restart, no retry).
  bool final_failure = false;
  // Rows of the recording the file could not hold (other columns, no time
  // stamp at all): the logging data's sensor keeps its data for them.
  std::size_t rows_left_out = 0;
  // Buckets read so far, those of a resumed journal included.
  std::int64_t buckets = 0;
  // `state` is where a fresh readout starts (nothing read yet).
  bool fresh = false;
};

// The end of a download whose data is saved: the logging data's sensor goes
// to READY (found there already when the answer to an earlier write was
// lost), then the journal goes.
DeviceDownloadResult finish(qfa::JsonRestClient& client, const qfa::DeviceRef& device, std::string_view sensor,
                            const Notify& notify, Carried& carried, std::optional<DeviceStatus> status,
                            AfterDownload after) {
  if (!is_preview(sensor) && carried.rows_left_out > 0) {
    // READY frees the storage: rows that are in no file would be gone.
    const auto kept = fmt::format("{} {}", carried.rows_left_out, KEPT_ON_DEVICE_TEXT);
    notify_message(notify, device, kept);
    if (carried.journal) carried.journal->discard();
    if (carried.saved->file) return *carried.saved;
    return {DownloadOutcome::Failed, std::nullopt, kept};
  }
  if (!is_preview(sensor) && after == AfterDownload::None) {
    // Asked to write no state: the sensor keeps its data, and without the
    // journal no later download takes its "Downloading" for its own.
    notify_message(notify, device, std::string(LEFT_DOWNLOADING_TEXT));
    if (carried.journal) carried.journal->discard();
    return *carried.saved;
  }
  if (!is_preview(sensor)) {
    if (status == DeviceStatus::DOWNLOADING || status == DeviceStatus::DOWNLOAD_READY) {
      notify_message(notify, device, std::string(PUT_READY_TEXT));
      put_status(client, DeviceStatus::READY);
      status = DeviceStatus::READY;
      carried.saved->status_set = DeviceStatus::READY;
    } else if (status == DeviceStatus::READY && after == AfterDownload::Ready) {
      // Found there: the answer to an earlier write was lost.
      carried.saved->status_set = DeviceStatus::READY;
    } else if (status != DeviceStatus::READY) {
      // Recording again (started by hand since): READY would stop it. The
      // file is saved all the same.
      notify_message(notify, device, std::string(NOT_DOWNLOAD_READY_TEXT));
      if (carried.journal) carried.journal->discard();
      return *carried.saved;
    }
    if (after == AfterDownload::Logging) {
      notify_message(notify, device, std::string(PUT_LOGGING_TEXT));
      put_status(client, DeviceStatus::LOGGING);
      carried.saved->status_set = DeviceStatus::LOGGING;
    }
    notify_message(notify, device, std::string(DOWNLOAD_COMPLETE_TEXT));
  } else {
    notify_message(notify, device, std::string(PREVIEW_COMPLETE_TEXT));
  }
  if (carried.journal) carried.journal->discard();
  return *carried.saved;
}

// One attempt; returns the outcome, throws to fail the attempt. `attempts`
// is reset when the readout made progress.
DeviceDownloadResult attempt(const DownloadLink& link, const qfa::DeviceRef& device, std::string_view sensor,
                             const DownloadSettings& settings, const Notify& notify, const CancelFlag& cancel,
                             Carried& carried, int& attempts) {
  auto client = link.open();
  auto scope = client->scoped();

  std::optional<qfa::SignalStorage> storage_info;
  auto storage = [&]() -> qfa::SignalStorage& {
    if (!storage_info) storage_info.emplace(*client);
    return *storage_info;
  };

  // The journal of an earlier run, when the sensor still holds its chain.
  // Taken only once the sensor has answered: a link lost on the way leaves
  // the check to the next attempt.
  auto load_journal = [&]() -> bool {
    if (carried.state || carried.saved || !settings.journal_dir || carried.journal) return false;
    const auto markers = storage().get_current_position_markers(std::vector<std::string>{std::string(sensor)});
    const auto it = markers.find(std::string(sensor));
    auto journal = std::make_unique<DownloadJournal>(*settings.journal_dir, device.address, sensor);
    auto resumed = journal->resume(it == markers.end() ? 0 : it->second);
    carried.journal = std::move(journal);
    if (!resumed) return false;
    if (resumed->saved_as && std::filesystem::exists(*resumed->saved_as)) {
      carried.saved = DeviceDownloadResult{DownloadOutcome::Saved, *resumed->saved_as, {}};
      notify_message(notify, device, "Data saved earlier as " + resumed->saved_as->string());
      return true;
    }
    carried.elements = std::move(resumed->elements);
    carried.buckets = static_cast<std::int64_t>(carried.elements.size());
    carried.state = std::move(resumed->state);
    if (carried.offset_us == 0) carried.offset_us = resumed->offset_us;
    notify_message(notify, device,
                   fmt::format("Resuming an interrupted download ({} buckets kept).", carried.elements.size()));
    return true;
  };

  const auto status = read_status(*client);
  const bool may_go_on = is_preview(sensor)
                             ? status == DeviceStatus::DOWNLOAD_READY || status == DeviceStatus::LOGGING ||
                                   (status == DeviceStatus::MEASURING && settings.history_download)
                             : status == DeviceStatus::DOWNLOAD_READY || status == DeviceStatus::DOWNLOADING;
  if (carried.saved) return finish(*client, device, sensor, notify, carried, status, settings.after);
  if (may_go_on) {
    // Before the status changes or the journal is looked up: a storage
    // without this signal is no radio fault, and no retry helps.
    const auto sensors = storage().sensor_list();
    if (std::find(sensors.begin(), sensors.end(), sensor) == sensors.end()) {
      carried.final_failure = true;
      throw qfa::LookupError("Sensor not available on device: '" + std::string(sensor) + "'");
    }
  }
  if (!is_preview(sensor)) {
    // "Downloading" is ours to go on with when this download set it (a
    // retry), or when an earlier run that was cut short left its journal.
    bool ours = carried.downloading_set;
    if (status == DeviceStatus::DOWNLOADING && !ours) ours = load_journal();
    if (!may_go_on || !(status == DeviceStatus::DOWNLOAD_READY || ours)) {
      notify_message(notify, device, std::string(NOT_DOWNLOAD_READY_TEXT));
      return {DownloadOutcome::Skipped, std::nullopt, {}};
    }
    if (carried.saved) return finish(*client, device, sensor, notify, carried, status, settings.after);
    if (status == DeviceStatus::DOWNLOAD_READY) {
      // An earlier run's journal first (its "Downloading" may not have
      // been written); else a fresh one, which exists before "Downloading"
      // does (see `DownloadJournal::begin`).
      load_journal();
      if (carried.saved) return finish(*client, device, sensor, notify, carried, status, settings.after);
      if (carried.journal && !carried.state) {
        auto initial = storage().readout_initialize({std::string(sensor)});
        try {
          carried.journal->begin(initial, carried.offset_us);
        } catch (const std::exception& e) {
          logger()->warn("{}: [{}] download journal given up: {}", DOWNLOAD_TAG, device.address, e.what());
          carried.journal.reset();
        }
        carried.state = std::move(initial);
        carried.fresh = true;
      }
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
  } else if (!may_go_on) {
    notify_message(notify, device, std::string(NOT_LOGGING_TEXT));
    return {DownloadOutcome::Skipped, std::nullopt, {}};
  }
  load_journal();
  if (carried.saved) return finish(*client, device, sensor, notify, carried, status, settings.after);

  if (!carried.state || carried.fresh) {
    carried.fresh = false;
    const auto mem = client->read("/mem")->response();
    if (mem.contains("bucket_usage") && mem["bucket_usage"].is_number()) {
      const double t = calculate_download_time(mem["bucket_usage"].get<std::int64_t>(), sensor);
      notify_message(notify, device, estimate_text(t));
    } else {
      notify_message(notify, device, "Estimated download time: not supported");
    }
  }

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
  if (!carried.state || !carried.state->done()) {
    ElementSink sink;
    if (carried.journal) {
      sink = [&](const qfa::BucketStreamElement& e) {
        journal([&](DownloadJournal& j) { j.record(e, carried.offset_us); });
      };
    }
    ReadResult read;
    try {
      read = _read_data(*client, sensor, notify, carried.state, cancel, settings.progress_interval_s, sink);
    } catch (const qfa::CancelledError&) {
      // What was read before the cancel stays in the journal: the next
      // download resumes after it.
      journal([](DownloadJournal& j) { j.flush(); });
      throw;
    }
    if (read.progress) attempts = settings.attempts;
    if (!read.damaged.empty()) {
      // The sensor's own data is damaged there: the file will lack those
      // buckets, and says so in its integrity line (gaps).
      for (const auto& text : read.damaged) logger()->warn("{}: [{}] {}", DOWNLOAD_TAG, device.address, text);
      notify_message(notify, device,
                     fmt::format("{} damaged bucket(s) on the device could not be read (see the log).",
                                 read.damaged.size()));
    }
    carried.buckets += read.buckets;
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
  result.buckets = carried.buckets;
  if (!carried.elements.empty()) {
    SavedFile saved;
    // The journal names the file before the upload starts.
    result.file = _save_and_upload_data(
        carried.elements, *carried.metadata, sensor, device, notify, carried.offset_us, settings,
        &carried.rows_left_out, &saved,
        [&](const std::filesystem::path& file) { journal([&](DownloadJournal& j) { j.mark_saved(file); }); });
    if (result.file) {
      result.outcome = DownloadOutcome::Saved;
      result.saved = std::move(saved);
    }
  }
  carried.saved = result;
  return finish(*client, device, sensor, notify, carried, status, settings.after);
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
      // A file saved before the failure stays reported (only the status
      // write was left), whatever ends the download now.
      const auto saved_file = carried.saved ? carried.saved->file : std::nullopt;
      if (cancel.load()) {
        notify_message(notify, device, std::string(CANCELLED_TEXT));
        return {DownloadOutcome::Cancelled, saved_file, {}};
      }
      const auto error = std::current_exception();
      failed.error = qfa::error_text(error);
      failed.file = saved_file;
      notify_failure(notify, device, std::string(ATTEMPT_ERROR_TEXT), error);
      if (carried.final_failure) return failed;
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
  if (cancel.load() && failed.error.empty())
    return {DownloadOutcome::Cancelled, carried.saved ? carried.saved->file : std::nullopt, {}};
  return failed;
}

std::unique_ptr<qfa::JsonRestClient> device_channel_for_address(qfa::BleBlueGigaClient& dongle,
                                                                const std::string& address,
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
  // `current` always points at a client that lives as long as this call:
  // the caller's dongle or the one held in `taken_over`, which is only
  // replaced once another dongle has opened.
  qfa::BleBlueGigaClient* current = &dongle;
  std::optional<BorrowedDongle> taken_over;
  std::optional<std::string> no_dongle;  // set while no dongle opens
  DownloadLink link;
  link.open = [&] {
    if (no_dongle) throw BleDongleError(*no_dongle);
    return device_channel(*current, *device, settings.device);
  };
  link.restart = [&] {
    try {
      current->reopen();
      no_dongle.reset();
      return;
    } catch (const std::exception& e) {
      logger()->warn("{}: [{}] dongle {} cannot be opened again: {}", DOWNLOAD_TAG, device->address(),
                     current->port(), e.what());
    }
    // Pulled (or gone bad): the next attempt goes over another free dongle.
    try {
      auto other = first_available_bled112_client(list_ports);
      logger()->info("{}: [{}] going on with dongle {}", DOWNLOAD_TAG, device->address(), other.port());
      taken_over = std::move(other);
      current = &taken_over->client();
      no_dongle.reset();
    } catch (const std::exception& e) {
      no_dongle = "No dongle to go on with: " + current->port() + " cannot be opened again and no other dongle is free";
      throw;
    }
  };
  return download_device_data(link, device_ref(device), sensor, settings, notify, cancel);
}

void check_save_folder(const std::filesystem::path& folder) {
  auto fail = [&](const std::string& reason) {
    throw qfa::IOError("Cannot write to the save folder '" + folder.string() + "': " + reason);
  };
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) fail(ec.message());
  if (!std::filesystem::is_directory(folder, ec)) fail("not a folder");
  // Whatever refuses a new file here (rights, a read-only mount, a system
  // folder) refuses the CSV file too: try one and take it away again.
  auto probe = (folder / ".velmora_write_check_XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) {
    const int e = errno;
    // A folder that exists but has no room for a name (as in /proc) says
    // "no such file"; that would read as if the folder were missing.
    fail(e == ENOENT ? std::string("it takes no new files") : std::string(std::strerror(e)));
  }
  ::close(fd);
  std::filesystem::remove(probe, ec);
}

DownloadJobResult run_download_job(const Notify& notify, const std::vector<std::shared_ptr<NimbaDevice>>& devices,
                                   BleWorkExecutor& pool, const DownloadSettings& settings, bool preview_only,
                                   std::shared_ptr<const CancelFlag> cancel) {
  // A folder that takes no file fails every device the same way, after the
  // whole read: say so before any sensor is touched.
  check_save_folder(settings.folder);
  DownloadJobResult job;
  RunTally tally;
  tally.devices = devices.size();
  std::vector<bool> failed(devices.size(), false);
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
    const auto outcomes = all_results_when_ended(results);
    for (std::size_t i = 0; i < outcomes.size() && i < devices.size(); ++i) {
      const auto& result = outcomes[i];
      if (result.file) job.files.push_back(*result.file);
      if (result.outcome == DownloadOutcome::Cancelled) tally.cancelled = true;
      if (result.outcome == DownloadOutcome::Failed) failed[i] = true;
    }
  };
  auto finish = [&](std::string_view done, std::string_view cancelled) {
    for (std::size_t i = 0; i < devices.size(); ++i) {
      if (failed[i]) tally.failed.push_back(devices[i]->address());
    }
    job.text = run_result_text({done, done, cancelled}, tally);
    job.failed = tally.failed;
    return job;
  };
  pass(SENSOR_PREVIEW);
  if (preview_only) return finish(PREVIEW_RESULT_TEXT, PREVIEW_CANCELLED_RESULT_TEXT);
  pass(SENSOR_LOGGING);
  return finish(DOWNLOAD_RESULT_TEXT, DOWNLOAD_CANCELLED_RESULT_TEXT);
}

}  // namespace device_gui::ops
