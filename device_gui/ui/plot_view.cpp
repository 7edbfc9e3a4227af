/*
 * Shows one recording file as a stack of per-signal plots that share one time axis, next to a
 * readout line and an integrity report. `TimeAxis` holds the visible range and the hover cursor
 * and emits a signal on each change; every `SignalPlot` repaints on those signals, and the window
 * rebuilds its readout. A file is read on a worker thread into a shared `LoadState`, which a 50 ms
 * timer polls on the GUI thread; once the read is done, the model goes to every plot. Export
 * paints the same plots under a two-line header into a PNG or an SVG. `run_viewer` opens one
 * window per path and runs the event loop.
 */
#include "device_gui/ui/plot_view.hpp"

#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSplitter>
#include <QStatusBar>
#include <QSvgGenerator>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "firmware_api/core/error_text.hpp"

namespace device_gui::ui {

namespace {

constexpr int TOP_MARGIN = 20;
constexpr int BOTTOM_MARGIN = 6;
constexpr int TIME_LABEL_HEIGHT = 20;
// Grid ticks are at least this many pixels apart; `time_step_for` picks the smallest step from
// `TIME_STEPS` that keeps this spacing.
constexpr int MIN_TICK_SPACING_PX = 90;
// Zooming in stops at this span, because `set_range` widens any narrower request to it.
constexpr double MIN_SPAN_US = 10'000;  // 10 ms
constexpr int EXPORT_HEADER_HEIGHT = 40;

// One fixed colour per signal, used for the title, the line, single-sample dots and the cursor dot
// and label; black is returned only for a value outside the listed cases.
QColor signal_color(ops::Signal signal) {
  switch (signal) {
    case ops::Signal::CoreTemperature:
      return QColor(0xC0, 0x39, 0x2B);
    case ops::Signal::SkinTemperature:
      return QColor(0xE6, 0x7E, 0x22);
    case ops::Signal::HeartRate:
      return QColor(0x8E, 0x44, 0xAD);
    case ops::Signal::HeatFlux:
      return QColor(0x1F, 0x6F, 0xB2);
    case ops::Signal::Battery:
      return QColor(0x27, 0x8E, 0x5B);
  }
  return Qt::black;
}

// Decimals of a cursor value in the readout and the plot label; heat flux gets whole numbers when
// its unit is raw "counts", otherwise one decimal.
int decimals_for(ops::Signal signal, const QString& unit) {
  switch (signal) {
    case ops::Signal::CoreTemperature:
    case ops::Signal::SkinTemperature:
    case ops::Signal::Battery:
      return 2;
    case ops::Signal::HeartRate:
      return 0;
    case ops::Signal::HeatFlux:
      return unit == "counts" ? 0 : 1;
  }
  return 2;
}

const char* short_name(ops::Signal signal) {
  switch (signal) {
    case ops::Signal::CoreTemperature:
      return "Core";
    case ops::Signal::SkinTemperature:
      return "Skin";
    case ops::Signal::HeartRate:
      return "HR";
    case ops::Signal::HeatFlux:
      return "HF";
    case ops::Signal::Battery:
      return "Battery";
  }
  return "?";
}

// A step of 1, 2 or 5 times a power of ten near `raw`.
double nice_step(double raw) {
  // Zero, negative and NaN input all give 1, because NaN fails `raw > 0` as well.
  if (!(raw > 0)) return 1;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double m = raw / power;
  // Example: raw 0.27 gives power 0.1 and m 2.7, so the step is 0.2; raw 8 gives m 8, so the step
  // rounds up to 10.
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * power;
}

constexpr double SECOND = 1e6;
constexpr double MINUTE = 60 * SECOND;
constexpr double HOUR = 60 * MINUTE;
constexpr double DAY = 24 * HOUR;
// Candidate grid steps in microseconds, in ascending order, from 1 ms to 365 days.
constexpr double TIME_STEPS[] = {1e3,          2e3,          5e3,          1e4,         2e4,         5e4,
                                 1e5,          2e5,          5e5,          SECOND,      2 * SECOND,  5 * SECOND,
                                 10 * SECOND,  15 * SECOND,  30 * SECOND,  MINUTE,      2 * MINUTE,  5 * MINUTE,
                                 10 * MINUTE,  15 * MINUTE,  30 * MINUTE,  HOUR,        2 * HOUR,    3 * HOUR,
                                 6 * HOUR,     12 * HOUR,    DAY,          2 * DAY,     7 * DAY,     14 * DAY,
                                 30 * DAY,     90 * DAY,     365 * DAY};

double time_step_for(double us_per_px) {
  for (const double step : TIME_STEPS) {
    // Example: at 1000 us per pixel, 5e4 gives 50 px (too close) and 1e5 gives 100 px, so ticks
    // fall every 100 ms.
    if (step / us_per_px >= MIN_TICK_SPACING_PX) return step;
  }
  // For views wider than the largest step allows, the largest step is still used, even though its
  // ticks are then closer than the minimum.
  return TIME_STEPS[std::size(TIME_STEPS) - 1];
}

// The label of a tick at local time `local_us` for ticks `step` apart.
QString tick_label(double local_us, double step) {
  // `local_us` already includes the file's UTC offset, so the text is made with offset 0.
  const auto t = static_cast<std::int64_t>(std::llround(local_us));
  const QString text = QString::fromStdString(ops::file_time_text(t, 0));  // "YYYY-MM-DD hh:mm:ss.ff"
  const bool midnight = text.mid(11, 11) == "00:00:00.00";
  // The label length follows the step: the date "MM-DD" for day steps, and also for a tick at
  // midnight when steps are a minute or more; "hh:mm" for minute steps; "hh:mm:ss" for second
  // steps; "mm:ss.ff" below a second.
  if (step >= DAY || (midnight && step >= MINUTE)) return text.mid(5, 5);
  if (step >= MINUTE) return text.mid(11, 5);
  if (step >= SECOND) return text.mid(11, 8);
  return text.mid(14, 8);
}

QFont small_font() {
  QFont font = QApplication::font();
  // 85% of the application font, never below 7 pt.
  font.setPointSizeF(std::max(7.0, font.pointSizeF() * 0.85));
  return font;
}

}  // namespace

// ------------------------------------------------------------- axis

void TimeAxis::set_limits(double first_us, double last_us) {
  // An empty or inverted span, such as a single sample or `set_limits(0, 0)`, becomes two seconds
  // around the first time; for example, first = last = 5e6 gives 4e6 to 6e6.
  if (!(last_us > first_us)) {
    first_us -= SECOND;
    last_us = first_us + 2 * SECOND;
  }
  first_ = first_us;
  last_ = last_us;
  reset();
}

void TimeAxis::set_range(double t0_us, double t1_us) {
  // A request as wide as the whole recording or wider shows exactly the whole recording, so
  // zooming out stops there.
  const double span = std::max(t1_us - t0_us, MIN_SPAN_US);
  const double total = last_ - first_;
  if (span >= total) {
    place(first_, total);
  } else {
    place(t0_us, span);
  }
}

void TimeAxis::place(double t0_us, double span) {
  // Up to half a view past either end: a drag moves the plots also when
  // they show the whole recording, and an end can be brought to the middle;
  // the recording never leaves the view.
  t0_us = std::clamp(t0_us, first_ - span / 2, last_ - span / 2);
  // An unchanged range emits nothing, which spares every plot a repaint and the readout an update.
  if (t0_us == t0_ && t0_us + span == t1_) return;
  t0_ = t0_us;
  t1_ = t0_us + span;
  Q_EMIT range_changed();
}

void TimeAxis::zoom(double factor, double anchor_us) {
  // The anchor keeps its screen position while both distances to the ends scale by `factor`; for
  // example, view 0..100 s with anchor 25 s and factor 0.8 becomes 5..85 s.
  const double a = std::clamp(anchor_us, t0_, t1_);
  set_range(a - (a - t0_) * factor, a + (t1_ - a) * factor);
}

// Keeps the span; `place` clamps, so a pan can stop short at half a view past an end.
void TimeAxis::pan(double delta_us) { place(t0_ + delta_us, t1_ - t0_); }

void TimeAxis::set_cursor(double t_us) {
  // NaN never compares equal to itself, hence the explicit check; any other value emits even when
  // it is unchanged.
  if (std::isnan(t_us) && std::isnan(cursor_)) return;
  cursor_ = t_us;
  Q_EMIT cursor_changed();
}

// ------------------------------------------------------------- one plot

SignalPlot::SignalPlot(ops::Signal signal, TimeAxis* axis, QWidget* parent)
    : QWidget(parent), signal_(signal), axis_(axis) {
  // The object name carries the enum's integer value, for example "plot_0".
  setObjectName(QString("plot_%1").arg(static_cast<int>(signal)));
  setMouseTracking(true);
  setMinimumHeight(90);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  // Allowed because `paint_to` first fills the whole widget white.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Every plot shares the axis, so a zoom, pan or cursor move made in one plot repaints all of
  // them.
  connect(axis_, &TimeAxis::range_changed, this, qOverload<>(&QWidget::update));
  connect(axis_, &TimeAxis::cursor_changed, this, qOverload<>(&QWidget::update));
}

// A null model, or a file without this signal's column, leaves the decimator null; `paint_to` then
// draws an empty frame and `value_at` returns nothing.
void SignalPlot::set_model(std::shared_ptr<const ops::PlotModel> model) {
  model_ = std::move(model);
  decimator_.reset();
  column_.reset();
  if (model_) {
    column_ = model_->file->signal_column(signal_);
    if (column_) {
      decimator_ = std::make_unique<ops::SeriesDecimator>(model_->time(), model_->values(column_->column),
                                                     model_->gap_threshold_us);
    }
  }
  update();
}

void SignalPlot::set_time_labels(bool on) {
  time_labels_ = on;
  update();
}

QRect SignalPlot::plot_area() const {
  // Must match the area that `paint_to` computes for the widget's size, because `time_at` and
  // `value_at` rely on it; the minimum of 1 keeps divisions by the width away from zero.
  const int bottom = BOTTOM_MARGIN + (time_labels_ ? TIME_LABEL_HEIGHT : 0);
  return QRect(LEFT_MARGIN, TOP_MARGIN, std::max(1, width() - LEFT_MARGIN - RIGHT_MARGIN),
               std::max(1, height() - TOP_MARGIN - bottom));
}

QString SignalPlot::unit() const { return column_ ? QString::fromStdString(column_->unit) : QString(); }

std::optional<double> SignalPlot::value_at(double t_us) const {
  if (!decimator_ || std::isnan(t_us)) return std::nullopt;
  const double span = axis_->t1() - axis_->t0();
  // The nearest sample is accepted within the gap threshold or within 4 pixels' worth of time,
  // whichever is larger; for example, 100 s over 1000 px allows 0.4 s when the threshold is
  // smaller. An infinite threshold falls back to the whole span.
  const double max_distance = std::max(model_->gap_threshold_us, span / std::max(1, plot_area().width()) * 4);
  const auto i = decimator_->nearest(t_us, std::isfinite(max_distance) ? max_distance : span);
  if (!i) return std::nullopt;
  // The raw value times the column scale gives the same units as the axis labels.
  return model_->values(column_->column)[*i] * column_->scale;
}

double SignalPlot::time_at(double x) const {
  const QRect area = plot_area();
  // Linear mapping: the left edge of the area is t0 and the right edge is t1.
  return axis_->t0() + (x - area.left()) / area.width() * (axis_->t1() - axis_->t0());
}

// Works from `size` rather than the widget's size, so the export can paint each plot through a
// translated painter with the same layout.
void SignalPlot::paint_to(QPainter& p, const QSize& size, bool for_export) {
  const int bottom = BOTTOM_MARGIN + (time_labels_ ? TIME_LABEL_HEIGHT : 0);
  const QRect area(LEFT_MARGIN, TOP_MARGIN, std::max(1, size.width() - LEFT_MARGIN - RIGHT_MARGIN),
                   std::max(1, size.height() - TOP_MARGIN - bottom));
  const double t0 = axis_->t0();
  const double t1 = axis_->t1();
  // Offset in microseconds, so grid ticks fall on round local times.
  const double offset_us = model_ ? model_->file->utc_offset_s * 1e6 : 0;
  const QColor color = signal_color(signal_);
  const QFont font = small_font();
  const QFontMetrics metrics(font);

  p.fillRect(QRect(QPoint(0, 0), size), Qt::white);
  p.setFont(font);

  // Title: name and unit.
  QFont title_font = font;
  title_font.setBold(true);
  p.setFont(title_font);
  p.setPen(color.darker(115));
  const QString unit_text = column_ ? QString::fromStdString(column_->unit) : QString();
  p.drawText(QRect(area.left(), 2, area.width(), TOP_MARGIN - 4), Qt::AlignLeft | Qt::AlignVCenter,
             QString(ops::to_string(signal_)) + (unit_text.isEmpty() ? "" : " [" + unit_text + "]"));
  p.setFont(font);

  // The time per pixel maps every time to x as area.left() plus (t - t0) / us_per_px.
  const double us_per_px = (t1 - t0) / area.width();
  // Gaps of the report: a light band where the recording has no samples.
  if (model_) {
    for (const auto& gap : model_->report.gaps) {
      const double a = static_cast<double>(gap.start_us);
      const double b = a + static_cast<double>(gap.length_us);
      // Gaps fully outside the view are skipped; partly visible ones are cut to the view.
      if (b < t0 || a > t1) continue;
      const double x0 = area.left() + (std::max(a, t0) - t0) / us_per_px;
      const double x1 = area.left() + (std::min(b, t1) - t0) / us_per_px;
      // Bands under 2 px wide are not drawn.
      if (x1 - x0 >= 2) p.fillRect(QRectF(x0, area.top(), x1 - x0, area.height()), QColor(0xF2, 0xF2, 0xF4));
    }
  }

  // Time grid (and labels on the bottom plot).
  const double step = time_step_for(us_per_px);
  const QPen grid_pen(QColor(0xE3, 0xE6, 0xEA), 1);
  // Ticks are aligned in local time: round up to a multiple of `step` after adding the offset,
  // then subtract the offset to get back axis time.
  const double first_tick = std::ceil((t0 + offset_us) / step) * step - offset_us;
  for (double t = first_tick; t <= t1; t += step) {
    const double x = area.left() + (t - t0) / us_per_px;
    p.setPen(grid_pen);
    p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    if (time_labels_) {
      p.setPen(QColor(0x44, 0x44, 0x44));
      p.drawLine(QPointF(x, area.bottom()), QPointF(x, area.bottom() + 3));
      const QString label = tick_label(t + offset_us, step);
      const int w = metrics.horizontalAdvance(label);
      p.drawText(QPointF(x - w / 2.0, area.bottom() + 4 + metrics.ascent()), label);
    }
  }

  // Without a decimator, an empty frame is drawn; the "not in this file" text appears only when a
  // file is loaded, and the zero point count is still recorded.
  if (!decimator_) {
    p.setPen(QColor(0x88, 0x88, 0x88));
    p.drawText(area, Qt::AlignCenter, model_ ? "not in this file" : "");
    p.setPen(QColor(0xB0, 0xB4, 0xBA));
    p.drawRect(area);
    drawn_points_ = 0;
    drawn_range_ = {t0, t1};
    return;
  }

  // Segment x values are offsets from the area's left edge and y values are raw, so both are
  // shifted and scaled below.
  const auto result = decimator_->decimate(t0, t1, area.width());
  drawn_points_ = result.points;
  drawn_range_ = {t0, t1};
  const double scale = column_->scale;
  double lo = result.y_min * scale;
  double hi = result.y_max * scale;
  // A NaN or inverted range, which means no visible data, falls back to 0..1.
  if (!(hi >= lo)) {
    lo = 0;
    hi = 1;
  }
  // A flat line gets 1% of its value as padding, at least 0.5 (37.0 gives 36.5..37.5); otherwise
  // an 8% margin is added above and below.
  if (hi - lo < 1e-9) {
    const double pad = std::max(std::abs(hi) * 0.01, 0.5);
    lo -= pad;
    hi += pad;
  } else {
    const double pad = (hi - lo) * 0.08;
    lo -= pad;
    hi += pad;
  }
  const auto y_of = [&](double display) { return area.bottom() - (display - lo) / (hi - lo) * area.height(); };

  // Value grid and labels.
  const double y_step = nice_step((hi - lo) / std::max(2, area.height() / 26));
  // Decimals follow the step: 0.1 gives 1, while 2 or 5 give 0 because the negative result is
  // clamped.
  const int decimals = std::max(0, static_cast<int>(std::ceil(-std::log10(y_step))));
  for (double v = std::ceil(lo / y_step) * y_step; v <= hi; v += y_step) {
    const double y = y_of(v);
    p.setPen(grid_pen);
    p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
    p.setPen(QColor(0x44, 0x44, 0x44));
    const QString label = QString::number(v, 'f', decimals);
    p.drawText(QRectF(0, y - metrics.height() / 2.0, LEFT_MARGIN - 6, metrics.height()),
               Qt::AlignRight | Qt::AlignVCenter, label);
  }

  // The data, clipped to the plot area.
  p.save();
  // One pixel of slack on the top, right and bottom, so a line lying exactly on the frame is not
  // cut off.
  p.setClipRect(area.adjusted(0, -1, 1, 1));
  p.setRenderHint(QPainter::Antialiasing, true);
  // On screen a one-pixel cosmetic pen (the raster engine's fast line
  // path); exports get a wider stroke with round joins.
  QPen pen(color, for_export ? 1.3 : 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  pen.setCosmetic(!for_export);
  p.setPen(pen);
  QPolygonF line;
  for (const auto& segment : result.segments) {
    // A one-sample segment, a sample isolated between gaps, would draw nothing as a polyline, so
    // it becomes a dot.
    if (segment.size() == 1) {
      p.setBrush(color);
      p.drawEllipse(QPointF(area.left() + segment[0].x, y_of(segment[0].y * scale)), 1.6, 1.6);
      p.setBrush(Qt::NoBrush);
      continue;
    }
    line.clear();
    line.reserve(static_cast<qsizetype>(segment.size()));
    for (const auto& point : segment) line.append(QPointF(area.left() + point.x, y_of(point.y * scale)));
    p.drawPolyline(line);
  }
  p.restore();

  // Cursor.
  const double cursor = axis_->cursor();
  // The cursor is drawn only while it lies inside the view.
  if (!std::isnan(cursor) && cursor >= t0 && cursor <= t1) {
    const double x = area.left() + (cursor - t0) / us_per_px;
    p.setPen(QPen(QColor(0x33, 0x33, 0x33), 1, Qt::DashLine));
    p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
    // With no sample close enough, only the dashed line is drawn.
    if (const auto value = value_at(cursor)) {
      const double y = y_of(*value);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(x, y), 3, 3);
      p.setBrush(Qt::NoBrush);
      const QString text = QString::number(*value, 'f', decimals_for(signal_, unit_text)) + " " + unit_text;
      const int w = metrics.horizontalAdvance(text) + 8;
      // The label goes to the right of the cursor unless it would pass the right edge; then it
      // goes to the left.
      const double tx = x + 8 + w < area.right() ? x + 8 : x - 8 - w;
      // Vertically the label sits just above the dot, clamped so that it stays inside the plot
      // area.
      const QRectF box(tx, std::clamp(y - metrics.height() - 4.0, double(area.top()), area.bottom() - metrics.height() - 2.0), w,
                       metrics.height() + 2);
      p.fillRect(box, QColor(255, 255, 255, 220));
      p.setPen(color.darker(130));
      p.drawText(box, Qt::AlignCenter, text);
    }
  }
  p.setPen(QColor(0xB0, 0xB4, 0xBA));
  p.drawRect(area);
}

void SignalPlot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paint_to(painter, size());
}

