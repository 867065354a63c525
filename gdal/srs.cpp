#include "gdal/srs.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <gdal.h>
#include <geodesic.h>
#include <ogr_api.h>
#include <ogr_spatialref.h>
#include <ogr_srs_api.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "io/messages.h"

namespace {
// Top of a per-thread stack linked through outer_; null means failures are printed.
thread_local GdalFailures* recording = nullptr;

// GDAL says some warnings once per feature: each text is said the first
// time, then counted, and the count said by say_repeated_gdal_warnings.
// Texts beyond the first few distinct ones (a feature number in each, say)
// are said as they come, so the table stays small.
struct Repeated {
  std::string text;
  long long more;
};
thread_local std::vector<Repeated> repeated;
constexpr std::size_t kRepeatedTexts = 32;

void say_gdal_warning(const char* text) {
  thread_local std::string line;  // reused: a warning per feature allocates nothing
  line.assign(text ? text : "");
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  for (char& c : line)
    if (c == '\n') c = ' ';  // one message, one line
  for (Repeated& r : repeated)
    if (r.text == line) {
      ++r.more;
      return;
    }
  message("WARNING: GDAL: %s\n", line.c_str());
  if (repeated.size() < kRepeatedTexts) repeated.push_back({line, 0});
}

// GDAL's own failures become warnings in our form, unless a caller keeps
// them to report itself (GdalFailures); where we report the failure
// ourselves without its text the handler is silenced for the call.
void CPL_STDCALL forward_gdal_error(CPLErr level, CPLErrorNum, const char* text) {
  if (recording && (level == CE_Failure || level == CE_Fatal)) {
    recording->keep(text);
    return;
  }
  if (recording && recording->quiet) return;
  if (level == CE_Warning || level == CE_Failure || level == CE_Fatal) say_gdal_warning(text);
}

// The caller owns the result. Without the traditional order, GDAL 3 would take EPSG:4326 as
// latitude first and x and y would change places.
OGRSpatialReferenceH new_srs() {
  gdal_start();
  OGRSpatialReferenceH h = OSRNewSpatialReference(nullptr);
  OSRSetAxisMappingStrategy(h, OAMS_TRADITIONAL_GIS_ORDER);
  return h;
}

OGRSpatialReferenceH wgs84() {
  OGRSpatialReferenceH h = new_srs();
  OSRSetWellKnownGeogCS(h, "WGS84");
  return h;
}
// A .prj names its system in ESRI's words and without an authority code.
// The best EPSG match (what GDAL's shapefile reader settles on) gives it
// back its code, so that outputs that store a code store the right one.
// Takes `h`; returns it or the match that replaced it.
OGRSpatialReferenceH identified(OGRSpatialReferenceH h) {
  OGRSpatialReference* srs = OGRSpatialReference::FromHandle(h);
  if (srs->GetAuthorityName(nullptr)) return h;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  OGRSpatialReference* match = srs->FindBestMatch();
  CPLPopErrorHandler();
  if (!match) return h;
  match->SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
  OSRRelease(h);
  return OGRSpatialReference::ToHandle(match);
}

// `wkt` without its EXTENSION nodes (PROJ4's above all, whose PROJ string
// may name grid or init files), the keyword and name of each one dropped
// added to *dropped.
std::string without_extensions(const char* wkt, std::vector<std::string>* dropped) {
  std::string out;
  const std::size_t n = std::strlen(wkt);
  for (std::size_t i = 0; i < n;) {
    const bool node = i > 0 && (wkt[i - 1] == ',' || wkt[i - 1] == '[' || wkt[i - 1] == ' ') &&
                      ::strncasecmp(wkt + i, "EXTENSION", 9) == 0;
    std::size_t open = i + 9;
    while (node && open < n && wkt[open] == ' ') ++open;
    if (!node || open >= n || (wkt[open] != '[' && wkt[open] != '(')) {
      out += wkt[i++];
      continue;
    }
    // To the bracket that closes the node, quoted text skipped.
    std::size_t end = open;
    int depth = 0;
    bool quoted = false;
    for (; end < n; ++end) {
      const char c = wkt[end];
      if (c == '"') quoted = !quoted;
      if (quoted) continue;
      if (c == '[' || c == '(') ++depth;
      if ((c == ']' || c == ')') && --depth == 0) break;
    }
    const std::size_t name_end = std::min(n, std::strcspn(wkt + open + 1, ",])") + open + 1);
    dropped->push_back(std::string(wkt + i, open - i) + "[" +
                       std::string(wkt + open + 1, name_end - open - 1) + "]");
    // The comma before the node goes with it.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (!out.empty() && out.back() == ',') out.pop_back();
    i = end < n ? end + 1 : n;
  }
  return out;
}

// The first PROJ parameter of `h` that names a file PROJ would open (a
// grid, an init file); empty when none does.
std::string file_reference(OGRSpatialReferenceH h) {
  char* proj = nullptr;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const OGRErr err = OSRExportToProj4(h, &proj);
  CPLPopErrorHandler();
  std::string found;
  if (err == OGRERR_NONE && proj) {
    const std::string text = proj;
    for (std::size_t at = 0; at < text.size() && found.empty();) {
      const std::size_t end = std::min(text.find(' ', at), text.size());
      const std::string word = text.substr(at, end - at);
      if (word.find("grids=") != std::string::npos || word.find("init=") != std::string::npos)
        found = word;
      at = end + 1;
    }
  }
  CPLFree(proj);
  return found;
}
}  // namespace

