// The whole run: reader chosen by the first byte (its high bits: -join,
// -snap 0.5) -> optional compact
// filter -> cleaner with thresholds from the second byte -> every writer.
#include <string>
#include <vector>

#include "cli/run.h"
#include "formats/tqreader_factory.h"
#include "formats/tqwriter_factory.h"
#include "fuzz/fuzz_common.h"

namespace {
template <class T>
std::vector<const char*> names_of(FormatRows<T> rows) {
  std::vector<const char*> names;
  for (const FormatRow<T>& row : rows)  // GDAL's formats are not ours to fuzz
    if (row.opens == RowOpens::kStream) names.push_back(row.name);
  return names;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool hooked = (install_fuzz_hooks(), true);
  (void)hooked;
  static const std::vector<const char*> inputs = names_of(TQreaderFactory::formats());
  static const std::vector<const char*> outputs = names_of(TQwriterFactory::formats());
  if (size < 2) return 0;
  Options options;
  const char* in_format = inputs[data[0] % inputs.size()];
  options.input.format = in_format;
  options.input.name = scratch_path(std::string("in.") + in_format);
  options.quiet = true;
  options.compact = data[1] & 1;
  options.min_segments = (data[1] >> 1) & 7;
  options.min_length = (data[1] >> 4) & 15;
  // The high bits of the first byte.
  options.join = (data[0] & 0xc0) != 0;
  if (data[0] & 0x40) options.snap = 0.5;
  if (write_scratch(*options.input.name, data + 2, size - 2)) {
    for (const char* out_format : outputs) {
      options.output.format = out_format;
      options.output.name = scratch_path(std::string("out.") + out_format);
      guarded([&] { run(options); });
    }
  }
  clear_scratch();
  return 0;
}
