/*
 * Runs the station: one Station object is shared by a loop on each BLE worker of the pool, and
 * each loop alternates between taking a queued sensor and scanning. Scan results go through
 * seen(), which updates the per-address Tracked entries and the queue under mutex_. take() hands
 * out the oldest queued sensor, download() runs its signals through download_device_data, and
 * ended() sets a back-off or the state the sensor was left in. For each signal, record() writes
 * the ledger, and announce() sends listener events and adds to the summary counts. Listener calls
 * and ledger writes each have their own mutex, separate from mutex_.
 */
#include "device_gui/ops/station.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "device_gui/ops/ledger.hpp"
#include "device_gui/ops/sensor_scan.hpp"
#include "device_gui/ops/settings.hpp"
#include "firmware_api/core/error_text.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ops {

namespace qfa = quarnel_firmware_api;

namespace {

constexpr std::string_view TAG = "station";
using Clock = std::chrono::steady_clock;

auto logger() { return qfa::log::root(); }

// Wall-clock time, used only for ledger timestamps. Reach and back-off use the steady Clock, so
// changes to the system clock do not shift them.
std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fractional seconds in Clock ticks; for example, 0.5 becomes half a second.
Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Hex SHA-256 of a file; empty when it cannot be read.
std::string sha256_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  // The context is freed on every return path.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::array<char, 65536> buffer{};
  // The last short read sets failbit, but gcount still reports its bytes, so the tail is hashed
  // before the loop ends.
  while (in) {
    in.read(buffer.data(), buffer.size());
    const auto n = in.gcount();
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) return {};
  }
  // bad() tells a read error apart from a normal end of file.
  if (in.bad()) return {};
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) return {};
  std::string hex;
  // Two lowercase hex digits per byte, so 32 bytes become 64 characters.
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string outcome_name(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::Saved:
      return "saved";
    case DownloadOutcome::Empty:
      return "empty";
    case DownloadOutcome::Skipped:
      return "skipped";
    case DownloadOutcome::Cancelled:
      return "cancelled";
    case DownloadOutcome::Failed:
      return "failed";
  }
  // Reached only for a value outside the listed enumerators.
  return "failed";
}

std::string upload_outcome_name(UploadAttempt::Result result) {
  switch (result) {
    case UploadAttempt::Result::Sent:
      return "sent";
    case UploadAttempt::Result::Failed:
      return "failed";
    case UploadAttempt::Result::Skipped:
      return "skipped";
  }
  return "failed";
}

// A sensor the station takes: its data waits ("Download ready"), or a
// download of it was cut short ("Downloading"; the download itself decides
// from its journal whether that one was ours), and no other central holds it.
bool wants_download(const NimbaDevice& device) {
  const auto& adv = device.adv_data();
  // Without an advertised status nothing is taken; an unknown byte-stream flag counts as free.
  if (!adv.status || adv.bytestream_occupied.value_or(false)) return false;
  return *adv.status == DeviceStatus::DOWNLOAD_READY || *adv.status == DeviceStatus::DOWNLOADING;
}

