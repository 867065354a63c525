// Contours a DEM by marching squares and writes the segments as a
// streaming contourer emits them:
//   gen_segments <grid.asc> <interval> <out.tqb> [out.csv]
// The grid is an ESRI ASCII grid (gdal_translate -of AAIGrid). Cells are
// visited row by row; a vertex lies on a cell edge and is shared by the two
// cells that touch the edge, written when the first of them needs it and
// finalized by the segment of the last one. The optional CSV holds the same
// segments as two-point WKT lines (coordinates as the tqb floats give them)
// for tools that join lines by position.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Grid {
  int cols = 0, rows = 0;
  double x0 = 0, y_top = 0, cell = 0;
  std::vector<float> z;  // row 0 is the northern one; NaN where no data
  float at(int r, int c) const { return z[static_cast<std::size_t>(r) * cols + c]; }
};

bool read_grid(const char* name, Grid* g) {
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  std::string text;
  char buf[1 << 16];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  const char* p = text.c_str();
  double xll = 0, yll = 0, nodata = NAN;
  bool center = false;
  // Header lines: a key and a value each, until the first number.
  for (;;) {
    while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
    if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z'))) break;
    std::string key;
    while (*p && *p != ' ' && *p != '\t') key += static_cast<char>(std::tolower(*p++));
    char* end;
    const double v = std::strtod(p, &end);
    p = end;
    if (key == "ncols")
      g->cols = static_cast<int>(v);
    else if (key == "nrows")
      g->rows = static_cast<int>(v);
    else if (key == "xllcorner")
      xll = v;
    else if (key == "yllcorner")
      yll = v;
    else if (key == "xllcenter")
      xll = v, center = true;
    else if (key == "yllcenter")
      yll = v, center = true;
    else if (key == "cellsize")
      g->cell = v;
    else if (key == "nodata_value")
      nodata = v;
  }
  if (g->cols < 2 || g->rows < 2 || g->cell <= 0) return false;
  // Values sit at cell centres.
  const double half = center ? 0 : g->cell / 2;
  g->x0 = xll + half;
  g->y_top = yll + half + (g->rows - 1) * g->cell;
  g->z.resize(static_cast<std::size_t>(g->cols) * g->rows);
  for (float& v : g->z) {
    char* end;
    const double d = std::strtod(p, &end);
    if (end == p) return false;
    p = end;
    v = d == nodata ? NAN : static_cast<float>(d);
  }
  return true;
}

// Writes the binary stream: a header with an offset, then blocks of 32
// elements of 12 bytes behind a mask whose bits mark the vertices.
class TqbOut {
 public:
  TqbOut(std::FILE* f, const double offset[3]) : f_(f) {
    unsigned char h[3 + 24 + 1 + 4 + 4 + 4 + 1] = {10, 0, 1};
    std::memcpy(h + 3, offset, 24);
    const int32_t none = -1;
    std::memcpy(h + 32, &none, 4);  // nverts
    std::memcpy(h + 36, &none, 4);  // nlines
    std::fwrite(h, 1, sizeof h, f_);
  }
  void vertex(const float p[3]) {
    std::memcpy(slot(true), p, 12);
    ++vertices;
  }
  // Ends as 0-based indices; a final end is the last use of its vertex.
  void segment(int64_t a, bool final_a, int64_t b, bool final_b) {
    const int32_t w[3] = {ref(a, final_a), ref(b, final_b), -1};
    std::memcpy(slot(false), w, 12);
    ++segments;
    finals += final_a + final_b;
  }
  void close() {
    mask_ = count_ ? mask_ >> (32 - count_) : 0;
    std::fwrite(&mask_, 4, 1, f_);
    std::fwrite(buf_, 12, count_, f_);
  }
  int64_t vertices = 0, segments = 0, finals = 0;

