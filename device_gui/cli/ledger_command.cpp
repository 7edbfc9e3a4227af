// `velmora-cli ledger [--since DATE] [--device ADDR] [--json]`: the
// downloads the station noted in its ledger (ledger.hpp), oldest first, each
// with the upload of its file.
//
// Standard output: one line per download, "<started UTC> <address> <signal>
// <outcome> <rows> rows <file or -> upload <outcome or ->" and the error
// after a failed one; with --json one array of objects (times as ISO text
// in UTC and as microseconds). --since takes "YYYY-MM-DD" or
// "YYYY-MM-DDTHH:MM[:SS]" in UTC; --device a full address, with or without
// colons, in any case. A date or address that cannot be read is a usage
// error (status 2); a ledger that cannot be read ends with 1. Without a
// ledger yet there is nothing to list (status 0); the command never creates
// one.
#include <cctype>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device_gui/cli/cli_common.hpp"
#include "device_gui/cli/command.hpp"
#include "device_gui/ops/ledger.hpp"

namespace device_gui::cli {

namespace {

struct LedgerOptions {
  std::string since;
  std::string device;
  bool json = false;
};

// Microseconds since 1970 of a UTC date or date and time; UsageError otherwise.
std::int64_t since_us(const std::string& text) {
  static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2}))?)?)");
  std::smatch m;
  if (!std::regex_match(text, m, form))
    throw UsageError("--since: expected YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (UTC), got '" + text + "'");
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = m[4].matched ? std::stoi(m[4]) : 0;
  tm.tm_min = m[5].matched ? std::stoi(m[5]) : 0;
  tm.tm_sec = m[6].matched ? std::stoi(m[6]) : 0;
  const int month = tm.tm_mon;
  const int day = tm.tm_mday;
  if (month < 0 || month > 11 || day < 1 || day > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59)
    throw UsageError("--since: no such date or time '" + text + "'");
  const std::time_t t = ::timegm(&tm);
  // timegm carries an impossible day over (31 April -> 1 May): refused.
  if (tm.tm_mon != month || tm.tm_mday != day) throw UsageError("--since: no such date '" + text + "'");
  return static_cast<std::int64_t>(t) * 1'000'000;
}

// "C6:55:44:33:AB:CD" from any case, with or without colons; UsageError otherwise.
std::string address_form(const std::string& text) {
  std::string hex;
  bool other = false;
  for (const char c : text) {
    if (c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) other = true;
    hex.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  if (other || hex.size() != 12)
    throw UsageError("--device: expected a full address such as C6:55:44:33:AB:CD, got '" + text + "'");
  std::string out;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (!out.empty()) out += ':';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string utc_text(std::int64_t us) {
  const auto seconds = static_cast<std::time_t>(us >= 0 ? us / 1'000'000 : (us - 999'999) / 1'000'000);
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(seconds));
}

nlohmann::ordered_json optional_time(const std::optional<std::int64_t>& us) {
  return us ? nlohmann::ordered_json(utc_text(*us)) : nlohmann::ordered_json();
}

nlohmann::ordered_json optional_number(const std::optional<std::int64_t>& n) {
  return n ? nlohmann::ordered_json(*n) : nlohmann::ordered_json();
}

int run_ledger(const LedgerOptions& options) {
  ops::LedgerQuery query;
  if (!options.since.empty()) query.since_us = since_us(options.since);
  if (!options.device.empty()) query.address = address_form(options.device);
  const auto file = ops::Ledger::default_file();
  std::vector<ops::DownloadRecord> downloads;
  std::optional<ops::Ledger> ledger;
  if (std::filesystem::exists(file)) {
    ledger.emplace(file);
    downloads = ledger->downloads(query);
  }
  auto upload_of = [&](const ops::DownloadRecord& d) -> std::optional<ops::UploadRecord> {
    if (!ledger || d.file.empty()) return std::nullopt;
    return ledger->upload(d.file);
  };
  if (options.json) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& d : downloads) {
      nlohmann::ordered_json j;
      j["id"] = d.id;
      j["address"] = d.address;
      j["signal"] = d.signal;
      j["started"] = utc_text(d.started_us);
      j["started_us"] = d.started_us;
      j["ended"] = utc_text(d.ended_us);
      j["ended_us"] = d.ended_us;
      j["outcome"] = d.outcome;
      j["error"] = d.error;
      j["buckets"] = d.buckets;
      j["rows"] = d.rows;
      j["first_sample"] = optional_time(d.first_sample_us);
      j["last_sample"] = optional_time(d.last_sample_us);
      j["file"] = d.file.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(d.file);
      j["size"] = optional_number(d.size);
      j["sha256"] = d.sha256;
      j["integrity"] = d.integrity;
      nlohmann::ordered_json upload;
      if (const auto u = upload_of(d)) {
        upload["outcome"] = u->outcome;
        upload["attempts"] = u->attempts;
        upload["last_attempt"] = optional_time(u->last_attempt_us);
        upload["answer"] = u->answer;
      }
      j["upload"] = upload;
      out.push_back(std::move(j));
    }
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  for (const auto& d : downloads) {
    const auto u = upload_of(d);
    std::string line = fmt::format("{} {} {} {} {} rows {} upload {}", utc_text(d.started_us), d.address, d.signal,
                                   d.outcome, d.rows, d.file.empty() ? std::string("-") : d.file,
                                   u ? u->outcome : std::string("-"));
    if (!d.error.empty()) line += " " + d.error;
    std::cout << line << "\n";
  }
  return 0;
}

}  // namespace

Command ledger_command() {
  return {"ledger", "List the downloads the station noted, with their uploads", [](CLI::App& sub) {
            auto options = std::make_shared<LedgerOptions>();
            sub.add_option("--since", options->since, "Only downloads started at or after this UTC date or time");
            sub.add_option("--device", options->device, "Only the downloads of this sensor (its full address)");
            sub.add_flag("--json", options->json, "One JSON array instead of lines");
            return [options] { return run_ledger(*options); };
          }};
}

}  // namespace device_gui::cli
