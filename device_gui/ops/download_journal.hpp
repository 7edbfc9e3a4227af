// The journal that lets a download cut short (program closed or killed,
// dongle pulled, computer asleep) go on at the next download of that sensor
// from where it stopped, instead of reading the whole storage again.
//
// One folder per sensor and signal below the journal folder
// ("C6554433ABCD_cbta_d"):
//   data.bin    the buckets received, one record each (seq, time index,
//               typed columns), appended;
//   state.json  {"version": 1, "address", "sensor", "readout": the readout
//               state after the last bucket in data.bin, "data_bytes": the
//               length of data.bin that holds, "offset_us", and once the file
//               is written "saved_as": its path}.
// A flush appends the new records to data.bin and syncs it, then writes
// state.json under a temporary name, syncs it and renames it over the old
// one. A crash at any moment therefore leaves a state.json that describes
// bytes already on disk: records past "data_bytes" (an append cut short)
// are ignored and cut off when the journal is next opened.
//
// Before a journal is used, the sensor must still hold that chain: its
// newest bucket of the signal must be the "top" the journal started from
// (sequence numbers are never reused, so an erased or re-recorded storage
// has another top). Otherwise, or when the files do not read back, the
// journal is discarded and the download starts afresh. Once the file is
// saved the journal says where ("saved_as"), so that a download whose
// status write was lost only writes the status again instead of saving and
// uploading a second copy; it is discarded once that is done too.
//
// Threads: one journal object is used by the one BLE worker that downloads
// that sensor; two workers never download the same sensor at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_api/rest/rest_client.hpp"
#include "firmware_api/sensor/storage.hpp"

namespace device_gui::ops {

struct ResumedDownload {
  std::vector<quarnel_firmware_api::BucketStreamElement> elements;
  quarnel_firmware_api::ReadoutState state;
  std::int64_t offset_us = 0;
  // The file an earlier run saved from these buckets, when it got that far.
  std::optional<std::filesystem::path> saved_as;
};

class DownloadJournal {
 public:
  // The journal of that sensor and signal (nothing is read or written yet).
  DownloadJournal(const std::filesystem::path& dir, std::string_view address, std::string_view sensor);

  const std::filesystem::path& folder() const { return folder_; }

  // The download kept, when there is one and `top` (the sensor's newest
  // bucket of the signal now) is where it started; otherwise discards it.
  std::optional<ResumedDownload> resume(std::int64_t top);

  // Starts the journal afresh at `state` (no bucket yet), durably: written
  // before the sensor is put into "Downloading", so that a run ended at any
  // moment after that leaves a journal the next run takes up (without it,
  // no download would take that "Downloading" for its own).
  void begin(const quarnel_firmware_api::ReadoutState& state, std::int64_t offset_us);
  // Takes one delivered bucket (kept when it holds data) and the readout
  // state after it; flushes at most every `flush_interval`.
  void record(const quarnel_firmware_api::BucketStreamElement& element, std::int64_t offset_us);
  // Writes everything taken so far (see the top of the file).
  void flush();
  // Writes everything taken so far and notes that the file is saved at
  // `path` (durably, before it returns).
  void mark_saved(const std::filesystem::path& path);
  // Removes the journal's files.
  void discard();

  std::chrono::milliseconds flush_interval{1000};

 private:
  void write_state(const std::optional<std::filesystem::path>& saved_as);

  std::filesystem::path folder_;
  std::string address_;
  std::string sensor_;
  std::string pending_;  // records not yet appended
  std::optional<quarnel_firmware_api::ReadoutState> pending_state_;
  std::optional<quarnel_firmware_api::ReadoutState> written_state_;  // the readout state.json holds
  std::int64_t offset_us_ = 0;
  std::uint64_t data_bytes_ = 0;
  bool opened_ = false;  // data.bin is known to hold exactly data_bytes_
  std::chrono::steady_clock::time_point last_flush_ = std::chrono::steady_clock::now();
};

// Record form of one bucket (exposed for tests).
std::string encode_journal_record(const quarnel_firmware_api::BucketStreamElement& element);
// Decodes the records of `bytes`; ValueError when they do not read back.
std::vector<quarnel_firmware_api::BucketStreamElement> decode_journal_records(std::string_view bytes,
                                                                              std::string_view sensor);

}  // namespace device_gui::ops
