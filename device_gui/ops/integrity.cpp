/*
 * Checks a parsed recording for timing and value faults and turns the findings into text lines or
 * JSON. `check_integrity` fills an `IntegrityReport` from the file: header facts, time-stamp steps
 * (median, gaps, duplicates, backward steps), values outside `SENSIBLE_RANGES` and NaN counts per
 * column. `problems` derives the list of faults from that report and backs both `sound` and the
 * verdicts that `report_lines` and `report_json` give. Times are shown in the file's local time by
 * adding its UTC offset and splitting the result into a calendar date and a time of day.
 */
#include "device_gui/ops/integrity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace device_gui::ops {

namespace {

// An absent key gives an empty string, which `report_lines` then leaves out.
std::string metadata_or_empty(const RecordingFile& file, std::string_view key) {
  const auto* value = file.metadata_value(key);
  return value ? *value : std::string();
}

// Rounds toward negative infinity where `/` truncates toward zero: floor_div(-1, 10) has q = 0 and
// remainder -1 with mixed signs, so it returns -1; floor_div(7, 2) stays 3.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Turns a day count into year, month and day using 400-year eras of 146097 days, with years
// starting in March so that leap day falls last; January and February belong to the next civil
// year, hence the `m <= 2` added to `y`.
void civil_from_days(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Subtracting 146096 before dividing makes the era division round down for negative day counts.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

// Text taken from the file, for people: valid UTF-8 stays, control
// characters (C0, DEL, C1) and bytes that are no UTF-8 become \xNN, so a
// file cannot steer the terminal its report is printed on.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    // Length from the lead byte: 0xC2..0xDF two bytes, 0xE0..0xEF three, 0xF0..0xF4 four;
    // 0x80..0xC1 and 0xF5..0xFF start nothing and are escaped.
    const std::size_t length = byte >= 0xC2 && byte <= 0xDF   ? 2
                               : byte >= 0xE0 && byte <= 0xEF ? 3
                               : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                              : 0;
    bool valid = length != 0 && i + length <= text.size();
    // Every following byte must be a continuation byte (top bits 10); a sequence cut off by the
    // end of the text already fails the length test.
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid) {
      // Only the second byte narrows the range; for example C2 85 is rejected as a C1 control, and
      // both bytes come out as \xC2 and \x85, since 85 alone starts nothing.
      const auto second = static_cast<unsigned char>(text[i + 1]);
      // No C1 controls, overlong forms, surrogates or code points past U+10FFFF.
      if ((byte == 0xC2 && second < 0xA0) || (byte == 0xE0 && second < 0xA0) || (byte == 0xED && second >= 0xA0) ||
          (byte == 0xF0 && second < 0x90) || (byte == 0xF4 && second >= 0x90)) {
        valid = false;
      }
    }
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    char escaped[8];
    // Four characters plus the terminator fit the eight-byte buffer.
    std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
    out += escaped;
    ++i;
  }
  return out;
}

