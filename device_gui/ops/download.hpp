// The data download of the Download tab and `velmora-cli download`: per
// sensor and signal ("cbta:h" preview, "cbta:d" logging data) connect, check
// and change the device status, show the estimate, read the signal storage
// (resuming across attempts and, through the journal, across program runs),
// read the metadata, write the CSV file (csv_export.hpp) durably into the
// save folder, upload it and put the sensor back to READY.
//
// `download_device_data` is the per-device download: up to `attempts`
// attempts while the cancel flag is clear. A failed attempt closes the
// channel, restarts the dongle (closed and opened again on its port; when
// it is gone, the BLE download goes on over another free dongle), waits
// `retry_wait_s` and goes on from the last bucket delivered: the elements,
// the readout state, the metadata and the clock offset survive between
// attempts, and an attempt whose readout reported progress gives back all
// attempts. It posts its lines to the device's row (see the texts below).
// A `PermissionError` while writing the file posts "Download failed. Retry
// after closing file." and is thrown on: it ends the whole run. Every other
// failure is the device's alone.
//
// `run_download_job` is the job-thread part of the tab: it announces the
// devices, runs the preview pass on every device (in parallel over the BLE
// work pool) and waits, then (unless only the preview is wanted) the logging
// pass.
//
// Waits and time-outs come from settings (environment variables, see
// `DownloadSettings::from_environment`) so tests can keep them short.
//
// Threads: `download_device_data` runs on a BLE worker with that worker's
// dongle; `run_download_job` on the job thread. `Notify` must be safe for
// several workers at once. Nothing here touches a widget. The cancel flag is
// read between buckets and while waiting to retry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device_gui/ops/ble.hpp"
#include "device_gui/ops/csv_export.hpp"
#include "device_gui/ops/device_job.hpp"
#include "device_gui/ops/nimba.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/cloud/upload.hpp"
#include "firmware_api/rest/rest_client.hpp"
#include "firmware_api/sensor/storage.hpp"

namespace device_gui::ops {

inline constexpr std::string_view DOWNLOAD_TAG = "download_module";

// Seconds of download time per used bucket.
inline constexpr double DOWNLOAD_TIME_FACTOR_PREVIEW = 0.001216;
inline constexpr double DOWNLOAD_TIME_FACTOR_LOGGING = 0.076754;

inline constexpr std::string_view NOT_DOWNLOAD_READY_TEXT =
    "Device is not 'Download ready'. Skip Logging Data download.";
inline constexpr std::string_view NOT_LOGGING_TEXT = "Device is not in 'Logging' or 'Download ready'. Skip.";
inline constexpr std::string_view PREVIEW_FINISHED_TEXT = "Preview data download from device finished.";
inline constexpr std::string_view LOGGING_FINISHED_TEXT = "Logging data download from device finished.";
inline constexpr std::string_view EMPTY_TEXT = "Data downloaded is empty";
inline constexpr std::string_view INCOMPLETE_TEXT = "Data download incomplete.";
inline constexpr std::string_view PUT_READY_TEXT = "Put device into READY mode.";
inline constexpr std::string_view PUT_LOGGING_TEXT = "Put device into LOGGING mode.";
inline constexpr std::string_view LEFT_DOWNLOADING_TEXT =
    "Device left in 'Downloading' as asked; its data stays on the device.";
inline constexpr std::string_view DOWNLOAD_COMPLETE_TEXT = "Download complete";
inline constexpr std::string_view PREVIEW_COMPLETE_TEXT = "Preview download complete.";
inline constexpr std::string_view PERMISSION_FAILED_TEXT = "Download failed. Retry after closing file.";
inline constexpr std::string_view CANCELLED_TEXT = "Download cancelled.";
inline constexpr std::string_view ATTEMPT_ERROR_TEXT = "There has been an error";
inline constexpr std::string_view UPLOADED_TEXT = "Uploaded data to server.";
inline constexpr std::string_view RECORDING_TEXT = "Stop any running measurement before read-out";
inline constexpr std::string_view DOWNLOAD_RESULT_TEXT = "Download finished";
// After a file that lacks rows of the recording: READY would erase them.
inline constexpr std::string_view KEPT_ON_DEVICE_TEXT =
    "row(s) of the recording could not be written to the file; the device is left in 'Downloading' so that they "
    "are not erased.";
inline constexpr std::string_view PREVIEW_RESULT_TEXT = "Download Preview finished";
// The job's closing line when the user cancelled it.
inline constexpr std::string_view DOWNLOAD_CANCELLED_RESULT_TEXT = "Download cancelled";
inline constexpr std::string_view PREVIEW_CANCELLED_RESULT_TEXT = "Download Preview cancelled";

// used buckets x the signal's factor, in seconds.
double calculate_download_time(std::int64_t used_buckets, std::string_view sensor);
// "Estimated download time: 29 s" / "...: 1 min" (minutes rounded half to
// even; seconds when that gives 0).
std::string estimate_text(double seconds);

// The state the logging data's sensor is put into once its file is saved:
// READY (frees the storage), LOGGING (READY, then recording afresh), or none
// (left in Downloading, its data kept on the sensor).
enum class AfterDownload { Ready, Logging, None };

struct DownloadSettings {
  std::filesystem::path folder;
  AfterDownload after = AfterDownload::Ready;
  bool history_download = false;
  quarnel_firmware_api::DeviceSettings device;
  int attempts = 3;
  double retry_wait_s = 10.0;
  double progress_interval_s = 0.5;
  // Empty: no upload (nothing configured; the row says so).
  std::string upload_url;
  // Uploads turned off in the settings (`upload_url` is then empty too).
  bool upload_off = false;
  quarnel_firmware_api::UploadOptions upload;
  // The list of files saved but not uploaded (upload_queue.hpp); none: not kept.
  std::optional<std::filesystem::path> pending_uploads;
  // Where interrupted downloads are kept for the next run; none: nowhere.
  std::optional<std::filesystem::path> journal_dir;

