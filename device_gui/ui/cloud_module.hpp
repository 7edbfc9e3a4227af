// The Cloud tab (`CloudFrame`): a one-line hint and the button "Cloud" that
// opens the cloud web application (setting VELMORA_CLOUD_APP_URL) in the
// system's default web browser. Opening is handed to the operating system
// and returns at once; the program does not learn whether a browser opened.
// The tab talks to no device and to no server itself. Without a (valid)
// address configured the button stays disabled, its tooltip saying why.
//
// Threads: GUI thread only. Ownership: a child of the notebook.
#pragma once

#include <QPushButton>

#include <string>

#include "device_gui/ui/main_window.hpp"

namespace device_gui::ui {

inline constexpr const char* CLOUD_TAB_LABEL = "Cloud";
inline constexpr const char* CLOUD_HINT_TEXT = "To view cloud data, create an account and add your device";

// The tooltip of the disabled button: "No cloud address configured
// (VELMORA_CLOUD_APP_URL)."
std::string cloud_not_configured_text();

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

 private:
  MyDeviceGuiAssets& assets_;
  bool configured_;
  QPushButton* cloud_button_;
};

}  // namespace device_gui::ui
