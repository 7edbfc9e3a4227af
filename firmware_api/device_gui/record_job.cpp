/*
 * Runs the Record tab's device jobs: listing sensors, erasing storage, starting recording, and
 * reading recorded buckets into CSV files. Each job walks its devices in order. for_each_device
 * opens a BLE channel and a SignalStorage per device and turns request and value errors into row
 * messages, while record_read keeps its own retry loop so it can resume a readout from the last
 * bucket state. Read results gather in StorageElement records, and save_elements turns each into
 * CSV text through join_elements and record_csv_text, names it with record_file_path, and writes
 * it with write_new_file and sync_folder. CancelSignal and UnsavedRecordings carry state between
 * the GUI thread, a read and a later erase: the read marks what it could not save, and the erase
 * checks those marks before touching a device.
 */
#include "firmware_api/device_gui/record_job.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string_view>

#include "firmware_api/core/errors.hpp"
#include "firmware_api/core/filename.hpp"
#include "firmware_api/core/log.hpp"
#include "firmware_api/rest/rest.hpp"
#include "firmware_api/sensor/storage_format.hpp"
#include "firmware_api/sensor/time_util.hpp"

namespace quarnel_firmware_api::device_gui {

namespace {

// Logger name for every log::get call below, so all record-job messages land under one logger.
constexpr const char* LOGGER = "quarnel_firmware_api.device_gui.record_module";

// Row label: the device's name when it has one, else its address, so a nameless device still shows
// something; the address and pointer come along to identify the row.
DeviceRef ref_of(const BleDevicePtr& device) {
  return DeviceRef{device->name().value_or(device->address()), device->address(), device};
}

// Every per-device status line below goes through here as a DeviceMessage for that device's row.
void post(ProgressNotifier<RecordUpdate>& notifier, const BleDevicePtr& device, std::string text) {
  notifier.notify(DeviceMessage{ref_of(device), std::move(text)});
}

// Passes the connect timeout, retry count and client options from the settings to
// ble_with_bled112_device. The transmission serial settings are copied into the optional only when
// present, so an absent setting arrives as nullopt.
std::unique_ptr<JsonRestClient> open_channel(const BleDevicePtr& device, const std::string& adapter_port,
                                             const RecordSettings& settings) {
  std::optional<TransmissionSettings> transmission;
  if (settings.device_settings.transmission_serial_settings) {
    transmission = *settings.device_settings.transmission_serial_settings;
  }
  return ble_with_bled112_device(adapter_port, device->address(), settings.device_settings.connect_timeout,
                                 settings.device_settings.connect_retries, transmission, settings.client_options);
}

// A null stop signal counts as never set, so a job without a window signal runs every device.
bool stopped(const RecordSettings& settings) { return settings.stop && settings.stop->is_set(); }

// Waits `seconds`, or less once the window has closed; true when it has.
bool pause_or_stop(const RecordSettings& settings, double seconds) {
  // With a stop signal the pause ends early once it is set. Without one the full time is slept and
  // the result is false, so a poll loop then ends only when the device does.
  if (settings.stop) return settings.stop->wait_for(seconds);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return false;
}

// An empty port means no dongle. The whole job then fails with a RuntimeError before any device is
// touched, instead of posting one message per device.
void check_port(const std::string& adapter_port) {
  if (adapter_port.empty()) throw RuntimeError("No BLE adapter found. Plug in a BLE adapter.");
}

// One short job per device: request and value errors go into the device's
// row and the next device follows.
template <typename Fn>
void for_each_device(ProgressNotifier<RecordUpdate>& notifier, const std::vector<BleDevicePtr>& devices,
                     const std::string& adapter_port, const RecordSettings& settings, Fn fn) {
  check_port(adapter_port);
  for (const auto& device : devices) {
    // The window has closed: a device not started is left alone.
    if (stopped(settings)) break;
    post(notifier, device, "Connecting to device");
    try {
      // The client, its scope and the storage are locals of the try block. They are destroyed, the
      // scope before the client, at the end of each device's pass and before any error is posted.
      auto client = open_channel(device, adapter_port, settings);
      auto scope = client->scoped();
      SignalStorage storage(*client);
      fn(device, storage);
    } catch (const RequestError& e) {
      post(notifier, device, std::string("There has been a request error: ") + e.what());
    } catch (const ValueError& e) {
      post(notifier, device, std::string("There has been an unrecoverable error: ") + e.what());
    }
  }
}

// The readout of one device across its attempts.
struct StorageElement {
  // record_read compares this pointer with its device list to find the devices it never reached.
  BleDevicePtr device;
  // The requested ids this device reports, in the device's order. One file is saved for each of
  // them, even when no bucket arrived.
  std::vector<std::string> sensors;
  // Replaced after each attempt by the state of the last bucket received; done() decides whether
  // this device's files are named incomplete.
  ReadoutState state;
  // Only buckets carrying data, grouped by sensor id. A sensor with no bucket has no entry and is
  // saved as an empty table.
  std::map<std::string, std::vector<BucketStreamElement>> data;
};

// Writes `text` into a new file at `path` and syncs it to disk. False when
// the name has been taken meanwhile (nothing written). A file that could not
// be written whole is removed, so that no complete-looking name stands for a
// file cut short; its data is still on the sensor, which may not be erased.
bool write_new_file(const std::filesystem::path& path, const std::string& text) {
  // O_EXCL makes creation fail when the name exists, so a name taken after record_file_path chose
  // it is never overwritten. The 0666 mode is narrowed by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // EEXIST is the only failure reported as false; the caller then asks for a fresh name.
    if (errno == EEXIST) return false;
    throw IOError(fmt::format("Cannot create {}: {}", path.string(), std::strerror(errno)));
  }
  std::string error;
  std::size_t done = 0;
  // write may store fewer bytes than asked, so the loop advances by what was written until the
  // whole text is out; EINTR repeats the same chunk.
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync runs only when every byte was written, and the first error found is the one reported.
  // close is attempted in every case, so the descriptor is released even after a failed write.
  if (error.empty() && ::fsync(fd) != 0) error = std::strerror(errno);
  if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (!error.empty()) {
    ::unlink(path.c_str());
    throw IOError(fmt::format("Cannot write {}: {}", path.string(), error));
  }
  return true;
}

// Makes the new names in `folder` durable. File systems that cannot sync a
// folder say EINVAL; their entries are as durable as they get.
void sync_folder(const std::filesystem::path& folder) {
  // An empty parent means the file was created in the current directory, which is then the folder
  // synced.
  const auto name = folder.empty() ? std::filesystem::path(".") : folder;
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw IOError(fmt::format("Cannot open {}: {}", name.string(), std::strerror(errno)));
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  // errno is saved before close can overwrite it, so the message names the fsync error.
  const int error = errno;
  ::close(fd);
  if (!ok) throw IOError(fmt::format("Cannot sync {}: {}", name.string(), std::strerror(error)));
}

// Saves one file per device and sensor and records in `unsaved` what was
// not saved whole. A failed file does not stop the others; the first
// failure is returned once all were tried.
std::exception_ptr save_elements(ProgressNotifier<RecordUpdate>& notifier, std::vector<StorageElement>& elements,
                                 const std::string& data_path, const std::string& file_name, bool cancelled,
                                 UnsavedRecordings& unsaved) {
  const auto logger = log::get(LOGGER);
  // One time for the whole save, so every file of this read gets the same yymmdd_HHMM stamp.
  const auto when = std::chrono::system_clock::now();
  std::exception_ptr first_failure;
  for (auto& element : elements) {
    // A device's files are named incomplete when the read was cancelled or its readout did not
    // reach its end, for example after the device ran out of value-error retries.
    const bool incomplete = cancelled || !element.state.done();
    const auto& address = element.device->address();
    bool all_saved = true;
    for (const auto& sensor : element.sensors) {
      post(notifier, element.device, "Saving data to csv...");
      try {
        // Without an entry the table stays empty, and the file holds only the separator line.
        auto found = element.data.find(sensor);
        std::optional<TimeSeriesTable> table;
        // The buckets are moved into join_elements, so the save consumes the element's data.
        if (found != element.data.end()) table = join_elements(std::move(found->second));
        const auto text = record_csv_text(table);
        std::filesystem::path path;
        // record_file_path skips existing names, but a name can still be taken before open;
        // write_new_file then returns false, and the next call picks the next free counter.
        do {
          path = record_file_path(data_path, when, file_name, element.device->name().value_or(""), address, sensor,
                                  incomplete);
        } while (!write_new_file(path, text));
        // The folder is synced after each file, so the new entry is on disk before the sensor's
        // mark changes.
        sync_folder(path.parent_path());
        // An incomplete file keeps a mark, so a later erase still refuses the device. Only a file
        // saved whole lifts the mark through saved().
        if (incomplete) {
          unsaved.mark(address, sensor, fmt::format("the last read saved {} incomplete ({})", sensor, INCOMPLETE_SUFFIX));
        } else {
          unsaved.saved(address, sensor);
        }
      } catch (const std::exception& e) {
        log::log_error(logger, spdlog::level::err, "unexpected error", std::current_exception(), true);
        post(notifier, element.device, std::string("Unexpected exception: ") + e.what());
        unsaved.mark(address, sensor, fmt::format("the last read could not save {} to a file", sensor));
        all_saved = false;
        if (!first_failure) first_failure = std::current_exception();
      }
    }
    // Posted only when every sensor of the device got a file, incomplete ones included.
    if (all_saved) post(notifier, element.device, "Data saved");
  }
  return first_failure;
}

// Zero-padded to two digits, for example 7 gives "07"; used to build the file-name stamp.
std::string two(int value) { return fmt::format("{:02d}", value); }

// "YYYY-MM-DD hh:mm:ss.ffffff" of a time stamp in `zone`.
std::string local_text(std::int64_t timestamp_us, const std::shared_ptr<const TimeZone>& zone) {
  // local() applies the zone's offset to the UTC instant. Flooring to days then splits it into a
  // calendar date and a time of day.
  const DateTime when{UtcTime{Microseconds{timestamp_us}}, zone};
  const auto local = when.local();
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  // hh_mm_ss at microsecond precision yields the fraction as subseconds, so 250 µs past a second
  // prints as ".000250".
  const std::chrono::hh_mm_ss<Microseconds> time{local - day};
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), time.subseconds().count());
}