void say_repeated_gdal_warnings() {
  for (const Repeated& r : repeated)
    if (r.more > 0) message("WARNING: GDAL: %s (repeated %lld times)\n", r.text.c_str(), r.more);
  repeated.clear();
}

void gdal_start() {
  static bool started = false;
  if (started) return;
  started = true;
  // Installed before the drivers register, so that what GDAL reports while they load takes our
  // form too.
  CPLSetErrorHandler(forward_gdal_error);
  GDALAllRegister();
}

GdalFailures::GdalFailures(bool quiet_warnings) : quiet(quiet_warnings), outer_(recording) {
  recording = this;
}

// Puts back the recorder that was active before, so recorders must end in reverse order of
// creation, on the thread that made them.
GdalFailures::~GdalFailures() { recording = outer_; }

void GdalFailures::keep(const char* text) {
  if (failed_) return;
  failed_ = true;
  // The substitute text keeps first() non-empty whenever any() is true.
  text_ = text && *text ? text : "unknown GDAL failure";
}

OgrSrs::~OgrSrs() { reset(nullptr); }

OgrSrs::OgrSrs(const OgrSrs& other) { set_from_handle(other.srs_); }

OgrSrs& OgrSrs::operator=(const OgrSrs& other) {
  if (this != &other) set_from_handle(other.srs_);
  return *this;
}

OgrSrs::OgrSrs(OgrSrs&& other) noexcept : srs_(other.srs_) { other.srs_ = nullptr; }

OgrSrs& OgrSrs::operator=(OgrSrs&& other) noexcept {
  // Without this test a move onto itself would release the handle and leave the system unknown.
  if (this != &other) {
    reset(other.srs_);
    other.srs_ = nullptr;
  }
  return *this;
}

// Takes ownership of srs without adding a reference. Passing the handle already held would release
// it and then store it again.
void OgrSrs::reset(void* srs) {
  if (srs_) OSRRelease(static_cast<OGRSpatialReferenceH>(srs_));
  srs_ = srs;
}

bool OgrSrs::set_from_user_input(const char* text) {
  reset(nullptr);
  if (!text || !*text) return false;
  OGRSpatialReferenceH h = new_srs();
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const OGRErr err = OSRSetFromUserInput(h, text);
  CPLPopErrorHandler();
  if (err != OGRERR_NONE) {
    OSRRelease(h);
    return false;
  }
  reset(h);
  return true;
}