  // The settings of this run: `folder` and `history_download` as given, the
  // upload endpoint from VELMORA_UPLOAD_URL, VELMORA_DOWNLOAD_RETRY_WAIT_S
  // (10), VELMORA_UPLOAD_CONNECT_TIMEOUT_S (10), VELMORA_UPLOAD_STALL_TIMEOUT_S
  // (60: an upload that has not moved for that long is given up), and in the
  // per-user data folder the journal ("download_journal") and the list of
  // files not uploaded.
  static DownloadSettings from_environment(std::filesystem::path folder, bool history_download);
};

// The save_folder setting (settings.hpp); built in "~/Documents/Dovrana_Velmora",
// the home folder expanded.
std::filesystem::path default_savepath();

// What `_read_data` gives back.
struct ReadResult {
  std::vector<quarnel_firmware_api::BucketStreamElement> elements;
  quarnel_firmware_api::ReadoutState state;
  bool progress = false;
  // Buckets the storage delivered as damaged (no data): their error texts.
  std::vector<std::string> damaged;
  // Buckets with data delivered (before the elements were joined).
  std::int64_t buckets = 0;
};

// Reads the signal's buckets from `last` (or from the newest), reporting
// the progress fraction at most every `progress_interval_s`. A failure while
// streaming ends the stream (logged); the state is the one after the last
// element delivered. The cancel flag, once set, ends it with CancelledError
// after the element in hand has gone to `sink`. The elements kept come back
// joined in batches (one element per batch of consecutive buckets, named by
// its oldest seq, without readout state) so that a long recording stays
// compact. Throws RuntimeError "Stop any running measurement before
// read-out" for a recording storage ("cbta:d"), LookupError "Sensor not
// available on device: 'x'" for a signal the storage lacks.
// `sink` sees every element delivered, before the next one is asked for
// (the journal keeps them there).
using ElementSink = std::function<void(const quarnel_firmware_api::BucketStreamElement&)>;
ReadResult _read_data(quarnel_firmware_api::JsonRestClient& client, std::string_view sensor, const Notify& notify,
                      const std::optional<quarnel_firmware_api::ReadoutState>& last, const CancelFlag& cancel,
                      double progress_interval_s = 0.5, const ElementSink& sink = {});

// The metadata record of the sensor (see csv_export.hpp for its keys).
Metadata _read_metadata(quarnel_firmware_api::JsonRestClient& client, std::string_view address);

// Formats and saves, then uploads; posts the lines of the device's row.
// The file is written under a temporary name in the save folder, flushed to
// disk (fsync) and only then given its name, without replacing anything: a
// different file of that name keeps it and this one gets "_1", "_2", ...; a
// file with the very same content is taken as this one (no second copy).
// The folder entry is flushed too, so the file is on disk when this returns.
// The saved file is then uploaded; an upload that fails for any reason is a
// row line ("Upload failed: <reason>; the file is kept at <path>"), never a
// failure of the download, and the file stays in the list of files not
// uploaded. The path saved, or none when no row is left to write.
// `rows_left_out`, when given, is set to the rows of the recording that are
// not in the file (see `_format_buckets`): the sensor must then keep them.
// `saved`, when given, receives what the file holds and how its upload went.
// `on_saved`, when given, is called with the path once the file is on disk,
// before the upload (the journal notes it there: a run that ends during the
// upload must not save and upload the same data again).
struct UploadAttempt {
  enum class Result { Sent, Failed, Skipped };
  Result result = Result::Skipped;
  std::string answer;  // the reason of a failure or a skip; empty when sent
  std::int64_t at_us = 0;
};
struct SavedFile {
  std::int64_t rows = 0;
  std::optional<std::int64_t> first_us;
  std::optional<std::int64_t> last_us;
  std::string integrity;  // the one-line summary the row shows
  UploadAttempt upload;
};
std::optional<std::filesystem::path> _save_and_upload_data(
    const std::vector<quarnel_firmware_api::BucketStreamElement>& elements, const Metadata& metadata,
    std::string_view sensor, const quarnel_firmware_api::DeviceRef& device, const Notify& notify,
    std::int64_t offset_us, const DownloadSettings& settings, std::size_t* rows_left_out = nullptr,
    SavedFile* saved = nullptr, const std::function<void(const std::filesystem::path&)>& on_saved = {});

enum class DownloadOutcome {
  Saved,      // a file was written
  Empty,      // read to the end, nothing to write
  Skipped,    // not in a status to download
  Cancelled,  // the cancel flag stopped it
  Failed,     // every attempt failed
};

struct DeviceDownloadResult {
  DownloadOutcome outcome = DownloadOutcome::Failed;
  std::optional<std::filesystem::path> file;
  std::string error;  // the last failure's one-line text
  // Buckets read (with those an earlier run kept in the journal).
  std::int64_t buckets = 0;
  // Set when this call saved the file (not when an earlier run had).
  std::optional<SavedFile> saved{};
  // The state written once the data was saved, if any.
  std::optional<DeviceStatus> status_set{};
};

// How one device is reached: a new (not started) channel per attempt, and
// the dongle restart between attempts (none: nothing to restart).
struct DownloadLink {
  std::function<std::unique_ptr<quarnel_firmware_api::JsonRestClient>()> open;
  std::function<void()> restart;
};

// The device's REST channel (JSON client, not started) on a dongle, by address.
std::unique_ptr<quarnel_firmware_api::JsonRestClient> device_channel_for_address(
    quarnel_firmware_api::BleBlueGigaClient& dongle, const std::string& address,
    const quarnel_firmware_api::DeviceSettings& settings);

DeviceDownloadResult download_device_data(const DownloadLink& link, const quarnel_firmware_api::DeviceRef& device,
                                          std::string_view sensor, const DownloadSettings& settings,
                                          const Notify& notify, const CancelFlag& cancel);
// The same over BLE on a borrowed dongle: the channel is `device_channel`
// with the connection settings, the restart `reopen` of the dongle. When the
// dongle does not open again (pulled), the first free dongle `list_ports`
// names is borrowed for the attempts left (and given back at the end).
DeviceDownloadResult download_device_data(quarnel_firmware_api::BleBlueGigaClient& dongle,
                                          const std::shared_ptr<NimbaDevice>& device, std::string_view sensor,
                                          const DownloadSettings& settings, const Notify& notify,
                                          const CancelFlag& cancel,
                                          const PortLister& list_ports = quarnel_firmware_api::enumerate_bled112_adapters);

// Creates `folder` when missing and makes sure a file can be created in it;
// IOError "Cannot write to the save folder '<folder>': <reason>" otherwise.
void check_save_folder(const std::filesystem::path& folder);

// What the tab's job leaves: its result text, the files it saved (in the
// order of the devices, preview files first) and the addresses of the
// devices whose download failed in either pass.
struct DownloadJobResult {
  std::string text;
  std::vector<std::filesystem::path> files;
  std::vector<std::string> failed;
};

// The tab's job (see the top). Its text is "Download finished" or "Download
// Preview finished" when no device failed and nobody cancelled; else
// "Download cancelled" (or "Download Preview cancelled") or the finished
// text followed by the count, "Download finished: 1 of 2 devices failed"
// (`run_result_text`). A device skipped for its status has not failed. A
// PermissionError ends it: devices not started yet are left alone, and it
// is raised once the downloads already running have ended (they share the
// cancel flag, hence the shared pointer). A save folder that takes no file (`check_save_folder`) ends it before any
// sensor is connected.
DownloadJobResult run_download_job(const Notify& notify, const std::vector<std::shared_ptr<NimbaDevice>>& devices,
                             BleWorkExecutor& pool, const DownloadSettings& settings, bool preview_only,
                             std::shared_ptr<const CancelFlag> cancel);

}  // namespace device_gui::ops
