// The Preferences dialog on the offscreen platform, over a data folder of the
// test's own: it shows what is in force and where it comes from, refuses a
// bad value with the text `velmora-cli config set` gives, saves through the
// same function, and the window opens it from its File menu and starts with
// the folder the file names.
#include "device_gui/ui/preferences_dialog.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "device_gui/ops/dms_token.hpp"
#include "device_gui/ops/settings.hpp"
#include "device_gui/ops/settings_file.hpp"
#include "device_gui/ui/download_module.hpp"
#include "device_gui/ui/main_window.hpp"
#include "firmware_api/core/errors.hpp"
#include "simulator/simulation.hpp"
#include "tests/support/qt_app.hpp"
#include "tests/support/qt_events.hpp"
#include "tests/support/tab_fixture.hpp"

namespace fs = std::filesystem;
namespace ops = device_gui::ops;
namespace ui = device_gui::ui;

namespace {

// Reads the whole file into one string, so the tests can compare the file before and after a save
// to prove whether anything was written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Each test gets a config home of its own, so the settings file and the private token file land
// under dir. SetUp also clears the environment, so any origin the dialog shows comes only from
// what the test itself sets.
class PreferencesDialogTest : public velmora::test::TabFixture {
 protected:
  void SetUp() override {
    dir = fresh_dir("preferences_dialog_test");
    // Points the settings lookup at the fresh folder; file() below resolves under it.
    env.set("XDG_CONFIG_HOME", dir.string());
    // No keyring service: the token goes to the private file.
    env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    // With the token variable unset, the token's origin starts as "not set".
    env.unset(std::string(ops::TOKEN_ENV));
    // Unsets every setting's environment variable, so values from the runner's environment cannot
    // turn a "file" or "default" origin into "environment".
    for (const auto& key : ops::setting_keys()) env.unset(key.env_name);
    // Reloads after the environment changes, so the loaded settings come from the empty folder and
    // not from an earlier test's file.
    ops::reload_settings_file();
  }
  void TearDown() override {
    TabFixture::TearDown();
    // Reloads once more after the base teardown, so the next test does not start with this test's
    // file loaded.
    ops::reload_settings_file();
  }
  // The same path the status text names after a save, and the one read_file compares.
  fs::path file() const { return dir / "Dovrana/Velmora/velmora.toml"; }
  template <typename W>
  W* find(ui::PreferencesDialog& dialog, const char* name) {
    // The dialog's widgets are found by object name; a missing name is reported by that name.
    auto* w = dialog.findChild<W*>(name);
    if (w == nullptr) ADD_FAILURE() << "no " << name;
    return w;
  }
  std::string text(ui::PreferencesDialog& dialog, const char* name) {
    return find<QLabel>(dialog, name)->text().toStdString();
  }