std::string value_text(const Column& column, std::size_t row, const std::shared_ptr<const TimeZone>& zone) {
  if (column.type() == ColumnType::Timestamp) {
    const auto value = column.at(row);
    // NAT and negative time stamps give an empty cell, not a date before the epoch. Other columns
    // print their value through std::to_string.
    return value == NAT || value < 0 ? std::string{} : local_text(value, zone);
  }
  return std::to_string(column.at(row));
}

}  // namespace

// The flag is set under the lock, and waiters are woken after the lock is released. The predicate
// in wait_for still sees a set that happened before the wait began.
void CancelSignal::set() {
  {
    std::lock_guard lock(mutex_);
    set_ = true;
  }
  cv_.notify_all();
}

// Clearing wakes no one; waiters sleep on until a later set or their timeout.
void CancelSignal::clear() {
  std::lock_guard lock(mutex_);
  set_ = false;
}

bool CancelSignal::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

// Only records that the read has ended. set_ is untouched, so a finished signal can still report
// set.
void CancelSignal::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
}

bool CancelSignal::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool CancelSignal::wait_for(double seconds) const {
  std::unique_lock lock(mutex_);
  // Returns the predicate's value: true when set_ was seen, whether before or during the wait, and
  // false when the time ran out. Spurious wakeups are absorbed by the predicate.
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return set_; });
}

