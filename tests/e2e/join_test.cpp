// End-to-end: -join rebuilds contours that arrive in pieces (a soup of
// two-point segments, pieces cut at tile edges) from shapefile and GDAL
// inputs, keeping what the whole contours keep. Inputs are made and
// outputs read with GDAL itself.
#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace {

const bool kGdalChildren = skip_leak_check_in_children();

using Point = std::array<double, 3>;
using Line = std::vector<Point>;

std::vector<Line> read_lines(const std::string& path) {
  std::vector<Line> lines;
  GDALAllRegister();
  GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
  EXPECT_NE(ds, nullptr) << path;
  if (!ds) return lines;
  OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
  while (OGRFeatureH f = OGR_L_GetNextFeature(layer)) {
    Line line;
    OGRGeometryH g = OGR_F_GetGeometryRef(f);
    for (int i = 0; g && i < OGR_G_GetPointCount(g); ++i)
      line.push_back({OGR_G_GetX(g, i), OGR_G_GetY(g, i), OGR_G_GetZ(g, i)});
    lines.push_back(line);
    OGR_F_Destroy(f);
  }
  GDALClose(ds);
  return lines;
}

void write_lines(const std::string& path, const std::vector<Line>& lines) {
  GDALAllRegister();
  const bool shp = path.size() > 4 && path.compare(path.size() - 4, 4, ".shp") == 0;
  GDALDriverH d = GDALGetDriverByName(shp ? "ESRI Shapefile" : "GPKG");
  ASSERT_NE(d, nullptr);
  GDALDatasetH ds = GDALCreate(d, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
  ASSERT_NE(ds, nullptr) << path;
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  ASSERT_EQ(OSRImportFromEPSG(srs, 32610), OGRERR_NONE);
  OGRLayerH layer = GDALDatasetCreateLayer(ds, "pieces", srs, wkbLineString25D, nullptr);
  OSRDestroySpatialReference(srs);
  ASSERT_NE(layer, nullptr);
  if (!shp) {
    ASSERT_EQ(GDALDatasetStartTransaction(ds, FALSE), OGRERR_NONE);
  }
  for (const Line& line : lines) {
    OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
    OGRGeometryH g = OGR_G_CreateGeometry(wkbLineString25D);
    for (const Point& p : line) OGR_G_AddPoint(g, p[0], p[1], p[2]);
    OGR_F_SetGeometryDirectly(f, g);
    ASSERT_EQ(OGR_L_CreateFeature(layer, f), OGRERR_NONE);
    OGR_F_Destroy(f);
  }
  if (!shp) {
    ASSERT_EQ(GDALDatasetCommitTransaction(ds), OGRERR_NONE);
  }
  GDALClose(ds);
}

// What identifies a kept polyline whatever its direction and start: its
// distinct positions. Sorted, with how many lines are closed rings.
struct KeptSet {
  std::vector<std::vector<Point>> lines;
  int rings = 0;
};

KeptSet kept_set(const std::vector<Line>& lines) {
  KeptSet k;
  for (const Line& line : lines) {
    std::vector<Point> v(line.begin(), line.end());
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    k.lines.push_back(v);
    if (line.size() > 2 && line.front() == line.back()) ++k.rings;
  }
  std::sort(k.lines.begin(), k.lines.end());
  return k;
}

// Every segment its own feature, half of them reversed, shuffled within
// blocks of 1000 as a tool that writes segments from a few buffers would.
std::vector<Line> soup(const std::vector<Line>& contours, std::mt19937& random) {
  std::vector<Line> segments;
  for (const Line& line : contours)
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (random() & 1)
        segments.push_back({line[i], line[i - 1]});
      else
        segments.push_back({line[i - 1], line[i]});
    }
  for (std::size_t at = 0; at < segments.size(); at += 1000)
    std::shuffle(
        segments.begin() + static_cast<std::ptrdiff_t>(at),
        segments.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1000, segments.size())),
        random);
  return segments;
}