bool OgrSrs::set_from_wkt(const char* wkt) {
  reset(nullptr);
  if (!wkt || !*wkt) return false;
  OGRSpatialReferenceH h = new_srs();
  // Only WKT: the user-input parser would follow a file name, a URL or an
  // "ESRI::" reference written in the text. The import reads ESRI's
  // flavour as well. What the text names is never opened: its extensions
  // (a PROJ string with grids or init files) are dropped first.
  std::vector<std::string> dropped;
  std::string plain = without_extensions(wkt, &dropped);
  for (const std::string& node : dropped)
    message("WARNING: the .prj's %s is dropped: what a .prj names is never opened\n", node.c_str());
  // A grid file a transformation names (WKT2's PARAMETERFILE) is opened
  // by the import itself: such a system is not read.
  for (std::size_t at = 0; at < plain.size(); ++at) {
    if (::strncasecmp(plain.c_str() + at, "PARAMETERFILE", 13) != 0) continue;
    const std::size_t end = std::min(plain.find(']', at), plain.size());
    message("WARNING: the .prj's system names a file (%s): the system is unknown\n",
            plain.substr(at, end - at + 1).c_str());
    OSRRelease(h);
    return false;
  }
  char* text = &plain[0];
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const OGRErr err = OSRImportFromWkt(h, &text);
  CPLPopErrorHandler();
  if (err != OGRERR_NONE) {
    OSRRelease(h);
    return false;
  }
  const std::string reference = file_reference(h);
  if (!reference.empty()) {
    message("WARNING: the .prj's system names a file (%s): the system is unknown\n",
            reference.c_str());
    OSRRelease(h);
    return false;
  }
  reset(identified(h));
  return true;
}

void OgrSrs::drop_file_references(const char* source) {
  if (!srs_) return;
  OGRSpatialReferenceH h = static_cast<OGRSpatialReferenceH>(srs_);
  const std::string reference = file_reference(h);
  if (reference.empty()) return;
  // Read again from its WKT without the extensions that name the files.
  char* wkt = nullptr;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const bool exported = OSRExportToWkt(h, &wkt) == OGRERR_NONE && wkt;
  CPLPopErrorHandler();
  std::vector<std::string> dropped;
  std::string plain = exported ? without_extensions(wkt, &dropped) : std::string();
  CPLFree(wkt);
  OGRSpatialReferenceH again = new_srs();
  char* text = &plain[0];
  CPLPushErrorHandler(CPLQuietErrorHandler);
  const bool read = !plain.empty() && OSRImportFromWkt(again, &text) == OGRERR_NONE &&
                    file_reference(again).empty();
  CPLPopErrorHandler();
  if (!read) {
    OSRRelease(again);
    again = nullptr;
  }
  message(read ? "WARNING: the coordinate system of '%s' names a file (%s): read without it\n"
               : "WARNING: the coordinate system of '%s' names a file (%s): the system is "
                 "unknown\n",
          source, reference.c_str());
  reset(again);
}

void OgrSrs::set_from_handle(const void* srs) {
  if (!srs) {
    reset(nullptr);
    return;
  }
  gdal_start();
  // Cloned before reset releases the old handle, and the axis order is set on the clone, so the
  // source object stays as it was.
  OGRSpatialReferenceH h = OSRClone(static_cast<OGRSpatialReferenceH>(const_cast<void*>(srs)));
  OSRSetAxisMappingStrategy(h, OAMS_TRADITIONAL_GIS_ORDER);
  reset(h);
}

std::unique_ptr<gdal::Srs> OgrSrs::clone() const { return std::make_unique<OgrSrs>(*this); }

bool OgrSrs::is_geographic() const {
  return srs_ && OSRIsGeographic(static_cast<OGRSpatialReferenceH>(srs_));
}

