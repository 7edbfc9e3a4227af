// The station: a computer with dongles that downloads every sensor brought
// to it, without anyone choosing sensors. GUI-free; `velmora-cli station`
// runs it, and a tab can later.
//
// Every dongle of the BLE work pool is held by one loop for the whole run.
// A loop that has nothing to download scans (for `scan_s`); every sensor it
// finds in "Download ready" (or in "Downloading", which the download takes
// up again from its journal when it was this station's) whose byte stream is
// free is queued, oldest first. A free loop takes the oldest queued sensor
// that is still in reach and runs on it the same per-device download
// `velmora-cli download` runs (download.hpp: preview first when asked, then
// the logging data, saved durably, uploaded, and the state written after it
// as `DownloadSettings::after` says), then writes what happened into the
// ledger (ledger.hpp).
//
// A sensor counts as in reach while some scan has seen it within `reach_s`.
// A failed sensor is tried again once it is seen after its back-off (first
// `backoff_first_s`, doubled after each further failure, at most
// `backoff_max_s`); a sensor that was out of reach and comes back starts
// afresh. A sensor whose download ended (saved, empty, skipped) is not
// queued again until its advertised state changes. A sensor cut off in the
// middle of its download keeps its journal; when it comes back the download
// goes on from there.
//
// The stop flag: no new scan or download starts, running downloads stop
// after their current bucket (the journal keeps what was read), and
// `run_station` returns once every loop has ended (a scan pass at most
// `scan_s`, a download's wait at most until the next bucket or time-out).
// With `once`, each dongle scans once and the loops end when the sensors
// those scans queued are done; every one of them is tried, also when no
// scan has seen it for `reach_s` by its turn (gone, it fails and says so).
//
// Threads: `run_station` blocks its caller (the command line's main thread
// or a job thread); the loops run on the pool's BLE workers. The listener is
// called from those workers, one event at a time (serialised inside), and
// must not block for long. The stop flag may be set from any thread or a
// signal handler.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/download.hpp"

namespace device_gui::ops {

struct StationSettings {
  DownloadSettings download;
  bool preview = false;  // the preview file too, before the logging data
  bool once = false;
  double scan_s = 3.0;
  double reach_s = 30.0;
  double backoff_first_s = 60.0;
  double backoff_max_s = 1800.0;
  // The ledger's file; none: nothing is recorded.
  std::optional<std::filesystem::path> ledger_file;

  // The download settings of `DownloadSettings::from_environment` with
  // `after`, the times from VELMORA_STATION_SCAN_S, VELMORA_STATION_REACH_S,
  // VELMORA_STATION_BACKOFF_FIRST_S and VELMORA_STATION_BACKOFF_MAX_S, and
  // the ledger in the per-user data folder.
  static StationSettings from_environment(std::filesystem::path folder, AfterDownload after, bool preview,
                                          bool once);
};

// Seconds to wait after the `failures`-th failure in a row (1 = the first):
// `first_s` doubled for each further one, at most `max_s`.
double backoff_s(int failures, double first_s, double max_s);

enum class StationEventKind {
  Arrived,       // a sensor with data came into reach and is queued
  Started,       // its download of one signal begins
  Progress,      // fraction of that download
  Saved,         // the file is on disk
  Uploaded,      // the file was sent
  UploadFailed,  // the file was not sent (kept in the list of files not uploaded)
  StateSet,      // the state written after the download ("ready", "logging")
  Skipped,       // nothing to do on that sensor (not ours, no data)
  Failed,        // the download failed; `text` says why, retried after back-off
};
// "arrived", "started", "progress", "saved", "uploaded", "upload-failed",
// "state", "skipped", "failed".
std::string_view station_event_name(StationEventKind kind);

struct StationEvent {
  StationEventKind kind = StationEventKind::Arrived;
  std::string address;
  std::string name;
  std::string signal;  // empty for Arrived
  double fraction = 0.0;
  std::optional<std::filesystem::path> file;
  std::string text;  // reason, state, or the file's integrity line
};
using StationListener = std::function<void(const StationEvent&)>;

struct StationSummary {
  std::size_t saved = 0;   // downloads that saved a file
  std::size_t failed = 0;  // downloads that failed
  std::vector<std::string> failed_addresses;
  bool stopped = false;  // the stop flag ended it
};

// Runs the station (see the top) until `stop` is set, or with `once` until
// what the first scans found is done. LedgerError before any dongle is used
// when the ledger cannot be opened; a failed ledger write later is logged and
// the station goes on.
StationSummary run_station(BleWorkExecutor& pool, const StationSettings& settings, const StationListener& listener,
                           const CancelFlag& stop);

}  // namespace device_gui::ops
