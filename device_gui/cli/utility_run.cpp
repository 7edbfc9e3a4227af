/*
 * Carries out the helpers declared in utility_run.hpp. `run_utility_on_found` hands
 * `run_on_devices` one per-device callback. The callback wraps the device's notify so that the
 * latest failure or message text is kept. It runs the utility sequence and, when the run returns
 * false, passes that text to the failure sink and throws `DeviceFailureShown` so the device's call
 * ends as failed.
 */
#include "device_gui/cli/utility_run.hpp"

#include <iostream>
#include <utility>

#include "device_gui/ops/dms_token.hpp"
#include "firmware_api/channels.hpp"
#include "firmware_api/core/error_text.hpp"

namespace device_gui::cli {

namespace qfa = quarnel_firmware_api;

// The option writes straight into the caller's string, which must outlive the parse.
void add_dms_token_option(CLI::App& sub, std::string& token) {
  sub.add_option("--dms-token", token, "Device Management Server Auth Token to use.");
}

// The warning is printed only when a token was typed on the command line; an empty string means no
// token was given.
std::string dms_token_or_default(const std::string& token) {
  // velmora-cli writes no log file: the warning goes where its user reads.
  if (!token.empty()) std::cerr << "Warning: " << ops::COMMAND_LINE_TOKEN_WARNING << "\n";
  return ops::resolve_dms_token(token).value;
}

int run_utility_on_found(const std::string& call_name, const FoundDevices& found, const ops::DeviceSequence& sequence,
                         const RunOptions& options, const FailureSink& on_failure) {
  const qfa::DeviceSettings settings;
  return run_on_devices(
      call_name, found,
      [&](qfa::BleBlueGigaClient& dongle, const std::shared_ptr<ops::NimbaDevice>& device, const ops::Notify& notify) {
        // The device's last line is its failure when the run fails: the
        // wrapper posts the error (or the sequence's refusal) last.
        std::string last_line;
        // Keeps the text of the newest failure or message and then forwards every update
        // unchanged. A failure line is its message, a space, and the error's text.
        const ops::Notify watched = [&notify, &last_line](qfa::ProgressUpdate update) {
          if (const auto* failure = std::get_if<qfa::DeviceFailure>(&update)) {
            last_line = failure->message + " " + qfa::error_text(failure->error);
          } else if (const auto* message = std::get_if<qfa::DeviceMessage>(&update)) {
            last_line = message->message;
          }
          notify(std::move(update));
        };
        // A false result means the sequence failed or refused. The line recorded last by `watched`
        // becomes the failure text, and the sink is called only when one was given.
        if (!ops::run_utility_on_device(dongle, device, settings, watched, sequence)) {
          if (on_failure) on_failure(ops::device_ref(device), last_line);
          throw DeviceFailureShown("device failed");
        }
        // An empty string is the result of a device that succeeded.
        return std::string();
      },
      options);
}

}  // namespace device_gui::cli
