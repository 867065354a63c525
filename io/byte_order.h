#pragma once
#include <cstdint>
#include <cstring>

// Fixed-size values in a byte buffer, either byte order, independent of the
// host's (which is assumed little-endian only where noted by callers).
namespace byte_order {

inline bool host_is_little() {
  const uint16_t one = 1;
  unsigned char b;
  std::memcpy(&b, &one, 1);
  return b == 1;
}

template <class T>
inline T reversed(T value) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
    unsigned char t = b[i];
    b[i] = b[sizeof(T) - 1 - i];
    b[sizeof(T) - 1 - i] = t;
  }
  std::memcpy(&value, b, sizeof(T));
  return value;
}

template <class T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return host_is_little() ? v : reversed(v);
}

template <class T>
inline T load_be(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return host_is_little() ? reversed(v) : v;
}

template <class T>
inline void store_le(void* p, T v) {
  if (!host_is_little()) v = reversed(v);
  std::memcpy(p, &v, sizeof(T));
}

template <class T>
inline void store_be(void* p, T v) {
  if (host_is_little()) v = reversed(v);
  std::memcpy(p, &v, sizeof(T));
}

}  // namespace byte_order