// Waits `s`, ending early once `stop` is set.
void wait_unless_stopped(double s, const CancelFlag& stop) {
  // The stop flag is checked every 20 ms, so a stop ends the wait within about that long.
  const auto until = Clock::now() + seconds(s);
  while (!stop.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

class Station {
 public:
  Station(const StationSettings& settings, const StationListener& listener, const CancelFlag& stop,
          PortLister list_ports)
      : settings_(settings), listener_(listener), stop_(stop), list_ports_(std::move(list_ports)) {
    // The ledger is opened here, before run_station submits any loop, so an exception from opening
    // leaves the run before any dongle is used.
    if (settings_.ledger_file) ledger_ = std::make_unique<Ledger>(*settings_.ledger_file);
  }

  // One dongle's loop (a BLE worker, for the whole run).
  void dongle_loop(qfa::BleBlueGigaClient& dongle) {
    // Set before the scan, so in once mode a failed scan also counts as this loop's single scan.
    bool scanned = false;
    while (!stop_.load()) {
      // Queued work is always drained before scanning again.
      if (auto device = take()) {
        download(dongle, device);
        continue;
      }
      // With once, after its scan the loop ends as soon as take() finds nothing.
      if (settings_.once && scanned) break;
      scanned = true;
      try {
        const auto result = dongle.scan_devices(std::nullopt, qfa::NotSet, settings_.scan_s);
        std::vector<std::shared_ptr<NimbaDevice>> found;
        for (const auto& device : result.devices)
          if (is_sensor(*device)) found.push_back(as_nimba(device));
        seen(found);
      } catch (const std::exception& e) {
        logger()->warn("{}: scan on {} failed: {}", TAG, dongle.port(), e.what());
        // Pauses scan_s before the next attempt; in once mode the loop ends on its next pass
        // instead.
        if (!settings_.once) wait_unless_stopped(settings_.scan_s, stop_);
      }
    }
  }

  // A copy taken under the lock; stopped reflects the flag at the time of the call.
  StationSummary summary() {
    std::lock_guard lock(mutex_);
    auto out = summary_;
    out.stopped = stop_.load();
    return out;
  }

 private:
  // One entry per address, created on first lookup and kept for the whole run.
  struct Tracked {
    std::shared_ptr<NimbaDevice> device;
    bool seen = false;
    Clock::time_point last_seen{};
    std::optional<DeviceStatus> status;
    bool queued = false;
    bool running = false;
    int failures = 0;
    Clock::time_point next_try{};
    // The state it was left in when its download ended without failing: not
    // queued again while it still advertises that state.
    std::optional<DeviceStatus> ended_in;
  };

  void emit(StationEvent event) {
    // Events are dropped when no listener is set. A listener that throws is only logged, so it
    // cannot end a dongle's loop.
    if (!listener_) return;
    std::lock_guard lock(listener_mutex_);
    try {
      listener_(event);
    } catch (const std::exception& e) {
      logger()->warn("{}: event listener failed: {}", TAG, e.what());
    }
  }

  static StationEvent event_for(StationEventKind kind, const NimbaDevice& device, std::string signal = {}) {
    StationEvent e;
    e.kind = kind;
    e.address = device.address();
    // The address stands in for the name when the sensor advertises none.
    e.name = device.name().value_or(device.address());
    e.signal = std::move(signal);
    return e;
  }

  // A ledger change; its failure is logged, never the station's end.
  template <typename F>
  void with_ledger(std::string_view what, F&& f) {
    if (!ledger_) return;
    std::lock_guard lock(ledger_mutex_);
    try {
      f(*ledger_);
    } catch (const std::exception& e) {
      logger()->warn("{}: ledger not written ({}): {}", TAG, what, e.what());
    }
  }

  void note_sensor(const NimbaDevice& device) {
    const auto now = wall_us();
    SensorRecord r;
    r.address = device.address();
    try {
      // The conversion may throw; ant_id is then left at its default.
      r.ant_id = ble_addr_to_ant(device.address());
    } catch (const std::exception&) {
    }
    r.name = device.name().value_or("");
    r.first_seen_us = now;
    r.last_seen_us = now;
    r.last_state = std::string(status_name(device.adv_data().status.value_or(DeviceStatus::UNKNOWN)));
    with_ledger("sensor", [&](Ledger& l) { l.note_sensor(r); });
  }

  // Updates tracking for one scan's sensors and queues those eligible. Events and ledger writes
  // happen after mutex_ is released, so a slow listener or ledger does not hold up other loops'
  // take() or seen().
  void seen(const std::vector<std::shared_ptr<NimbaDevice>>& found) {
    const auto now = Clock::now();
    const auto reach = seconds(settings_.reach_s);
    std::vector<StationEvent> arrivals;
    std::vector<std::shared_ptr<NimbaDevice>> changed;
    {
      std::lock_guard lock(mutex_);
      for (const auto& device : found) {
        auto& t = tracked_[device->address()];
        // A first sighting, or a gap longer than reach_s. For example, with reach_s 30, a sensor
        // last seen 45 s ago counts as arriving, so its failures and back-off are cleared.
        const bool came = !t.seen || now - t.last_seen > reach;
        const auto status = device->adv_data().status;
        if (came) {
          // Back in reach after a while: a new arrival, tried at once.
          t.failures = 0;
          t.next_try = {};
        }
        // The ledger is touched only on arrival or on a status change, not on every scan.
        if (came || t.status != status) changed.push_back(device);
        t.seen = true;
        t.last_seen = now;
        t.device = device;
        t.status = status;
        // A finished sensor becomes eligible again once it advertises a state other than the one
        // it was left in.
        if (t.ended_in && t.ended_in != status) t.ended_in.reset();
        // Skipped if already queued or running, if left in its current state, if not wanting a
        // download, or if still in back-off.
        if (t.queued || t.running || t.ended_in || !wants_download(*device) || now < t.next_try) continue;
        t.queued = true;
        queue_.push_back(device->address());
        // Arrived is sent only when a sensor is queued with no failures, not for retries;
        // wants_download guarantees that status is set here.
        if (t.failures == 0) {
          auto e = event_for(StationEventKind::Arrived, *device);
          e.text = std::string(status_name(*status));
          arrivals.push_back(std::move(e));
        }
      }
    }
    for (auto& e : arrivals) emit(std::move(e));
    for (const auto& device : changed) note_sensor(*device);
  }

  // The oldest queued sensor still in reach, marked running; null when none.
  std::shared_ptr<NimbaDevice> take() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    while (!queue_.empty()) {
      const auto address = queue_.front();
      queue_.pop_front();
      // Every queued address already has an entry, put there by seen().
      auto& t = tracked_[address];
      t.queued = false;
      // Gone meanwhile: queued again when a scan finds it. A single pass
      // tries every sensor its scans found, so that none is left out
      // without a word (gone, its download fails and says so).
      if (!settings_.once && now - t.last_seen > seconds(settings_.reach_s)) continue;
      // running keeps seen() from queuing it again during the download.
      t.running = true;
      return t.device;
    }
    return nullptr;
  }

  // Called once per sensor when download() finishes, whatever the outcome.
  void ended(const std::string& address, bool failed, std::optional<DeviceStatus> left_in) {
    std::lock_guard lock(mutex_);
    auto& t = tracked_[address];
    const auto now = Clock::now();
    t.running = false;
    // In contact until now: connected, it did not advertise.
    t.last_seen = now;
    if (failed) {
      ++t.failures;
      // For example, with first 60 and max 1800: the first failure waits 60 s, the second 120 s,
      // and the sixth would be 1920 s, capped at 1800 s.
      t.next_try = now + seconds(backoff_s(t.failures, settings_.backoff_first_s, settings_.backoff_max_s));
    } else if (left_in) {
      t.failures = 0;
      t.ended_in = left_in;
    }
  }

  void download(qfa::BleBlueGigaClient& dongle, const std::shared_ptr<NimbaDevice>& device) {
    std::vector<const char*> signals;
    // The preview goes first, then the logging data.
    if (settings_.preview) signals.push_back(SENSOR_PREVIEW);
    signals.push_back(SENSOR_LOGGING);
    bool failed = false;
    bool cancelled = false;
    // Defaults to the state advertised when the sensor was taken.
    std::optional<DeviceStatus> left_in = device->adv_data().status;
    for (const char* signal : signals) {
      if (stop_.load()) {
        cancelled = true;
        break;
      }
      const auto result = download_signal(dongle, device, signal);
      if (result.outcome == DownloadOutcome::Failed) failed = true;
      if (result.outcome == DownloadOutcome::Cancelled) cancelled = true;
      // Only the logging download decides the state the sensor is left in. A written state wins;
      // after a save with nothing written, DOWNLOADING is assumed, so the sensor is not queued
      // again while it still advertises that state.
      if (std::string_view(signal) == SENSOR_LOGGING) {
        if (result.status_set) {
          left_in = result.status_set;
        } else if (result.outcome == DownloadOutcome::Saved && settings_.download.after == AfterDownload::None) {
          left_in = DeviceStatus::DOWNLOADING;
        }
      }
    }
    ended(device->address(), failed, cancelled ? std::nullopt : left_in);
  }

  DeviceDownloadResult download_signal(qfa::BleBlueGigaClient& dongle, const std::shared_ptr<NimbaDevice>& device,
                                       const char* signal) {
    emit(event_for(StationEventKind::Started, *device, signal));
    const auto started = wall_us();
    // Fractions become Progress events, and device messages go to the log.
    Notify notify = [&](const qfa::ProgressUpdate& update) {
      if (const auto* fraction = std::get_if<double>(&update)) {
        auto e = event_for(StationEventKind::Progress, *device, signal);
        e.fraction = *fraction;
        emit(std::move(e));
      } else if (const auto* message = std::get_if<qfa::DeviceMessage>(&update)) {
        logger()->info("{}: [{}] {}", TAG, device->address(), message->message);
      }
    };
    DeviceDownloadResult result;
    try {
      // Every exception becomes a failure of this sensor, so the loop goes on and the sensor is
      // retried after back-off.
      result = download_device_data(dongle, device, signal, settings_.download, notify, stop_, list_ports_);
    } catch (...) {
      // A file that may not be written (PermissionError) ends a download
      // job; here it is this sensor's failure, tried again later.
      result = DeviceDownloadResult{};
      result.outcome = DownloadOutcome::Failed;
      result.error = qfa::error_text(std::current_exception());
    }
    // The ledger is written before the events for this signal are sent.
    record(*device, signal, started, result);
    announce(*device, signal, result);
    return result;
  }

  void announce(const NimbaDevice& device, const char* signal, const DeviceDownloadResult& result) {
    switch (result.outcome) {
      case DownloadOutcome::Saved: {
        auto saved = event_for(StationEventKind::Saved, device, signal);
        saved.file = result.file;
        // The integrity line goes out as the Saved event's text.
        if (result.saved) saved.text = result.saved->integrity;
        emit(std::move(saved));
        if (result.saved) {
          const auto& upload = result.saved->upload;
          // Any upload result other than Sent, including Skipped, is reported as UploadFailed.
          auto e = event_for(upload.result == UploadAttempt::Result::Sent ? StationEventKind::Uploaded
                                                                          : StationEventKind::UploadFailed,
                             device, signal);
          e.file = result.file;
          e.text = upload.answer;
          emit(std::move(e));
        }
        break;
      }
      case DownloadOutcome::Empty: {
        auto e = event_for(StationEventKind::Skipped, device, signal);
        e.text = std::string(EMPTY_TEXT);
        emit(std::move(e));
        break;
      }
      case DownloadOutcome::Skipped: {
        auto e = event_for(StationEventKind::Skipped, device, signal);
        e.text = "not in a state to download";
        emit(std::move(e));
        break;
      }
      case DownloadOutcome::Failed: {
        auto e = event_for(StationEventKind::Failed, device, signal);
        e.text = result.error;
        emit(std::move(e));
        break;
      }
      case DownloadOutcome::Cancelled:
        break;
    }
    if (result.status_set) {
      auto e = event_for(StationEventKind::StateSet, device, signal);
      e.text = std::string(status_name(*result.status_set));
      emit(std::move(e));
    }
    // The counts are per signal, so a preview and a logging download of one sensor can each add
    // one; a failed address is listed only once.
    std::lock_guard lock(mutex_);
    if (result.outcome == DownloadOutcome::Saved) ++summary_.saved;
    if (result.outcome == DownloadOutcome::Failed) {
      ++summary_.failed;
      if (std::find(summary_.failed_addresses.begin(), summary_.failed_addresses.end(), device.address()) ==
          summary_.failed_addresses.end())
        summary_.failed_addresses.push_back(device.address());
    }
  }

  void record(const NimbaDevice& device, const char* signal, std::int64_t started,
              const DeviceDownloadResult& result) {
    DownloadRecord d;
    d.address = device.address();
    d.signal = signal;
    d.started_us = started;
    d.ended_us = wall_us();
    d.buckets = result.buckets;
    if (result.saved) {
      d.rows = result.saved->rows;
      d.first_sample_us = result.saved->first_us;
      d.last_sample_us = result.saved->last_us;
      d.integrity = result.saved->integrity;
    }
    if (result.file) {
      d.file = result.file->string();
      std::error_code ec;
      const auto size = std::filesystem::file_size(*result.file, ec);
      // The size stays unset if the file cannot be read for it; sha256_of likewise leaves the hash
      // empty.
      if (!ec) d.size = static_cast<std::int64_t>(size);
      d.sha256 = sha256_of(*result.file);
    }
    d.outcome = outcome_name(result.outcome);
    d.error = result.error;
    with_ledger("download", [&](Ledger& l) {
      // A file recorded already (a run ended before the state write, and
      // this one only wrote that) is not a second download.
      if (!d.file.empty()) {
        LedgerQuery query;
        query.address = d.address;
        // A match needs the same file, signal and outcome among this address's earlier downloads.
        for (const auto& earlier : l.downloads(query))
          if (earlier.file == d.file && earlier.signal == d.signal && earlier.outcome == d.outcome) return;
      }
      l.add_download(d);
    });
    if (result.saved && result.file) {
      const auto& upload = result.saved->upload;
      with_ledger("upload", [&](Ledger& l) {
        UploadRecord u;
        u.file = result.file->string();
        // The attempt count continues from the file's earlier record, starting at 1 for a new
        // file.
        if (const auto earlier = l.upload(u.file)) u.attempts = earlier->attempts;
        ++u.attempts;
        u.last_attempt_us = upload.at_us;
        u.outcome = upload_outcome_name(upload.result);
        u.answer = upload.answer;
        l.note_upload(u);
      });
    }
  }

  // References to run_station's arguments, which outlive the Station built there.
  const StationSettings& settings_;
  const StationListener& listener_;
  const CancelFlag& stop_;
  const PortLister list_ports_;
  std::unique_ptr<Ledger> ledger_;

  std::mutex mutex_;  // guards the three below
  std::map<std::string, Tracked> tracked_;
  std::deque<std::string> queue_;  // addresses, oldest first
  StationSummary summary_;

  std::mutex listener_mutex_;
  std::mutex ledger_mutex_;
};

}  // namespace