bool OgrSrs::is_wgs84_lonlat() const {
  if (!is_geographic()) return false;
  // Names differ between WKT flavours and PROJ strings ("D_WGS_1984",
  // "World Geodetic System 1984 ensemble"), so compare what matters.
  OGRSpatialReferenceH h = static_cast<OGRSpatialReferenceH>(srs_);
  double a, f;
  // The flattening has been inverted twice by now, hence a tolerance. It is still tight enough for
  // GRS 80, which shares the semi-major axis: 298.257222101 differs by about 1.5e-6 and is
  // refused. A sphere has f = 0, so 1 / f is infinite and fails too.
  if (!ellipsoid(&a, &f) || a != 6378137.0 || std::fabs(1 / f - 298.257223563) > 1e-9) return false;
  if (OSRGetPrimeMeridian(h, nullptr) != 0) return false;
  if (std::fabs(OSRGetAngularUnits(h, nullptr) - 0.0174532925199433) > 1e-15) return false;
  // Reduced to capitals and digits, "D_WGS_1984" becomes "DWGS1984", which contains WGS1984. A
  // missing datum gives an empty key and so false.
  const char* datum = OSRGetAttrValue(h, "DATUM", 0);
  std::string key;
  for (const char* c = datum ? datum : ""; *c; ++c)
    if (std::isalnum(static_cast<unsigned char>(*c)))
      key += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  return key.find("WGS1984") != std::string::npos || key.find("WGS84") != std::string::npos ||
         key.find("WORLDGEODETICSYSTEM1984") != std::string::npos;
}

bool OgrSrs::ellipsoid(double* a, double* f) const {
  if (!srs_) return false;
  OGRSpatialReferenceH h = static_cast<OGRSpatialReferenceH>(srs_);
  OGRErr err_a = OGRERR_NONE, err_f = OGRERR_NONE;
  const double major = OSRGetSemiMajor(h, &err_a);
  const double inverse = OSRGetInvFlattening(h, &err_f);
  // Written as !(major > 0) so that NaN is refused as well; on false, *a and *f are left unset.
  if (err_a != OGRERR_NONE || err_f != OGRERR_NONE || !(major > 0)) return false;
  *a = major;
  *f = inverse == 0 ? 0 : 1 / inverse;  // 0: a sphere
  return true;
}

bool OgrSrs::same_as(const OgrSrs& other) const {
  if (!srs_ || !other.srs_) return false;
  const char* options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES",
                           "CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS", nullptr};
  return OSRIsSameEx(static_cast<OGRSpatialReferenceH>(srs_),
                     static_cast<OGRSpatialReferenceH>(other.srs_), options) != 0;
}

std::string OgrSrs::label() const {
  if (!srs_) return "unknown";
  OGRSpatialReferenceH h = static_cast<OGRSpatialReferenceH>(srs_);
  const char* authority = OSRGetAuthorityName(h, nullptr);
  const char* code = OSRGetAuthorityCode(h, nullptr);
  if (authority && code) return std::string(authority) + ":" + code;
  const char* name = OSRGetName(h);
  return name ? name : "unnamed";
}

std::string OgrSrs::to_wkt(bool esri) const {
  if (!srs_) return std::string();
  const char* wkt2[] = {"FORMAT=WKT2_2019", nullptr};
  const char* wkt1_esri[] = {"FORMAT=WKT1_ESRI", nullptr};
  char* text = nullptr;
  const OGRErr err =
      OSRExportToWktEx(static_cast<OGRSpatialReferenceH>(srs_), &text, esri ? wkt1_esri : wkt2);
  // Copied before GDAL's buffer is freed; a failed export gives an empty string, as an unknown
  // system does.
  std::string out = err == OGRERR_NONE && text ? text : "";
  CPLFree(text);
  return out;
}

