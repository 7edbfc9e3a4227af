// The library's small composite widgets that the scan panel and the tabs are
// built from: a list with scroll bar, a table with numbered rows and columns,
// a selectable table, a progress bar with a colour patch, and question
// widgets that a worker thread can wait on.
//
// Threads: every widget belongs to the GUI thread; call its operations there.
// The one exception is `UserInputChoiceWidget::activate`, which a worker
// thread calls and which blocks that thread until the user answers, the
// time-out passes or the widget is released; the widget changes it makes are
// posted to the GUI thread.
//
// Ownership: widgets follow Qt's parent ownership. Item data of
// `ListWithScrollbar` is owned by the list (`std::any` copies).
#pragma once

#include <QFrame>
#include <QString>

#include <any>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firmware_api/core/errors.hpp"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QTreeWidget;
class QTreeWidgetItem;

namespace quarnel_firmware_api::device_gui {

// Raised by `UserInputChoiceWidget::activate` when nobody answered in time.
QFA_DECLARE_ERROR(UserInputTimeoutError, public virtual RuntimeError);

// A list box with a vertical scroll bar at its right and one item-data value
// per row. Extended selection: click, shift-click for a range, control-click
// to toggle rows.
class ListWithScrollbar : public QFrame {
  Q_OBJECT
 public:
  explicit ListWithScrollbar(QWidget* parent = nullptr, int list_height = 10);

  // Appends a row showing `item_text`; its item data is `item_data`, or the
  // text itself (as std::string) when none is given.
  void append_item(const std::string& item_text, std::any item_data = {});
  // Removes all rows and all item data.
  void clear();
  // Item data of the selected rows, in row order.
  std::vector<std::any> get_selection() const;
  // Deselects all rows, then selects exactly the rows at `indexes`; indexes
  // outside the list are ignored.
  void set_selection(const std::vector<int>& indexes);
  // All item data, in row order.
  const std::vector<std::any>& item_data() const { return item_data_; }
  int count() const;

  QListWidget* listbox() const { return listbox_; }
  QScrollBar* scrollbar() const { return scrollbar_; }

 private:
  QListWidget* listbox_;
  QScrollBar* scrollbar_;
  std::vector<std::any> item_data_;
};

// A tree view with data columns c0, c1, ... and top-level rows r0, r1, ...
// (ids in creation order); the tree column holds the row names. Rows may have
// child rows. Row and column numbers of the operations count from 0 without
// the heading row and the row-name column.
class Table : public QFrame {
  Q_OBJECT
 public:
  Table(QWidget* parent, const std::vector<std::string>& column_names, const std::vector<std::string>& row_names,
        const std::string& column_name_of_row_names = "");

  // Creates missing columns (empty headings) up to `column` and missing rows
  // (empty names and cells) up to `row`, then sets the cell.
  void set_cell(int row, int column, const std::string& value);
  // Adds column "c" + n_cols and fills it from the top row down, creating rows
  // when there are more values than rows.
  void add_column(const std::string& column_name, const std::vector<std::string>& column_values = {});
  void add_row(const std::string& row_name, const std::vector<std::string>& row_values = {});
  // Inserts the top-level row "r" + n_rows at display position `idx` (clamped
  // to the current number of top-level rows).
  void insert_row(const std::string& row_name, const std::vector<std::string>& row_values, int idx);
  // Deletes all rows with their children; columns and headings stay.
  void clear_content();

  int n_rows() const { return static_cast<int>(rows_.size()); }
  int n_cols() const { return n_cols_; }
  QTreeWidget* treeview() const { return treeview_; }

  // The row with id "r" + `row`, or null.
  QTreeWidgetItem* row_item(int row) const;
  // The cell text ("" for a missing cell).
  std::string cell(int row, int column) const;
  std::string row_name(int row) const;
  std::string column_name(int column) const;
  // The id of a top-level row item ("r3"), or "" for other items.
  static std::string row_id(const QTreeWidgetItem* item);

  // The selected rows (or the current row when none is selected), top to
  // bottom, child rows included: one line each, the row name and its cells
  // separated by tabs, trailing empty cells left out. Copying (Ctrl+C or the
  // context menu's "Copy") puts this text on the clipboard. Hovering over a
  // cell whose text is cut shows the whole text.
  QString selected_rows_text() const;
  void copy_selection() const;

 private:
  void ensure_columns(int count);
  QTreeWidgetItem* make_row(const std::string& row_name, const std::vector<std::string>& values);

  QTreeWidget* treeview_;
  int n_cols_ = 0;
  std::vector<QTreeWidgetItem*> rows_;  // by creation number; owned by the tree view
};

// A tooltip that shows `text` as it is, line breaks kept: texts that come
// from outside (device names, messages, file names) are never taken as markup.
QString plain_tooltip(const QString& text);

// A table whose rows can be selected by number and whose selection changes
// are reported to one listener.
class SelectableTable : public Table {
  Q_OBJECT
 public:
  using Table::Table;

  // Row numbers of the selected rows, from their ids.
  std::vector<int> get_selected_row() const;
  // Selects row "r" + `row_idx` (only that row) when it exists, then calls the
  // listener once, if one is registered.
  void set_selected_row(int row_idx);
  // Registers the listener for selection changes. Raises RuntimeError "A row
  // selection callback may only be set once" on a second call.
  void set_row_selection_cb(std::function<void()> listener_cb);