// Download settings and the per-user ledger file, with the four times taken from environment
// variables by seconds_setting.
StationSettings StationSettings::from_environment(std::filesystem::path folder, AfterDownload after, bool preview,
                                                  bool once) {
  StationSettings s;
  s.download = DownloadSettings::from_environment(std::move(folder), false);
  s.download.after = after;
  s.preview = preview;
  s.once = once;
  s.scan_s = seconds_setting("VELMORA_STATION_SCAN_S");
  s.reach_s = seconds_setting("VELMORA_STATION_REACH_S");
  s.backoff_first_s = seconds_setting("VELMORA_STATION_BACKOFF_FIRST_S");
  s.backoff_max_s = seconds_setting("VELMORA_STATION_BACKOFF_MAX_S");
  s.ledger_file = Ledger::default_file();
  return s;
}

// first_s times 2 to the power failures-1, capped at max_s. For example, (3, 60, 1800) gives 240;
// failures below 1 give 0.
double backoff_s(int failures, double first_s, double max_s) {
  if (failures < 1) return 0.0;
  // 2^30 times any first wait is beyond every maximum already.
  const double wait = std::ldexp(first_s, std::min(failures - 1, 30));
  return std::min(wait, max_s);
}

std::string_view station_event_name(StationEventKind kind) {
  switch (kind) {
    case StationEventKind::Arrived:
      return "arrived";
    case StationEventKind::Started:
      return "started";
    case StationEventKind::Progress:
      return "progress";
    case StationEventKind::Saved:
      return "saved";
    case StationEventKind::Uploaded:
      return "uploaded";
    case StationEventKind::UploadFailed:
      return "upload-failed";
    case StationEventKind::StateSet:
      return "state";
    case StationEventKind::Skipped:
      return "skipped";
    case StationEventKind::Failed:
      return "failed";
  }
  return "failed";
}

StationSummary run_station(BleWorkExecutor& pool, const StationSettings& settings, const StationListener& listener,
                           const CancelFlag& stop) {
  // The loops hold a reference to this local Station, so every future is waited on below before it
  // goes out of scope.
  Station station(settings, listener, stop, pool.port_lister());
  std::vector<qfa::Future<void>> loops;
  for (std::size_t i = 0; i < pool.worker_count(); ++i)
    loops.push_back(pool.submit("station", [&station](qfa::BleBlueGigaClient& dongle) { station.dongle_loop(dongle); }));
  std::exception_ptr first_failure;
  std::size_t failed_loops = 0;
  // Every loop is waited on, even after one fails, because the others still use station.
  for (auto& loop : loops) {
    try {
      loop.result();
    } catch (...) {
      ++failed_loops;
      if (!first_failure) first_failure = std::current_exception();
      logger()->warn("{}: a dongle's loop ended: {}", TAG, qfa::error_text(std::current_exception()));
    }
  }
  // Not one dongle could be used: that is the run's failure.
  if (first_failure && failed_loops == loops.size()) std::rethrow_exception(first_failure);
  // When at least one loop ended normally, failed loops are only logged and the summary is
  // returned.
  return station.summary();
}

}  // namespace device_gui::ops