void SignalPlot::wheelEvent(QWheelEvent* event) {
  // One wheel notch is 120 units; each notch forward narrows the view to 0.8 of its span and each
  // notch back widens it by 1.25, around the time under the mouse.
  const double steps = event->angleDelta().y() / 120.0;
  if (steps == 0) return;
  axis_->zoom(std::pow(0.8, steps), time_at(event->position().x()));
  event->accept();
}

void SignalPlot::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  // The drag start is kept in pixels, along with the t0 of that moment.
  drag_from_ = event->position().toPoint();
  drag_t0_ = axis_->t0();
  setCursor(Qt::ClosedHandCursor);
}

void SignalPlot::mouseMoveEvent(QMouseEvent* event) {
  if (drag_from_) {
    const double us_per_px = (axis_->t1() - axis_->t0()) / plot_area().width();
    const double delta = (drag_from_->x() - event->position().x()) * us_per_px;
    // The target is computed from the drag start, not from the previous move, so moves don't
    // accumulate rounding; passing the difference to `pan` keeps its clamp.
    axis_->pan(drag_t0_ + delta - axis_->t0());
  }
  const double x = event->position().x();
  const QRect area = plot_area();
  // Outside the plot area the cursor becomes NaN, which hides it in every plot and turns the
  // readout back to the range.
  axis_->set_cursor(x >= area.left() && x <= area.right() ? time_at(x) : std::numeric_limits<double>::quiet_NaN());
}

