#pragma once
// One reader class opened on the input and drained.
#include <memory>

#include "fuzz/fuzz_common.h"
#include "io/gzip_input.h"

template <class R>
int fuzz_one_reader(const uint8_t* data, size_t size) {
  static bool hooked = (install_fuzz_hooks(), true);
  (void)hooked;
  const bool explicit_events = size > 0 && (data[size - 1] & 1);
  std::FILE* f = input_stream(data, size);
  guarded([&] {
    auto reader = std::make_unique<R>();
    if (reader->open(f)) {
      drain(reader.get(), explicit_events);
      reader->close(true);
      f = nullptr;  // closed by the reader
    }
  });
  if (f) std::fclose(f);
  return 0;
}