// The exact transforms on a square grid of nodes, kept cell by cell for
// the cells the data pass through. A cell holds the 4 x 4 nodes around it
// (its own corners and one more on each side), as differences from its
// lower-left corner, so that the interpolation adds small numbers.
struct LonLatGrid {
  struct Cell {
    bool smooth = false;  // false: its points are transformed exactly
    double base[2] = {0, 0};
    double delta[4][4][2] = {};  // [column][row][lon or lat]
  };
  // Cells kept at most: about 1 MB, however large the area covered.
  static constexpr std::size_t kMaxCells = 4096;
  static constexpr int64_t kMaxIndex = int64_t{1} << 30;

  // A cell costs some 20 exact transforms and pays where it serves about
  // as many points: past the first cells, points sparser than that (a
  // simplified line, or cells cleared over and over) are all transformed
  // exactly from then on.
  static constexpr int64_t kFirstCells = 256;
  static constexpr int64_t kPointsPerCell = 24;

  double step = 0;               // node spacing in source units, a power of two
  int64_t made = 0, points = 0;  // cells made and points given so far
  bool off = false;              // set: every point is transformed exactly
  std::unordered_map<uint64_t, Cell> cells;
  std::vector<double> scratch;  // points for the exact transform
  std::vector<int> exact;       // indices of points transformed exactly
};

namespace {
// Cubic Lagrange weights at t in [0, 1] of the nodes at -1, 0, 1, 2.
void cubic_weights(double t, double w[4]) {
  const double a = t + 1, b = t - 1, c = t - 2;
  w[0] = -t * b * c / 6;
  w[1] = a * b * c / 2;
  w[2] = -a * t * c / 2;
  w[3] = a * t * b / 6;
}

void interpolate(const LonLatGrid::Cell& cell, double t, double u, double out[2]) {
  double wx[4], wy[4];
  cubic_weights(t, wx);
  cubic_weights(u, wy);
  for (int k = 0; k < 2; ++k) {
    double sum = 0;
    for (int a = 0; a < 4; ++a) {
      double column = 0;
      for (int b = 0; b < 4; ++b) column += wy[b] * cell.delta[a][b][k];
      sum += wx[a] * column;
    }
    out[k] = cell.base[k] + sum;
  }
}

// Where the interpolation is checked against the exact transform, in the
// cell's own coordinates: where its error peaks (the middle) and between.
constexpr double kChecks[4][2] = {{0.5, 0.5}, {0.5, 0}, {0, 0.5}, {0.25, 0.75}};
}  // namespace

OgrLonLat::OgrLonLat() = default;

OgrLonLat::~OgrLonLat() {
  if (transform_)
    OCTDestroyCoordinateTransformation(static_cast<OGRCoordinateTransformationH>(transform_));
}

bool OgrLonLat::open(const OgrSrs& from) {
  OgrSrs to;
  OGRSpatialReferenceH h = wgs84();
  to.set_from_handle(h);
  OSRRelease(h);
  if (!open(from, to)) return false;
  // Nodes about 1 km apart: a bicubic's error there is some 1e-16 of a
  // degree for a map projection, far below the checks' tolerance.
  OGRSpatialReferenceH source = static_cast<OGRSpatialReferenceH>(from.handle());
  double metres = 0, a = 0, f = 0;
  if (OSRIsProjected(source))
    metres = OSRGetLinearUnits(source, nullptr);
  else if (OSRIsGeographic(source) && from.ellipsoid(&a, &f))
    metres = OSRGetAngularUnits(source, nullptr) * a;
  if (metres > 0 && std::isfinite(metres)) {
    grid_ = std::make_unique<LonLatGrid>();
    grid_->step = std::ldexp(1.0, static_cast<int>(std::lround(std::log2(1024 / metres))));
  }
  return true;
}

