// The GeoJSON text sequence as read from standard input: the texts cut by
// their brackets and separators, each parsed (its geometry first), its
// properties fitted to the first feature's fields.
#include <ogr_api.h>

#include <string>

#include "fuzz/fuzz_common.h"
#include "gdal/geojsons_stream.h"
#include "gdal/srs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool hooked = (install_fuzz_hooks(), gdal_start(), true);
  (void)hooked;
  std::FILE* in = input_stream(data, size);
  guarded([&] {
    GeoJsonSeqStream stream;
    stream.set_max_text(1 << 20);  // the bound's path, at a fuzzer's sizes
    std::string reason;
    if (!stream.open(in, &reason)) return;
    while (void* f = stream.next(&reason)) OGR_F_Destroy(static_cast<OGRFeatureH>(f));
  });
  std::fclose(in);
  return 0;
}
