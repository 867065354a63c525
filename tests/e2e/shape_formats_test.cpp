// End-to-end: shapefile and KML through the built dorvex, checked with
// independent readers (GDAL's ogrinfo, pyshp, Python's XML parser) where
// they are installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Runs the built program on real contour shapefiles and checks what it writes from the outside:
// exit status, exact stderr text, and the output files as other readers see them. Each test writes
// into its own temporary directory, runs the program, then compares the result with the source
// data, with a second run or with fixed counts. Checks that need ogrinfo or a Python module run
// only where these are found, and a test that depends wholly on them skips itself. A run with a
// threshold of one segment serves as the plain conversion, since it drops none of the 566 sample
// contours.
const char kAnnounceSeg1[] = "removing lines with fewer than 1 segments ...\n";

// A Python interpreter that has `module`, or "" when there is none.
std::string python_with(const char* module) {
  // The system interpreter is tried before the one on PATH, because a module installed for one
  // need not be visible to the other. The import itself is the test, so an interpreter that exists
  // but lacks the module is passed over.
  for (const char* py : {"/usr/bin/python3", "python3"}) {
    if (run_shell(std::string(py) + " -c 'import " + module + "'").status == 0) return py;
  }
  // Callers test for the empty string and leave out the Python check, so a missing module never
  // counts as a failure.
  return "";
}

// The fixed figures in the tests below belong to this sample: 566 contours, 94427 vertices, and z
// from -1400 to 2100. Replacing the data means updating all of them.
std::string real_shp() { return data_path("topobathy/topobathy_contours.shp"); }

// The record count of a written shapefile: in its .dbf header (a 32-bit
// little-endian count) and, where installed, as ogrinfo reads the .shp.
void expect_records(const std::string& shp, const std::string& dbf_path, int count) {
  const std::string dbf = read_file(dbf_path);
  // The header bytes up to b[7] are read below, so a shorter or missing table has to stop here.
  // ASSERT leaves only this helper; the calling test goes on.
  ASSERT_GE(dbf.size(), 8u);
  const auto* b = reinterpret_cast<const unsigned char*>(dbf.data());
  // Assembled byte by byte, so the result does not depend on the byte order of the host. For 40
  // records the bytes are 28 00 00 00 in hex, which gives 40.
  EXPECT_EQ(b[4] | (b[5] << 8) | (b[6] << 16) | (b[7] << 24), count);
  if (have_tool("ogrinfo")) {
    const ShellResult info = run_shell("ogrinfo -ro -al -so " + shell_quoted(shp));
    // The newline belongs to the pattern: without it, an expected count of 10 would also match a
    // file with 100 features.
    EXPECT_NE(info.out.find("Feature Count: " + std::to_string(count) + "\n"), std::string::npos)
        << info.out;
  }
}

// Compares a written shapefile with the contour input it was cleaned from.
// argv: input, output, minimum length; prints OK or what differs.
const char kCompareScript[] = R"PY(
import math, sys, shapefile
src = shapefile.Reader(sys.argv[1]); out = shapefile.Reader(sys.argv[2])
min_len = float(sys.argv[3])
def length(s):
    p = s.points
    return sum(math.hypot(p[i+1][0]-p[i][0], p[i+1][1]-p[i][1]) for i in range(len(p)-1))
kept = [(s, r) for s, r in zip(src.shapes(), src.records()) if length(s) >= min_len]
bad = []
if out.shapeType != 13: bad.append('type %d' % out.shapeType)
# ID and ELEV first: the input's own (its numeric ID and elev, as they are
# defined), then its other fields (a text ID or ELEV renamed).
def field(f, name=None): return (name or f[0], str(f[1]), f[2], f[3])
own = {}
rest = []
for k, f in enumerate(src.fields[1:]):
    u = f[0].upper()
    if u in ('ID', 'ELEV') and u not in own and f[1] in 'NF' and (u == 'ELEV' or f[3] == 0): own[u] = (k, f)
    else: rest.append((k, field(f, {'ID': 'ID_1', 'ELEV': 'ELEV_1'}.get(u))))
lead = [field(f, u) for u, (k, f) in sorted(own.items(), key=lambda p: p[0] != 'ID')]
if [f[0] for f in out.fields[1:3]] != ['ID', 'ELEV'] or [field(f) for f in out.fields[3:]] != [f for k, f in rest]:
    bad.append('fields %r' % out.fields)
if any(field(f) not in lead for f in out.fields[1:3] if f[0] in own): bad.append('ID/ELEV %r' % out.fields)
if len(out) != len(kept) or len(out.shapes()) != len(kept):
    bad.append('count %d/%d of %d' % (len(out), len(out.shapes()), len(kept)))
