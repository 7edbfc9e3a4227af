// The work behind the sample tool's Record tab, without any widget: list the
// recorded signals ("sensors") of devices, erase their storage, start
// recording, and stop recording and read everything recorded into one CSV
// file per device and sensor. Each job walks its devices one after another
// on the first dongle, opening a channel per device
// (`ble_with_bled112_device`) and a `SignalStorage` on it, and reports
// through its progress notifier (a `RecordUpdate`):
//   - `DeviceMessage` (device, text) for the device's row,
//   - a text (`std::string` in a `ProgressUpdate`) for the console,
//   - a fraction (`double`) for the read's progress bar,
//   - `SensorIds` with the sensor ids a device has.
// A request error or another value error of one device is reported in its
// row and the next device follows; any other failure ends the job.
//
// The read ("Stop record and save") retries: after a request error with
// status 500, 502 or 504 every `request_retry_wait_s` (2 s) without limit
// until cancelled, after another value error every `value_retry_wait_s`
// (10 s) with a budget of 3 (renewed by every bucket received). A retry
// resumes from the readout state after the last bucket received. Whatever
// happens, the data received is saved (a cancelled or unfinished readout
// into files whose names end in "_INCOMPLETE_DATA"); a file that cannot be
// saved does not stop the others, and its failure ends the read after them.
// Every file is flushed and synced to disk (with its folder entry) before
// the read ends, so an erase queued behind it never runs ahead of the data.
//
// The sensor's storage is the only copy of what it recorded: the jobs of a
// tab share an `UnsavedRecordings` in which a read marks every sensor it did
// not save whole, and the erase leaves a device with such a mark alone.
//
// CSV form of a file: "sep=,", then the header "UTC-OFS=<+hhmm of the first
// time stamp>" and the column labels (with "metadata_id" after the time when
// the table has that level), then one row per sample, oldest first, the time
// in the local zone as "YYYY-MM-DD hh:mm:ss.ffffff". A sensor without data
// gives the first line alone.
//
// Threads: the jobs run on the job thread (blocking); `CancelSignal` is set
// from the GUI thread and read by the job. The pure helpers may be called
// from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "firmware_api/ble/ble.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/concurrency/progress_notifier.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "firmware_api/sensor/storage.hpp"
#include "firmware_api/sensor/timeseries.hpp"

