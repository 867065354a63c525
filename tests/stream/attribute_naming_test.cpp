// How a table's fields are named in the output: one rule for the source's
// own ID and ELEV, the z field and what -select names.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "stream/attributes.h"

namespace {

// Fields defined by hand: "name:kind" with kind i (integer), r (real), s
// (text).
class NamedRows final : public AttributeRows {
 public:
  // The name ends at the first colon and the last character is the kind; a letter other than i or
  // r means text. The second entry "elev:r" becomes a real field "elev" with source 1.
  explicit NamedRows(const std::vector<std::string>& defs) {
    for (const std::string& d : defs) {
      FieldDef f;
      f.name = d.substr(0, d.find(':'));
      const char k = d.back();
      f.kind = k == 'i' ? FieldKind::kInteger : k == 'r' ? FieldKind::kReal : FieldKind::kString;
      f.source = static_cast<int>(fields_.size());
      fields_.push_back(f);
    }
  }
  void value(int32_t, int, FieldValue* out) const override { *out = FieldValue(); }

  // "carried,names|ID=source,ELEV=source".
  std::string described() const {
    // The bar is written even when one side is empty, so "x|" says that no source field fills ID
    // or ELEV.
    std::string carried, own;
    for (const FieldDef& f : fields()) {
      std::string& to = f.role == FieldRole::kCarried ? carried : own;
      if (!to.empty()) to += ",";
      if (f.role == FieldRole::kCarried) to += f.name;
      if (f.role != FieldRole::kCarried)
        to += std::string(f.role == FieldRole::kId ? "ID=" : "ELEV=") + f.name;
    }
    return carried + "|" + own;
  }

 private:
  void free_row(int32_t) override {}
};

struct NamingCase {
  const char* name;
  std::vector<std::string> fields;
  const char* select;  // null: all
  // Index into fields of the one that supplies z, or -1 for none.
  int z_source;
  const char* want;
};

void PrintTo(const NamingCase& c, std::ostream* os) { *os << c.name; }

class FieldNaming : public ::testing::TestWithParam<NamingCase> {};

TEST_P(FieldNaming, NamesTheOutputsFieldsByOneRule) {
  const NamingCase& c = GetParam();
  NamedRows rows(c.fields);
  ASSERT_TRUE(rows.select(c.select, "in.shp", c.z_source));
  EXPECT_EQ(rows.described(), c.want);
}

// A numeric ID or ELEV fills the output's own field, while a text one is carried under a new name
// such as ID_1. Field 0 as z is dropped unless the selection names it, and "contour" finds CONTOUR
// whatever the case. The last case selects only b, yet ID still fills the output.
INSTANTIATE_TEST_SUITE_P(
    AttributeRows, FieldNaming,
    ::testing::Values(
        NamingCase{"OwnIdAndElevFillTheOutputs",
                   {"ID:i", "elev:r", "name:s"},
                   nullptr,
                   -1,
                   "name|ID=ID,ELEV=elev"},
        NamingCase{
            "TextIdAndElevAreRenamed", {"ID:s", "Elev:s", "n:i"}, nullptr, -1, "ID_1,ELEV_1,n|"},
        NamingCase{"TheZFieldIsNotCarried", {"CONTOUR:r", "x:i"}, nullptr, 0, "x|"},
        NamingCase{
            "ASelectedZFieldKeepsItsName", {"CONTOUR:r", "x:i"}, "contour,x", 0, "CONTOUR,x|"},
        NamingCase{"AnEarlierPassKeepsItsCarriedId", {"Id:i", "ID_1:i"}, nullptr, -1, "ID_1|ID=Id"},
        NamingCase{"OwnIdWhateverSelectNames", {"ID:i", "a:s", "b:s"}, "b", -1, "b|ID=ID"}));

}  // namespace
