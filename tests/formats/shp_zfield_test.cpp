#include "formats/shp_zfield.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "formats/tqreader_factory.h"
#include "io/messages.h"
#include "tests/formats/shp_bytes.h"
#include "tests/test_util.h"

namespace {

using namespace shp_bytes;

const char kFlatZ[] =
    "WARNING: the input has no z and no elevation field: z is 0 everywhere (name the field "
    "with -zfield)\n";

// A table of numeric fields of 8 characters named `names`; every record
// holds `values[i]` in each of them.
std::string table(const std::vector<std::string>& names, const std::vector<const char*>& values) {
  std::string b(32, '\0');
  b[0] = 3;
  b[4] = static_cast<char>(values.size());
  b[8] = static_cast<char>(33 + 32 * names.size());  // header, descriptors, 0x0D
  b[10] = static_cast<char>(1 + 8 * names.size());   // record: flag, fields
  for (const std::string& name : names) {
    std::string d(32, '\0');
    d.replace(0, name.size(), name);
    d[11] = 'N';
    d[16] = 8;
    b += d;
  }
  b += '\x0D';
  for (const char* v : values) {
    std::string field(8, ' ');
    field.replace(8 - std::string(v).size(), std::string::npos, v);
    b += ' ';
    for (std::size_t i = 0; i < names.size(); ++i) b += field;
  }
  return b + '\x1A';
}

// A table of one numeric field, ELEV, one record per value.
std::string elev_table(const std::vector<const char*>& values) { return table({"ELEV"}, values); }

// A 2D polyline file: two-point records, a null shape in the middle.
std::string main_file() {
  const double box[6] = {0, 0, 0, 3, 1, 0};
  const std::string line = content(3, {0}, {{0, 0, 0, 0}, {1, 0, 0, 0}});
  const std::string far_line = content(3, {0}, {{2, 1, 0, 0}, {3, 1, 0, 0}});
  return header(3, box) + record(1, line) + record(2, le32(0)) + record(3, far_line);
}

struct Read {
  std::vector<double> z;  // absolute, per vertex
  double zmin = 0, zmax = 0;
  int status = 0;
  std::string err;
};

Read read_all(const std::string& shp, const char* zfield) {
  Read out;
  reset_exit_status();
  StderrCapture capture;
  TQreaderFactory factory;
  factory.set_file_name(shp.c_str());
  factory.set_zfield(zfield);
  std::unique_ptr<TQreader> r = factory.open();
  if (r) {
    out.zmin = r->offset_d[2] + r->bb_min_f[2];
    out.zmax = r->offset_d[2] + r->bb_max_f[2];
    for (int32_t e; (e = r->next_event()) != TQ_END;)
      if (e == TQ_VERTEX) {
        double p[3];
        r->get_pos_d(p, r->v_pos);
        out.z.push_back(p[2]);
      }
    r->close(true);
  }
  out.err = capture.text();
  out.status = r ? exit_status() : -1;
  reset_exit_status();
  return out;
}

TEST(ShpZField, EveryRecordTakesItsOwnRowNullShapesIncluded) {
  TempDir dir;
  const std::string shp = dir.path("c.shp");
  write_file(shp, main_file());
  write_file(dir.path("c.dbf"), elev_table({"10", "20", "30"}));
  for (const char* zfield : {static_cast<const char*>(nullptr), "elev"}) {
    const Read got = read_all(shp, zfield);
    EXPECT_EQ(got.z, (std::vector<double>{10, 10, 30, 30})) << got.err;
    EXPECT_EQ(got.zmin, 10);  // the box before the first vertex
    EXPECT_EQ(got.zmax, 30);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, zfield ? "" : "using field 'ELEV' for z\n");
  }
}

TEST(ShpZField, TableOfAnotherLengthIsDamage) {
  TempDir dir;
  const std::string shp = dir.path("c.shp");
  write_file(shp, main_file());
  const std::string dbf = dir.path("c.dbf");
  write_file(dbf, elev_table({"10", "20"}));
  Read got = read_all(shp, "ELEV");
  EXPECT_EQ(got.z, (std::vector<double>{10, 10}));
  EXPECT_EQ(got.status, kExitData);
  EXPECT_EQ(got.err, "ERROR: '" + dbf + "' has 2 records and the shapefile at least 3\n");
  write_file(dbf, elev_table({"10", "20", "30", "40"}));
  got = read_all(shp, "ELEV");
  EXPECT_EQ(got.z.size(), 4u);
  EXPECT_EQ(got.status, kExitData);
  EXPECT_EQ(got.err, "ERROR: '" + dbf + "' has 4 records and the shapefile 3\n");
}

TEST(ShpZField, WithoutTableOrFieldOnlyTheAskedChoiceFails) {
  TempDir dir;
  const std::string shp = dir.path("c.shp");
  write_file(shp, main_file());
  Read got = read_all(shp, nullptr);  // no table: z stays 0, and that is said
  EXPECT_EQ(got.z, (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(got.err, std::string(kFlatZ));
  got = read_all(shp, "ELEV");
  EXPECT_EQ(got.status, -1);
  EXPECT_EQ(got.err,
            "ERROR: cannot open file '" + dir.path("c.dbf") + "'\n  No such file or directory\n");
  write_file(dir.path("c.dbf"), elev_table({"10", "20", "30"}));
  got = read_all(shp, "DEPTH");
  EXPECT_EQ(got.status, -1);
  EXPECT_EQ(got.err, "ERROR: no numeric field 'DEPTH' in '" + shp + "'\n");
}

// A 2D file whose table has no field taken without asking, or more than
// one, reads with z 0 and says so.
TEST(ShpZField, FlatZWithoutOneElevationFieldIsSaid) {
  TempDir dir;
  const std::string shp = dir.path("c.shp");
  write_file(shp, main_file());
  struct Case {
    std::vector<std::string> fields;
    std::string err;
  } cases[] = {
      {{"elev_m"}, kFlatZ},
      {{"ID", "HEIGHT", "z"},
       "WARNING: the input has no z and several elevation fields ('HEIGHT', 'z'): z is 0 "
       "everywhere (name the field with -zfield)\n"},
  };
  for (const Case& c : cases) {
    write_file(dir.path("c.dbf"), table(c.fields, {"10", "20", "30"}));
    const Read got = read_all(shp, nullptr);
    EXPECT_EQ(got.z, (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.err, c.err);
  }
}

// Companions in upper case beside an upper-case main file are found as
// GDAL finds them: the table gives z, by choice or by name.
TEST(ShpZField, UpperCaseTableIsFound) {
  TempDir dir;
  const std::string shp = dir.path("C.SHP");
  write_file(shp, main_file());
  write_file(dir.path("C.DBF"), elev_table({"10", "20", "30"}));
  for (const char* zfield : {static_cast<const char*>(nullptr), "elev"}) {
    const Read got = read_all(shp, zfield);
    EXPECT_EQ(got.z, (std::vector<double>{10, 10, 30, 30})) << got.err;
    EXPECT_EQ(got.err, zfield ? "" : "using field 'ELEV' for z\n");
  }
}

}  // namespace
