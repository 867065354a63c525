// Writes a synthetic contour stream in tqa on stdout:
//   gen_contours <segments> [seed]
// Closed rings and open pieces, long and short, each streamed in one run
// with every vertex finalized by its last segment, so the open front of
// the stream stays a handful of vertices however large the file grows.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gen_contours <segments> [seed]\n");
    return 1;
  }
  const long long total = std::atoll(argv[1]);
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::printf("# synthetic contours\n# offset_d 500000.000000 5000000.000000 0.000000\n");
  long long segments = 0, vertices = 0;
  auto ref = [&](long long idx, bool final) { return final ? idx - vertices : idx + 1; };
  while (segments < total) {
    // A third are short scraps that a length cut removes.
    const bool scrap = unit(rng) < 0.33;
    long long n = scrap ? 2 + static_cast<long long>(unit(rng) * 3)
                        : 20 + static_cast<long long>(unit(rng) * 2000);
    if (n > total - segments) n = total - segments;
    const bool ring = !scrap && n >= 3 && unit(rng) < 0.5;
    const double cx = (unit(rng) - 0.5) * 100000, cy = (unit(rng) - 0.5) * 100000;
    const double radius = scrap ? 2 + unit(rng) * 3 : 200 + unit(rng) * 5000;
    const float z = static_cast<float>(std::floor(unit(rng) * 40) * 50);
    const long long points = ring ? n : n + 1;
    const double sweep = ring ? 2 * M_PI : M_PI * (0.2 + unit(rng));
    long long first = -1, prev = -1;
    for (long long i = 0; i < points; ++i) {
      const double a = sweep * static_cast<double>(i) / static_cast<double>(n);
      const double r = radius * (1 + 0.05 * std::sin(7 * a));
      std::printf("v %.8g %.8g %.8g\n", static_cast<float>(cx + r * std::cos(a)),
                  static_cast<float>(cy + r * std::sin(a)), z);
      const long long cur = vertices++;
      if (i == 0) {
        first = prev = cur;
        continue;
      }
      const bool prev_final = !(ring && prev == first);
      const bool cur_final = !ring && i == points - 1;
      std::printf("l %lld %lld\n", ref(prev, prev_final), ref(cur, cur_final));
      ++segments;
      prev = cur;
    }
    if (ring) {
      std::printf("l %lld %lld\n", ref(prev, true), ref(first, true));
      ++segments;
    }
  }
  return 0;
}