 private:
  int32_t ref(int64_t idx, bool final) const {
    return static_cast<int32_t>(final ? idx - vertices : idx + 1);
  }
  unsigned char* slot(bool is_vertex) {
    if (count_ == 32) {
      std::fwrite(&mask_, 4, 1, f_);
      std::fwrite(buf_, 12, 32, f_);
      count_ = 0;
      mask_ = 0;
    }
    mask_ = (mask_ >> 1) | (is_vertex ? 0x80000000u : 0u);
    return buf_ + std::size_t{12} * count_++;
  }
  std::FILE* f_;
  unsigned char buf_[32 * 12];
  uint32_t mask_ = 0;
  unsigned count_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: gen_segments <grid.asc> <interval> <out.tqb> [out.csv]\n");
    return 1;
  }
  Grid g;
  if (!read_grid(argv[1], &g)) {
    std::fprintf(stderr, "gen_segments: cannot read the grid '%s'\n", argv[1]);
    return 1;
  }
  const double interval = std::atof(argv[2]);
  std::FILE* tqb = std::fopen(argv[3], "wb");
  std::FILE* csv = argc > 4 ? std::fopen(argv[4], "w") : nullptr;
  if (!tqb || interval <= 0 || (argc > 4 && !csv)) {
    std::fprintf(stderr, "gen_segments: bad interval or cannot write the output\n");
    return 1;
  }
  const double offset[3] = {g.x0, g.y_top - (g.rows - 1) * g.cell, 0};
  TqbOut out(tqb, offset);
  if (csv) std::fputs("WKT,level\n", csv);

  const int C = g.cols, R = g.rows;
  auto valid_cell = [&](int r, int c) {
    return r >= 0 && c >= 0 && r < R - 1 && c < C - 1 && !std::isnan(g.at(r, c)) &&
           !std::isnan(g.at(r, c + 1)) && !std::isnan(g.at(r + 1, c)) &&
           !std::isnan(g.at(r + 1, c + 1));
  };
  // A level k lies at k * interval; a grid value counts as above a level it
  // equals. An edge holds one vertex per level in (lo, hi].
  auto level_range = [&](float a, float b, int64_t* k0, int64_t* k1) {
    const double lo = std::min(a, b), hi = std::max(a, b);
    *k0 = static_cast<int64_t>(std::floor(lo / interval)) + 1;
    *k1 = static_cast<int64_t>(std::floor(hi / interval));
    if (static_cast<double>(*k0) * interval <= lo) ++*k0;  // the level equals the lower value
    if (static_cast<double>(*k1) * interval > hi) --*k1;
    return *k0 <= *k1;
  };
  std::vector<float> pos;  // x, y, z of vertices, to print the CSV
  // First vertex index on an edge, -1 while its vertices are not written.
  // top[c]: edge (r, c)-(r, c+1); bottom[c]: edge (r+1, c)-(r+1, c+1).
  std::vector<int64_t> top(static_cast<std::size_t>(C), -1), bottom(top);

  auto emit_edge = [&](int ra, int ca, int rb, int cb) -> int64_t {
    const float za = g.at(ra, ca), zb = g.at(rb, cb);
    int64_t k0, k1;
    if (!level_range(za, zb, &k0, &k1)) return -1;
    const int64_t first = out.vertices;
    for (int64_t k = k0; k <= k1; ++k) {
      const double level = static_cast<double>(k) * interval;
      double t = (level - za) / (static_cast<double>(zb) - za);
      // Off the grid points, so that no two edges share a position.
      t = std::min(0.999, std::max(0.001, t));
      const double x = g.x0 + (ca + t * (cb - ca)) * g.cell;
      const double y = g.y_top - (ra + t * (rb - ra)) * g.cell;
      const float p[3] = {static_cast<float>(x - offset[0]), static_cast<float>(y - offset[1]),
                          static_cast<float>(level)};
      out.vertex(p);
      if (csv) pos.insert(pos.end(), p, p + 3);
    }
    return first;
  };
  // Index of the vertex of `level` on an edge whose vertices start at
  // `first` for the lower end value `lo` (levels ascend along the run).
  auto on_edge = [&](int64_t first, float za, float zb, int64_t k) {
    int64_t k0, k1;
    level_range(za, zb, &k0, &k1);
    return first + (k - k0);
  };

  char line[256];
  for (int r = 0; r < R - 1; ++r) {
    int64_t left = -1;  // first vertex on the left edge of the current cell
    std::fill(bottom.begin(), bottom.end(), -1);
    for (int c = 0; c < C - 1; ++c) {
      if (!valid_cell(r, c)) {
        left = -1;
        continue;
      }
      const float z_tl = g.at(r, c), z_tr = g.at(r, c + 1);
      const float z_bl = g.at(r + 1, c), z_br = g.at(r + 1, c + 1);
      // Edges 0 top, 1 right, 2 bottom, 3 left; the later cells that
      // share the right and bottom edges still need their vertices.
      const bool right_shared = valid_cell(r, c + 1), bottom_shared = valid_cell(r + 1, c);
      if (top[c] < 0) top[c] = emit_edge(r, c, r, c + 1);
      if (left < 0) left = emit_edge(r, c, r + 1, c);
      const int64_t right = emit_edge(r, c + 1, r + 1, c + 1);
      bottom[c] = emit_edge(r + 1, c, r + 1, c + 1);
      const int64_t first[4] = {top[c], right, bottom[c], left};
      const float ends[4][2] = {{z_tl, z_tr}, {z_tr, z_br}, {z_bl, z_br}, {z_tl, z_bl}};
      const bool final[4] = {true, !right_shared, !bottom_shared, true};

      int64_t k_lo, k_hi;
      const float lo = std::min(std::min(z_tl, z_tr), std::min(z_bl, z_br));
      const float hi = std::max(std::max(z_tl, z_tr), std::max(z_bl, z_br));
      if (level_range(lo, hi, &k_lo, &k_hi)) {
        for (int64_t k = k_lo; k <= k_hi; ++k) {
          const double level = static_cast<double>(k) * interval;
          // Corners above the level, clockwise from the top left.
          const int code =
              (z_tl >= level) << 3 | (z_tr >= level) << 2 | (z_br >= level) << 1 | (z_bl >= level);
          int pairs[2][2];
          int n = 0;
          switch (code) {
            case 1:
            case 14:
              pairs[n][0] = 2, pairs[n++][1] = 3;
              break;
            case 2:
            case 13:
              pairs[n][0] = 1, pairs[n++][1] = 2;
              break;
            case 3:
            case 12:
              pairs[n][0] = 1, pairs[n++][1] = 3;
              break;
            case 4:
            case 11:
              pairs[n][0] = 0, pairs[n++][1] = 1;
              break;
            case 6:
            case 9:
              pairs[n][0] = 0, pairs[n++][1] = 2;
              break;
            case 7:
            case 8:
              pairs[n][0] = 0, pairs[n++][1] = 3;
              break;
            case 5:
            case 10: {  // saddle: the centre value decides
              const double centre = (static_cast<double>(z_tl) + z_tr + z_bl + z_br) / 4;
              const bool joined = (centre >= level) == (code == 5 ? false : true);
              // 10 = top left and bottom right above.
              if (joined) {
                pairs[0][0] = 0, pairs[0][1] = 1, pairs[1][0] = 2, pairs[1][1] = 3;
              } else {
                pairs[0][0] = 0, pairs[0][1] = 3, pairs[1][0] = 1, pairs[1][1] = 2;
              }
              n = 2;
              break;
            }
            default:
              break;
          }
          for (int s = 0; s < n; ++s) {
            int64_t idx[2];
            for (int e = 0; e < 2; ++e) {
              const int edge = pairs[s][e];
              idx[e] = on_edge(first[edge], ends[edge][0], ends[edge][1], k);
            }
            out.segment(idx[0], final[pairs[s][0]], idx[1], final[pairs[s][1]]);
            if (csv) {
              const float* a = &pos[3 * static_cast<std::size_t>(idx[0])];
              const float* b = &pos[3 * static_cast<std::size_t>(idx[1])];
              std::snprintf(line, sizeof line,
                            "\"LINESTRING Z (%.17g %.17g %.9g,%.17g %.17g %.9g)\",%.9g\n",
                            a[0] + offset[0], a[1] + offset[1], static_cast<double>(a[2]),
                            b[0] + offset[0], b[1] + offset[1], static_cast<double>(b[2]), level);
              std::fputs(line, csv);
            }
          }
        }
      }
      left = right;
    }
    top.swap(bottom);
  }
  out.close();
  std::fclose(tqb);
  if (csv) std::fclose(csv);
  std::fprintf(stderr, "gen_segments: %lld vertices, %lld segments\n",
               static_cast<long long>(out.vertices), static_cast<long long>(out.segments));
  // Each vertex must be finalized exactly once, by its last segment.
  if (out.finals != out.vertices) {
    std::fprintf(stderr, "gen_segments: %lld vertices but %lld finalizations\n",
                 static_cast<long long>(out.vertices), static_cast<long long>(out.finals));
    return 2;
  }
  return 0;
}