// Each contour cut where it passes into another 5 km tile (a segment
// belongs to the tile of its midpoint), the pieces ordered tile by tile.
std::vector<Line> tiled(const std::vector<Line>& contours) {
  auto tile = [](const Point& a, const Point& b) {
    return std::make_pair(std::floor((a[0] + b[0]) / 2 / 5000),
                          std::floor((a[1] + b[1]) / 2 / 5000));
  };
  std::map<std::pair<double, double>, std::vector<Line>> tiles;
  for (const Line& line : contours) {
    Line piece{line[0]};
    auto at = tile(line[0], line[1]);
    for (std::size_t i = 1; i < line.size(); ++i) {
      const auto t = tile(line[i - 1], line[i]);
      if (t != at) {
        tiles[at].push_back(piece);
        piece = {line[i - 1]};
        at = t;
      }
      piece.push_back(line[i]);
    }
    tiles[at].push_back(piece);
  }
  std::vector<Line> pieces;
  for (auto& t : tiles) pieces.insert(pieces.end(), t.second.begin(), t.second.end());
  return pieces;
}

// Every part end moved by whole micrometres, up to 1 mm in x and in y,
// no two ends by the same amounts: ends that met lie 1 um to 2 mm apart.
std::vector<Line> moved_ends(std::vector<Line> lines, std::mt19937& random) {
  std::vector<bool> used(std::size_t{1999} * 1999);
  for (Line& line : lines)
    for (Point* p : {&line.front(), &line.back()}) {
      int ux, uy;
      do {
        ux = static_cast<int>(random() % 1999);
        uy = static_cast<int>(random() % 1999);
      } while (used[static_cast<std::size_t>(ux) * 1999 + static_cast<std::size_t>(uy)]);
      used[static_cast<std::size_t>(ux) * 1999 + static_cast<std::size_t>(uy)] = true;
      (*p)[0] += (ux - 999) * 1e-6;
      (*p)[1] += (uy - 999) * 1e-6;
    }
  return lines;
}

// The sample's contours and what a run without -join keeps of them whole.
struct Contours {
  TempDir tmp;
  std::vector<Line> contours;
  RunResult whole;
  KeptSet kept;
};

class JoinTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    contours_ = new Contours;
    Contours& c = *contours_;
    const std::string sample = data_path("topobathy/topobathy_contours.shp");
    c.contours = read_lines(sample);
    c.whole = run_dorvex({"-i", sample, "-o", c.tmp.path("whole.shp"), "-len", "10000"});
    c.kept = kept_set(read_lines(c.tmp.path("whole.shp")));
  }
  static void TearDownTestSuite() {
    delete contours_;
    contours_ = nullptr;
  }
  static Contours* contours_;
};
Contours* JoinTest::contours_ = nullptr;

struct Variant {
  const char* name;
  const char* input;  // file name: its extension picks the format
  bool soup;          // else pieces cut at tile edges
};
void PrintTo(const Variant& v, std::ostream* os) { *os << v.input; }

class JoinPieces : public JoinTest, public testing::WithParamInterface<Variant> {};