void UnsavedRecordings::mark(const std::string& address, const std::string& sensor_id, std::string reason) {
  std::lock_guard lock(mutex_);
  // A second mark for the same address and sensor replaces the earlier reason, so each sensor
  // carries at most one.
  marks_[address][sensor_id] = std::move(reason);
}

void UnsavedRecordings::saved(const std::string& address, const std::string& sensor_id) {
  std::lock_guard lock(mutex_);
  const auto found = marks_.find(address);
  if (found == marks_.end()) return;
  found->second.erase(sensor_id);
  // Dropping a device's last mark removes its entry, so why_not_erase then returns nothing for it.
  if (found->second.empty()) marks_.erase(found);
}

void UnsavedRecordings::narrow(const std::string& address, const std::vector<std::string>& sensor_ids) {
  std::lock_guard lock(mutex_);
  const auto found = marks_.find(address);
  if (found == marks_.end()) return;
  auto& marks = found->second;
  // The empty sensor id is the device-level mark that record_read sets for a device it did not
  // reach.
  const auto device_mark = marks.find("");
  if (device_mark == marks.end()) return;
  const auto reason = device_mark->second;
  marks.erase(device_mark);
  // try_emplace keeps an existing sensor mark and its reason; only sensors without a mark inherit
  // the device reason.
  for (const auto& id : sensor_ids) marks.try_emplace(id, reason);
  // With an empty sensor_ids list, the device mark is removed and nothing replaces it, which
  // clears the device.
  if (marks.empty()) marks_.erase(found);
}

