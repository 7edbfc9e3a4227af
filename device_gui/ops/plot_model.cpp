/*
 * Turns a recording's time series into polylines that can be drawn at pixel resolution, and finds
 * the sample nearest to a time. `make_plot_model` checks a recording and derives a gap threshold
 * from its median sample interval. It also gives the model time-ordered arrays, either the file's
 * own or sorted copies. `SeriesDecimator` holds views of one time column and one value column,
 * plus per-block min/max summaries built at construction. `decimate` uses these summaries to skip
 * whole blocks that fall into a single pixel column. Segments break at NaN values and at gaps
 * wider than the threshold.
 */
#include "device_gui/ops/plot_model.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace device_gui::ops {

// ------------------------------------------------------------- decimation

SeriesDecimator::SeriesDecimator(std::span<const std::int64_t> time_us, std::span<const double> values,
                                 double gap_threshold_us)
    : time_(time_us), values_(values), gap_threshold_us_(gap_threshold_us) {
  // Truncates to the shorter span, so a time/value length mismatch never indexes past either
  // column.
  const std::size_t count = std::min(time_.size(), values_.size());
  time_ = time_.first(count);
  values_ = values_.first(count);
  blocks_.reserve(count / BLOCK);
  // A trailing partial block gets no summary; `decimate` walks its samples one by one.
  for (std::size_t start = 0; start + BLOCK <= count; start += BLOCK) {
    Block block{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), true, true};
    std::size_t at_min = 0, at_max = 0;
    for (std::size_t i = start; i < start + BLOCK; ++i) {
      const double v = values_[i];
      if (std::isnan(v)) {
        block.clean = false;
        continue;
      }
      // A NaN or an internal gap makes the block unusable as a shortcut, since a shortcut would
      // hide the segment break.
      if (i > start && static_cast<double>(time_[i] - time_[i - 1]) > gap_threshold_us_) block.clean = false;
      if (v < block.min) {
        block.min = v;
        at_min = i;
      }
      if (v > block.max) {
        block.max = v;
        at_max = i;
      }
    }
    // Records only which extreme comes first. A block of equal values keeps both at `start`, so it
    // counts as min-first.
    block.min_first = at_min <= at_max;
    blocks_.push_back(block);
  }
}

SeriesDecimator::Result SeriesDecimator::decimate(double t0_us, double t1_us, int width) const {
  Result result;
  const std::size_t n = time_.size();
  // `!(t1 > t0)` also rejects NaN bounds.
  if (n == 0 || width <= 0 || !(t1_us > t0_us)) return result;
  const double px_per_us = width / (t1_us - t0_us);
  const auto begin = time_.begin();
  // Binary searches assume `time_` is sorted ascending; they pick the samples inside [t0, t1].
  std::size_t i0 = static_cast<std::size_t>(
      std::lower_bound(begin, time_.end(), static_cast<std::int64_t>(std::ceil(t0_us))) - begin);
  std::size_t i1 = static_cast<std::size_t>(
      std::upper_bound(begin, time_.end(), static_cast<std::int64_t>(std::floor(t1_us))) - begin);
  // One extra sample on each side lets the line run to the view edges; `push` keeps these
  // off-screen points out of the y range.
  if (i0 > 0) --i0;
  if (i1 < n) ++i1;

  PlotSegment segment;
  const auto push = [&](double x, double y) {
    segment.push_back({x, y});
    // Only points inside the visible x range set `y_min`/`y_max`, so the off-screen edge samples
    // do not stretch the axis.
    if (x >= 0 && x <= width) {
      result.y_min = std::min(result.y_min, y);
      result.y_max = std::max(result.y_max, y);
    }
  };
  const auto end_segment = [&] {
    if (segment.empty()) return;
    result.points += segment.size();
    result.segments.push_back(std::move(segment));
    segment.clear();
  };
  const auto x_of = [&](std::int64_t t) { return (static_cast<double>(t) - t0_us) * px_per_us; };
  std::int64_t previous = 0;
  bool has_previous = false;
  const auto breaks_before = [&](std::int64_t t) {
    return has_previous && static_cast<double>(t - previous) > gap_threshold_us_;
  };

  // Few enough samples, e.g. 1500 for width 800, are drawn one by one, with no per-column
  // reduction.
  if (i1 - i0 <= 2 * static_cast<std::size_t>(width)) {
    for (std::size_t i = i0; i < i1; ++i) {
      const double v = values_[i];
      if (std::isnan(v)) {
        end_segment();
        has_previous = false;
        continue;
      }
      if (breaks_before(time_[i])) end_segment();
      push(x_of(time_[i]), v);
      previous = time_[i];
      has_previous = true;
    }
    end_segment();
    return result;
  }

  // Per pixel column: min and max in the order they occur.
  bool have = false;
  long long column = 0;
  double lo = 0, hi = 0;
  std::size_t at_lo = 0, at_hi = 0;
  const auto flush = [&] {
    if (!have) return;
    // Column points sit at the pixel centre.
    const double x = static_cast<double>(column) + 0.5;
    if (lo == hi) {
      push(x, lo);
    } else if (at_lo <= at_hi) {
      push(x, lo);
      push(x, hi);
    } else {
      push(x, hi);
      push(x, lo);
    }
    have = false;
  };
  const auto add = [&](long long c, double v_lo, std::size_t i_lo, double v_hi, std::size_t i_hi) {
    if (!have || c != column) {
      flush();
      column = c;
      lo = v_lo;
      hi = v_hi;
      at_lo = i_lo;
      at_hi = i_hi;
      have = true;
      return;
    }
    if (v_lo < lo) {
      lo = v_lo;
      at_lo = i_lo;
    }
    if (v_hi > hi) {
      hi = v_hi;
      at_hi = i_hi;
    }
  };
  const auto column_of = [&](std::int64_t t) { return static_cast<long long>(std::floor(x_of(t))); };

  std::size_t i = i0;
  while (i < i1) {
    // Uses a summary only when its whole block lies in range and its first and last samples share
    // a column; sorted times keep every sample between them in that column too.
    if (i % BLOCK == 0 && i + BLOCK <= i1 && i / BLOCK < blocks_.size()) {
      const Block& block = blocks_[i / BLOCK];
      const long long c = column_of(time_[i]);
      if (block.clean && c == column_of(time_[i + BLOCK - 1])) {
        if (breaks_before(time_[i])) {
          flush();
          end_segment();
        }
        // The block's order of min and max stands in for their indexes.
        add(c, block.min, block.min_first ? i : i + 1, block.max, block.min_first ? i + 1 : i);
        // Later gap checks measure from the block's last sample; indexes i and i+1 stay below
        // those of any later sample in the column.
        previous = time_[i + BLOCK - 1];
        has_previous = true;
        i += BLOCK;
        continue;
      }
    }
    const double v = values_[i];
    // A NaN closes both the pending column and the segment, and clears `has_previous` so no gap is
    // tested across it.
    if (std::isnan(v)) {
      flush();
      end_segment();
      has_previous = false;
      ++i;
      continue;
    }
    if (breaks_before(time_[i])) {
      flush();
      end_segment();
    }
    add(column_of(time_[i]), v, i, v, i);
    previous = time_[i];
    has_previous = true;
    ++i;
  }
  flush();
  end_segment();
  return result;
}

