// What the data viewer draws, without any widget: a recording's samples in
// time order with its integrity report (`PlotModel`), and the decimation of
// one series to the pixel columns on screen (`SeriesDecimator`): min and max
// per pixel column, so a 30-day file costs a few thousand points per plot
// whatever its length; a block summary (min/max per 64 samples) lets a
// zoomed-out view skip the samples themselves. Two samples further apart
// than the gap threshold (twice the median interval), and missing values,
// break the line.
//
// Threads: both are plain values: build them anywhere, then only read them
// (const methods may be called from several threads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "device_gui/ops/integrity.hpp"
#include "device_gui/ops/recording_file.hpp"

namespace device_gui::ops {

// ------------------------------------------------------------- decimation

struct PlotPoint {
  double x;  // pixel column, from the left edge of the plot area
  double y;  // value in file units
};
using PlotSegment = std::vector<PlotPoint>;

class SeriesDecimator {
 public:
  static constexpr std::size_t BLOCK = 64;

  // `time_us` ascending (duplicates allowed); `values` as long, NaN where
  // missing. Both must outlive the decimator. A step longer than
  // `gap_threshold_us` breaks the line.
  SeriesDecimator(std::span<const std::int64_t> time_us, std::span<const double> values, double gap_threshold_us);

  struct Result {
    std::vector<PlotSegment> segments;
    std::size_t points = 0;
    double y_min = std::numeric_limits<double>::infinity();
    double y_max = -std::numeric_limits<double>::infinity();
  };
  // The visible part [t0_us, t1_us] drawn on `width` pixel columns: the
  // samples themselves when there are few, else per pixel column its min
  // and max in the order they occur (at most two points per column and
  // segment). One sample beyond each edge is included so lines leave the
  // plot instead of stopping short.
  Result decimate(double t0_us, double t1_us, int width) const;

  // The sample nearest to `t_us` that has a value, if one lies within
  // `max_distance_us`.
  std::optional<std::size_t> nearest(double t_us, double max_distance_us) const;

  std::size_t size() const { return time_.size(); }

 private:
  struct Block {
    double min;
    double max;
    bool min_first;  // the min occurs before the max
    bool clean;      // no missing value and no gap inside
  };
  std::span<const std::int64_t> time_;
  std::span<const double> values_;
  double gap_threshold_us_;
  std::vector<Block> blocks_;
};

// What the plots of one file share: the file, its report, sorted time.
struct PlotModel {
  std::shared_ptr<const RecordingFile> file;
  IntegrityReport report;
  // Times (and the signals' values) in ascending time order: the file's own
  // vectors when it is already in order, sorted copies otherwise.
  std::vector<std::int64_t> sorted_time;
  std::vector<std::vector<double>> sorted_values;  // only for unsorted files
  bool sorted_in_file = true;
  double gap_threshold_us = std::numeric_limits<double>::infinity();

  std::span<const std::int64_t> time() const;
  std::span<const double> values(std::size_t column) const;
};

// Builds the model (report, order) for a file.
std::shared_ptr<const PlotModel> make_plot_model(std::shared_ptr<const RecordingFile> file);

}  // namespace device_gui::ops