std::optional<std::string> UnsavedRecordings::why_not_erase(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto found = marks_.find(address);
  if (found == marks_.end()) return std::nullopt;
  std::string out;
  // Reasons are joined with "; " in sensor-id order, the map's order; for example, two marks give
  // "reason A; reason B".
  for (const auto& [sensor, reason] : found->second) out += (out.empty() ? "" : "; ") + reason;
  return out;
}

std::string record_sensor_list(ProgressNotifier<RecordUpdate>& notifier, const std::vector<BleDevicePtr>& devices,
                               const std::string& adapter_port, const RecordSettings& settings) {
  for_each_device(notifier, devices, adapter_port, settings, [&](const BleDevicePtr& device, SignalStorage& storage) {
    // Each device's ids go out as their own SensorIds update. The returned text is the same
    // however many devices succeeded.
    notifier.notify(SensorIds{storage.sensor_list()});
    post(notifier, device, "Sensors added");
  });
  return RECORD_SENSOR_LIST_DONE;
}

EraseOutcome record_clear_storage(ProgressNotifier<RecordUpdate>& notifier, const std::vector<BleDevicePtr>& devices,
                                  const std::shared_ptr<UnsavedRecordings>& unsaved, const std::string& adapter_port,
                                  const RecordSettings& settings) {
  // Checked first, so an erase without an adapter throws even when every device would be refused.
  check_port(adapter_port);
  EraseOutcome outcome;
  std::size_t erased = 0;
  for (const auto& device : devices) {
    if (stopped(settings)) break;
    // Checked when the erase runs, not when it was asked for: a read queued
    // before it has marked by then what it could not save.
    if (const auto why = unsaved->why_not_erase(device->address())) {
      // A refused device is reported in the outcome rather than as progress, and counts as not
      // erased.
      outcome.refused.push_back(
          DeviceMessage{ref_of(device), ERASE_REFUSED_PREFIX + *why + ". Save its data with \"Stop record and save\" first."});
      continue;
    }
    // Each device goes through for_each_device alone, so its request or value error is posted in
    // its row and the loop moves on. Such a device is not counted as erased.
    for_each_device(notifier, {device}, adapter_port, settings,
                    [&](const BleDevicePtr& one, SignalStorage& storage) {
                      post(notifier, one, "Erasing storage");
                      // record(true) runs before the erase, and the first loop waits until
                      // is_initializing() is false before erase_start is sent.
                      storage.record(true);
                      // Polled here, not in SignalStorage::erase: a device
                      // that never finishes must not hold a closed window.
                      // Stopped so, the log keeps what became of the sensor.
                      const auto stopped_at = [&](const char* what) {
                        log::get(LOGGER)->warn("[{}] Erase stopped as the window closed: {}", one->address(), what);
                      };
                      while (storage.is_initializing()) {
                        if (pause_or_stop(settings, settings.erase_poll_interval_s)) {
                          stopped_at("recording stopped, storage not erased");
                          return;
                        }
                      }
                      storage.erase_start();
                      // erase_check is polled until it returns false, which is taken here as the
                      // end of the erase.
                      while (storage.erase_check()) {
                        if (pause_or_stop(settings, settings.erase_poll_interval_s)) {
                          stopped_at("erase started, its end not seen");
                          return;
                        }
                      }
                      post(notifier, one, "Erase complete");
                      // Counted only after the end was seen; a poll ended by the stop signal
                      // returns without counting.
                      ++erased;
                    });
  }
  // For example, three devices with one refused give "Storage erased on 2 of 3 devices".
  outcome.result = erased == devices.size() ? std::string(RECORD_ERASED)
                                            : fmt::format("Storage erased on {} of {} devices", erased, devices.size());
  return outcome;
}

