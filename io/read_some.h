#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

// Reads what `stream` has now, up to `n` bytes, waiting only when it has
// nothing: unlike fread, it does not wait for a pipe to fill a whole block,
// so a filter passes on each piece of its input as it arrives. 0 at the
// end of the stream or on a read error.
inline std::size_t read_some(std::FILE* stream, void* out, std::size_t n) {
#if defined(__GLIBC__)
  // What stdio has already buffered comes first.
  const std::ptrdiff_t buffered = stream->_IO_read_end - stream->_IO_read_ptr;
  if (buffered > 0)
    return std::fread(out, 1, static_cast<std::size_t>(buffered) < n ? static_cast<std::size_t>(buffered) : n,
                      stream);
#else
  return std::fread(out, 1, n, stream);
#endif
  for (;;) {
    const ssize_t got = ::read(::fileno(stream), out, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return 0;
  }
}
