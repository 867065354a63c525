/*
 * Checks how segments are chained into polylines: when head, lines and tail come out, which
 * coordinates and M values the points carry, and what happens when points spill to disk. Tests
 * write vertices first, then segments that name them by index and may mark an end as final, and
 * the hooks of LogWriter turn the result into text. Its log and tags grow over the whole run,
 * while relative and absolute hold just the last polyline. Several tests also compare the shared
 * count of chain records before and after, so a writer must give its records back.
 */
#include "stream/chained_polyline_writer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Logs every hook call with the absolute coordinates it was given.
class LogWriter : public ChainedPolylineWriter {
 public:
  LogWriter() { start_chain(); }
  std::string log;
  // An array cannot be a vector's element, so the three floats are wrapped in a struct.
  struct Relative {
    float xyz[3];
  };
  std::vector<Relative> relative;  // of the last polyline
  std::vector<double> absolute;    // x, y, z of the last polyline
  std::string tags;                // row, measured and M of each polyline

 private:
  void write_head() override { log += "head; "; }
  void write_polyline(const ChainedPolyline& line) override {
    log += line.ring ? "ring" : "open";
    // Three measured points of row 3 give "row 3 m 7.000000 8.000000 9.000000; "; M is read only
    // when the line is measured.
    tags += "row " + std::to_string(line.row) + (line.measured ? " m" : "");
    for (int32_t i = 0; line.measured && i < line.count; ++i)
      tags += " " + std::to_string(line.data[i].m);
    tags += "; ";
    relative.clear();
    absolute.clear();
    for (int32_t i = 0; i < line.count; ++i) {
      char xy[64];
      // Six significant digits: enough to recognise a point, too few to prove precision, which is
      // why the exact values are also kept in absolute.
      std::snprintf(xy, sizeof xy, " %g,%g", line.absolute(i, 0), line.absolute(i, 1));
      log += xy;
      relative.push_back(Relative{{line.relative(i, 0), line.relative(i, 1), line.relative(i, 2)}});
      for (int k = 0; k < 3; ++k) absolute.push_back(line.absolute(i, k));
    }
    log += "; ";
  }
  void write_tail(bool close_file) override { log += close_file ? "tail close" : "tail"; }
};

TEST(ChainedPolylineWriter, HeadOnceBeforeTheFirstPolylineTailAfterTheOpenOnes) {
  // Taken as a baseline because the count is shared by all writers and need not be zero when this
  // test starts.
  const std::size_t in_use = ChainedPolylineWriter::chain_records_in_use();
  LogWriter w;
  const float p[4][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
  w.write_vertex(p[0]);
  w.write_vertex(p[1]);
  EXPECT_EQ(w.log, "");
  // Both ends are final, so nothing more can join this chain and it is written at once, after the
  // head that was held back until now.
  w.write_line(0, 1, true, true);
  EXPECT_EQ(w.log, "head; open 0,0 1,0; ");
  w.write_vertex(p[2]);
  w.write_vertex(p[3]);
  w.write_line(2, 3);  // never finalized: written at close
  // Leads back from 3 to 2, so the two segments close into a ring whose first point is repeated at
  // its end.
  w.write_line(3, 2);
  EXPECT_EQ(w.v_count, 4);
  EXPECT_EQ(w.l_count, 3);
  w.close(true);
  EXPECT_EQ(w.log, "head; open 0,0 1,0; ring 2,0 3,0 2,0; tail close");
  EXPECT_EQ(w.nverts, 4);
  EXPECT_EQ(w.nlines, 3);
  // close resets the running counts; the totals live on in nverts and nlines.
  EXPECT_EQ(w.v_count, -1);
  EXPECT_EQ(ChainedPolylineWriter::chain_records_in_use(), in_use);
}

TEST(ChainedPolylineWriter, RunWithoutPolylinesStillGetsHeadAndTail) {
  LogWriter w;
  const float lone[3] = {5, 5, 5};
  w.write_vertex(lone);
  w.write_finalized(0);  // no segment: nothing to write
  StderrCapture capture;
  w.finalize_cell(0);
  EXPECT_EQ(capture.text(), "WARNING: finalize_cell not implemented\n");
  w.close(false);
  EXPECT_EQ(w.log, "head; tail");
}

// The chainer keeps what write_vertex got; absolute values add offset_d in
// double precision, and are the relative values themselves without it.
TEST(ChainedPolylineWriter, PointsAreRelativeAsWrittenAndAbsoluteWithTheOffset) {
  struct Case {
    bool with_offset;
    float x;
    double abs_x;
  };
  // The expected sum is formed in double from the float -0.1f, not from the decimal -0.1. The last
  // case has no offset and must stay -0.0, as adding a zero offset would turn it into +0.0.
  const Case cases[] = {{true, 1.5f, 500001.5},
                        {true, -0.1f, 500000.0 + -0.1f},
                        {false, -0.1f, static_cast<double>(-0.1f)},
                        {false, -0.0f, -0.0}};
  for (const Case& c : cases) {
    LogWriter w;
    const double offset[3] = {500000, 4000000, 100};
    if (c.with_offset) w.set_offset(offset);
    const float a[3] = {c.x, 2.25f, 3}, b[3] = {0, 0, -1};
    w.write_vertex(a);
    w.write_vertex(b);
    w.write_line(0, 1, true, true);
    ASSERT_EQ(w.relative.size(), 2u);
    EXPECT_EQ(w.relative[0].xyz[0], c.x);
    EXPECT_EQ(w.relative[1].xyz[2], -1.0f);
    EXPECT_EQ(w.absolute[0], c.abs_x);
    // Needed besides the comparison above, since -0.0 == 0.0 is true.
    EXPECT_EQ(std::signbit(w.absolute[0]), std::signbit(c.abs_x)) << c.x;
    EXPECT_EQ(w.absolute[1], c.with_offset ? 4000002.25 : 2.25);
    // Values lie as 3 * point + axis, so 5 is z of the second point: -1 + 100 = 99.
    EXPECT_EQ(w.absolute[5], c.with_offset ? 99.0 : -1.0);
    w.close(false);
  }
}

// Absolute doubles stay what they were, whatever offset_d is; relative
// values are them narrowed. A later float is made absolute.
TEST(ChainedPolylineWriter, AbsoluteDoublesAreKeptBitForBit) {
  for (bool with_offset : {true, false}) {
    LogWriter w;
    const double offset[3] = {4000000, 3000000, 500};
    if (with_offset) w.set_offset(offset);
    // Chosen to be damaged by a detour through float or through the offset: 4123456.789 has too
    // many digits for a float and 1e-300 would become 0.
    const double a[3] = {4123456.789, 2987654.321, 500.1}, b[3] = {-0.0, 1e-300, -7.25};
    const float c[3] = {0.5f, 0.25f, 1};
    w.write_vertex(a);
    w.write_vertex(b);
    w.write_vertex(c);
    w.write_line(0, 1);
    w.write_line(1, 2, true, true);
    w.close(false);
    ASSERT_EQ(w.absolute.size(), 9u) << with_offset;
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(w.absolute[k], a[k]) << k;
      EXPECT_EQ(w.absolute[3 + k], b[k]) << k;
      // Point c came in as a float, so the offset is added to it: 0.5 becomes 4000000.5 in x, or
      // stays 0.5 without an offset.
      EXPECT_EQ(w.absolute[6 + k], c[k] + (with_offset ? offset[k] : 0.0)) << k;
      for (int i = 0; i < 3; ++i)
        EXPECT_EQ(w.relative[i].xyz[k],
                  static_cast<float>(w.absolute[3 * i + k] - (with_offset ? offset[k] : 0.0)))
            << i;
    }
    EXPECT_TRUE(std::signbit(w.absolute[3])) << "-0 as written";
  }
}

}  // namespace