  fs::path dir;
};

TEST_F(PreferencesDialogTest, ShowsValuesAndOriginsRefusesBadValuesAndSavesGoodOnes) {
  // One value comes from the file, one from the environment, and hr_poll_s is left alone, so all
  // three origins appear at once.
  ops::save_settings({{"upload_url", "https://up.example/api"}});
  env.set("VELMORA_DMS_TIMEOUT_S", "2");
  ui::PreferencesDialog dialog;
  dialog.show();
  EXPECT_EQ(find<QLineEdit>(dialog, "upload_url")->text(), "https://up.example/api");
  EXPECT_EQ(text(dialog, "upload_url_origin"), "file");
  EXPECT_EQ(find<QLineEdit>(dialog, "dms_timeout_s")->text(), "2");
  EXPECT_EQ(text(dialog, "dms_timeout_s_origin"), "environment (VELMORA_DMS_TIMEOUT_S)");
  EXPECT_EQ(text(dialog, "hr_poll_s_origin"), "default");
  // Nothing sets upload_enabled, so a checked box means its built-in value is on.
  EXPECT_TRUE(find<QCheckBox>(dialog, "upload_enabled")->isChecked());

  // A bad value: the CLI's text, and nothing written.
  const auto before = read_file(file());
  find<QLineEdit>(dialog, "upload_stall_timeout_s")->setText("soon");
  // A good value saved together with a bad one: the whole save is refused, and cloud_app_url only
  // takes effect with the second save further down.
  find<QLineEdit>(dialog, "cloud_app_url")->setText("https://cloud.example/");
  find<QPushButton>(dialog, "button_save")->click();
  std::string expected;
  try {
    // The expected text comes from the same check function the CLI uses, so the dialog must show
    // exactly its message; the next assertion also pins that text.
    ops::check_setting_value("upload_stall_timeout_s", "soon");
  } catch (const quarnel_firmware_api::ValueError& e) {
    expected = e.what();
  }
  EXPECT_EQ(expected, "upload_stall_timeout_s: 'soon' is not a number of seconds above 0");
  EXPECT_EQ(text(dialog, "label_error"), expected);
  // A refused save leaves the file byte for byte as it was.
  EXPECT_EQ(read_file(file()), before);

  // Good values: saved, in force at once, and the ones that wait for a
  // restart or that the environment overrides are named.
  const auto folder = dir / "saved";
  find<QLineEdit>(dialog, "upload_stall_timeout_s")->setText("7");
  find<QLineEdit>(dialog, "save_folder")->setText(QString::fromStdString(folder.string()));
  find<QLineEdit>(dialog, "upload_url")->setText("");  // removes the key
  // Saved to the file while VELMORA_DMS_TIMEOUT_S is still set, so the status must say that the
  // environment still overrides it.
  find<QLineEdit>(dialog, "dms_timeout_s")->setText("4");
  find<QCheckBox>(dialog, "upload_enabled")->setChecked(false);
  find<QPushButton>(dialog, "button_save")->click();
  EXPECT_EQ(text(dialog, "label_error"), "");
  const auto status = text(dialog, "label_status");
  EXPECT_NE(status.find("Saved to " + file().string()), std::string::npos) << status;
  EXPECT_NE(status.find("Restart Velmora for: save_folder;"), std::string::npos) << status;
  EXPECT_NE(status.find("Still overridden by the environment: VELMORA_DMS_TIMEOUT_S."), std::string::npos)
      << status;
  // These values take effect without a reload: the save updates the settings already loaded in the
  // process.
  EXPECT_EQ(ops::seconds_setting("VELMORA_UPLOAD_STALL_TIMEOUT_S"), 7.0);
  EXPECT_FALSE(ops::upload_enabled());
  EXPECT_EQ(ops::setting_value(ops::Setting::CLOUD_APP_URL), "https://cloud.example/");
  // With its key removed, upload_url falls back to its default.
  EXPECT_EQ(ops::resolve_setting("upload_url").origin, ops::Origin::DEFAULT);
  // The origin labels refresh after a save.
  EXPECT_EQ(text(dialog, "upload_stall_timeout_s_origin"), "file");
  // What the next run reads.
  ops::reload_settings_file();
  EXPECT_EQ(ops::resolve_setting("save_folder").value, folder.string());
  // The environment still wins after a reload; once it is unset, the 4 from the file shows
  // through.
  EXPECT_EQ(ops::resolve_setting("dms_timeout_s").origin, ops::Origin::ENVIRONMENT);
  env.unset("VELMORA_DMS_TIMEOUT_S");
  EXPECT_EQ(ops::resolve_setting("dms_timeout_s").value, "4");
}

// The token's field is a password field that never shows the stored token;
// a token typed there is checked, stored privately and in use at once, and
// "Clear" removes it.
TEST_F(PreferencesDialogTest, ATypedTokenIsStoredPrivatelyNeverShownAndClearRemovesIt) {
  ui::PreferencesDialog dialog;
  dialog.show();
  auto* edit = find<QLineEdit>(dialog, "dms_token");
  // A password field, so typed characters are never echoed.
  EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
  EXPECT_EQ(text(dialog, "dms_token_origin"), "not set");

  // A token with a space is refused, the error starts with the fixed prefix, and no token file is
  // created.
  edit->setText("two words");
  find<QPushButton>(dialog, "button_save")->click();
  // rfind with position 0 is a prefix test: it returns 0 only when the label starts with the text.
  EXPECT_EQ(text(dialog, "label_error").rfind("DMS token not stored: ", 0), 0u) << text(dialog, "label_error");
  EXPECT_FALSE(fs::exists(ops::token_file_path()));

  const std::string token = "s3cret-Token-4711";
  edit->setText(QString::fromStdString(token));
  find<QPushButton>(dialog, "button_save")->click();
  EXPECT_EQ(text(dialog, "label_error"), "");
  const auto status = text(dialog, "label_status");
  // The status names the private file and its 0600 mode.
  EXPECT_NE(status.find("The DMS token is stored in " + ops::token_file_path().string() + " (0600)"),
            std::string::npos)
      << status;
  // The field is emptied after the save, so the stored token is never shown again.
  EXPECT_EQ(edit->text(), "");
  EXPECT_EQ(text(dialog, "dms_token_origin"), "set (file, 0600)");
  EXPECT_EQ(ops::resolve_dms_token("").value, token);
  // Searches every label and line edit in the dialog for the token text, to prove it appears
  // nowhere.
  for (const auto* label : dialog.findChildren<QLabel*>())
    EXPECT_EQ(label->text().toStdString().find(token), std::string::npos) << label->objectName().toStdString();
  for (const auto* line : dialog.findChildren<QLineEdit*>())
    EXPECT_EQ(line->text().toStdString().find(token), std::string::npos) << line->objectName().toStdString();

  // Clear deletes the file; afterwards the resolver finds no token from any source.
  find<QPushButton>(dialog, "button_clear_token")->click();
  EXPECT_EQ(text(dialog, "dms_token_origin"), "not set");
  EXPECT_FALSE(fs::exists(ops::token_file_path()));
  EXPECT_EQ(ops::resolve_dms_token("").source, ops::TokenSource::NONE);
}

TEST_F(PreferencesDialogTest, ABrokenFileIsNamedAndOnlyASaveReplacesIt) {
  fs::create_directories(file().parent_path());
  // A line that cannot be parsed makes the whole file unusable.
  std::ofstream(file()) << "dms_timeout_s = = 3\n";
  // The reload records the problem that the dialog shows when it opens.
  ops::reload_settings_file();
  ui::PreferencesDialog dialog;
  dialog.show();
  EXPECT_EQ(text(dialog, "label_error"),
            std::string(ops::SETTINGS_FILE_UNUSABLE_TEXT) + *ops::settings_file_problem());
  // The field shows the built-in 10, because no value from the broken file applies.
  EXPECT_EQ(find<QLineEdit>(dialog, "dms_timeout_s")->text(), "10");
  find<QPushButton>(dialog, "button_save")->click();
  // A save with no changes does not touch a broken file.
  EXPECT_EQ(read_file(file()), "dms_timeout_s = = 3\n") << "nothing changed, nothing written";
  find<QLineEdit>(dialog, "dms_timeout_s")->setText("3");
  find<QPushButton>(dialog, "button_save")->click();
  // A real change replaces the file; the old one is set aside under a .broken name, which the
  // status reports.
  EXPECT_NE(text(dialog, "label_status").find("velmora.toml.broken"), std::string::npos);
  // The new file holds only the changed value, written as a floating-point 3.0.
  EXPECT_EQ(read_file(file()), "dms_timeout_s = 3.0\n");
  EXPECT_EQ(text(dialog, "label_error"), "");

  // Saved beside a value of the wrong type, a value is not in force: the
  // dialog says why.
  std::ofstream(file()) << "upload_enabled = 'sometimes'\n";
  ops::reload_settings_file();
  find<QLineEdit>(dialog, "dms_timeout_s")->setText("5");
  // A value of the wrong type makes the file unusable, so save() returns false and the error names
  // the file, the line and the rule.
  EXPECT_FALSE(dialog.save());
  EXPECT_EQ(text(dialog, "label_error"),
            std::string(ops::SETTINGS_FILE_UNUSABLE_TEXT) + file().string() + ":1: upload_enabled must be true or false");
}

TEST_F(PreferencesDialogTest, TheWindowStartsWithTheFilesFolderAndOpensTheDialogFromItsMenu) {
  const auto folder = dir / "from_file";
  // The save folder is written to the file before the window exists, so the download tab must read
  // it at start.
  ops::save_settings({{"save_folder", folder.string()}});
  start_simulation({}, 1);
  open_window({velmora::test::download_tab()}, velmora::test::quick_device_settings(1));
  // The download tab is the only tab, so it sits at index 0.
  auto* tab = dynamic_cast<ui::DownloadFrame*>(gui->tab_frames().at(0));
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->folder_field()->text().toStdString(), folder.string());

  auto* action = gui->root()->findChild<QAction*>("preferences");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(action->text(), "Preferences...");
  bool seen = false;
  // A zero-delay timer fires once the event loop turns; if the action opens the dialog modally,
  // that is inside the dialog's own loop. Rejecting the dialog lets trigger() return, and seen
  // records that the modal widget really was a PreferencesDialog.
  QTimer::singleShot(0, [&seen] {
    if (auto* dialog = qobject_cast<ui::PreferencesDialog*>(QApplication::activeModalWidget())) {
      seen = true;
      dialog->reject();
    }
  });
  action->trigger();
  EXPECT_TRUE(seen);
}

}  // namespace
