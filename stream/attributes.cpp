/*
 * Hands out numbered row slots and settles which input fields travel on. A slot starts with one
 * hold; when release() drops the last one, the derived class gives up the row and the number waits
 * for reuse. select() builds the new field list aside from the one the derived class filled, and
 * replaces that only on success.
 */
#include "stream/attributes.h"

#include <strings.h>

#include <string>

#include "io/messages.h"

AttributeRows::~AttributeRows() = default;

int32_t AttributeRows::new_slot() {
  int32_t slot;
  if (!free_.empty()) {
    slot = free_.back();
    free_.pop_back();
  } else {
    slot = static_cast<int32_t>(slots_.size());
    slots_.push_back(Slot{0, 0});
  }
  // A reused slot gets a fresh serial too, so a later row has the larger one whatever its slot
  // number.
  slots_[static_cast<std::size_t>(slot)] = Slot{1, next_serial_++};
  return slot;
}

void AttributeRows::free_slot(int32_t slot) {
  free_row(slot);
  free_.push_back(slot);
}

namespace {
bool same_name(const std::string& a, const std::string& b) {
  return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}
}  // namespace

bool AttributeRows::select(const char* names, const char* input_name, int z_source) {
  auto integral = [](FieldKind k) {
    return k == FieldKind::kInteger || k == FieldKind::kInteger64;
  };
  int id = -1, elev = -1;  // indices into fields_ of the fields that fill ID and ELEV
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    const FieldDef& f = fields_[i];
    // The first match wins. A text field named ID is not taken here; it counts as an ordinary
    // field and is renamed if carried.
    if (id < 0 && same_name(f.name, "ID") && integral(f.kind)) id = static_cast<int>(i);
    if (elev < 0 && same_name(f.name, "ELEV") && (integral(f.kind) || f.kind == FieldKind::kReal))
      elev = static_cast<int>(i);
  }
  std::vector<FieldDef> kept;
  if (names) {
    const std::string list = names;
    std::size_t at = 0;
    while (at <= list.size() && !list.empty()) {
      std::size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      const std::string name = list.substr(at, end - at);
      at = end + 1;
      bool found = false, already = false;
      // A name given twice is carried once, at its first place.
      for (const FieldDef& f : kept) already = already || same_name(f.name, name);
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        const FieldDef& f = fields_[i];
        if (!same_name(f.name, name)) continue;
        found = true;
        // The ID and ELEV sources count as found but are not added here, since they are appended
        // below.
        if (!already && static_cast<int>(i) != id && static_cast<int>(i) != elev) kept.push_back(f);
        break;
      }
      if (!found) {
        message("ERROR: no field '%s' in '%s'\n", name.c_str(), input_name ? input_name : "stdin");
        return false;
      }
      if (end == list.size()) break;
    }
  } else {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      const FieldDef& f = fields_[i];
      if (static_cast<int>(i) != id && static_cast<int>(i) != elev && f.source != z_source)
        kept.push_back(f);
    }
  }
  // Must run before the two sources are appended, or they would be renamed as well.
  rename_reserved_fields(kept);
  if (id >= 0) {
    kept.push_back(fields_[static_cast<std::size_t>(id)]);
    kept.back().role = FieldRole::kId;
  }
  if (elev >= 0) {
    kept.push_back(fields_[static_cast<std::size_t>(elev)]);
    kept.back().role = FieldRole::kElev;
  }
  fields_ = std::move(kept);
  return true;
}

void rename_reserved_fields(std::vector<FieldDef>& fields) {
  // Sees names already changed in this pass: with fields ID and id_1, ID_1 is taken, so ID becomes
  // ID_2.
  auto taken = [&](const std::string& name) {
    if (same_name(name, "ID") || same_name(name, "ELEV")) return true;
    for (const FieldDef& f : fields)
      if (same_name(f.name, name)) return true;
    return false;
  };
  for (FieldDef& f : fields) {
    if (!same_name(f.name, "ID") && !same_name(f.name, "ELEV")) continue;
    const std::string base = same_name(f.name, "ID") ? "ID_" : "ELEV_";
    for (int n = 1;; ++n) {
      const std::string candidate = base + std::to_string(n);
      if (!taken(candidate)) {
        f.name = candidate;
        break;
      }
    }
  }
}