 private:
  std::function<void()> listener_;
};

// A progress bar (range 0 to 1) with a colour patch at its right.
class ProgressBarWithIndicator : public QFrame {
  Q_OBJECT
 public:
  explicit ProgressBarWithIndicator(QWidget* parent = nullptr);

  void indicate_active(const QString& color = "yellow");
  // Raises ValueError "Progress value must be 0 <= val <= 1" outside [0, 1]
  // and "Progress must increase (current=%f, new=%f)" below the current value.
  void progress(double val);
  // Value 1; patch green on success, red otherwise.
  void finish(bool success);
  // Value 0; patch back to its default colour.
  void reset();

  double value() const { return value_; }
  // The patch's colour name, empty for the default.
  QString indicator_color() const { return color_; }
  QProgressBar* bar() const { return bar_; }

 private:
  void set_color(const QString& color);

  QProgressBar* bar_;
  QFrame* patch_;
  double value_ = 0.0;
  QString color_;
};

// One answer option: the button text and the value returned when chosen.
struct UserInputOptions {
  std::string display_txt;
  std::any select_val;
};

// A question label with one button per option. A worker thread calls
// `activate` and blocks until the user presses a button on the GUI thread.
class UserInputChoiceWidget : public QFrame {
  Q_OBJECT
 public:
  UserInputChoiceWidget(QWidget* parent, const std::string& question, std::vector<UserInputOptions> options);
  // Releases a waiting `activate` (the end of the widget's scope).
  ~UserInputChoiceWidget() override;

  // Worker threads only (raises RuntimeError on the GUI thread, where it would
  // deadlock). Clears the previous answer, colours the question label
  // (`active_color`, none leaves it), enables the buttons and waits for a
  // press, at most `timeout_s` seconds when given. Then restores the label
  // colour if it is still the active colour and disables the buttons. Returns
  // the chosen option's value, or an empty value when released without answer.
  // Raises UserInputTimeoutError "No user input within timeout=%.2fs".
  std::any activate(const std::optional<QString>& active_color = QString("yellow"),
                    std::optional<double> timeout_s = std::nullopt);
  // GUI thread: what a press of option `index` does. A second answer is
  // refused with a warning.
  void select(int index);
  // GUI thread: default label colour, all buttons disabled and shown again.
  void reset();
  // Any thread: lets a waiting `activate` return without answer.
  void release();

  QLabel* question_label() const { return label_; }
  const std::vector<QPushButton*>& buttons() const { return buttons_; }
  // The label's colour name, empty for the default.
  QString label_color() const { return label_color_; }

 protected:
  // GUI thread, after an answer was stored.
  virtual void on_selected(int index);
  void set_label_color(const QString& color);
  const std::vector<UserInputOptions>& options() const { return options_; }
  // Any thread: posts `fn` to the GUI thread unless the widget is being
  // destroyed; false when it was not posted.
  bool post_if_alive(std::function<void()> fn);

 private:
  // Shared with a waiting worker so that releasing and destroying the widget
  // never leaves it touching freed memory.
  struct WaitState {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<int> answer;
    bool released = false;
    bool alive = true;
  };

  std::vector<UserInputOptions> options_;
  QLabel* label_;
  std::vector<QPushButton*> buttons_;
  QString label_color_;
  std::shared_ptr<WaitState> state_ = std::make_shared<WaitState>();
};

// A yes/no question: `activate` gives true (accept) or false (reject), or no
// value when released. With `show_selection` the label turns green or red
// with the answer, and red on a time-out.
class UserInputBooleanChoiceWidget : public UserInputChoiceWidget {
  Q_OBJECT
 public:
  UserInputBooleanChoiceWidget(QWidget* parent, const std::string& question, std::string accept = "Yes",
                               std::string reject = "No", bool show_selection = true);

  std::optional<bool> activate(const std::optional<QString>& active_color = QString("yellow"),
                               std::optional<double> timeout_s = std::nullopt);

 protected:
  void on_selected(int index) override;

 private:
  bool show_selection_;
};

// State of a labelled input field: free text (plus the list, for a combo box),
// choice from the list only / read-only text, or disabled. Disabling keeps
// the field's text (typed text too), so enabling it again shows it unchanged.
enum class FieldState { normal, readonly, disabled };

// A label at the left and a drop-down field at the right, in two equal
// columns. The first entry is preselected.
class ComboBox : public QFrame {
  Q_OBJECT
 public:
  ComboBox(QWidget* parent, const std::string& combo_label, const std::vector<std::string>& default_entries = {""},
           FieldState state = FieldState::normal);

  // The field's current text.
  std::string input() const;
  // Appends `entry` unless it is already among the entries.
  void add_entry(const std::string& entry);
  // Replaces the entries; the current text stays.
  void set_values(const std::vector<std::string>& values);
  std::vector<std::string> values() const;
  FieldState state() const { return state_; }
  void set_state(FieldState state);
  QComboBox* combobox() const { return combo_; }

 private:
  QComboBox* combo_;
  FieldState state_;
};

// A label at the left and a one-line text field at the right.
class Entry : public QFrame {
  Q_OBJECT
 public:
  Entry(QWidget* parent, const std::string& entry_label, FieldState state = FieldState::normal);

  std::string input() const;
  void set_input(const std::string& text);
  FieldState state() const { return state_; }
  void set_state(FieldState state);
  QLineEdit* line_edit() const { return edit_; }

 private:
  QLineEdit* edit_;
  FieldState state_;
};

}  // namespace quarnel_firmware_api::device_gui
