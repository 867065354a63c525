// End-to-end: examples/preview.html over two pictures of the SVG writer,
// rendered to PNG by headless Chromium.
#include <ftw.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "formats/tqwriter_svg.h"
#include "tests/test_util.h"

namespace {

const char kChromium[] = "/usr/bin/chromium";

bool have_python_zlib() { return std::system("python3 -c 'import zlib' >/dev/null 2>&1") == 0; }

// Writes one picture over the box (0, 0)-(400, 300); `kept` draws rings
// round the centre, otherwise short strokes over the whole box; `empty`
// draws nothing.
void write_picture(const std::string& path, bool kept, bool empty) {
  TQwriter_svg w;
  ASSERT_TRUE(w.open(std::fopen(path.c_str(), "w")));
  w.set_pale(!kept);
  const float lo[3] = {0, 0, 0}, hi[3] = {400, 300, 0};
  w.set_bounding_box(lo, hi);
  if (!empty && kept) {
    for (int r = 1; r <= 12; ++r) {
      const int base = w.v_count;
      for (int k = 0; k < 72; ++k) {
        const double a = k * (2 * M_PI / 72);
        const float v[3] = {static_cast<float>(200 + 11 * r * std::cos(a)),
                            static_cast<float>(150 + 11 * r * std::sin(a)), 0};
        w.write_vertex(v);
        if (k > 0) w.write_line(base + k - 1, base + k, k > 1, false);  // base closes the ring
      }
      w.write_line(base + 71, base, true, true);
    }
  } else if (!empty) {
    for (int i = 0; i < 20; ++i) {
      for (int j = 0; j < 15; ++j) {
        const int base = w.v_count;
        const float fi = static_cast<float>(i), fj = static_cast<float>(j);
        const float a[3] = {20.0f * fi + 2, 20.0f * fj + 2, 0},
                    b[3] = {20.0f * fi + 14, 20.0f * fj + 9, 0};
        w.write_vertex(a);
        w.write_vertex(b);
        w.write_line(base, base + 1, true, true);
      }
    }
  }
  w.close(true);
}

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  return std::remove(path);
}

// A fresh directory tree for Chromium's profile, removed with all it holds.
class ProfileDir {
 public:
  ProfileDir() {
    char name[] = "/tmp/dorvex_chromium_XXXXXX";
    dir_ = ::mkdtemp(name);
  }
  ~ProfileDir() { ::nftw(dir_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }
  ProfileDir(const ProfileDir&) = delete;
  ProfileDir& operator=(const ProfileDir&) = delete;
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Renders `page` into `png` at 800x600; Chromium's chatter goes to a log.
// Returns the exit status of the command.
int render(const std::string& page, const std::string& png) {
  ProfileDir profile;
  std::string command = std::string("timeout 60 ") + kChromium +
                        " --headless --disable-gpu --disable-quic --no-first-run"
                        " --disable-background-networking --disable-component-update"
                        " --disable-sync --hide-scrollbars --force-device-scale-factor=1"
                        " --user-data-dir=" +
                        profile.dir();
  if (::geteuid() == 0) command += " --no-sandbox";  // refuses to start as root otherwise
  command += " --screenshot=" + png + " --window-size=800,600 file://" + page + " >" +
             profile.dir() + "/log 2>&1";
  return std::system(command.c_str());
}

uint32_t big_endian(const std::string& s, std::size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3]));
}

struct Png {
  uint32_t width = 0, height = 0;
  int colour_type = -1, bit_depth = -1, interlace = -1;
  std::string idat;  // all IDAT chunks, still compressed
};