bool OgrLonLat::open(const OgrSrs& from, const OgrSrs& to) {
  if (!from.known() || !to.known() || transform_) return false;
  CPLPushErrorHandler(CPLQuietErrorHandler);
  transform_ = OCTNewCoordinateTransformation(static_cast<OGRSpatialReferenceH>(from.handle()),
                                              static_cast<OGRSpatialReferenceH>(to.handle()));
  CPLPopErrorHandler();
  return transform_ != nullptr;
}

bool OgrLonLat::apply(double* xy, int n, int stride) const {
  if (!transform_) return false;
  if (n <= 0) return true;
  // OCTTransformEx takes separate arrays: the points go over in one call,
  // through scratch arrays that only grow.
  thread_local std::vector<double> xs, ys;
  thread_local std::vector<int> success;
  const std::size_t count = static_cast<std::size_t>(n);
  // The three arrays grow together, so the size of xs speaks for all of them.
  if (xs.size() < count) {
    xs.resize(count);
    ys.resize(count);
    success.resize(count);
  }
  for (std::size_t i = 0; i < count; ++i) {
    xs[i] = xy[i * static_cast<std::size_t>(stride)];
    ys[i] = xy[i * static_cast<std::size_t>(stride) + 1];
  }
  bool ok = OCTTransformEx(static_cast<OGRCoordinateTransformationH>(transform_), n, xs.data(),
                           ys.data(), nullptr, success.data()) != 0;
  // Results are written back even for points that failed, so after false the input coordinates are
  // gone. With stride 3, point 2 goes to xy[6] and xy[7], and xy[8] is left alone.
  for (std::size_t i = 0; i < count; ++i) {
    if (!success[i]) ok = false;
    xy[i * static_cast<std::size_t>(stride)] = xs[i];
    xy[i * static_cast<std::size_t>(stride) + 1] = ys[i];
  }
  return ok;
}

namespace {
// The cell (i, j) of `grid`, its nodes transformed by `exact` on first use.
const LonLatGrid::Cell& grid_cell(LonLatGrid& grid, const OgrLonLat& exact, int64_t i, int64_t j) {
  const uint64_t key =
      (static_cast<uint64_t>(static_cast<uint32_t>(i)) << 32) | static_cast<uint32_t>(j);
  auto found = grid.cells.find(key);
  if (found != grid.cells.end()) return found->second;
  if (grid.cells.size() >= LonLatGrid::kMaxCells) grid.cells.clear();
  ++grid.made;
  LonLatGrid::Cell& cell = grid.cells[key];
  // The 16 nodes, then the check points, in one exact call.
  double points[16 + 4][2];
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      points[4 * a + b][0] = static_cast<double>(i - 1 + a) * grid.step;
      points[4 * a + b][1] = static_cast<double>(j - 1 + b) * grid.step;
    }
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 2; ++k)
      points[16 + c][k] = (static_cast<double>(k == 0 ? i : j) + kChecks[c][k]) * grid.step;
  bool ok;
  {
    GdalFailures quiet(true);  // a node off the projection's domain: exact cell
    ok = exact.apply(&points[0][0], 16 + 4, 2);
  }
  for (const double* point : points) ok = ok && std::isfinite(point[0]) && std::isfinite(point[1]);
  if (!ok) return cell;
  const double* corner = points[4 * 1 + 1];  // node (1, 1): the cell's lower-left corner
  cell.base[0] = corner[0];
  cell.base[1] = corner[1];
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b)
      for (int k = 0; k < 2; ++k) cell.delta[a][b][k] = points[4 * a + b][k] - cell.base[k];
  for (int c = 0; c < 4; ++c) {
    double near[2];
    interpolate(cell, kChecks[c][0], kChecks[c][1], near);
    for (int k = 0; k < 2; ++k)
      if (!(std::fabs(near[k] - points[16 + c][k]) <= OgrLonLat::kNearBound / 10)) return cell;
  }
  cell.smooth = true;
  return cell;
}
}  // namespace

