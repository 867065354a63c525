// The attribute table beside a shapefile, where z comes from: the input
// is the .dbf of a fixed 2D shapefile of three lines; its first byte
// picks -zfield (none: the elevation-name rule chooses). Opened by name
// through the reader table as a run opens its input, then drained.
#include <cstring>
#include <memory>
#include <string>

#include "formats/tqreader_factory.h"
#include "fuzz/fuzz_common.h"
#include "stream/coordinate_system.h"

namespace {
void put_be32(std::string& s, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(u >> shift);
}
void put_le32(std::string& s, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int shift = 0; shift < 32; shift += 8) s += static_cast<char>(u >> shift);
}
void put_le64(std::string& s, double d) {
  uint64_t u;
  std::memcpy(&u, &d, sizeof u);
  for (int shift = 0; shift < 64; shift += 8) s += static_cast<char>(u >> shift);
}

// Three PolyLine records of one two-point part each.
std::string three_lines() {
  constexpr int kRecords = 3, kContentWords = 40;  // 80 bytes per record's content
  std::string shp;
  put_be32(shp, 9994);
  for (int i = 0; i < 5; ++i) put_be32(shp, 0);
  put_be32(shp, 50 + kRecords * (4 + kContentWords));
  put_le32(shp, 1000);
  put_le32(shp, 3);
  for (double v : {0.0, 0.0, 30.0, 10.0, 0.0, 0.0, 0.0, 0.0}) put_le64(shp, v);
  for (int r = 0; r < kRecords; ++r) {
    const double x = 10.0 * r;
    put_be32(shp, r + 1);
    put_be32(shp, kContentWords);
    put_le32(shp, 3);
    for (double v : {x, 0.0, x + 10, 10.0}) put_le64(shp, v);
    put_le32(shp, 1);  // parts
    put_le32(shp, 2);  // points
    put_le32(shp, 0);
    for (double v : {x, 0.0, x + 10, 10.0}) put_le64(shp, v);
  }
  return shp;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool hooked = (install_fuzz_hooks(), true);
  (void)hooked;
  static const std::string shp = three_lines();
  static const char* const zfields[] = {nullptr, "elev", "ID", "contour"};
  if (size < 1) return 0;
  const std::string name = scratch_path("in.shp");
  if (write_scratch(name, reinterpret_cast<const uint8_t*>(shp.data()), shp.size()) &&
      write_scratch(scratch_path("in.dbf"), data + 1, size - 1)) {
    guarded([&] {
      CoordinateSystem srs;
      TQreaderFactory factory;
      factory.set_file_name(name.c_str());
      factory.set_coordinate_system(&srs);
      if (const char* zfield = zfields[data[0] % 4]) factory.set_zfield(zfield);
      std::unique_ptr<TQreader> reader = factory.open();
      if (!reader) return;
      drain(reader.get(), data[0] & 0x80);
      reader->close(true);
    });
  }
  clear_scratch();
  return 0;
}