void SignalPlot::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  drag_from_.reset();
  unsetCursor();
}

// Double-clicking any plot resets the shared axis.
void SignalPlot::mouseDoubleClickEvent(QMouseEvent*) { axis_->reset(); }

void SignalPlot::leaveEvent(QEvent*) { axis_->set_cursor(std::numeric_limits<double>::quiet_NaN()); }

// ------------------------------------------------------------- window

PlotViewWindow::PlotViewWindow(QWidget* parent) : QMainWindow(parent) {
  setObjectName("plot_view");
  setWindowTitle("Velmora data viewer");
  resize(1280, 820);
  // One axis owned by the window, shared by every plot, the readout and the reset action.
  axis_ = new TimeAxis(this);

  auto* tools = addToolBar("File");
  tools->setObjectName("plot_view_tools");
  tools->setMovable(false);
  auto* open = tools->addAction("Open file...");
  open->setObjectName("open_file");
  open->setShortcut(QKeySequence::Open);
  connect(open, &QAction::triggered, this, &PlotViewWindow::choose_file);
  export_png_ = tools->addAction("Export PNG...");
  export_png_->setObjectName("export_png");
  connect(export_png_, &QAction::triggered, this, [this] { choose_export(false); });
  export_svg_ = tools->addAction("Export SVG...");
  export_svg_->setObjectName("export_svg");
  connect(export_svg_, &QAction::triggered, this, [this] { choose_export(true); });
  auto* reset = tools->addAction("Reset zoom");
  reset->setObjectName("reset_zoom");
  connect(reset, &QAction::triggered, axis_, &TimeAxis::reset);
  // The exports stay disabled until `apply_model` has shown a file.
  export_png_->setEnabled(false);
  export_svg_->setEnabled(false);

  auto* splitter = new QSplitter(Qt::Horizontal, this);
  auto* left = new QWidget(splitter);
  auto* left_layout = new QVBoxLayout(left);
  left_layout->setContentsMargins(4, 4, 4, 4);
  left_layout->setSpacing(2);
  readout_ = new QLabel(left);
  readout_->setObjectName("readout");
  readout_->setTextFormat(Qt::PlainText);
  readout_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  readout_->setMinimumHeight(readout_->fontMetrics().height() + 6);
  left_layout->addWidget(readout_);
  plots_box_ = new QWidget(left);
  plots_box_->setObjectName("plots");
  auto* plots_layout = new QVBoxLayout(plots_box_);
  plots_layout->setContentsMargins(0, 0, 0, 0);
  plots_layout->setSpacing(0);
  // One plot per entry of `ALL_SIGNALS`, in that order, each with the same stretch; only the
  // bottom one carries time labels.
  for (const auto signal : ops::ALL_SIGNALS) {
    auto* plot = new SignalPlot(signal, axis_, plots_box_);
    plots_layout->addWidget(plot, 1);
    plots_.push_back(plot);
  }
  plots_.back()->set_time_labels(true);
  left_layout->addWidget(plots_box_, 1);

  report_ = new QPlainTextEdit(splitter);
  report_->setObjectName("integrity_report");
  report_->setReadOnly(true);
  report_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  report_->setLineWrapMode(QPlainTextEdit::NoWrap);
  splitter->addWidget(left);
  splitter->addWidget(report_);
  splitter->setStretchFactor(0, 1);
  splitter->setStretchFactor(1, 0);
  splitter->setSizes({900, 380});
  setCentralWidget(splitter);

  progress_ = new QProgressBar(this);
  // The progress range is 0..1000; `poll_loader` scales the reader's fraction by 1000.
  progress_->setRange(0, 1000);
  progress_->setMaximumWidth(220);
  progress_->hide();
  statusBar()->addPermanentWidget(progress_);

  poll_ = new QTimer(this);
  // 50 ms between checks of the worker's state.
  poll_->setInterval(50);
  connect(poll_, &QTimer::timeout, this, &PlotViewWindow::poll_loader);
  connect(axis_, &TimeAxis::cursor_changed, this, &PlotViewWindow::update_readout);
  connect(axis_, &TimeAxis::range_changed, this, &PlotViewWindow::update_readout);
  update_readout();
}

