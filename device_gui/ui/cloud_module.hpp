// The Cloud tab (`CloudFrame`): a one-line hint and the button "Cloud" that
// opens the cloud web application (setting VELMORA_CLOUD_APP_URL) in the
// system's default web browser. The address is shown under the hint (it can
// be selected and copied), and when the system could start no browser for
// it the tab says so, so that a press never passes without a trace.
// The tab talks to no device and to no server itself. Without a (valid)
// address configured the button stays disabled, its tooltip saying why.
//
// Threads: GUI thread only. Ownership: a child of the notebook.
#pragma once

#include <QLabel>
#include <QPushButton>

#include <string>

#include "device_gui/ui/main_window.hpp"

namespace device_gui::ui {

inline constexpr const char* CLOUD_TAB_LABEL = "Cloud";
inline constexpr const char* CLOUD_HINT_TEXT = "To view cloud data, create an account and add your device";

// The tooltip of the disabled button: "No cloud address configured
// (VELMORA_CLOUD_APP_URL)."
std::string cloud_not_configured_text();
inline constexpr const char* NO_BROWSER_TEXT =
    "No web browser could be started. Open the address above in a browser yourself.";

class CloudFrame : public quarnel_firmware_api::device_gui::TabFrame {
  Q_OBJECT
 public:
  CloudFrame(QWidget* notebook, MyDeviceGuiAssets& assets);

  // The button "Cloud": asks the system to open the address. An address that
  // is not configured is logged, nothing else happens.
  void open_cloud_app();
  // The button "Cloud" (never enabled without an address).
  void _enable_gui(bool enable) override;

  QPushButton* cloud_button() const { return cloud_button_; }
  // The address the button opens (or why there is none).
  QLabel* address_label() const { return address_label_; }
  // Empty and hidden until a press finds no browser to open the address.
  QLabel* status_label() const { return status_label_; }

 private:
  MyDeviceGuiAssets& assets_;
  bool configured_;
  QPushButton* cloud_button_;
  QLabel* address_label_;
  QLabel* status_label_;
};

}  // namespace device_gui::ui
