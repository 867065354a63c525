// The whole run: reader chosen by the first byte -> optional compact
// filter -> cleaner with thresholds from the second byte -> every writer.
#include <memory>

#include "driver/cleaner.h"
#include "filters/pre_as_compact_pre.h"
#include "fuzz/fuzz_common.h"
#include "lines/tqreader_factory.h"
#include "lines/tqwriter_factory.h"

namespace {
const char* const kInputs[] = {"tqa", "tqb", "poly", "shp"};
const char* const kOutputs[] = {"tqa", "tqb", "poly", "kml", "shp"};

void run_once(const std::string& in_name, const char* in_format, const char* out_format,
              bool compact, int32_t min_segments, float min_length2) {
  TQreaderFactory rf;
  rf.set_file_name(in_name.c_str());
  rf.set_file_format(in_format);
  std::unique_ptr<TQreader> reader;
  guarded([&] { reader.reset(rf.open()); });
  if (!reader) return;
  if (compact && !reader->post_order) {
    auto filter = std::make_unique<PreAsCompactPre>();
    if (filter->open(reader.get())) {
      reader.release();
      reader = std::move(filter);
    }
  }
  TQwriterFactory wf;
  const std::string out_name = scratch_path((std::string(".out.") + out_format).c_str());
  wf.set_file_name(out_name.c_str());
  wf.set_file_format(out_format);
  std::unique_ptr<TQwriter> writer(wf.open());
  if (!writer) {
    reader->close(true);
    return;
  }
  guarded([&] { clean_stream(reader.get(), writer.get(), min_segments, min_length2); });
  guarded([&] { writer->close(true); });
  guarded([&] { reader->close(true); });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool hooked = (install_fuzz_hooks(), true);
  (void)hooked;
  if (size < 2) return 0;
  const char* in_format = kInputs[data[0] % 4];
  const bool compact = data[1] & 1;
  const int32_t min_segments = (data[1] >> 1) & 7;
  const float length = static_cast<float>((data[1] >> 4) & 15);
  float min_length2 = length * length;
  if (min_segments == 0 && min_length2 == 0) min_length2 = 25;
  const std::string in_name = scratch_path((std::string(".in.") + in_format).c_str());
  std::FILE* f = std::fopen(in_name.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 2, 1, size - 2, f);
  std::fclose(f);
  for (const char* out_format : kOutputs)
    run_once(in_name, in_format, out_format, compact, min_segments, min_length2);
  return 0;
}