PlotViewWindow::~PlotViewWindow() { cancel_loading(); }

void PlotViewWindow::cancel_loading() {
  if (!loader_.joinable()) return;
  // The flag is set before joining, so the reader's progress callback returns false and the read
  // can end early instead of running to the end.
  load_->cancel = true;
  loader_.join();
  poll_->stop();
  progress_->hide();
}

void PlotViewWindow::open_file(const QString& path) {
  cancel_loading();
  // Each load gets a fresh state; the thread holds its own shared pointer, so the state outlives
  // `finish_loading` moving `load_` away.
  load_ = std::make_shared<LoadState>();
  load_->path = path.toStdString();
  statusBar()->showMessage("Reading " + path + " ...");
  progress_->setValue(0);
  progress_->show();
  loader_ = std::thread([state = load_] {
    try {
      ops::ReadOptions options;
      // Called by the reader with the fraction done; a false return asks it to stop.
      options.progress = [&state](double fraction) {
        state->fraction = fraction;
        return !state->cancel.load();
      };
      auto file = std::make_shared<const ops::RecordingFile>(ops::read_recording_file(state->path, options));
      state->model = ops::make_plot_model(std::move(file));
    } catch (const std::exception& e) {
      // Every exception is kept as one line of text, so nothing escapes the thread.
      state->error = quarnel_firmware_api::exception_to_oneliner(e);
    }
    // `done` is written last, after the model or the error, so the poller reads them only once it
    // sees `done`.
    state->done = true;
  });
  poll_->start();
}