bool OgrLonLat::apply_near(double* xy, int n, int stride) const {
  if (!grid_ || grid_->off) return apply(xy, n, stride);
  LonLatGrid& grid = *grid_;
  grid.points += n;
  if (grid.made > LonLatGrid::kFirstCells && grid.made * LonLatGrid::kPointsPerCell > grid.points) {
    grid.off = true;
    return apply(xy, n, stride);
  }
  grid.exact.clear();
  const LonLatGrid::Cell* cell = nullptr;
  int64_t cell_i = 0, cell_j = 0;
  for (int p = 0; p < n; ++p) {
    double* point = xy + static_cast<std::ptrdiff_t>(p) * stride;
    const double gx = point[0] / grid.step, gy = point[1] / grid.step;
    if (!(std::fabs(gx) < LonLatGrid::kMaxIndex && std::fabs(gy) < LonLatGrid::kMaxIndex)) {
      grid.exact.push_back(p);  // also a coordinate that is not a number
      continue;
    }
    const int64_t i = static_cast<int64_t>(std::floor(gx)),
                  j = static_cast<int64_t>(std::floor(gy));
    if (!cell || i != cell_i || j != cell_j) {
      cell = &grid_cell(grid, *this, i, j);
      cell_i = i;
      cell_j = j;
    }
    if (!cell->smooth) {
      grid.exact.push_back(p);
      continue;
    }
    interpolate(*cell, gx - static_cast<double>(i), gy - static_cast<double>(j), point);
  }
  if (grid.exact.empty()) return true;
  const std::size_t count = grid.exact.size();
  if (grid.scratch.size() < 2 * count) grid.scratch.resize(2 * count);
  for (std::size_t e = 0; e < count; ++e) {
    const double* point = xy + static_cast<std::ptrdiff_t>(grid.exact[e]) * stride;
    grid.scratch[2 * e] = point[0];
    grid.scratch[2 * e + 1] = point[1];
  }
  const bool ok = apply(grid.scratch.data(), static_cast<int>(count), 2);
  for (std::size_t e = 0; e < count; ++e) {
    double* point = xy + static_cast<std::ptrdiff_t>(grid.exact[e]) * stride;
    point[0] = grid.scratch[2 * e];
    point[1] = grid.scratch[2 * e + 1];
  }
  return ok;
}

OgrGeodesic::OgrGeodesic() : geod_(new geod_geodesic) {
  geod_init(geod_.get(), 6378137.0, 1 / 298.257223563);  // WGS 84 until told
}

// Defined here because unique_ptr needs the complete geod_geodesic to delete it, and the header
// only declares it.
OgrGeodesic::~OgrGeodesic() = default;

void OgrGeodesic::set_ellipsoid(double a, double f) { geod_init(geod_.get(), a, f); }

bool OgrGeodesic::set_from(const OgrSrs& cs) {
  double a, f;
  // On false the previous ellipsoid stays in force.
  if (!cs.ellipsoid(&a, &f)) return false;
  set_ellipsoid(a, f);
  return true;
}

double OgrGeodesic::segment(double lon0, double lat0, double lon1, double lat1) const {
  double s12 = 0;
  // geod_inverse wants latitude first, the reverse of our order; the two nulls are the azimuths,
  // which are not needed.
  geod_inverse(geod_.get(), lat0, lon0, lat1, lon1, &s12, nullptr, nullptr);
  return s12;
}

double OgrGeodesic::polyline(const double* lonlat, int n, int stride) const {
  double sum = 0;
  for (int i = 1; i < n; ++i) {
    // Widened before multiplying: 800,000,000 points at stride 3 would overflow an int. Fewer than
    // two points never get here and give 0.
    const double* p = lonlat + static_cast<std::ptrdiff_t>(i - 1) * stride;
    const double* q = p + stride;
    sum += segment(p[0], p[1], q[0], q[1]);
  }
  return sum;
}
