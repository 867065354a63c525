/*
 * Answers questions about a coordinate system as cheaply as it can and turns to GDAL only when the
 * answer depends on it. A .prj text is kept unparsed and sorted by its leading keyword; the shape
 * queries try that result first and fall back on srs(), which parses the text once and caches the
 * outcome, even a failure. Systems that come through GDAL arrive resolved, so those queries go
 * straight to the object.
 */
#include "stream/coordinate_system.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <utility>

namespace {

// Where the WKT itself starts: a byte order mark or blank lines before it
// are common in .prj files, and GDAL refuses them.
std::size_t wkt_start(const std::string& wkt) {
  std::size_t i = 0;
  if (wkt.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;
  while (i < wkt.size() && std::isspace(static_cast<unsigned char>(wkt[i]))) ++i;
  return i;
}

// The keyword a WKT text starts with, upper-cased ("" when none).
std::string top_keyword(const std::string& wkt) {
  std::size_t i = wkt_start(wkt);
  std::string word;
  // The scan stops at the first bracket or blank, so " projcs[..." gives "PROJCS".
  while (i < wkt.size() && (std::isalnum(static_cast<unsigned char>(wkt[i])) || wkt[i] == '_'))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(wkt[i++])));
  return word;
}

bool contains_nocase(const std::string& text, const char* word) {
  const std::size_t n = std::strlen(word);
  for (std::size_t i = 0; i + n <= text.size(); ++i)
    if (::strncasecmp(text.c_str() + i, word, n) == 0) return true;
  return false;
}

}  // namespace

CoordinateSystem::~CoordinateSystem() = default;

// Each copy owns its own clone. Copying resolved_ along with it keeps a parse that failed from
// being tried again.
CoordinateSystem::CoordinateSystem(const CoordinateSystem& other)
    : kind_(other.kind_),
      shape_(other.shape_),
      prj_(other.prj_),
      srs_(other.srs_ ? other.srs_->clone() : nullptr),
      resolved_(other.resolved_) {}

CoordinateSystem& CoordinateSystem::operator=(const CoordinateSystem& other) {
  if (this != &other) {
    // The copy is complete before *this changes, so a clone that throws leaves the target as it
    // was.
    CoordinateSystem copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CoordinateSystem::CoordinateSystem(CoordinateSystem&& other) noexcept = default;
CoordinateSystem& CoordinateSystem::operator=(CoordinateSystem&& other) noexcept = default;

CoordinateSystem CoordinateSystem::from_prj_text(std::string wkt) {
  CoordinateSystem cs;
  const std::string word = top_keyword(wkt);
  if (word.empty()) return cs;
  cs.kind_ = Kind::kPrj;
  // A Cartesian geodetic system is geocentric: GDAL decides.
  const bool geodetic =
      (word == "GEODCRS" || word == "GEODETICCRS") && !contains_nocase(wkt, "Cartesian");
  // Any other keyword, such as COMPD_CS, leaves the shape at kAsk, and is_geographic() then has to
  // resolve the system.
  if (word == "GEOGCS" || word == "GEOGCRS" || word == "GEOGRAPHICCRS" || geodetic)
    cs.shape_ = Shape::kGeographic;
  else if (word == "PROJCS" || word == "PROJCRS" || word == "PROJECTEDCRS")
    cs.shape_ = Shape::kProjected;
  cs.prj_ = std::move(wkt);
  return cs;
}

std::optional<CoordinateSystem> CoordinateSystem::from_user_input(const char* text) {
  std::unique_ptr<gdal::Srs> srs = gdal::srs_reader().srs_from_user_input(text);
  if (!srs) return std::nullopt;
  return from_srs(std::move(srs));
}

CoordinateSystem CoordinateSystem::from_srs(std::unique_ptr<gdal::Srs> srs) {
  CoordinateSystem cs;
  if (!srs) return cs;
  cs.kind_ = Kind::kSrs;
  cs.srs_ = std::move(srs);
  cs.resolved_ = true;
  return cs;
}

const gdal::Srs* CoordinateSystem::srs() const {
  if (kind_ == Kind::kPrj && !resolved_) {
    // Set before the parse, so a text GDAL cannot read costs one attempt and stays null
    // afterwards.
    resolved_ = true;
    srs_ = gdal::srs_reader().srs_from_wkt(prj_.c_str() + wkt_start(prj_));
  }
  return srs_.get();
}

bool CoordinateSystem::is_geographic() const {
  if (shape_ != Shape::kAsk) return shape_ == Shape::kGeographic;
  const gdal::Srs* s = srs();
  return s && s->is_geographic();
}

bool CoordinateSystem::is_wgs84_lonlat() const {
  // A projected keyword settles the answer without GDAL; a geographic one does not, since the
  // datum is still open.
  if (shape_ == Shape::kProjected) return false;
  const gdal::Srs* s = srs();
  return s && s->is_wgs84_lonlat();
}

std::string CoordinateSystem::prj_text() const {
  if (kind_ == Kind::kPrj) return prj_;
  const gdal::Srs* s = srs();
  return s ? s->to_wkt(true) : std::string();
}
