/*
 * The Cloud tab: a hint, a button that opens the configured cloud app address in the system
 * browser, a label with that address or the reason it is missing, and a status line shown only
 * when no browser could be started. The address comes from the CLOUD_APP_URL setting through
 * `cloud_app_url`. It is read in the constructor, which fixes `configured_`, and again on each
 * press. `configured_` also limits `_enable_gui`, so enabling the tab never turns on a button
 * without an address.
 */
#include "device_gui/ui/cloud_module.hpp"

#include <QDesktopServices>
#include <QGridLayout>
#include <QVBoxLayout>
#include <QLabel>
#include <QUrl>

#include <optional>
#include <string>

#include "device_gui/ops/settings.hpp"
#include "firmware_api/core/log.hpp"

namespace device_gui::ui {

namespace log = quarnel_firmware_api::log;

namespace {

// The configured address, or none when it is missing or not a valid URL.
std::optional<QUrl> cloud_app_url() {
  const auto address = ops::setting_value(ops::Setting::CLOUD_APP_URL);
  // StrictMode makes `isValid` fail on malformed text instead of tolerating it.
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (address.empty() || !url.isValid()) return std::nullopt;
  return url;
}

}  // namespace

std::string cloud_not_configured_text() {
  return "No cloud address configured (" + std::string(ops::setting_name(ops::Setting::CLOUD_APP_URL)) + ").";
}

CloudFrame::CloudFrame(QWidget* notebook, MyDeviceGuiAssets& assets)
    : TabFrame(notebook), assets_(assets), configured_(cloud_app_url().has_value()) {
  setObjectName("cloud_frame");
  auto* outer = new QVBoxLayout(this);
  auto* row = new QGridLayout();
  row->setContentsMargins(0, 5, 0, 5);
  // Empty stretching columns on both sides keep the hint and button centred.
  row->setColumnStretch(0, 1);
  row->setColumnStretch(3, 1);
  auto* hint = new QLabel(QString::fromUtf8(CLOUD_HINT_TEXT), this);
  hint->setContentsMargins(10, 0, 10, 0);
  row->addWidget(hint, 0, 1);
  cloud_button_ = new QPushButton(QStringLiteral("Cloud"), this);
  cloud_button_->setStyleSheet(QStringLiteral("padding: 4px;"));
  row->addWidget(cloud_button_, 0, 2);
  outer->addLayout(row);
  address_label_ = new QLabel(this);
  address_label_->setObjectName("address_label");
  address_label_->setAlignment(Qt::AlignHCenter);
  // Plain text keeps the address from being read as markup; selection lets the user copy it.
  address_label_->setTextFormat(Qt::PlainText);
  address_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  address_label_->setText(configured_ ? cloud_app_url()->toString()
                                      : QString::fromStdString(cloud_not_configured_text()));
  outer->addWidget(address_label_);
  status_label_ = new QLabel(this);
  status_label_->setObjectName("status_label");
  status_label_->setAlignment(Qt::AlignHCenter);
  status_label_->setWordWrap(true);
  // Hidden until a press finds that no browser could be started.
  status_label_->hide();
  outer->addWidget(status_label_);
  outer->addStretch(1);
  // With `this` as context, the connection ends when the frame is destroyed.
  connect(cloud_button_, &QPushButton::clicked, this, [this] { open_cloud_app(); });
  if (!configured_) {
    // A button that does nothing when pressed would look broken.
    cloud_button_->setEnabled(false);
    cloud_button_->setToolTip(QString::fromStdString(cloud_not_configured_text()));
  }
}

void CloudFrame::open_cloud_app() {
  // Read again at press time rather than taken from `configured_`.
  const auto url = cloud_app_url();
  if (!url) {
    log::root()->warn("clouds_module: {} is not configured", ops::setting_name(ops::Setting::CLOUD_APP_URL));
    return;
  }
  // Whether the browser shows the page is the system's business; that none
  // could be started at all is told here, or the press would seem lost.
  const bool opened = QDesktopServices::openUrl(*url);
  if (!opened) log::root()->info("clouds_module: no browser opened {}", url->toString().toStdString());
  // A later successful press clears and hides an earlier failure message.
  status_label_->setText(opened ? QString() : QString::fromUtf8(NO_BROWSER_TEXT));
  status_label_->setVisible(!opened);
}

// The button stays off when no address was configured at construction, whatever `enable` says.
void CloudFrame::_enable_gui(bool enable) { cloud_button_->setEnabled(enable && configured_); }

}  // namespace device_gui::ui