void PlotViewWindow::poll_loader() {
  if (!load_) return;
  progress_->setValue(static_cast<int>(load_->fraction.load() * 1000));
  if (!load_->done.load()) return;
  // Quick, because setting `done` is the thread's last step.
  loader_.join();
  poll_->stop();
  progress_->hide();
  finish_loading();
}

void PlotViewWindow::finish_loading() {
  // Moving the state out leaves `load_` null, so later timer ticks return at once.
  auto state = std::move(load_);
  // A cancelled load shows nothing.
  if (state->cancel.load()) return;
  const QString path = QString::fromStdString(state->path);
  if (!state->error.empty()) {
    last_error_ = QString::fromStdString(state->error);
    report_->setPlainText("Cannot show " + path + "\n\n" + last_error_);
    statusBar()->showMessage(last_error_);
    // Said where the user looks, without holding up the event loop: the
    // other windows go on reading, and a program run can be ended.
    const QString message = "Cannot show " + path + ": " + last_error_;
    // Only one error box at a time: an earlier one is closed first.
    if (error_box_) error_box_->close();
    auto* box = new QMessageBox(QMessageBox::Warning, "Velmora data viewer", message, QMessageBox::Ok, this);
    box->setObjectName("view_error");
    box->setAttribute(Qt::WA_DeleteOnClose);
    // `open()` shows the box without a nested event loop.
    box->open();
    error_box_ = box;
    // `run_viewer` counts this signal as the window's failure.
    Q_EMIT file_failed(path, message);
    return;
  }
  // A box about a file before this one would now mislead.
  if (error_box_) error_box_->close();
  apply_model(state->model);
  const auto& cut = state->model->file->cut_last_row;
  // Without a timeout the cut-short note stays in the status bar, while a plain read message goes
  // after 5 s.
  if (cut) {
    // Kept in the status bar: the plots end where the file was cut.
    statusBar()->showMessage("Read " + path + "; it ends inside line " + QString::number(cut->line) +
                             ", which is left out (cut short)");
  } else {
    statusBar()->showMessage("Read " + path, 5000);
  }
  Q_EMIT file_shown(path);
}