std::string record_start(ProgressNotifier<RecordUpdate>& notifier, const std::vector<BleDevicePtr>& devices,
                         const std::string& adapter_port, const RecordSettings& settings) {
  for_each_device(notifier, devices, adapter_port, settings, [&](const BleDevicePtr& device, SignalStorage& storage) {
    // Called with its default argument, unlike the read and the erase, which pass true.
    storage.record();
    post(notifier, device, "Recording started");
  });
  return RECORD_STARTED;
}

std::string record_read(ProgressNotifier<RecordUpdate>& notifier, const std::vector<BleDevicePtr>& devices,
                        const std::vector<std::string>& sensors, const std::string& data_path,
                        const std::string& file_name, const std::shared_ptr<CancelSignal>& cancel,
                        const std::shared_ptr<UnsavedRecordings>& unsaved, const std::string& adapter_port,
                        const RecordSettings& settings) {
  // Marks the cancel signal finished on every way out of record_read, return or exception, since
  // the destructor also runs during unwinding.
  struct Finish {
    CancelSignal& signal;
    ~Finish() { signal.finish(); }
  } finish{*cancel};
  check_port(adapter_port);
  const auto logger = log::get(LOGGER);
  std::vector<StorageElement> elements;
  std::exception_ptr failure;
  bool cancelled = false;

  for (const auto& device : devices) {
    if (cancel->is_set()) break;
    post(notifier, device, "Connecting to device");
    // Set once the device's readout is initialised. Null means no attempt got that far, so the
    // next attempt starts over with sensor_list.
    StorageElement* element = nullptr;
    // Reset to the full count whenever a bucket arrives, so only value errors in a row, with no
    // bucket between, use it up.
    int budget = settings.value_error_attempts;
    bool retry = true;
    // Each pass opens a fresh channel. retry is set only by the handlers below, and a set cancel
    // ends the retries.
    while (retry && !cancel->is_set()) {
      retry = false;
      try {
        auto client = open_channel(device, adapter_port, settings);
        auto scope = client->scoped();
        SignalStorage storage(*client);
        if (!element) {
          post(notifier, device, "Reading from device");
          storage.record(true);
          std::vector<std::string> ids;
          const auto all_ids = storage.sensor_list();
          // Turns a device-level not-read mark from an earlier read into one mark per sensor, so
          // that saving a sensor later lifts only its own mark.
          unsaved->narrow(device->address(), all_ids);
          // Keeps the requested ids the device reports, in the device's order; a requested id the
          // device lacks is skipped without a message.
          for (const auto& id : all_ids) {
            if (std::find(sensors.begin(), sensors.end(), id) != sensors.end()) ids.push_back(id);
          }
          auto state = storage.readout_initialize(ids);
          elements.push_back(StorageElement{device, ids, std::move(state), {}});
          // The pointer is used only while this device is being read, before the next push_back
          // can move the vector's storage.
          element = &elements.back();
        } else {
          post(notifier, device, "Retrying reading from device");
        }
        std::optional<ReadoutState> last_state;
        // Whatever ends the stream, the next attempt resumes after the last
        // bucket received.
        const auto keep_state = [&] {
          if (last_state) element->state = *last_state;
        };
        try {
          auto stream = storage.readout_stream_buckets(element->state);
          // min() means nothing posted yet, so the first bucket's progress is always sent; after
          // that, progress goes out only once progress_interval_s (0.5 s by default) has passed.
          auto last_post = std::chrono::steady_clock::time_point::min();
          const auto interval = std::chrono::duration<double>(settings.progress_interval_s);
          while (auto item = stream.next()) {
            // The state is moved out of the bucket before it is stored, so stored buckets hold no
            // copy of the readout state.
            last_state = std::move(item->state);
            item->state = ReadoutState();
            const auto now = std::chrono::steady_clock::now();
            if (last_post == std::chrono::steady_clock::time_point::min() || now - last_post >= interval) {
              notifier.notify(item->progress);
              last_post = now;
            }
            // Buckets without data still advance the state and the progress, but are not stored.
            if (item->data) element->data[item->sensor_id].push_back(std::move(*item));
            budget = settings.value_error_attempts;
            // Checked after the bucket is stored, so the bucket in hand is kept and saved.
            if (cancel->is_set()) {
              post(notifier, device, "Reading cancelled");
              cancelled = true;
              break;
            }
          }
        } catch (...) {
          keep_state();
          throw;
        }
        keep_state();
        post(notifier, device, "Data read");
      } catch (const RequestError& e) {
        post(notifier, device, std::string("There has been a request error: ") + e.what());
        // A RequestError without a status code counts as 0 and is not retried. Only 500, 502 and
        // 504 are retried, with no limit other than cancel.
        const auto status = e.status_code().value_or(0);
        if (status == 500 || status == 502 || status == 504) {
          post(notifier, device, fmt::format("Retrying in {:g}s", settings.request_retry_wait_s));
          // The wait ends early on cancel, and the loop condition then stops the retry.
          cancel->wait_for(settings.request_retry_wait_s);
          retry = true;
        }
      } catch (const ValueError& e) {
        post(notifier, device, std::string("There has been an unrecoverable error: ") + e.what());
        // With the default budget of 3, a device gets three retries after value errors in a row;
        // the fourth failure in a row gives up on it.
        if (budget > 0) {
          --budget;
          post(notifier, device, fmt::format("Retrying in {:g}s", settings.value_retry_wait_s));
          cancel->wait_for(settings.value_retry_wait_s);
          retry = true;
        }
      } catch (const std::exception& e) {
        log::log_error(logger, spdlog::level::err, "unexpected error", std::current_exception(), true);
        post(notifier, device, std::string("There has been an unrecoverable error: ") + e.what());
        failure = std::current_exception();
      }
    }
    if (failure) break;
  }
  // A cancel set after the last bucket or during a retry wait still names the files incomplete.
  if (cancel->is_set()) cancelled = true;
  if (!failure) notifier.notify(std::string("Data read"));

  // A device the read never got to has its data on the sensor alone.
  for (const auto& device : devices) {
    // A device without a StorageElement never got past sensor_list, through cancel, failure or
    // failed retries, so it gets the device-level mark.
    const bool reached = std::any_of(elements.begin(), elements.end(),
                                     [&](const StorageElement& e) { return e.device == device; });
    if (!reached) unsaved->mark(device->address(), "", NOT_READ_REASON);
  }
  // A save failure is rethrown before the read failure, so when both happen the caller sees the
  // save error.
  if (auto save_failure = save_elements(notifier, elements, data_path, file_name, cancelled, *unsaved)) {
    std::rethrow_exception(save_failure);
  }
  if (failure) std::rethrow_exception(failure);
  return RECORD_SAVED;
}