std::string format_number(double value) {
  char text[32];
  // Six significant digits, so 40 prints as 40 and 0.25 as 0.25, without trailing zeros.
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Local ISO 8601 time with microseconds: 1.5 s after local midnight gives T00:00:01.500000,
// followed by the offset text.
std::string iso_time(std::int64_t time_us, std::int32_t offset_s) {
  const std::int64_t local = time_us + static_cast<std::int64_t>(offset_s) * 1'000'000;
  // floor_div keeps times before the day count's origin on the previous date with a non-negative
  // time of day, so `rest` lies in 0..86399999999.
  const std::int64_t days = floor_div(local, 86'400'000'000LL);
  const std::int64_t rest = local - days * 86'400'000'000LL;
  int y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  const auto seconds = rest / 1'000'000;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06d%s", y, m, d, static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                static_cast<int>(rest % 1'000'000), utc_offset_text(offset_s).c_str());
  std::string out = text;
  // Puts a colon before the last two characters, which end the offset text.
  out.insert(out.size() - 2, ":");
  return out;
}

}  // namespace

// Same date arithmetic as `iso_time`, but with a space separator, hundredths of a second
// (truncated, so 3.456789 s shows as 03.45) and no offset.
std::string file_time_text(std::int64_t time_us, std::int32_t offset_s) {
  const std::int64_t local = time_us + static_cast<std::int64_t>(offset_s) * 1'000'000;
  const std::int64_t days = floor_div(local, 86'400'000'000LL);
  const std::int64_t rest = local - days * 86'400'000'000LL;
  int y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, y, m, d);
  const auto seconds = rest / 1'000'000;
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d.%02d", y, m, d, static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                static_cast<int>(rest % 1'000'000 / 10'000));
  return text;
}

// Under one minute it gives seconds with three significant digits, so 1500000 µs gives "1.5 s" and
// 12345678 gives "12.3 s". Otherwise it gives whole seconds as hh:mm:ss, with a day count once a
// day is reached: 90061 s gives "1 d 01:01:01". The sign goes in front of either form.
std::string duration_text(std::int64_t duration_us) {
  const bool negative = duration_us < 0;
  const std::int64_t magnitude = negative ? -duration_us : duration_us;
  char text[64];
  if (magnitude < 60'000'000) {
    std::snprintf(text, sizeof text, "%s%.3g s", negative ? "-" : "", static_cast<double>(magnitude) / 1e6);
    return text;
  }
  const std::int64_t seconds = magnitude / 1'000'000;
  const std::int64_t days = seconds / 86400;
  if (days > 0) {
    std::snprintf(text, sizeof text, "%s%lld d %02d:%02d:%02d", negative ? "-" : "", static_cast<long long>(days),
                  static_cast<int>(seconds / 3600 % 24), static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%s%02d:%02d:%02d", negative ? "-" : "", static_cast<int>(seconds / 3600),
                  static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
  }
  return text;
}

// Copies the file's header facts, then analyses `time_us`. An empty time column leaves first, last
// and duration unset, and fewer than two stamps leave the median unset, so no gaps are looked for.
IntegrityReport check_integrity(const RecordingFile& file) {
  IntegrityReport report;
  report.file = file.path;
  report.kind = to_string(file.kind);
  report.storage_format = file.storage_format;
  report.device = metadata_or_empty(file, "ble_address");
  report.device_id = metadata_or_empty(file, "device_id");
  report.measurement_id = metadata_or_empty(file, "measurement_id");
  report.utc_offset_s = file.utc_offset_s;
  report.samples = file.rows();
  report.rows_dropped = file.rows_without_time;
  report.unterminated_last_line = file.unterminated_last_line;
  report.cut_last_row = file.cut_last_row;
  report.has_table = file.has_table();

  const auto& t = file.time_us;
  if (!t.empty()) {
    report.first_us = t.front();
    report.last_us = t.back();
    report.duration_us = t.back() - t.front();
  }

  // Median of the forward steps; duplicates and backward steps are counted
  // apart and do not take part.
  if (t.size() >= 2) {
    std::vector<std::int64_t> steps;
    steps.reserve(t.size() - 1);
    for (std::size_t i = 1; i < t.size(); ++i) {
      const std::int64_t step = t[i] - t[i - 1];
      if (step > 0) {
        steps.push_back(step);
      } else if (step == 0) {
        ++report.duplicate_count;
        // The counts keep growing, but at most TIME_FAULT_EXAMPLES examples are kept; `i` is the
        // later row's zero-based index.
        if (report.duplicates.size() < TIME_FAULT_EXAMPLES) report.duplicates.push_back({t[i], t[i - 1], i});
      } else {
        ++report.backward_count;
        if (report.backward.size() < TIME_FAULT_EXAMPLES) report.backward.push_back({t[i], t[i - 1], i});
      }
    }
    if (!steps.empty()) {
      // For an even count this picks the upper of the two middle steps: steps 10, 20, 30, 40 give
      // index 2, so 30.
      auto middle = steps.begin() + static_cast<std::ptrdiff_t>(steps.size() / 2);
      std::nth_element(steps.begin(), middle, steps.end());
      report.median_interval_us = *middle;
    }
  }
  // A gap is any step above the median times GAP_FACTOR, found by scanning all steps again; its
  // start is the earlier stamp and its row is the later one.
  if (report.median_interval_us) {
    const auto limit = static_cast<double>(*report.median_interval_us) * GAP_FACTOR;
    for (std::size_t i = 1; i < t.size(); ++i) {
      const std::int64_t step = t[i] - t[i - 1];
      if (static_cast<double>(step) > limit) {
        report.gaps.push_back({t[i - 1], step, i});
        report.gap_total_us += step;
      }
    }
  }

  for (const auto& range : SENSIBLE_RANGES) {
    const auto column = file.signal_column(range.signal);
    if (!column) continue;
    OutOfRange out{range.signal, file.column_names[column->column], column->unit, range.low, range.high};
    const auto& values = file.columns[column->column];
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double raw = values[i];
      if (std::isnan(raw)) continue;
      // A heart rate of exactly 0 is skipped along with NaN, so it is not counted as out of range.
      if (range.signal == Signal::HeartRate && raw == 0) continue;
      // Raw values are scaled into the range's unit before comparing; both bounds are inclusive.
      const double value = raw * column->scale;
      if (value >= range.low && value <= range.high) continue;
      // The first offending value sets min, max and the time of its row; later ones only widen min
      // and max.
      if (out.count == 0) {
        out.min = out.max = value;
        out.first_time_us = t[i];
      }
      ++out.count;
      out.min = std::min(out.min, value);
      out.max = std::max(out.max, value);
    }
    // Only signals with at least one offending value get an entry, in SENSIBLE_RANGES order.
    if (out.count != 0) report.out_of_range.push_back(std::move(out));
  }

  // NaN cells are counted per column, whatever signal the column carries.
  for (std::size_t j = 0; j < file.columns.size(); ++j) {
    const auto& values = file.columns[j];
    const auto count = static_cast<std::size_t>(std::count_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }));
    if (count != 0) report.missing.push_back({file.column_names[j], count});
  }
  return report;
}