namespace {

// A part told at once, and told event by event, to a writer that may hold
// an open vertex of its own.
void write_parts(LogWriter& w, bool at_once, bool hold_open, bool relative, bool measured) {
  w.set_offset(std::vector<double>{1000, 2000, 0}.data());
  const double pos[3][3] = {{0.5, 0.25, 1}, {1.5, 0.25, 2}, {1.5, 3.125, 4}};
  const double m[3] = {7, 8, 9};
  const double lone[3] = {9, 9, 9};
  // The held vertex comes first and so fixes the kind of point kept for the parts after it: float
  // when relative, otherwise double with M. An unmeasured part after it then gets M 0.
  if (hold_open) {
    if (relative) {
      const float f[3] = {9, 9, 9};
      w.write_vertex(f);
    } else {
      w.write_vertex_m(lone, 1);
    }
  }
  // Both parts have the same positions, so only the row in tags tells them apart.
  for (int row : {3, 4}) {
    w.l_row = row;
    if (at_once)
      w.write_part(&pos[0][0], measured ? m : nullptr, 3, relative);
    else
      w.TQwriter::write_part(&pos[0][0], measured ? m : nullptr, 3, relative);
  }
  // The held vertex was the first written, hence index 0; it has no segment and adds no polyline.
  if (hold_open) w.write_finalized(0);
}

TEST(ChainedPolylineWriter, PartAtOnceIsThePolylineItsEventsMake) {
  const std::size_t in_use = ChainedPolylineWriter::chain_records_in_use();
  for (bool hold_open : {false, true})
    for (bool relative : {false, true})
      for (bool measured : {false, true}) {
        // Leaves six of the eight combinations.
        if (relative && measured) continue;
        LogWriter a, b;
        write_parts(a, true, hold_open, relative, measured);
        write_parts(b, false, hold_open, relative, measured);
        // Compared before close, which resets the counts.
        EXPECT_EQ(a.v_count, b.v_count);
        EXPECT_EQ(a.l_count, b.l_count);
        a.close(false);
        b.close(false);
        const std::string what =
            std::to_string(hold_open) + std::to_string(relative) + std::to_string(measured);
        EXPECT_EQ(a.log, b.log) << what;
        EXPECT_EQ(a.tags, b.tags) << what;
        EXPECT_EQ(a.absolute, b.absolute) << what;
        // Relative positions get the offset: 3.125 + 2000 = 2003.125, logged as 2003.12 in six
        // digits. Absolute ones are logged as given.
        const char* line = relative ? "open 1000.5,2000.25 1001.5,2000.25 1001.5,2003.12; "
                                    : "open 0.5,0.25 1.5,0.25 1.5,3.125; ";
        EXPECT_NE(a.log.find(line), std::string::npos) << what << ": " << a.log;
      }
  EXPECT_EQ(ChainedPolylineWriter::chain_records_in_use(), in_use);
}

}  // namespace

