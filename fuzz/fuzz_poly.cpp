/*
 * Feeds the fuzzer's bytes to TQreader_poly and drains its events.
 */
#include "formats/tqreader_poly.h"
#include "fuzz/fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzz_one_reader<TQreader_poly>(data, size);
}
