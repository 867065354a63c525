#pragma once
// Builds shapefile main files byte by byte for the reader tests.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace shp_bytes {

inline std::string be32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  return std::string(b, 4);
}

inline std::string le32(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  const char b[4] = {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 24)};
  return std::string(b, 4);
}

inline std::string le64(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(u >> (8 * i));
  return s;
}

inline double get_le64(const std::string& s, std::size_t at) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(s[at + i]);
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}

inline int32_t get_be32(const std::string& s, std::size_t at) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | static_cast<unsigned char>(s[at + i]);
  return static_cast<int32_t>(u);
}

inline int32_t get_le32(const std::string& s, std::size_t at) {
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(s[at + i]);
  return static_cast<int32_t>(u);
}

struct Pt {
  double x, y, z, m;
};

// 100-byte main header; the file length field is left 0 (readers skip it).
inline std::string header(int32_t type, const double box[6], int32_t code = 9994,
                          int32_t version = 1000) {
  std::string h = be32(code);
  for (int i = 0; i < 6; ++i) h += be32(0);
  h += le32(version) + le32(type);
  for (int i = 0; i < 2; ++i) h += le64(box[i]);
  for (int i = 3; i < 5; ++i) h += le64(box[i]);
  h += le64(box[2]) + le64(box[5]) + le64(0) + le64(0);
  return h;
}

// Content of a polyline/polygon record with the layout of `type`;
// `with_m` adds the M block to a Z record (always present for M types).
inline std::string content(int32_t type, const std::vector<int32_t>& starts,
                           const std::vector<Pt>& pts, bool with_m = true) {
  std::string c = le32(type);
  for (int i = 0; i < 4; ++i) c += le64(0);
  c += le32(static_cast<int32_t>(starts.size())) + le32(static_cast<int32_t>(pts.size()));
  for (int32_t s : starts) c += le32(s);
  for (const Pt& p : pts) c += le64(p.x) + le64(p.y);
  const bool z = type == 13 || type == 15;
  const bool m = type == 23 || type == 25 || (z && with_m);
  if (z) {
    c += le64(0) + le64(0);
    for (const Pt& p : pts) c += le64(p.z);
  }
  if (m) {
    c += le64(0) + le64(0);
    for (const Pt& p : pts) c += le64(p.m);
  }
  return c;
}

// Record header (number, length in words) before `bytes`.
inline std::string record(int32_t number, const std::string& bytes) {
  return be32(number) + be32(static_cast<int32_t>(bytes.size() / 2)) + bytes;
}

}  // namespace shp_bytes