namespace quarnel_firmware_api::device_gui {

inline constexpr const char* RECORD_SENSOR_LIST_DONE = "Done";
inline constexpr const char* RECORD_ERASED = "Storage on all devices erased";
inline constexpr const char* RECORD_STARTED = "Recording started";
inline constexpr const char* RECORD_SAVED = "Data saved";
inline constexpr const char* INCOMPLETE_SUFFIX = "_INCOMPLETE_DATA";
inline constexpr const char* CSV_FAILED_TEXT = "Failes to store the data in a csv-file";

// The sensor ids one device has (progress update of "Sensor list").
struct SensorIds {
  std::vector<std::string> ids;
};

// What the record jobs notify: the tabs' shapes, or a device's sensor ids.
using RecordUpdate = std::variant<ProgressUpdate, SensorIds>;

// A one-shot flag that a waiting job can sleep on. Each read has its own,
// so a cancel never outlives the read it was meant for; the read marks it
// finished when it ends, so the tab can tell which read a cancel is for.
class CancelSignal {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Sleeps `seconds` or until the signal is set; true when it is set.
  bool wait_for(double seconds) const;
  void finish();
  bool finished() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  bool finished_ = false;
};

// Which recorded signals of which devices (by address) hold data that no
// read has saved whole: a read marks what it could not save (no file, a
// failed save, a file named "_INCOMPLETE_DATA") and lifts the mark of every
// signal it saved whole. A mark with an empty sensor id stands for a device
// the read never got to; once a read gets to it, the mark moves onto each
// signal the device has. Lives as long as the tab; any thread.
class UnsavedRecordings {
 public:
  void mark(const std::string& address, const std::string& sensor_id, std::string reason);
  void saved(const std::string& address, const std::string& sensor_id);
  // A device mark becomes a mark on each of `sensor_ids`.
  void narrow(const std::string& address, const std::vector<std::string>& sensor_ids);
  // Why the device's storage may not be erased, or nothing.
  std::optional<std::string> why_not_erase(const std::string& address) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> marks_;
};

struct RecordSettings {
  DeviceSettings device_settings;
  // Set when the window closes (the tab gives each of its jobs its own
  // signal): a job starts no further device, and an erase stops waiting
  // for the device (which goes on erasing on its own). Null: never set.
  std::shared_ptr<CancelSignal> stop;
  // Pause between the state polls of an erase.
  double erase_poll_interval_s = 1.0;
  // Request time-out and the like of every channel.
  RestClientSettings client_options;
  double request_retry_wait_s = 2.0;
  double value_retry_wait_s = 10.0;
  int value_error_attempts = 3;
  double progress_interval_s = 0.5;
};

// The jobs. `adapter_port` is the dongle every channel is opened on.
std::string record_sensor_list(ProgressNotifier<RecordUpdate>& notifier, const std::vector<BleDevicePtr>& devices,
                               const std::string& adapter_port, const RecordSettings& settings);
// What an erase did: "Storage on all devices erased" only when every device
// was, and a line for each device it left alone because of unsaved data.
// Those lines come with the result, not as progress: an erase that refuses
// every device ends before the tab has attached to its progress, which would
// drop them.
struct EraseOutcome {
  std::string result;
  std::vector<DeviceMessage> refused;
};
EraseOutcome record_clear_storage(ProgressNotifier<RecordUpdate>& notifier, const std::vector<BleDevicePtr>& devices,
                                  const std::shared_ptr<UnsavedRecordings>& unsaved, const std::string& adapter_port,
                                  const RecordSettings& settings);
std::string record_start(ProgressNotifier<RecordUpdate>& notifier, const std::vector<BleDevicePtr>& devices,
                         const std::string& adapter_port, const RecordSettings& settings);
// Reads `sensors` (each device reads those it has) and saves them into
// `data_path` (created when missing; the current directory when empty) with
// `file_name` as the name part, and records in `unsaved` what it could not
// save whole. `cancel` belongs to this read alone. "Data saved", or the
// failure that ended it (the first failed file once all were tried).
std::string record_read(ProgressNotifier<RecordUpdate>& notifier, const std::vector<BleDevicePtr>& devices,
                        const std::vector<std::string>& sensors, const std::string& data_path,
                        const std::string& file_name, const std::shared_ptr<CancelSignal>& cancel,
                        const std::shared_ptr<UnsavedRecordings>& unsaved, const std::string& adapter_port,
                        const RecordSettings& settings);

// Error texts of the erase and the read.
inline constexpr const char* ERASE_REFUSED_PREFIX = "Erase refused: ";
inline constexpr const char* NOT_READ_REASON = "the last read saved no file of this device";

// The file's CSV text.
std::string record_csv_text(const std::optional<TimeSeriesTable>& table);
// The joined table of bucket elements (sorted by sequence number), or null
// when there are none. ValueError CSV_FAILED_TEXT when they do not join.
std::optional<TimeSeriesTable> join_elements(std::vector<BucketStreamElement> elements);
// The path of a new file: "<yymmdd_HHMM>_<file_name>_<device name>_<address
// without ':'>_<sensor id, ':' as '-'>[_INCOMPLETE_DATA]" through
// `normalize_filename`, in `data_path`, ".csv"; "_1", "_2", ... before
// ".csv" when the file exists. A name part too long for a 255-byte file name
// is cut at a character boundary.
std::filesystem::path record_file_path(const std::filesystem::path& data_path, std::chrono::system_clock::time_point when,
                                       const std::string& file_name, const std::string& device_name,
                                       const std::string& device_address, const std::string& sensor_id,
                                       bool incomplete);

}  // namespace quarnel_firmware_api::device_gui