// Splits a PNG into its header fields and compressed image data; false
// when it is not one.
bool parse_png(const std::string& s, Png* png) {
  if (s.size() < 8 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  for (std::size_t at = 8; at + 12 <= s.size();) {
    const uint32_t size = big_endian(s, at);
    if (at + 12 + size > s.size()) return false;
    const std::string type = s.substr(at + 4, 4);
    if (type == "IHDR" && size >= 13) {
      png->width = big_endian(s, at + 8);
      png->height = big_endian(s, at + 12);
      png->bit_depth = static_cast<unsigned char>(s[at + 16]);
      png->colour_type = static_cast<unsigned char>(s[at + 17]);
      png->interlace = static_cast<unsigned char>(s[at + 20]);
    } else if (type == "IDAT") {
      png->idat.append(s, at + 8, size);
    } else if (type == "IEND") {
      return png->width > 0;
    }
    at += 12 + size;
  }
  return false;
}

// Inflates through Python's zlib (the test's only decoder) and undoes the
// row filters: 8-bit RGB or RGBA pixels, rows top down. Empty on failure.
std::vector<uint8_t> decode_pixels(const Png& png, int* channels) {
  if (png.bit_depth != 8 || png.interlace != 0 || (png.colour_type != 2 && png.colour_type != 6))
    return {};
  *channels = png.colour_type == 6 ? 4 : 3;
  TempDir dir;
  write_file(dir.path("z"), png.idat);
  const std::string command =
      "python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(open(sys.argv[1], "
      "\"rb\").read()))' " +
      dir.path("z") + " >" + dir.path("raw");
  if (std::system(command.c_str()) != 0) return {};
  const std::string raw = read_file(dir.path("raw"));
  const std::size_t stride = static_cast<std::size_t>(png.width) * *channels;
  if (raw.size() != (stride + 1) * png.height) return {};
  std::vector<uint8_t> pixels(stride * png.height);
  const int bpp = *channels;
  for (uint32_t y = 0; y < png.height; ++y) {
    const uint8_t filter = static_cast<uint8_t>(raw[y * (stride + 1)]);
    const char* in = raw.data() + y * (stride + 1) + 1;
    uint8_t* row = pixels.data() + y * stride;
    const uint8_t* up = y > 0 ? row - stride : nullptr;
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= static_cast<std::size_t>(bpp) ? row[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = up && i >= static_cast<std::size_t>(bpp) ? up[i - bpp] : 0;
      int predictor = 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          predictor = a;
          break;
        case 2:
          predictor = b;
          break;
        case 3:
          predictor = (a + b) / 2;
          break;
        case 4: {
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default:
          return {};
      }
      row[i] = static_cast<uint8_t>(static_cast<uint8_t>(in[i]) + predictor);
    }
  }
  return pixels;
}

struct Hues {
  long dark_blue = 0, pale_red = 0;
};

// Pixels leaning clearly to the kept lines' blue or the removed lines' red,
// antialiased edges included.
Hues count_hues(const std::vector<uint8_t>& pixels, int channels) {
  Hues h;
  for (std::size_t i = 0; i + 2 < pixels.size(); i += channels) {
    const int r = pixels[i], g = pixels[i + 1], b = pixels[i + 2];
    if (b > r + 30 && b > 60) h.dark_blue++;
    if (r > g + 20 && r > b + 20) h.pale_red++;
  }
  return h;
}

// The preview over real pictures, and the same page over empty ones as a
// reference of what "blank" looks like: same page text, same size.
class SvgPreview : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(kChromium, X_OK) != 0) return;
    dirs_ = new TempDir[2];
    for (int blank = 0; blank < 2; ++blank) {
      const TempDir& d = dirs_[blank];
      write_file(d.path("preview.html"), read_file(data_path("../../examples/preview.html")));
      write_picture(d.path("kept.svg"), true, blank == 1);
      write_picture(d.path("removed.svg"), false, blank == 1);
      status_[blank] = render(d.path("preview.html"), d.path("shot.png"));
      png_[blank] = new std::string(read_file(d.path("shot.png")));
    }
  }
  static void TearDownTestSuite() {
    delete[] dirs_;
    dirs_ = nullptr;
    for (std::string*& p : png_) {
      delete p;
      p = nullptr;
    }
  }
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
    ASSERT_EQ(status_[0], 0) << "chromium failed";
    ASSERT_EQ(status_[1], 0) << "chromium failed on the blank page";
    ASSERT_TRUE(parse_png(*png_[0], &shot_)) << "not a PNG";
    ASSERT_TRUE(parse_png(*png_[1], &blank_)) << "blank page: not a PNG";
  }

  static TempDir* dirs_;
  static int status_[2];
  static std::string* png_[2];  // [0] the preview, [1] over empty pictures
  Png shot_, blank_;
};

TempDir* SvgPreview::dirs_ = nullptr;
int SvgPreview::status_[2] = {-1, -1};
std::string* SvgPreview::png_[2] = {nullptr, nullptr};

// Lines compress far worse than white: the image data must outgrow the
// blank page's by a wide margin.
TEST_F(SvgPreview, ScreenshotIsNotBlank) {
  EXPECT_EQ(shot_.width, 800u);
  EXPECT_EQ(shot_.height, 600u);
  EXPECT_GT(shot_.idat.size(), 2 * blank_.idat.size() + 4096)
      << "preview " << shot_.idat.size() << " bytes, blank " << blank_.idat.size();
}

// Both layers show: the kept lines' blue and the removed lines' red, well
// beyond what the page's own legend has of them.
TEST_F(SvgPreview, KeptAndRemovedLinesBothShow) {
  if (!have_python_zlib()) GTEST_SKIP() << "no python3 zlib to inflate the PNG";
  int channels = 0, blank_channels = 0;
  const std::vector<uint8_t> shot = decode_pixels(shot_, &channels);
  const std::vector<uint8_t> blank = decode_pixels(blank_, &blank_channels);
  ASSERT_FALSE(shot.empty()) << "cannot decode the preview";
  ASSERT_FALSE(blank.empty()) << "cannot decode the blank page";
  const Hues h = count_hues(shot, channels), b = count_hues(blank, blank_channels);
  EXPECT_GT(h.dark_blue, b.dark_blue + 2000) << "kept lines";
  EXPECT_GT(h.pale_red, b.pale_red + 2000) << "removed lines";
}

}  // namespace