// Sound means `problems` found nothing; missing values are reported but never make a file unsound.
bool IntegrityReport::sound() const { return problems().empty(); }

std::vector<std::string> IntegrityReport::problems() const {
  std::vector<std::string> out;
  // Problems appear in a fixed order; each becomes one clause of the verdict line and one string
  // in the JSON list.
  if (samples == 0) out.push_back("no samples");
  if (!gaps.empty()) out.push_back(std::to_string(gaps.size()) + (gaps.size() == 1 ? " gap" : " gaps"));
  if (backward_count != 0) out.push_back(std::to_string(backward_count) + " backward time stamps");
  if (duplicate_count != 0) out.push_back(std::to_string(duplicate_count) + " duplicate time stamps");
  for (const auto& range : out_of_range) {
    out.push_back(std::to_string(range.count) + " " + to_string(range.signal) + " values out of range");
  }
  if (rows_dropped != 0) out.push_back(std::to_string(rows_dropped) + " rows dropped (no time)");
  if (unterminated_last_line) out.push_back("last line has no line end (file may be cut short)");
  if (cut_last_row) out.push_back("last line cut short (left out)");
  return out;
}

std::vector<std::string> report_lines(const IntegrityReport& r) {
  std::vector<std::string> lines;
  const auto offset = r.utc_offset_s;
  // Every time shown uses the file's offset; only the First line names it.
  const auto when = [offset](std::int64_t t) { return file_time_text(t, offset); };
  lines.push_back("File: " + r.file);
  std::string kind = "Kind: " + r.kind;
  if (r.storage_format) kind += ", storage format " + std::to_string(*r.storage_format);
  lines.push_back(kind);
  if (!r.device.empty() || !r.device_id.empty()) {
    lines.push_back("Device: " + printable(r.device) + (r.device_id.empty() ? "" : " (id " + printable(r.device_id) + ")"));
  }
  if (!r.measurement_id.empty()) lines.push_back("Measurement: " + printable(r.measurement_id));
  if (!r.has_table) {
    lines.push_back("Samples: 0 (the file holds no data table)");
  } else {
    lines.push_back("Samples: " + std::to_string(r.samples));
  }
  if (r.first_us) {
    lines.push_back("First: " + when(*r.first_us) + " (UTC" + utc_offset_text(offset) + ")");
    // `last_us` is read whenever `first_us` is set, because `check_integrity` sets them together.
    lines.push_back("Last: " + when(*r.last_us));
    lines.push_back("Duration: " + duration_text(r.duration_us));
  }
  if (r.median_interval_us) lines.push_back("Median interval: " + duration_text(*r.median_interval_us));
  if (r.gaps.empty()) {
    lines.push_back("Gaps: none");
  } else {
    lines.push_back("Gaps: " + std::to_string(r.gaps.size()) + ", " + duration_text(r.gap_total_us) + " in all");
    for (const auto& gap : r.gaps) {
      lines.push_back("  gap at " + when(gap.start_us) + ", " + duration_text(gap.length_us));
    }
  }
  lines.push_back("Backward time stamps: " + std::to_string(r.backward_count));
  for (const auto& fault : r.backward) {
    // Rows are shown one-based, so the stored index 4 prints as row 5.
    lines.push_back("  row " + std::to_string(fault.row + 1) + ": " + when(fault.time_us) + " after " +
                    when(fault.previous_us));
  }
  lines.push_back("Duplicate time stamps: " + std::to_string(r.duplicate_count));
  for (const auto& fault : r.duplicates) {
    lines.push_back("  row " + std::to_string(fault.row + 1) + ": " + when(fault.time_us));
  }
  if (r.out_of_range.empty()) {
    lines.push_back("Out of range: none");
  } else {
    for (const auto& range : r.out_of_range) {
      lines.push_back("Out of range: " + std::string(to_string(range.signal)) + " " + std::to_string(range.count) +
                      " values outside " + format_number(range.low) + ".." + format_number(range.high) + " " +
                      range.unit + " (" + format_number(range.min) + " to " + format_number(range.max) +
                      ", first at " + when(range.first_time_us) + ")");
    }
  }
  lines.push_back("Rows dropped (no time): " + std::to_string(r.rows_dropped));
  for (const auto& missing : r.missing) {
    lines.push_back("Missing values: " + printable(missing.column) + " " + std::to_string(missing.count));
  }
  if (r.unterminated_last_line) lines.push_back("Warning: the last line has no line end (the file may be cut short)");
  // Binds a reference to the optional and tests it, so the warning appears only when a cut row was
  // recorded.
  if (const auto& cut = r.cut_last_row) {
    lines.push_back("Warning: the file ends inside line " + std::to_string(cut->line) + " (" +
                    std::to_string(cut->fields) + " of " + std::to_string(cut->header_fields) +
                    " fields); that row is left out");
  }
  const auto problems = r.problems();
  // Problems are joined with "; ", as in "Verdict: NOT sound: 2 gaps; 1 duplicate time stamps".
  std::string verdict = problems.empty() ? "Verdict: sound" : "Verdict: NOT sound: ";
  for (std::size_t i = 0; i < problems.size(); ++i) verdict += (i ? "; " : "") + problems[i];
  lines.push_back(verdict);
  return lines;
}