for i, (s, r) in enumerate(zip(out.shapes(), out.records())):
    if i >= len(kept): break
    ks, kr = kept[i]
    want_id = kr[own['ID'][0]] if 'ID' in own else i + 1
    if r['ID'] != want_id: bad.append('ID %d at %d' % (r['ID'], i))
    if list(r)[2:] != [kr[k] for k, f in rest]: bad.append('row %d: %r != %r' % (i, list(r)[2:], list(kr)))
    if abs(r['ELEV'] - max(ks.z)) > 1e-3: bad.append('ELEV %r != %r' % (r['ELEV'], max(ks.z)))
    if len(s.points) != len(ks.points): bad.append('points %d != %d' % (len(s.points), len(ks.points)))
    elif any(abs(a[0]-b[0]) > 0.05 or abs(a[1]-b[1]) > 0.05 for a, b in zip(s.points, ks.points)):
        bad.append('coordinates of %d' % i)
    elif any(abs(a - b) > 1e-3 for a, b in zip(s.z, ks.z)): bad.append('z of %d' % i)
    if bad: break
print('OK %d' % len(out) if not bad else 'BAD ' + '; '.join(bad[:5]))
)PY";

// GoogleTest builds a new fixture for each test, so output names such as out.shp cannot collide
// between tests, and no sidecar file is left over from an earlier one.
class ShapeFormats : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(ShapeFormats, ContoursToShapefileOpenInGdalAndPyshp) {
  const std::string out = dir.path("kept.shp");
  RunResult r = run_dorvex({"-i", real_shp(), "-o", out, "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kAnnounceSeg1);
  // The CRS travels with the data.
  EXPECT_EQ(read_file(dir.path("kept.prj")),
            read_file(data_path("topobathy/topobathy_contours.prj")));

  bool checked = false;
  if (have_tool("ogrinfo")) {
    checked = true;
    const ShellResult info = run_shell("ogrinfo -ro -al -so " + shell_quoted(out));
    ASSERT_EQ(info.status, 0) << info.out;
    EXPECT_NE(info.out.find("Feature Count: 566\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Geometry: 3D Line String\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("WGS 84 / UTM zone 10N"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Extent: (276084.1"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("ID: Integer"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("ELEV: Real (24.15)"), std::string::npos)
        << info.out;  // the input's elev
    // Every feature, read completely, without a complaint.
    const ShellResult all = run_shell("ogrinfo -ro -al " + shell_quoted(out));
    EXPECT_EQ(all.out.find("ERROR"), std::string::npos) << all.out.substr(0, 2000);
    EXPECT_EQ(all.out.find("Warning"), std::string::npos) << all.out.substr(0, 2000);
    EXPECT_NE(all.out.find("OGRFeature(kept):565\n"), std::string::npos);  // 0-based
    EXPECT_NE(all.out.find("  ELEV (Real) = -1400.000000"), std::string::npos);
  }
  const std::string py = python_with("shapefile");
  if (!py.empty()) {
    checked = true;
    write_file(dir.path("compare.py"), kCompareScript);
    const ShellResult cmp = run_shell(py + " " + shell_quoted(dir.path("compare.py")) + " " +
                                      shell_quoted(real_shp()) + " " + shell_quoted(out) + " 0");
    EXPECT_EQ(cmp.out, "OK 566\n");
  }
  if (!checked) GTEST_SKIP() << "neither ogrinfo nor pyshp installed";
}

// The script works out the expected selection by itself: it sums the horizontal segment lengths of
// each source record and keeps those of at least 20000. The program's cut must agree with it
// record for record, so the limit given to both has to stay the same.
TEST_F(ShapeFormats, LengthCutKeepsExactlyTheLongContours) {
  const std::string py = python_with("shapefile");
  if (py.empty()) GTEST_SKIP() << "pyshp not installed";
  const std::string out = dir.path("long.shp");
  RunResult r = run_dorvex({"-i", real_shp(), "-o", out, "-len", "20000"});
  ASSERT_EQ(r.status, 0) << r.err;
  write_file(dir.path("compare.py"), kCompareScript);
  const ShellResult cmp = run_shell(py + " " + shell_quoted(dir.path("compare.py")) + " " +
                                    shell_quoted(real_shp()) + " " + shell_quoted(out) + " 20000");
  EXPECT_EQ(cmp.out.substr(0, 3), "OK ") << cmp.out;
  // Without this, a run that ignored the limit could pass if no contour were shorter than it.
  EXPECT_NE(cmp.out, "OK 566\n");  // some were dropped
}

// The same contours arrive by three routes, and the first, uncompressed run is the reference for
// the others. Geometry is compared byte for byte, so any dependence on how the input was opened
// would show.
TEST_F(ShapeFormats, CompressedStdinAndMBlockInputGiveTheSameRecords) {
  const std::string plain = dir.path("plain.shp");
  ASSERT_EQ(run_dorvex({"-i", real_shp(), "-o", plain, "-seg", "1"}).status, 0);
  // contours.shp.gz with its .prj beside it under the plain name.
  const std::string gz = dir.path("c.shp.gz");
  ASSERT_EQ(run_shell("gzip -c " + shell_quoted(real_shp()) + " > " + shell_quoted(gz)).status, 0);
  // A text that differs from the sample's real .prj, so the later check proves that the file
  // beside the compressed input was the one picked up.
  write_file(dir.path("c.prj"), "PROJCS[\"test\"]");
  // The output table carries the input's own attributes, so the .dbf comparison below can only
  // hold if the compressed input has its table beside it too.
  write_file(dir.path("c.dbf"), read_file(data_path("topobathy/topobathy_contours.dbf")));
  const std::string from_gz = dir.path("from_gz.shp");
  RunResult r = run_dorvex({"-i", gz, "-o", from_gz, "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(from_gz), read_file(plain));
  EXPECT_EQ(read_file(dir.path("from_gz.dbf")), read_file(dir.path("plain.dbf")));
  EXPECT_EQ(read_file(dir.path("from_gz.prj")), "PROJCS[\"test\"]");

  // Standard input, named by format.
  const std::string from_stdin = dir.path("from_stdin.shp");
  r = run_dorvex({"-ishp", "-o", from_stdin, "-seg", "1"}, read_file(real_shp()));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(from_stdin), read_file(plain));
  // Standard input has no name from which a neighbouring .prj could be found, so none may be
  // written.
  EXPECT_FALSE(file_exists(dir.path("from_stdin.prj")));

  // The XYZM sample: 40 records with an M block each.
  const std::string from_m = dir.path("from_m.shp");
  r = run_dorvex({"-i", data_path("topobathy_xyzm/contours_xyzm.shp"), "-o", from_m, "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kAnnounceSeg1);
  expect_records(from_m, dir.path("from_m.dbf"), 40);
}

TEST_F(ShapeFormats, TruncatedInputKeepsCompleteRecordsAndExitsTwo) {
  const std::string whole = read_file(real_shp());
  // Cut inside the 11th record: 10 complete records come before it.
  std::size_t at = 100;
  for (int i = 0; i < 10; ++i) {
    // Skips the record number to reach the content length, which is big-endian and counts 16-bit
    // words. A length of 100 words therefore moves on by 8 + 2 * 100 = 208 bytes, the 8 being the
    // record header.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(whole.data() + at + 4);
    at += 8 + 2 * ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
  }
  // Leaves the 8-byte header of record 11 and 12 bytes of its content, so the reader learns how
  // long the record should be and then runs out of data.
  write_file(dir.path("cut.shp"), whole.substr(0, at + 20));
  const std::string out = dir.path("out.shp");
  RunResult r = run_dorvex({"-i", dir.path("cut.shp"), "-o", out, "-seg", "1"});
  EXPECT_EQ(r.status, 2);
  // The whole of stderr is compared, so the absence of a .dbf and .prj beside cut.shp must not
  // produce a message of its own.
  EXPECT_EQ(r.err, std::string(kAnnounceSeg1) + "ERROR: shapefile ends inside record 11\n");
  // Both the table and the geometry must be properly finished with 10 records, although the input
  // failed.
  expect_records(out, dir.path("out.dbf"), 10);
}

TEST_F(ShapeFormats, ShapefileCannotGoToStandardOutput) {
  RunResult r = run_dorvex({"-i", real_shp(), "-oshp"});
  EXPECT_EQ(r.status, 1);
  // Stderr must hold this line alone, so the refusal comes without any threshold announcement.
  EXPECT_EQ(r.err, "ERROR: cannot use stdout for TQwriter_shp\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(ShapeFormats, KmlParsesAsXmlAndOpensInGdal) {
  const std::string out = dir.path("view.kml");
  RunResult r = run_dorvex({"-i", real_shp(), "-o", out, "-seg", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kAnnounceSeg1);
  // Also to standard output, byte for byte the same document.
  RunResult piped = run_dorvex({"-i", real_shp(), "-okml", "-seg", "1"});
  EXPECT_EQ(piped.status, 0);
  // Equality means that nothing in the document may depend on the name or kind of the output.
  EXPECT_EQ(piped.out, read_file(out));

  bool checked = false;
  const std::string py = python_with("xml.etree.ElementTree");
  if (!py.empty()) {
    checked = true;
    // The element path has no namespace, so it finds nothing if the document declares a default
    // one. The script prints the number of lines, the number of points and the z range.
    write_file(dir.path("kml.py"),
               "import sys, xml.etree.ElementTree as E\n"
               "t = E.parse(sys.argv[1])\n"
               "ls = t.getroot().findall('./Document/Placemark/MultiGeometry/LineString')\n"
               "pts = [l.find('coordinates').text.split() for l in ls]\n"
               "z = set(float(p.split(',')[2]) for c in pts for p in c)\n"
               "print(len(ls), sum(len(c) for c in pts), min(z), max(z))\n");
    const ShellResult parsed =
        run_shell(py + " " + shell_quoted(dir.path("kml.py")) + " " + shell_quoted(out));
    EXPECT_EQ(parsed.out, "566 94427 -1400.0 2100.0\n");
  }
  if (have_tool("ogrinfo")) {
    checked = true;
    const ShellResult info = run_shell("ogrinfo -ro -al -so " + shell_quoted(out));
    EXPECT_EQ(info.status, 0) << info.out;
    // GDAL counts placemarks, not lines: all 566 contours sit in one Placemark, hence a single
    // feature here against 566 for the shapefile.
    EXPECT_NE(info.out.find("Feature Count: 1\n"), std::string::npos) << info.out;
  }
  if (!checked) GTEST_SKIP() << "neither Python nor ogrinfo installed";
}

}  // namespace