// Joined pieces keep what the whole contours keep: the same summary (counts
// and total lengths), the same polylines as vertex sets, the same rings.
TEST_P(JoinPieces, KeepWhatTheWholeContoursKeep) {
  Contours& f = *contours_;
  ASSERT_EQ(f.whole.status, 0) << f.whole.err;
  ASSERT_GT(f.kept.lines.size(), 100u);
  ASSERT_GT(f.kept.rings, 100);
  const Variant& v = GetParam();
  std::mt19937 random(20261218);
  const std::vector<Line> pieces = v.soup ? soup(f.contours, random) : tiled(f.contours);
  ASSERT_GT(pieces.size(), 4 * f.contours.size());
  const std::string in = f.tmp.path(v.input);
  write_lines(in, pieces);
  const std::string ext = std::string(v.input).substr(std::string(v.input).rfind('.'));
  const std::string out = f.tmp.path(std::string("joined_") + v.name + ext);
  const RunResult r = run_dorvex({"-i", in, "-o", out, "-len", "10000", "-join"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "removing lines shorter than 10000 units ...\n");
  // Every cut is joined, and every ring closed.
  std::size_t joins = pieces.size();
  for (const Line& line : f.contours) joins -= line.front() == line.back() ? 0 : 1;
  EXPECT_EQ(r.summary, f.whole.summary + "joined " + std::to_string(joins) + " ends\n");
  const KeptSet k = kept_set(read_lines(out));
  EXPECT_EQ(k.lines.size(), f.kept.lines.size());
  EXPECT_EQ(k.rings, f.kept.rings);
  EXPECT_TRUE(k.lines == f.kept.lines);

  // Without -join every piece stays a polyline of its own.
  const RunResult apart = run_dorvex({"-i", in, "-o", out, "-seg", "1", "-q"});
  ASSERT_EQ(apart.status, 0) << apart.err;
  EXPECT_EQ(read_lines(out).size(), pieces.size());
}

INSTANTIATE_TEST_SUITE_P(Inputs, JoinPieces,
                         testing::Values(Variant{"soup_shp", "soup.shp", true},
                                         Variant{"soup_gpkg", "soup.gpkg", true},
                                         Variant{"tiles_shp", "tiles.shp", false},
                                         Variant{"tiles_gpkg", "tiles.gpkg", false}),
                         [](const testing::TestParamInfo<Variant>& i) {
                           return std::string(i.param.name);
                         });

// Contours cut at tile edges whose ends then moved by up to 1 mm meet
// within 2 mm, and only then; every meeting is a snap, and the joined
// vertex stays where the end read first was. (A soup would not do: where
// a contour has vertices a millimetre apart, ends of neighbouring
// segments are as near as the ends that belong together.)
using JoinSnap = JoinTest;

TEST_F(JoinSnap, EndsMovedByAMillimetreMeetOnlyWithinTheSnapDistance) {
  Contours& f = *contours_;
  ASSERT_EQ(f.whole.status, 0) << f.whole.err;
  std::mt19937 random(20261219);
  const std::vector<Line> pieces = moved_ends(tiled(f.contours), random);
  const std::string in = f.tmp.path("moved.shp");
  write_lines(in, pieces);
  std::size_t joins = pieces.size();  // the cuts, and the closing points of rings
  for (const Line& line : f.contours) joins -= line.front() == line.back() ? 0 : 1;

  const RunResult snapped =
      run_dorvex({"-i", in, "-o", f.tmp.path("snapped.gpkg"), "-len", "10000", "-snap", "0.002"});
  ASSERT_EQ(snapped.status, 0) << snapped.err;
  const std::string counts = f.whole.summary.substr(0, f.whole.summary.find(" segments"));
  EXPECT_EQ(snapped.summary.substr(0, snapped.summary.find(" segments")), counts);
  EXPECT_EQ(snapped.err,
            "removing lines shorter than 10000 units ...\n"
            "snapping ends within 0.002 units in x and in y ...\n");
  const std::string njoins = std::to_string(joins);
  EXPECT_NE(snapped.summary.find("\njoined " + njoins + " ends, " + njoins +
                                 " of them snapped within 0.002 units\n"),
            std::string::npos)
      << snapped.summary;
  // Each kept vertex is a position of the input: the one read first.
  std::vector<Point> input_points;
  for (const Line& line : pieces) input_points.insert(input_points.end(), line.begin(), line.end());
  std::sort(input_points.begin(), input_points.end());
  const std::vector<Line> kept = read_lines(f.tmp.path("snapped.gpkg"));
  EXPECT_EQ(kept.size(), f.kept.lines.size());
  EXPECT_EQ(kept_set(kept).rings, f.kept.rings);
  int foreign = 0;
  for (const Line& line : kept)
    for (const Point& p : line)
      foreign += !std::binary_search(input_points.begin(), input_points.end(), p);
  EXPECT_EQ(foreign, 0);

  // Closer than the ends lie, or without -snap, nothing meets.
  for (const std::vector<std::string>& join :
       {std::vector<std::string>{"-join"}, std::vector<std::string>{"-snap", "0.0000005"}}) {
    std::vector<std::string> args = {"-i", in, "-o", f.tmp.path("apart.shp"), "-seg", "1"};
    args.insert(args.end(), join.begin(), join.end());
    const RunResult apart = run_dorvex(args);
    ASSERT_EQ(apart.status, 0) << apart.err;
    const std::string n = std::to_string(pieces.size());
    const std::string want = "kept " + n + " of " + n + " polylines";
    EXPECT_EQ(apart.summary.compare(0, want.size(), want), 0) << join[0] << ": " << apart.summary;
  }
}

// Small cases, read through GDAL as GeoJSON (planar by -s_srs): three ends
// at one point, where the first two make the vertex and the third stays
// apart; ends at one place but of another z; a pair of ends 0.42 apart,
// where the joined vertex takes the place of the end read first, so that
// the second segment becomes 10 long.
TEST(JoinRules, PairsOfEndsMeetAtTheSameZAndSnapToTheFirst) {
  TempDir tmp;
  const std::string in = tmp.path("ends.geojson");
  std::string text = "{\"type\": \"FeatureCollection\", \"features\": [";
  const char* lines[] = {"[0, 0, 5], [10, 0, 5]",     "[10, 0, 5], [10, 10, 5]",
                         "[10, 0, 5], [20, 0, 5]",    "[30, 0, 5], [40, 0, 5]",
                         "[40, 0, 6], [50, 0, 6]",    "[60, 0, 5], [70, 0, 5]",
                         "[70.3, 0.3, 5], [80, 0, 5]"};
  for (const char* line : lines)
    text += std::string(line == lines[0] ? "" : ",") +
            "{\"type\": \"Feature\", \"properties\": {}, \"geometry\": "
            "{\"type\": \"LineString\", \"coordinates\": [" +
            line + "]}}";
  write_file(in, text + "]}\n");
  struct Case {
    std::vector<std::string> args;
    std::string summary;
    std::string announced;  // after the threshold
  };
  const Case cases[] = {
      {{},
       "kept 0 of 7 polylines (0 of 7 segments, 0 of 69.7046 units of length)\n"
       "WARNING: every polyline was removed\n",
       ""},
      {{"-join"},
       "kept 1 of 6 polylines (2 of 7 segments, 20 of 69.7046 units of "
       "length)\n"
       "joined 1 ends\n",
       ""},
      {{"-snap", "0.5"},
       "kept 2 of 5 polylines (4 of 7 segments, 40 of 70 units of length)\n"
       "joined 2 ends, 1 of them snapped within 0.5 units\n",
       "snapping ends within 0.5 units in x and in y ...\n"},
      {{"-snap", "-0.2"},
       "kept 1 of 6 polylines (2 of 7 segments, 20 of 69.7046 units of "
       "length)\n"
       "joined 1 ends, 0 of them snapped within 0.2 units\n",
       "snapping ends within 0.2 units in x and in y ...\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-i",   in,  "-s_srs", "EPSG:32610", "-o", tmp.path("o.tqa"),
                                     "-len", "15"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = run_dorvex(args);
    const std::string what = c.args.empty() ? "no join" : c.args[0] + " " + c.args.back();
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    EXPECT_EQ(r.err, "removing lines shorter than 15 units ...\n" + c.announced) << what;
    EXPECT_EQ(r.summary, c.summary) << what;
  }
  const RunResult bad = run_dorvex({"-i", in, "-o", tmp.path("o.tqa"), "-snap", "near"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.compare(0, 38, "ERROR: option '-snap' needs a number\nu"), 0) << bad.err;
}

// On longitude/latitude data -snap is in metres, as -len is: ends half a
// metre apart meet within 1, pieces 38 km apart stay apart (read as
// degrees, 1 would have joined them); every join is counted, so a -join
// that joins nothing says so.
TEST(JoinRules, SnapOnTheGlobeIsInMetres) {
  TempDir tmp;
  const std::string in = tmp.path("lonlat.geojson");
  const double gap = 0.5 / 78846.8;  // half a metre east at 45 degrees north, in degrees
  const std::string second = std::to_string(10.01 + gap);
  write_file(in,
             "{\"type\": \"FeatureCollection\", \"features\": ["
             "{\"type\": \"Feature\", \"properties\": {}, \"geometry\": {\"type\": "
             "\"LineString\", \"coordinates\": [[10, 45, 5], [10.01, 45, 5]]}},"
             "{\"type\": \"Feature\", \"properties\": {}, \"geometry\": {\"type\": "
             "\"LineString\", \"coordinates\": [[" +
                 second +
                 ", 45, 5], [10.02, 45, 5]]}},"
                 "{\"type\": \"Feature\", \"properties\": {}, \"geometry\": {\"type\": "
                 "\"LineString\", \"coordinates\": [[10.5, 45, 5], [10.6, 45, 5]]}}]}\n");
  struct Case {
    std::vector<std::string> join;
    std::string announced, kept, joined;
  };
  const Case cases[] = {
      {{"-snap", "1"},
       "snapping ends within 1 metres (on the globe) ...\n",
       "kept 2 of 2 polylines",
       "joined 1 ends, 1 of them snapped within 1 metres\n"},
      {{"-snap", "0.4"},
       "snapping ends within 0.4 metres (on the globe) ...\n",
       "kept 1 of 3 polylines",
       "joined 0 ends, 0 of them snapped within 0.4 metres\n"},
      {{"-join"}, "", "kept 1 of 3 polylines", "joined 0 ends\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-i", in, "-o", tmp.path("o.gpkg"), "-len", "1000"};
    args.insert(args.end(), c.join.begin(), c.join.end());
    const RunResult r = run_dorvex(args);
    SCOPED_TRACE(c.join.back());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "removing lines shorter than 1000 metres (geodesic) ...\n" + c.announced);
    EXPECT_EQ(r.summary.compare(0, c.kept.size(), c.kept), 0) << r.summary;
    EXPECT_NE(r.summary.find(")\n" + c.joined), std::string::npos) << r.summary;
    EXPECT_EQ(read_lines(tmp.path("o.gpkg")).size(), c.kept == "kept 2 of 2 polylines" ? 2u : 1u);
  }
}

// 40,000 pieces of 10 points (more than the 4 MB that wait in memory):
// those of the second half whose number is a multiple of 10 start where
// the piece 20,000 before ends; no other end meets another.
std::vector<Line> waiting_pieces() {
  const int n = 40000, half = n / 2;
  std::vector<Line> pieces(n);
  for (int i = 0; i < n; ++i) {
    const double z = 10.0 * (i % half % 5);
    const bool joins = i >= half && i % 10 == 0;
    for (int j = 0; j < 10; ++j) {
      if (j == 0 && joins) {
        pieces[static_cast<std::size_t>(i)].push_back(
            pieces[static_cast<std::size_t>(i - half)].back());
        continue;
      }
      pieces[static_cast<std::size_t>(i)].push_back(
          {1000.0 * i + 3.25 * j, 0.5 * (i % 13) + 7.0 * j, z});
    }
  }
  return pieces;
}

// Pieces whose ends meet nothing wait, most of them in the scratch file,
// and come back exactly: each a polyline of its own, a pair joined, in the
// order the input ends finalize them (each polyline at its last end read).
TEST(JoinWaiting, PiecesThatWaitComeBackExactlyInOrder) {
  TempDir tmp, scratch;
  const std::vector<Line> pieces = waiting_pieces();
  const std::string in = tmp.path("apart.shp");
  write_lines(in, pieces);
  const std::size_t half = pieces.size() / 2;
  std::vector<Line> want;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool first_of_pair = i < half && (i + half) % 10 == 0;
    if (first_of_pair) continue;
    if (i >= half && i % 10 == 0) {
      Line pair = pieces[i - half];
      pair.insert(pair.end(), pieces[i].begin() + 1, pieces[i].end());
      want.push_back(pair);
    } else {
      want.push_back(pieces[i]);
    }
  }
  RunResult r;
  {
    ScratchDir in_scratch(scratch.dir());
    r = run_dorvex({"-i", in, "-o", tmp.path("out.shp"), "-seg", "1", "-join"});
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.summary.find("\njoined 2000 ends\n"), std::string::npos) << r.summary;
  const std::vector<Line> got = read_lines(tmp.path("out.shp"));
  ASSERT_EQ(got.size(), want.size());
  int differ = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Line back(want[i].rbegin(), want[i].rend());
    if (got[i] != want[i] && got[i] != back && differ++ < 3)
      ADD_FAILURE() << "polyline " << i << " is not the pieces read";
  }
  EXPECT_EQ(differ, 0);
  EXPECT_EQ(run_shell("ls -A '" + scratch.dir() + "'").out, "");  // the scratch file has no name
}

// Pieces that cannot wait where they would have to fail the run, saying
// why, and leave no output.
TEST(JoinWaiting, AScratchFileThatCannotBeMadeFailsTheRun) {
  TempDir tmp;
  const std::string in = tmp.path("apart.shp");
  write_lines(in, waiting_pieces());
  const std::string missing = tmp.path("missing");
  // TMPDIR for dorvex alone: the test's own files go there too.
  const ShellResult r = run_shell("TMPDIR='" + missing + "' '" DORVEX_BINARY "' -i '" + in +
                                  "' -o '" + tmp.path("out.shp") + "' -seg 1 -join");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "removing lines with fewer than 1 segments ...\n"
            "ERROR: cannot keep the pieces whose ends are open\n"
            "  cannot create a scratch file in '" +
                missing + "': No such file or directory\n");
  EXPECT_FALSE(file_exists(tmp.path("out.shp")));
}

}  // namespace