// ordered_json keeps keys in insertion order, so the output follows the order written here; absent
// optional values become JSON null.
nlohmann::ordered_json report_json(const IntegrityReport& r) {
  using Json = nlohmann::ordered_json;
  // Each time appears both as local ISO text and as raw microseconds.
  const auto time = [&r](std::int64_t t) { return Json{{"local", iso_time(t, r.utc_offset_s)}, {"us", t}}; };
  Json out;
  out["file"] = r.file;
  out["kind"] = r.kind;
  out["storage_format"] = r.storage_format ? Json(*r.storage_format) : Json();
  out["device"] = r.device;
  out["device_id"] = r.device_id;
  out["measurement_id"] = r.measurement_id;
  out["utc_offset"] = utc_offset_text(r.utc_offset_s);
  out["samples"] = r.samples;
  out["first"] = r.first_us ? time(*r.first_us) : Json();
  out["last"] = r.last_us ? time(*r.last_us) : Json();
  // Durations are given in seconds as doubles: 1500000 µs becomes 1.5.
  out["duration_s"] = static_cast<double>(r.duration_us) / 1e6;
  out["median_interval_s"] = r.median_interval_us ? Json(static_cast<double>(*r.median_interval_us) / 1e6) : Json();
  Json gaps = Json::array();
  for (const auto& gap : r.gaps) {
    gaps.push_back({{"start", time(gap.start_us)}, {"length_s", static_cast<double>(gap.length_us) / 1e6},
                    {"row", gap.row + 1}});
  }
  out["gaps"] = std::move(gaps);
  out["backward_count"] = r.backward_count;
  out["duplicate_count"] = r.duplicate_count;
  Json ranges = Json::array();
  for (const auto& range : r.out_of_range) {
    ranges.push_back({{"signal", to_string(range.signal)},
                      {"column", range.column},
                      {"unit", range.unit},
                      {"low", range.low},
                      {"high", range.high},
                      {"count", range.count},
                      {"min", range.min},
                      {"max", range.max},
                      {"first", time(range.first_time_us)}});
  }
  out["out_of_range"] = std::move(ranges);
  out["rows_dropped"] = r.rows_dropped;
  Json missing = Json::object();
  // Keyed by column name, so a repeated name keeps the count of its last column.
  for (const auto& m : r.missing) missing[m.column] = m.count;
  out["missing_values"] = std::move(missing);
  out["unterminated_last_line"] = r.unterminated_last_line;
  out["cut_last_line"] = r.cut_last_row ? Json{{"line", r.cut_last_row->line},
                                               {"fields", r.cut_last_row->fields},
                                               {"header_fields", r.cut_last_row->header_fields}}
                                        : Json();
  out["problems"] = r.problems();
  out["sound"] = r.sound();
  return out;
}

}  // namespace device_gui::ops
