/*
 * Provides the Qt building blocks of the device windows. `ListWithScrollbar` keeps a data vector
 * parallel to its list rows. `Table` keeps row names in tree column 0, puts data column c in tree
 * column c+1, and records rows in insertion order in `rows_`. `SelectableTable` adds selection by
 * row number, and `ProgressBarWithIndicator` pairs a 0–1000 bar with a coloured patch.
 * `UserInputChoiceWidget` blocks a worker thread in `activate` until a GUI-thread click, a
 * release, a timeout or destruction. It coordinates with that thread through a shared state object
 * holding a mutex, a condition variable, the answer and `alive` and `released` flags.
 */
#include "firmware_api/device_gui/custom_widgets.hpp"

#include <fmt/format.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHelpEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QThread>
#include <QToolTip>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>

#include "firmware_api/core/log.hpp"

namespace quarnel_firmware_api::device_gui {
namespace {

log::Logger logger() { return log::get("quarnel_firmware_api.device_gui.custom_widgets"); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The colour names the widgets use, drawn in softer shades than the pure
// named colours so that dark text stays readable on them.
QString css_color(const QString& name) {
  // Other names, including empty ones and "#rrggbb" values, pass through unchanged.
  if (name == "yellow") return "#f6d55c";
  if (name == "green") return "#5cb85c";
  if (name == "red") return "#d9534f";
  return name;
}

// The row number in a row id "r<digits>..." or -1.
int row_number(const std::string& id) {
  // The pattern is compiled once. It reads the leading digits after "r": "r12" gives 12, and "x3"
  // gives -1.
  static const std::regex pattern("^r(\\d+)");
  std::smatch match;
  if (!std::regex_search(id, match, pattern)) return -1;
  return std::stoi(match[1].str());
}

// Places a label and a field in two equal columns, 10 px from the outer edges.
void lay_out_labelled_field(QFrame* frame, QLabel* label, QWidget* field) {
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(10, 2, 10, 2);
  grid->addWidget(label, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
  grid->addWidget(field, 0, 1);
  grid->setColumnStretch(0, 1);
  grid->setColumnStretch(1, 1);
}

// Shows a cell's whole text on hover when the column cuts it; a cell with a
// tooltip of its own keeps that.
class WholeTextTips : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    // Only cells without their own tooltip are handled here; all other cells get the default
    // handling.
    if (event->type() == QEvent::ToolTip && index.isValid() && !index.data(Qt::ToolTipRole).isValid()) {
      const QString text = index.data(Qt::DisplayRole).toString();
      // A tip appears only when the text is wider than the cell. For example, text needing 180 px
      // in a 120 px column shows a tip, while text needing 100 px does not.
      if (!text.isEmpty() && sizeHint(option, index).width() > option.rect.width()) {
        QToolTip::showText(event->globalPos(), plain_tooltip(text), view, option.rect);
        return true;
      }
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }
};

// Joins every column, including the row name, with tabs and drops trailing empty cells. For
// example, "dev", "ok", "" becomes "dev\tok".
QString row_line(const QTreeWidgetItem* item) {
  QStringList cells;
  for (int c = 0; c < item->columnCount(); ++c) cells << item->text(c);
  while (!cells.isEmpty() && cells.back().isEmpty()) cells.removeLast();
  return cells.join(QLatin1Char('\t'));
}

}  // namespace

// ---------------------------------------------------------------- ListWithScrollbar

ListWithScrollbar::ListWithScrollbar(QWidget* parent, int list_height) : QFrame(parent) {
  setObjectName("list_with_scrollbar");
  listbox_ = new QListWidget(this);
  listbox_->setObjectName("listbox");
  listbox_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  listbox_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  listbox_->setUniformItemSizes(true);
  scrollbar_ = listbox_->verticalScrollBar();
  scrollbar_->setObjectName("scrollbar");
  // Each row is budgeted at line spacing plus 2 px. With `list_height` 5 and a 16 px line spacing,
  // the minimum is 90 px plus both frame widths. A `list_height` of 0 or less counts as 1.
  const int row_px = listbox_->fontMetrics().lineSpacing() + 2;
  listbox_->setMinimumHeight(std::max(1, list_height) * row_px + 2 * listbox_->frameWidth());

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(listbox_, 0, 0);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(0, 1);
}

void ListWithScrollbar::append_item(const std::string& item_text, std::any item_data) {
  listbox_->addItem(qs(item_text));
  // `item_data_` must stay index-aligned with the list rows. An item given without data stores its
  // own text, so `get_selection` always has something to return.
  item_data_.push_back(item_data.has_value() ? std::move(item_data) : std::any(item_text));
}

void ListWithScrollbar::clear() {
  listbox_->clear();
  item_data_.clear();
}

std::vector<std::any> ListWithScrollbar::get_selection() const {
  std::vector<std::any> selected;
  for (int row = 0; row < listbox_->count(); ++row) {
    // Results are in row order. `at` throws if the list and the data vector have drifted apart.
    if (listbox_->item(row)->isSelected()) selected.push_back(item_data_.at(static_cast<std::size_t>(row)));
  }
  return selected;
}

void ListWithScrollbar::set_selection(const std::vector<int>& indexes) {
  // The previous selection is always dropped. Indexes outside the list are ignored without error.
  listbox_->clearSelection();
  for (int index : indexes) {
    if (index >= 0 && index < listbox_->count()) listbox_->item(index)->setSelected(true);
  }
}

int ListWithScrollbar::count() const { return listbox_->count(); }

// ---------------------------------------------------------------- Table

Table::Table(QWidget* parent, const std::vector<std::string>& column_names, const std::vector<std::string>& row_names,
             const std::string& column_name_of_row_names)
    : QFrame(parent) {
  setObjectName("table");
  treeview_ = new QTreeWidget(this);
  treeview_->setObjectName("treeview");
  // At first there is only the row-name column. `n_cols_` counts data columns, so the tree always
  // has `n_cols_ + 1` columns.
  treeview_->setColumnCount(1);
  treeview_->headerItem()->setText(0, qs(column_name_of_row_names));
  treeview_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  treeview_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  treeview_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  treeview_->setAlternatingRowColors(true);
  treeview_->setUniformRowHeights(true);
  treeview_->setRootIsDecorated(false);  // plain rows; tables with child rows turn it on
  // Names and statuses are often longer than their columns: hover shows
  // them whole, and a row can be copied into a message or a note.
  treeview_->setItemDelegate(new WholeTextTips(treeview_));
  auto* copy = new QAction(QStringLiteral("Copy"), treeview_);
  copy->setObjectName("copy_rows");
  copy->setShortcut(QKeySequence::Copy);
  // With a widget-level shortcut, Ctrl+C copies only while the tree has focus. The actions context
  // menu makes "Copy" the right-click menu.
  copy->setShortcutContext(Qt::WidgetShortcut);
  connect(copy, &QAction::triggered, this, [this] { copy_selection(); });
  treeview_->addAction(copy);
  treeview_->setContextMenuPolicy(Qt::ActionsContextMenu);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(treeview_, 0, 0);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(0, 1);

  // Columns are created before rows, so each row's values have columns to land in.
  for (const auto& name : column_names) add_column(name);
  for (const auto& name : row_names) add_row(name);
}

QString plain_tooltip(const QString& text) {
  // The text is escaped and set to pre-style whitespace, so markup-like text shows literally and
  // long lines do not wrap.
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

QString Table::selected_rows_text() const {
  QStringList lines;
  // The iterator walks every item, including child rows, in display order, so selected history
  // entries are copied too.
  for (QTreeWidgetItemIterator it(treeview_); *it; ++it) {
    if ((*it)->isSelected()) lines << row_line(*it);
  }
  // If nothing is selected, the current row is copied instead.
  if (lines.isEmpty() && treeview_->currentItem()) lines << row_line(treeview_->currentItem());
  return lines.join(QLatin1Char('\n'));
}

void Table::copy_selection() const {
  const QString text = selected_rows_text();
  // An empty selection leaves the clipboard untouched.
  if (!text.isEmpty()) QApplication::clipboard()->setText(text);
}

void Table::ensure_columns(int count) {
  // Columns only ever grow. For example, with `n_cols_` 1 and `count` 3, the tree gets 4 columns,
  // and the headers of tree columns 2 and 3 are set empty.
  if (count <= n_cols_) return;
  treeview_->setColumnCount(count + 1);
  for (int c = n_cols_; c < count; ++c) treeview_->headerItem()->setText(c + 1, QString());
  n_cols_ = count;
}

QTreeWidgetItem* Table::make_row(const std::string& row_name, const std::vector<std::string>& values) {
  auto* item = new QTreeWidgetItem();
  item->setText(0, qs(row_name));
  // The id "r<n>" uses the row's future index in `rows_`, because `insert_row` appends it right
  // after. Ids therefore follow insertion order, not the on-screen position.
  item->setData(0, Qt::UserRole, qs("r" + std::to_string(rows_.size())));
  for (std::size_t c = 0; c < values.size(); ++c) item->setText(static_cast<int>(c) + 1, qs(values[c]));
  return item;
}

void Table::set_cell(int row, int column, const std::string& value) {
  // Negative coordinates throw, while coordinates beyond the end grow the table. For example,
  // `set_cell(3, 2, "x")` on an empty table creates 3 data columns and blank rows 0 to 3, then
  // writes tree column 3.
  if (row < 0 || column < 0) throw ValueError(fmt::format("Invalid cell ({}, {})", row, column));
  ensure_columns(column + 1);
  while (n_rows() <= row) add_row("");
  rows_[static_cast<std::size_t>(row)]->setText(column + 1, qs(value));
}

void Table::add_column(const std::string& column_name, const std::vector<std::string>& column_values) {
  // The new column goes after the existing data columns. Its values fill rows from 0 and add blank
  // rows when there are more values than rows.
  const int column = n_cols_;
  ensure_columns(column + 1);
  treeview_->headerItem()->setText(column + 1, qs(column_name));
  for (std::size_t row = 0; row < column_values.size(); ++row)
    set_cell(static_cast<int>(row), column, column_values[row]);
}

void Table::add_row(const std::string& row_name, const std::vector<std::string>& row_values) {
  insert_row(row_name, row_values, treeview_->topLevelItemCount());
}

void Table::insert_row(const std::string& row_name, const std::vector<std::string>& row_values, int idx) {
  // The table widens to fit the row's values before they are written.
  ensure_columns(static_cast<int>(row_values.size()));
  auto* item = make_row(row_name, row_values);
  // The on-screen position is clamped into range. `rows_` still appends, so after an insert in the
  // middle, row numbers no longer match display order.
  treeview_->insertTopLevelItem(std::clamp(idx, 0, treeview_->topLevelItemCount()), item);
  rows_.push_back(item);
}

void Table::clear_content() {
  // Data columns and their headers are kept; only the rows go.
  for (auto* item : rows_) delete item;  // takes its child rows with it
  rows_.clear();
}

QTreeWidgetItem* Table::row_item(int row) const {
  // Out-of-range rows yield null, which `cell`, `row_name` and `history` turn into empty results.
  if (row < 0 || row >= n_rows()) return nullptr;
  return rows_[static_cast<std::size_t>(row)];
}

std::string Table::cell(int row, int column) const {
  const auto* item = row_item(row);
  // An unknown row or column reads as an empty string rather than throwing.
  if (!item || column < 0 || column >= n_cols_) return {};
  return item->text(column + 1).toStdString();
}

std::string Table::row_name(int row) const {
  const auto* item = row_item(row);
  return item ? item->text(0).toStdString() : std::string();
}

std::string Table::column_name(int column) const {
  if (column < 0 || column >= n_cols_) return {};
  return treeview_->headerItem()->text(column + 1).toStdString();
}

std::string Table::row_id(const QTreeWidgetItem* item) {
  if (!item) return {};
  // The id is the "r<n>" text stored by `make_row`; a null item gives an empty string.
  return item->data(0, Qt::UserRole).toString().toStdString();
}

// ---------------------------------------------------------------- SelectableTable

std::vector<int> SelectableTable::get_selected_row() const {
  std::vector<int> selected;
  // Only top-level rows are checked, so selected child rows never count. Numbers come from the
  // stored ids, which are insertion indexes, in display order.
  for (int i = 0; i < treeview()->topLevelItemCount(); ++i) {
    const auto* item = treeview()->topLevelItem(i);
    if (!item->isSelected()) continue;
    // Rows whose id does not start with "r<digits>" are skipped.
    if (int number = row_number(row_id(item)); number >= 0) selected.push_back(number);
  }
  return selected;
}

void SelectableTable::set_selected_row(int row_idx) {
  if (auto* item = row_item(row_idx)) {
    // The listener is called once below; the selection signal would call it a
    // second time.
    QSignalBlocker blocker(treeview());
    treeview()->clearSelection();
    item->setSelected(true);
    treeview()->setCurrentItem(item);
  }
  // The listener runs even when `row_idx` is out of range and nothing was selected.
  if (listener_) listener_();
}

void SelectableTable::set_row_selection_cb(std::function<void()> listener_cb) {
  // A second call throws, so the selection signal is never connected twice.
  if (listener_) throw RuntimeError("A row selection callback may only be set once");
  listener_ = std::move(listener_cb);
  connect(treeview(), &QTreeWidget::itemSelectionChanged, this, [this] {
    try {
      listener_();
    } catch (...) {
      log::log_error(logger(), spdlog::level::err, "Row selection callback failed", std::current_exception());
    }
  });
}

// ---------------------------------------------------------------- ProgressBarWithIndicator

namespace {
// The bar runs from 0 to 1000, so a fraction of 0.1234 shows as `lround(123.4)` = 123 steps.
constexpr int PROGRESS_STEPS = 1000;
}

ProgressBarWithIndicator::ProgressBarWithIndicator(QWidget* parent) : QFrame(parent) {
  setObjectName("progress_bar_with_indicator");
  bar_ = new QProgressBar(this);
  bar_->setObjectName("progress_bar");
  bar_->setRange(0, PROGRESS_STEPS);
  bar_->setValue(0);
  bar_->setTextVisible(false);
  patch_ = new QFrame(this);
  patch_->setObjectName("indicator");
  patch_->setMinimumWidth(18);
  // The patch matches the bar's height, so the two line up in the row.
  patch_->setFixedHeight(bar_->sizeHint().height());

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  // The bar gets ten times the patch's share of any extra width.
  row->addWidget(bar_, 10);
  row->addWidget(patch_, 1);
  // The patch starts in the neutral button colour.
  set_color(QString());
}

void ProgressBarWithIndicator::set_color(const QString& color) {
  color_ = color;
  // An empty colour means neutral; the named colours get the softer shades from `css_color`.
  const QString fill = color.isEmpty() ? QString("palette(button)") : css_color(color);
  patch_->setStyleSheet(
      QString("QFrame#indicator { background: %1; border: 1px solid palette(mid); border-radius: 3px; }").arg(fill));
}

void ProgressBarWithIndicator::indicate_active(const QString& color) { set_color(color); }

void ProgressBarWithIndicator::progress(double val) {
  // The check is written as a negated range test, so NaN fails it too and throws.
  if (!(val >= 0.0 && val <= 1.0)) throw ValueError("Progress value must be 0 <= val <= 1");
  // Progress may repeat a value but never go back. For example, 0.5 followed by 0.4 throws.
  if (val < value_) throw ValueError(fmt::format("Progress must increase (current={:.6f}, new={:.6f})", value_, val));
  value_ = val;
  bar_->setValue(static_cast<int>(std::lround(val * PROGRESS_STEPS)));
}

void ProgressBarWithIndicator::finish(bool success) {
  // After this call only 1.0 passes `progress` until `reset`.
  value_ = 1.0;
  bar_->setValue(PROGRESS_STEPS);
  set_color(success ? "green" : "red");
}

void ProgressBarWithIndicator::reset() {
  // Clearing the value lets a new run report progress from 0 again.
  value_ = 0.0;
  bar_->setValue(0);
  set_color(QString());
}

// ---------------------------------------------------------------- UserInputChoiceWidget

UserInputChoiceWidget::UserInputChoiceWidget(QWidget* parent, const std::string& question,
                                             std::vector<UserInputOptions> options)
    : QFrame(parent), options_(std::move(options)) {
  setObjectName("user_input_choice");
  label_ = new QLabel(qs(question), this);
  label_->setObjectName("question");
  label_->setWordWrap(true);
  label_->setContentsMargins(6, 3, 6, 3);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->addWidget(label_, 0, 0);
  grid->setColumnStretch(0, 1);
  // The question sits in column 0 and option i in column i+1, all with equal stretch. Buttons
  // start disabled until `activate` turns them on.
  for (std::size_t i = 0; i < options_.size(); ++i) {
    auto* button = new QPushButton(qs(options_[i].display_txt), this);
    button->setObjectName(QString("option_%1").arg(i));
    button->setEnabled(false);
    grid->addWidget(button, 0, static_cast<int>(i) + 1);
    grid->setColumnStretch(static_cast<int>(i) + 1, 1);
    connect(button, &QPushButton::clicked, this, [this, i] { select(static_cast<int>(i)); });
    buttons_.push_back(button);
  }
  set_label_color(QString());
}

UserInputChoiceWidget::~UserInputChoiceWidget() {
  {
    // The flag is cleared under the mutex, so no `post_if_alive` or `activate` call can be halfway
    // through posting to this widget.
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
  }
  // A waiting `activate` wakes, sees `alive` false, and returns empty without touching the widget.
  state_->cv.notify_all();
}

void UserInputChoiceWidget::set_label_color(const QString& color) {
  label_color_ = color;
  if (color.isEmpty()) {
    label_->setStyleSheet(QString());
  } else {
    label_->setStyleSheet(QString("QLabel { background: %1; border-radius: 3px; }").arg(css_color(color)));
  }
}

bool UserInputChoiceWidget::post_if_alive(std::function<void()> fn) {
  std::lock_guard lock(state_->mutex);
  // Returns false, and posts nothing, once the widget is being destroyed.
  if (!state_->alive) return false;
  // Posting under the mutex: the destructor waits for it, so `this` is alive;
  // Qt drops posted calls whose context object has been destroyed since.
  QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
  return true;
}

std::any UserInputChoiceWidget::activate(const std::optional<QString>& active_color, std::optional<double> timeout_s) {
  auto* app = QCoreApplication::instance();
  // Blocking the GUI thread would stop the click from ever arriving, so that thread is refused.
  // Without an application object, no check is made.
  if (app && QThread::currentThread() == app->thread()) {
    throw RuntimeError("UserInputChoiceWidget.activate must be called from a worker thread");
  }
  auto state = state_;  // outlives the widget if it is destroyed meanwhile
  {
    std::lock_guard lock(state->mutex);
    // A widget already being destroyed gives an empty result at once.
    if (!state->alive) return {};
    // The answer and release from an earlier round are cleared for each call. This is done before
    // the buttons are enabled, so an earlier click cannot answer this call.
    state->answer.reset();
    state->released = false;
    QMetaObject::invokeMethod(
        this,
        [this, active_color] {
          if (active_color) set_label_color(*active_color);
          for (auto* button : buttons_) {
            button->setEnabled(true);
            button->show();
          }
        },
        Qt::QueuedConnection);
  }

  std::unique_lock lock(state->mutex);
  // The wait ends on a click, a `release`, or destruction of the widget.
  auto answered = [&] { return state->answer.has_value() || state->released || !state->alive; };
  bool timed_out = false;
  if (timeout_s) {
    // `wait_for` returns the predicate's value, so false means the time ran out with no answer.
    timed_out = !state->cv.wait_for(lock, std::chrono::duration<double>(*timeout_s), answered);
  } else {
    state->cv.wait(lock, answered);
  }
  if (!state->alive) return {};

  std::any chosen;
  // A release without a click leaves `chosen` empty.
  if (state->answer) chosen = options_.at(static_cast<std::size_t>(*state->answer)).select_val;
  QMetaObject::invokeMethod(
      this,
      [this, active_color] {
        // The label colour is cleared only if it still shows `active_color`. A colour set by
        // `on_selected`, such as green in the boolean subclass, stays.
        if (active_color && label_color_ == *active_color) set_label_color(QString());
        for (auto* button : buttons_) button->setEnabled(false);
      },
      Qt::QueuedConnection);
  // The disabling was posted while the lock was held, for the same reason as in `post_if_alive`.
  lock.unlock();

  // The timeout is thrown only after the buttons have been queued for disabling.
  if (timed_out) throw UserInputTimeoutError(fmt::format("No user input within timeout={:.2f}s", *timeout_s));
  return chosen;
}

void UserInputChoiceWidget::select(int index) {
  // Indexes outside the options are ignored.
  if (index < 0 || index >= static_cast<int>(options_.size())) return;
  const auto& name = options_[static_cast<std::size_t>(index)].display_txt;
  {
    std::lock_guard lock(state_->mutex);
    // The first answer of a round wins; later clicks are only logged until the next `activate`
    // clears the answer.
    if (state_->answer) {
      logger()->warn("Cannot select option `{}` since option `{}` already selected", name,
                     options_[static_cast<std::size_t>(*state_->answer)].display_txt);
      return;
    }
    state_->answer = index;
  }
  // The chosen button stays visible but disabled, and the others are hidden.
  for (std::size_t i = 0; i < buttons_.size(); ++i) {
    if (static_cast<int>(i) == index) {
      buttons_[i]->setEnabled(false);
    } else {
      buttons_[i]->hide();
    }
  }
  logger()->info("Option `{}` selected", name);
  // The hook runs before the waiter is woken, so its label colour is already set when `activate`
  // checks it.
  on_selected(index);
  state_->cv.notify_all();
}

void UserInputChoiceWidget::on_selected(int) {}

// The answer is not touched here; the next `activate` clears it.
void UserInputChoiceWidget::reset() {
  set_label_color(QString());
  for (auto* button : buttons_) {
    button->setEnabled(false);
    button->show();
  }
}

void UserInputChoiceWidget::release() {
  {
    std::lock_guard lock(state_->mutex);
    // `activate` wakes with no answer and returns an empty value, or `std::nullopt` in the boolean
    // subclass.
    state_->released = true;
  }
  state_->cv.notify_all();
}

// ---------------------------------------------------------------- UserInputBooleanChoiceWidget

UserInputBooleanChoiceWidget::UserInputBooleanChoiceWidget(QWidget* parent, const std::string& question,
                                                           std::string accept, std::string reject, bool show_selection)
    : UserInputChoiceWidget(parent, question, {{std::move(accept), true}, {std::move(reject), false}}),
      show_selection_(show_selection) {
  setObjectName("user_input_boolean_choice");
}

std::optional<bool> UserInputBooleanChoiceWidget::activate(const std::optional<QString>& active_color,
                                                           std::optional<double> timeout_s) {
  try {
    auto chosen = UserInputChoiceWidget::activate(active_color, timeout_s);
    // An empty result, from a release or a destroyed widget, becomes `std::nullopt`.
    if (!chosen.has_value()) return std::nullopt;
    return std::any_cast<bool>(chosen);
  } catch (const UserInputTimeoutError&) {
    // The red label is queued to the GUI thread, since this runs on the worker thread, and the
    // timeout is then rethrown.
    if (show_selection_) post_if_alive([this] { set_label_color("red"); });
    throw;
  }
}

void UserInputBooleanChoiceWidget::on_selected(int index) {
  // Option 0 is the accept option built by the constructor, so accept turns the label green and
  // reject turns it red.
  if (show_selection_) set_label_color(index == 0 ? "green" : "red");
}

// ---------------------------------------------------------------- ComboBox / Entry

ComboBox::ComboBox(QWidget* parent, const std::string& combo_label, const std::vector<std::string>& default_entries,
                   FieldState state)
    : QFrame(parent), state_(state) {
  setObjectName("combo_box");
  auto* label = new QLabel(qs(combo_label), this);
  label->setObjectName("label");
  combo_ = new QComboBox(this);
  combo_->setObjectName("combo");
  // With `NoInsert`, typed text never adds entries to the list.
  combo_->setInsertPolicy(QComboBox::NoInsert);
  for (const auto& entry : default_entries) combo_->addItem(qs(entry));
  if (combo_->count() > 0) combo_->setCurrentIndex(0);
  lay_out_labelled_field(this, label, combo_);
  set_state(state);
}

std::string ComboBox::input() const { return combo_->currentText().toStdString(); }

void ComboBox::add_entry(const std::string& entry) {
  // Duplicates are ignored. The current text is restored because adding to an empty list would
  // make the new entry current.
  if (combo_->findText(qs(entry), Qt::MatchExactly) >= 0) return;
  const QString text = combo_->currentText();
  combo_->addItem(qs(entry));
  combo_->setCurrentText(text);
}

void ComboBox::set_values(const std::vector<std::string>& values) {
  const QString text = combo_->currentText();
  const bool editable = combo_->isEditable();
  // Keeps the current text even when it is not among the new entries.
  combo_->setEditable(true);
  combo_->clear();
  for (const auto& value : values) combo_->addItem(qs(value));
  // The old text is restored while the box is editable, even if it is not among the new values.
  combo_->setCurrentText(text);
  if (!editable) {
    // A non-editable box must show a list entry. For example, "COM3" missing from ["COM4"] gives
    // index -1, which leaves no current entry.
    const int index = combo_->findText(text, Qt::MatchExactly);
    combo_->setEditable(false);
    combo_->setCurrentIndex(index);
  }
}

std::vector<std::string> ComboBox::values() const {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(combo_->count()));
  for (int i = 0; i < combo_->count(); ++i) out.push_back(combo_->itemText(i).toStdString());
  return out;
}

void ComboBox::set_state(FieldState state) {
  state_ = state;
  // Disabling keeps the field as it is: a field made non-editable shows an
  // entry of its list, so typed text would give way to the first entry.
  if (state != FieldState::disabled) {
    const QString text = combo_->currentText();
    // The normal state is editable; readonly is a non-editable pick from the list that stays
    // enabled.
    combo_->setEditable(state == FieldState::normal);
    if (state == FieldState::normal) combo_->setCurrentText(text);
  }
  // The disabled state keeps its editability and only greys the box out.
  combo_->setEnabled(state != FieldState::disabled);
}

Entry::Entry(QWidget* parent, const std::string& entry_label, FieldState state) : QFrame(parent), state_(state) {
  setObjectName("entry");
  auto* label = new QLabel(qs(entry_label), this);
  label->setObjectName("label");
  edit_ = new QLineEdit(this);
  edit_->setObjectName("line_edit");
  lay_out_labelled_field(this, label, edit_);
  set_state(state);
}

std::string Entry::input() const { return edit_->text().toStdString(); }

void Entry::set_input(const std::string& text) { edit_->setText(qs(text)); }

void Entry::set_state(FieldState state) {
  state_ = state;
  // The readonly state lets the text be selected and copied but not changed, while disabled greys
  // the field out.
  edit_->setReadOnly(state == FieldState::readonly);
  edit_->setEnabled(state != FieldState::disabled);
}

}  // namespace quarnel_firmware_api::device_gui
