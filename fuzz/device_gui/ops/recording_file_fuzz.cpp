// Recording files come from disk, where anything may stand: the reader must
// only ever give a file or a RecordingFileError, never crash or read past
// the text, and the integrity report must take whatever it gives. The first
// byte picks the piece size, so lines are cut at every place.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "device_gui/ops/integrity.hpp"
#include "device_gui/ops/recording_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ops = device_gui::ops;
  if (size == 0) return 0;
  ops::ReadOptions options;
  options.piece_bytes = 1 + data[0] % 64;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  for (const char* name : {"x_cbta-d.csv", "x_cbta-h.csv"}) {
    try {
      const auto file = ops::parse_recording_text(text, name, options);
      if (file.columns.size() != file.column_names.size()) __builtin_trap();
      for (const auto& column : file.columns) {
        if (column.size() != file.rows()) __builtin_trap();
      }
      (void)ops::report_lines(ops::check_integrity(file));
    } catch (const ops::RecordingFileError& e) {
      // What an error quotes of the file is printable: it goes to terminals.
      for (const char* c = e.what(); *c; ++c) {
        if (*c < 0x20 || *c > 0x7E) __builtin_trap();
      }
    }
  }
  return 0;
}