std::optional<TimeSeriesTable> join_elements(std::vector<BucketStreamElement> elements) {
  // Sorted by seq, so the table follows sequence order whatever the arrival order.
  std::sort(elements.begin(), elements.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  std::vector<const TimeSeriesTable*> tables;
  for (const auto& element : elements) {
    // The pointers are taken after the sort, which moves the elements and their tables.
    if (element.data) tables.push_back(&*element.data);
  }
  if (tables.empty()) return std::nullopt;
  try {
    return TimeSeriesTable::concat(std::span<const TimeSeriesTable* const>(tables));
  } catch (const std::exception&) {
    // The concat error is nested inside the ValueError, which save_elements reports for this
    // sensor alone.
    std::throw_with_nested(ValueError(CSV_FAILED_TEXT));
  }
}

std::string record_csv_text(const std::optional<TimeSeriesTable>& table) {
  std::string out = std::string(SEPARATOR_LINE) + "\n";
  if (!table) return out;
  // A table without a zone is written in this machine's local zone.
  const auto& zone = table->zone() ? table->zone() : local_zone();
  const auto& index = table->index();
  const bool times = index.holds_time();
  std::optional<std::int64_t> first_time;
  if (times) {
    // The first time stamp that is not NAT or negative sets the header's UTC offset. With none,
    // the offset at the current time is used, so a table of only NAT rows still gets one.
    for (std::size_t r = 0; r < index.size() && !first_time; ++r) {
      if (const auto t = index.at(r); t != NAT && t >= 0) first_time = t;
    }
  }
  const auto offset = zone->utc_offset(
      first_time ? UtcTime{Microseconds{*first_time}}
                 : std::chrono::time_point_cast<Microseconds>(std::chrono::system_clock::now()));
  out += "UTC-OFS=" + utc_offset_text(offset.count());
  const auto& metadata = table->metadata_id();
  if (metadata) out += std::string(",") + TimeSeriesTable::METADATA_LEVEL_NAME;
  // Value columns are labelled by position, 0, 1, 2 and so on, not by name.
  for (std::size_t c = 0; c < table->column_count(); ++c) out += "," + std::to_string(c);
  out += "\n";
  for (std::size_t r = 0; r < table->rows(); ++r) {
    const auto t = index.at(r);
    // A non-time index prints its raw integer.
    out += times ? (t == NAT || t < 0 ? std::string{} : local_text(t, zone)) : std::to_string(t);
    if (metadata) {
      const auto& id = (*metadata)[r];
      out += "," + (id ? std::to_string(*id) : std::string{});
    }
    for (std::size_t c = 0; c < table->column_count(); ++c) out += "," + value_text(table->column(c), r, zone);
    out += "\n";
  }
  return out;
}

std::filesystem::path record_file_path(const std::filesystem::path& data_path, std::chrono::system_clock::time_point when,
                                       const std::string& file_name, const std::string& device_name,
                                       const std::string& device_address, const std::string& sensor_id,
                                       bool incomplete) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // The stamp uses this machine's local time through localtime_r, whatever the data's zone.
  localtime_r(&seconds, &local);
  std::string address = device_address;
  // Colons are dropped from the address, so "AA:BB:CC" becomes "AABBCC"; in the sensor id they
  // become hyphens.
  address.erase(std::remove(address.begin(), address.end(), ':'), address.end());
  std::string sensor = sensor_id;
  std::replace(sensor.begin(), sensor.end(), ':', '-');
  // tm_year counts from 1900 and tm_mon from 0, so tm_year 124 and tm_mon 2 give "24" and "03".
  const std::string stamp = two(local.tm_year % 100) + two(local.tm_mon + 1) + two(local.tm_mday) + "_" +
                            two(local.tm_hour) + two(local.tm_min);
  const auto name_with = [&](std::string_view part) {
    return normalize_filename(stamp + "_" + std::string(part) + "_" + device_name + "_" + address + "_" + sensor +
                              (incomplete ? INCOMPLETE_SUFFIX : ""));
  };
  // File systems take names of at most 255 bytes: a long typed name part is
  // cut (whole characters) so the name, a counter of up to 7 digits and
  // ".csv" fit, and the device and sensor parts always stay.
  constexpr std::size_t max_name_bytes = 255 - 8 - 4;
  std::string part = file_name;
  const auto drop_last_character = [](std::string& text) {
    // Pops one byte, then every UTF-8 continuation byte (10xxxxxx) before it, so a multibyte
    // character goes whole; for example, 'é' (0xC3 0xA9) loses both bytes.
    do text.pop_back();
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80);
  };
  while (part.size() > max_name_bytes) drop_last_character(part);
  auto name = name_with(part);
  // Only the typed part is cut. When the stamp, device and sensor parts alone exceed the limit,
  // the name stays long.
  while (name.size() > max_name_bytes && !part.empty()) {
    drop_last_character(part);
    name = name_with(part);
  }
  // Creates any missing folders on each call; an empty data_path leaves the file in the current
  // directory.
  if (!data_path.empty()) std::filesystem::create_directories(data_path);
  auto path = data_path / (name + ".csv");
  // Counters start at 1 and climb until a free name is found: name.csv, name_1.csv, name_2.csv.
  for (int n = 1; std::filesystem::exists(path); ++n) path = data_path / (name + "_" + std::to_string(n) + ".csv");
  return path;
}

}  // namespace quarnel_firmware_api::device_gui