// Shows a file that is already read, without the thread; a pending load is cancelled first so its
// result cannot replace this one.
void PlotViewWindow::show_file(std::shared_ptr<const ops::RecordingFile> file) {
  cancel_loading();
  apply_model(ops::make_plot_model(std::move(file)));
}

void PlotViewWindow::apply_model(std::shared_ptr<const ops::PlotModel> model) {
  model_ = std::move(model);
  last_error_.clear();
  const auto& file = *model_->file;
  const auto time = model_->time();
  if (!time.empty()) {
    axis_->set_limits(static_cast<double>(time.front()), static_cast<double>(time.back()));
  } else {
    // Without samples the axis falls back to the two seconds around 0.
    axis_->set_limits(0, 0);
  }
  for (auto* plot : plots_) plot->set_model(model_);
  QStringList lines;
  for (const auto& line : ops::report_lines(model_->report)) lines << QString::fromStdString(line);
  report_->setPlainText(lines.join("\n"));
  setWindowTitle("Velmora data viewer - " + QFileInfo(QString::fromStdString(file.path)).fileName());
  export_png_->setEnabled(true);
  export_svg_->setEnabled(true);
  update_readout();
}

QString PlotViewWindow::readout_text() const { return readout_->text(); }
QString PlotViewWindow::report_text() const { return report_->toPlainText(); }

