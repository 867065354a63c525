// The GDAL reader glue on untrusted files: the first byte picks a file
// format GDAL reads for us (and whether -zfield names a field), the rest
// becomes a file of that format, opened by name through the reader table
// as a run opens its input, then drained.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/tqreader_factory.h"
#include "fuzz/fuzz_common.h"
#include "stream/coordinate_system.h"

namespace {
// The rows that open a file by name and are guessed from its extension.
std::vector<const FormatRow<TQreader>*> file_rows() {
  std::vector<const FormatRow<TQreader>*> rows;
  for (const FormatRow<TQreader>& row : TQreaderFactory::formats())
    if (row.opens == RowOpens::kByName && row.guesses[0]) rows.push_back(&row);
  return rows;
}
}  // namespace

// A mutated GML may name a remote schema: the fuzzer reads local files only.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("GML_DOWNLOAD_WFS_SCHEMA", "NO", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool hooked = (install_fuzz_hooks(), true);
  (void)hooked;
  static const std::vector<const FormatRow<TQreader>*> rows = file_rows();
  if (size < 1 || rows.empty()) return 0;
  const FormatRow<TQreader>& row = *rows[(data[0] & 0x3f) % rows.size()];
  const bool explicit_events = data[0] & 0x40;
  const std::string name = scratch_path(std::string("in") + row.guesses[0]);
  if (write_scratch(name, data + 1, size - 1)) {
    guarded([&] {
      CoordinateSystem srs;
      TQreaderFactory factory;
      factory.set_file_name(name.c_str());
      factory.set_coordinate_system(&srs);
      if (data[0] & 0x80) factory.set_zfield("elev");
      std::unique_ptr<TQreader> reader = factory.open();
      if (!reader) return;
      drain(reader.get(), explicit_events);
      reader->close(true);
    });
  }
  clear_scratch();  // GDAL's own side files (.gfs, -wal) too
  return 0;
}