std::optional<std::size_t> SeriesDecimator::nearest(double t_us, double max_distance_us) const {
  const std::size_t n = time_.size();
  if (n == 0 || std::isnan(t_us)) return std::nullopt;
  // Rounding to whole microseconds matches the integer time column used by `lower_bound`.
  const auto t = static_cast<std::int64_t>(std::llround(t_us));
  const auto at = static_cast<std::size_t>(std::lower_bound(time_.begin(), time_.end(), t) - time_.begin());
  std::optional<std::size_t> best;
  double best_distance = max_distance_us;
  // Each side is searched at most this many samples away.
  constexpr std::size_t LOOK = 256;  // past missing values
  for (std::size_t k = 0; k < LOOK; ++k) {
    bool any = false;
    if (at + k < n) {
      any = true;
      const double d = std::abs(static_cast<double>(time_[at + k]) - t_us);
      if (d <= best_distance && !std::isnan(values_[at + k])) {
        best = at + k;
        best_distance = d;
      }
    }
    if (at >= k + 1) {
      any = true;
      const std::size_t j = at - k - 1;
      const double d = std::abs(static_cast<double>(time_[j]) - t_us);
      if (d <= best_distance && !std::isnan(values_[j])) {
        best = j;
        best_distance = d;
      }
    }
    // Stops at the first step that yields a candidate, or when both sides are exhausted; the `<=`
    // test lets a candidate exactly at `max_distance_us` count.
    if (!any || best) break;
  }
  return best;
}

// ------------------------------------------------------------- model

std::span<const std::int64_t> PlotModel::time() const {
  // Already sorted files are read in place; otherwise the sorted copies built by `make_plot_model`
  // are used.
  return sorted_in_file ? std::span<const std::int64_t>(file->time_us) : std::span<const std::int64_t>(sorted_time);
}

std::span<const double> PlotModel::values(std::size_t column) const {
  return sorted_in_file ? std::span<const double>(file->columns.at(column))
                        : std::span<const double>(sorted_values.at(column));
}

std::shared_ptr<const PlotModel> make_plot_model(std::shared_ptr<const RecordingFile> file) {
  auto model = std::make_shared<PlotModel>();
  model->file = file;
  // The threshold is set only when the report has a median interval.
  model->report = check_integrity(*file);
  if (model->report.median_interval_us) {
    model->gap_threshold_us = static_cast<double>(*model->report.median_interval_us) * GAP_FACTOR;
  }
  model->sorted_in_file = std::is_sorted(file->time_us.begin(), file->time_us.end());
  if (!model->sorted_in_file) {
    std::vector<std::size_t> order(file->rows());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // The stable sort keeps file order among equal timestamps; e.g. times [30, 10, 20] give order
    // [1, 2, 0], and every column is copied in that order.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return file->time_us[a] < file->time_us[b]; });
    model->sorted_time.reserve(order.size());
    for (const auto i : order) model->sorted_time.push_back(file->time_us[i]);
    model->sorted_values.resize(file->columns.size());
    for (std::size_t j = 0; j < file->columns.size(); ++j) {
      model->sorted_values[j].reserve(order.size());
      for (const auto i : order) model->sorted_values[j].push_back(file->columns[j][i]);
    }
  }
  return model;
}

}  // namespace device_gui::ops