// Three states: no file (a hint), no cursor (the range shown, with the UTC offset) and a cursor
// (its time, then one value per plot that has data, or "-" when no sample is near).
void PlotViewWindow::update_readout() {
  if (!model_) {
    readout_->setText("Open a recording file (CSV of the Download or Record tab).");
    return;
  }
  const auto offset = model_->file->utc_offset_s;
  const double cursor = axis_->cursor();
  const auto text_of = [offset](double t) {
    return QString::fromStdString(ops::file_time_text(static_cast<std::int64_t>(std::llround(t)), offset));
  };
  if (std::isnan(cursor)) {
    readout_->setText("View " + text_of(axis_->t0()) + " to " + text_of(axis_->t1()) + " (UTC" +
                      QString::fromStdString(ops::utc_offset_text(offset)) + ")");
    return;
  }
  QString text = text_of(cursor);
  for (const auto* plot : plots_) {
    if (!plot->has_data()) continue;
    const auto value = plot->value_at(cursor);
    text += QString("   %1 %2").arg(short_name(plot->signal()),
                                    value ? QString::number(*value, 'f', decimals_for(plot->signal(), plot->unit())) +
                                                " " + plot->unit()
                                          : QString("-"));
  }
  readout_->setText(text);
}

QImage PlotViewWindow::render_image(double scale) const {
  // The plots box plus room for the export header; `export_png` passes scale 2.0 for a
  // double-resolution image, and `painter.scale` keeps the painting in logical pixels.
  const QSize size(plots_box_->width(), plots_box_->height() + EXPORT_HEADER_HEIGHT);
  QImage image(QSize(static_cast<int>(size.width() * scale), static_cast<int>(size.height() * scale)),
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.scale(scale, scale);
  // `paint_export` is non-const, while rendering is offered as a const operation.
  const_cast<PlotViewWindow*>(this)->paint_export(painter, size);
  return image;
}

void PlotViewWindow::paint_export(QPainter& painter, const QSize& size) {
  painter.fillRect(QRect(QPoint(0, 0), size), Qt::white);
  // Two header lines: the file and device, then the range shown.
  QFont font = QApplication::font();
  font.setBold(true);
  painter.setFont(font);
  painter.setPen(QColor(0x22, 0x22, 0x22));
  // The header is two lines of 20 px each.
  const int half = EXPORT_HEADER_HEIGHT / 2;
  const QRect first_line(SignalPlot::LEFT_MARGIN, 2, size.width() - SignalPlot::LEFT_MARGIN - SignalPlot::RIGHT_MARGIN,
                         half);
  QString title = model_ ? QFileInfo(QString::fromStdString(model_->file->path)).fileName() : QString();
  if (model_ && !model_->report.device.empty()) title += "   " + QString::fromStdString(model_->report.device);
  // The title is elided in the middle so that it fits one line.
  painter.drawText(first_line, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(font).elidedText(title, Qt::ElideMiddle, first_line.width()));
  if (model_) {
    const auto offset = model_->file->utc_offset_s;
    const auto text_of = [offset](double t) {
      return QString::fromStdString(ops::file_time_text(static_cast<std::int64_t>(std::llround(t)), offset));
    };
    painter.setFont(small_font());
    painter.setPen(QColor(0x55, 0x55, 0x55));
    painter.drawText(first_line.translated(0, half - 2), Qt::AlignLeft | Qt::AlignVCenter,
                     text_of(axis_->t0()) + " to " + text_of(axis_->t1()) + "   local time, UTC" +
                         QString::fromStdString(ops::utc_offset_text(offset)));
  }
  for (auto* plot : plots_) {
    painter.save();
    // Each plot is painted at its on-screen place inside the box, moved down by the header and
    // clipped to its own size.
    painter.translate(plot->geometry().topLeft() + QPoint(0, EXPORT_HEADER_HEIGHT));
    painter.setClipRect(QRect(QPoint(0, 0), plot->size()));
    plot->paint_to(painter, plot->size(), true);
    painter.restore();
  }
}

bool PlotViewWindow::export_png(const QString& path, QString* error) const {
  if (render_image(2.0).save(path, "PNG")) return true;
  if (error) *error = "Cannot write " + path;
  return false;
}

bool PlotViewWindow::export_svg(const QString& path, QString* error) const {
  const QSize size(plots_box_->width(), plots_box_->height() + EXPORT_HEADER_HEIGHT);
  QSvgGenerator generator;
  generator.setFileName(path);
  // The SVG uses logical pixels, without the scale of the PNG.
  generator.setSize(size);
  generator.setViewBox(QRect(QPoint(0, 0), size));
  generator.setTitle(windowTitle());
  generator.setDescription("Velmora data viewer export");
  QPainter painter;
  if (!painter.begin(&generator)) {
    if (error) *error = "Cannot write " + path;
    return false;
  }
  const_cast<PlotViewWindow*>(this)->paint_export(painter, size);
  return painter.end();
}

void PlotViewWindow::choose_file() {
  // The dialog starts in the folder of the file shown, if any.
  const QString start = model_ ? QFileInfo(QString::fromStdString(model_->file->path)).absolutePath() : QString();
  const QString path =
      QFileDialog::getOpenFileName(this, "Open recording", start, "Recordings (*.csv);;All files (*)");
  if (!path.isEmpty()) open_file(path);
}

void PlotViewWindow::choose_export(bool svg) {
  if (!model_) return;
  const QFileInfo info(QString::fromStdString(model_->file->path));
  // The suggested name keeps the file's folder and base name and swaps in the export's extension.
  const QString suggested = info.absolutePath() + "/" + info.completeBaseName() + (svg ? ".svg" : ".png");
  const QString path = QFileDialog::getSaveFileName(this, svg ? "Export SVG" : "Export PNG", suggested,
                                                    svg ? "SVG images (*.svg)" : "PNG images (*.png)");
  if (path.isEmpty()) return;
  QString error;
  const bool ok = svg ? export_svg(path, &error) : export_png(path, &error);
  statusBar()->showMessage(ok ? "Exported " + path : error, 5000);
}

std::vector<PlotViewWindow*> open_viewer_windows(const QStringList& paths, QWidget* parent) {
  std::vector<PlotViewWindow*> windows;
  int shift = 0;
  for (const auto& path : paths) {
    auto* window = new PlotViewWindow(parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    // Each window sits 30 px further down and right than the previous one; reading starts only
    // after it is shown.
    window->move(window->pos() + QPoint(shift, shift));
    shift += 30;
    window->show();
    window->open_file(path);
    windows.push_back(window);
  }
  // With no paths, one empty window opens, from which a file can be chosen.
  if (paths.isEmpty()) {
    auto* window = new PlotViewWindow(parent);
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->show();
    windows.push_back(window);
  }
  return windows;
}

int run_viewer(const QStringList& paths, const std::function<bool()>& stop_requested) {
  // Per window whether a file could not be shown (a window that fails again
  // with a file opened from its tool bar counts once).
  struct Tally {
    std::vector<bool> failed;
    bool shown = false;
  };
  // Shared so that the connected lambdas keep the tally alive on their own.
  const auto tally = std::make_shared<Tally>();
  const auto windows = open_viewer_windows(paths);
  tally->failed.assign(windows.size(), false);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    // Reading starts on the window's own thread, but its result arrives
    // through the event loop, so nothing is missed by connecting here.
    QObject::connect(windows[i], &PlotViewWindow::file_shown, [tally] { tally->shown = true; });
    QObject::connect(windows[i], &PlotViewWindow::file_failed, [tally, i](const QString&, const QString& message) {
      tally->failed[i] = true;
      std::cerr << "velmora: " << message.toStdString() << std::endl;
    });
  }
  QTimer stop_poll;
  QObject::connect(&stop_poll, &QTimer::timeout, [&stop_requested] {
    // Checked every 100 ms; a stop request closes all windows, which, with Qt's default
    // quit-on-last-window-closed, ends `exec`.
    if (stop_requested && stop_requested()) QApplication::closeAllWindows();
  });
  stop_poll.start(100);
  QApplication::exec();
  // Returns 2 only when no window ever showed a file and every window failed; with no paths, the
  // single empty window never failed, so the result is 0.
  const bool none_shown =
      !tally->shown && std::all_of(tally->failed.begin(), tally->failed.end(), [](bool failed) { return failed; });
  return none_shown ? 2 : 0;
}

}  // namespace device_gui::ui
