// Text people type or keep in files: the device groups file, the heart-rate
// monitor entries of the pairing dialog and the Record tab's name part. Each
// reader must give a value or its own error, never crash; what the groups
// writer writes its reader takes back unchanged; and a file name built from
// any name part stays in its folder, fits a file system and can be made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "device_gui/ops/groups_file.hpp"
#include "device_gui/ops/hr_monitors.hpp"
#include "firmware_api/core/errors.hpp"
#include "firmware_api/device_gui/record_job.hpp"

namespace {

namespace fs = std::filesystem;
namespace ops = device_gui::ops;

void groups(std::string_view text) {
  ops::GroupMap map;
  try {
    map = ops::parse_groups(text);
  } catch (const ops::GroupsFileError&) {
    return;
  }
  const auto written = ops::format_groups(map);
  const auto again = ops::parse_groups(written);  // a refusal here is a finding
  bool empty_member = false;
  for (const auto& [name, members] : map.groups())
    for (const auto& member : members) empty_member = empty_member || member.empty();
  if (!empty_member && !(again == map)) __builtin_trap();
}

void pairing(std::string_view text) {
  ops::PairingInput input;
  try {
    input = ops::parse_pairing_input(text);
  } catch (const quarnel_firmware_api::ValueError&) {
    return;
  }
  for (long long id : input.ant)
    if (id < ops::ANT_ID_MIN || id > ops::ANT_ID_MAX) __builtin_trap();
  if (!(ops::pairing_input_from_json(ops::pairing_input_json(input)) == input)) __builtin_trap();
}

void record_name(const std::string& text) {
  static const fs::path dir = [] {
    auto made = fs::temp_directory_path() / ("typed_input_fuzz." + std::to_string(::getpid()));
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("typed_input_fuzz." + std::to_string(::getpid())), ignored);
    });
    return made;
  }();
  const auto path = quarnel_firmware_api::device_gui::record_file_path(
      dir, std::chrono::system_clock::time_point{}, text, "NIMBA AB:CD", "C6:55:44:33:AB:CD", "cbta:d", false);
  const auto name = path.filename().string();
  if (path.parent_path() != dir || name.size() > 255 || name == "." || name == "..") __builtin_trap();
  {
    std::ofstream file(path);
    if (!(file << "x")) __builtin_trap();
  }
  fs::remove(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  groups(text);
  pairing(text);
  record_name(text);
  return 0;
}
