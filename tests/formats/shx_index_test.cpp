#include "formats/shx_index.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/formats/shp_bytes.h"
#include "tests/test_util.h"

namespace {

using namespace shp_bytes;

const double kBox[6] = {0, 0, 0, 1, 1, 0};

// An index whose records begin at these byte offsets (lengths do not matter
// to the lookup).
std::string index_of(const std::vector<int32_t>& starts) {
  std::string shx = header(13, kBox);
  for (int32_t s : starts) shx += be32(s / 2) + be32(8);
  return shx;
}

TEST(ShxIndex, TellsWhereTheNextRecordBeginsWhenItAgreesOnThisOne) {
  TempDir dir;
  write_file(dir.path("a.shx"), index_of({100, 164, 300}));
  ShxIndex index;
  index.reset(dir.path("a.shx"));
  EXPECT_EQ(index.next_after(1, 100), 164);
  EXPECT_EQ(index.next_after(2, 164), 300);
  EXPECT_EQ(index.next_after(3, 300), ShxIndex::kLastRecord);
  // Another file's index: the record does not begin where this one says.
  EXPECT_EQ(index.next_after(2, 170), -1);
  // Past its end it knows nothing of the record asked about.
  EXPECT_EQ(index.next_after(7, 900), -1);
}

TEST(ShxIndex, CannotTellWithoutAnIndexThatIsOne) {
  TempDir dir;
  std::string not_shx = index_of({100, 164});
  not_shx[3] = 0;  // file code 9984
  write_file(dir.path("bad.shx"), not_shx);
  write_file(dir.path("short.shx"), "abc");
  // An entry pointing back: no record begins before the one it follows.
  write_file(dir.path("back.shx"), index_of({100, 50}));
  const struct {
    std::string name;
  } cases[] = {{""},
               {dir.path("missing.shx")},
               {dir.path("bad.shx")},
               {dir.path("short.shx")},
               {dir.path("back.shx")}};
  for (const auto& c : cases) {
    ShxIndex index;
    index.reset(c.name);
    EXPECT_EQ(index.next_after(1, 100), -1) << c.name;
  }
}

TEST(ShxIndex, ResetLooksInTheNewFile) {
  TempDir dir;
  write_file(dir.path("a.shx"), index_of({100, 164}));
  write_file(dir.path("b.shx"), index_of({100, 228}));
  ShxIndex index;
  index.reset(dir.path("a.shx"));
  EXPECT_EQ(index.next_after(1, 100), 164);
  index.reset(dir.path("b.shx"));
  EXPECT_EQ(index.next_after(1, 100), 228);
}

}  // namespace