namespace {

// The first vertex fixes what the chainer keeps: after a float, a double
// is narrowed to the float relative to offset_d; after a measured vertex,
// one without M has M 0.
TEST(ChainedPolylineWriter, LaterVerticesTakeTheKindOfTheFirst) {
  const std::size_t in_use = ChainedPolylineWriter::chain_records_in_use();
  const double offset[3] = {1000, 2000, 0};
  const double d[3] = {1000.1, 2000.2, 3.3};
  {
    LogWriter w;
    w.set_offset(offset);
    const float f[3] = {1, 2, 3};
    w.write_vertex(f);
    w.write_vertex(d);
    w.write_line(0, 1, true, true);
    ASSERT_EQ(w.relative.size(), 2u);
    EXPECT_EQ(w.relative[1].xyz[0], static_cast<float>(d[0] - offset[0]));
    // The value was narrowed on the way in, so this is 1000 plus the float nearest to the
    // difference, not 1000.1 itself.
    EXPECT_EQ(w.absolute[3], offset[0] + static_cast<float>(d[0] - offset[0]));
    EXPECT_EQ(w.tags, "row -1; ");
    w.close(false);
  }
  {
    LogWriter w;
    w.set_offset(offset);
    w.write_vertex_m(d, 7.5);
    w.write_vertex(d);
    w.write_line(0, 1, true, true);
    EXPECT_EQ(w.absolute[3], d[0]);
    // The row is -1 because l_row was never set; the second vertex came without M and shows 0.
    EXPECT_EQ(w.tags, "row -1 m 7.500000 0.000000; ");
    w.close(false);
  }
  EXPECT_EQ(ChainedPolylineWriter::chain_records_in_use(), in_use);
}

// Names in a folder, but . and ..
int entries(const std::string& dir) {
  // A folder that cannot be opened counts as 0, the same as an empty one.
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A long line, its segments out of order (two halves growing towards each
// other), closed at the end: spilled past a budget of a few points.
std::string line_log(LogWriter& w, std::size_t budget, const std::string& tmpdir,
                     int* left_in_tmpdir) {
  w.set_output_name("out.test");
  w.set_spill_budget(budget);
  const int n = 1000;
  for (int i = 0; i < n; ++i) {
    const float p[3] = {static_cast<float>(i), static_cast<float>(i % 7), 0};
    w.write_vertex(p);
  }
  // The first round writes 0-1 and 998-999, the last 498-499 and 500-501. That leaves two chains
  // of 500 points each, which the segment 499-500 joins after the folder has been counted.
  for (int i = 0; i < n / 2 - 1; ++i) {
    w.write_line(i, i + 1);
    w.write_line(n - 2 - i, n - 1 - i);
  }
  *left_in_tmpdir = entries(tmpdir);
  w.write_line(n / 2 - 1, n / 2, true, true);
  w.close(true);
  return w.log;
}

TEST(ChainedPolylineWriter, SpilledPointsComeBackAndLeaveNothingInTmpdir) {
  TempDir dir;
  std::string spilled;
  // Starts at -1 so that the 0 expected below can only come from a real count.
  int during = -1;
  {
    ScratchDir scratch(dir.dir());
    LogWriter w;
    spilled = line_log(w, 256, dir.dir(), &during);
    EXPECT_FALSE(w.write_failed());
  }
  EXPECT_EQ(during, 0);  // the scratch file has no name
  EXPECT_EQ(entries(dir.dir()), 0);
  LogWriter held;
  int ignored;
  // With this budget nothing needs to spill, so the log serves as the reference for the spilled
  // run.
  EXPECT_EQ(line_log(held, SIZE_MAX, dir.dir(), &ignored), spilled);
}

TEST(ChainedPolylineWriter, FailedScratchFileIsAFailedWrite) {
  ScratchDir scratch("/nonexistent/dorvex");
  StderrCapture capture;
  LogWriter w;
  int ignored;
  const std::string log = line_log(w, 256, "/nonexistent", &ignored);
  // The whole text is compared, so the error must be reported once, however many points follow it.
  EXPECT_EQ(capture.text(),
            "ERROR: cannot write output 'out.test'\n  cannot create a scratch file in "
            "'/nonexistent/dorvex': No such file or directory\n");
  EXPECT_TRUE(w.write_failed());
  EXPECT_EQ(log, "head; tail close");  // the spilled polyline is not handed on
}

}  // namespace
