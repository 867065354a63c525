#include "gdal/tqwriter_ogr.h"

#include <algorithm>
#include <new>

#include "io/messages.h"

TQwriter_ogr::TQwriter_ogr() = default;

TQwriter_ogr::~TQwriter_ogr() = default;

bool TQwriter_ogr::open(const gdal::WriterRequest& request) {
  // Every Srs the core holds was made by this module.
  const OgrSrs none;
  const OgrSrs& srs = request.srs ? static_cast<const OgrSrs&>(*request.srs) : none;
  OgrTarget target;
  target.path = request.path;
  target.driver = request.driver;
  target.name = request.name;
  target.layer = request.layer;
  target.container = request.container;
  target.overwrite = request.overwrite;
  target.append = request.append;
  target.layer_options = request.layer_options;
  target.dataset_options = request.dataset_options;
  target.multi_lines = request.multi_lines;
  layer_.want_m = request.measured;
  layer_.wide_id = request.wide_id;
  if (!layer_.open(target, srs)) return false;
  failed_ = false;
  start_chain();
  return true;
}

void TQwriter_ogr::set_attributes(const AttributeRows* rows) {
  if (rows && !failed_ && !layer_.add_fields(*rows)) {
    raise_exit_status(kExitData);
    set_write_failed();
    failed_ = true;
  }
}

void TQwriter_ogr::write_polyline(const ChainedPolyline& line) {
  if (failed_) return;
  const std::size_t need = 3 * static_cast<std::size_t>(line.count);
  if (xyz_.size() < need) {
    try {
      // Growth at least doubles, so slowly lengthening lines do not reallocate each time: with 300
      // doubles held, a 101-point line needs 303 and gets 600.
      xyz_.resize(std::max(need, 2 * xyz_.size()));
    } catch (const std::bad_alloc&) {
      fatal(kExitData, "FATAL ERROR: out of memory\n");
    }
  }
  double* p = xyz_.data();
  // Starting from the first point's z rather than 0 keeps the maximum right when all z are
  // negative.
  double elev = line.absolute(0, 2);
  for (int32_t i = 0; i < line.count; ++i, p += 3) {
    for (int k = 0; k < 3; ++k) p[k] = line.absolute(i, k);
    elev = std::max(elev, p[2]);
  }
  const bool measured = line.measured && layer_.measured();
  if (measured) {
    // xyz_ already holds at least 3 * count doubles, so a third of its size covers count.
    if (m_.size() < static_cast<std::size_t>(line.count)) m_.resize(xyz_.size() / 3);
    for (int32_t i = 0; i < line.count; ++i) m_[static_cast<std::size_t>(i)] = line.data[i].m;
  }
  layer_.set_values(line.row);
  if (!layer_.add_polyline(xyz_.data(), line.count, elev, measured ? m_.data() : nullptr)) {
    raise_exit_status(kExitData);
    set_write_failed();  // the earlier output stays
    failed_ = true;
  }
}

void TQwriter_ogr::write_tail(bool /*close_file*/) {
  // A refused feature leaves the output as it was, a container included;
  // a damaged input commits nothing over a layer that was there (a new
  // layer still gets what was read).
  const bool damaged_over_layer = exit_status() == kExitData && layer_.found_layer();
  if (failed_) {
    layer_.abandon();
  } else if (damaged_over_layer && layer_.transacted()) {
    layer_.abandon();
    message("WARNING: the input is damaged: layer '%s' in %s is left as it was\n",
            layer_.layer_name().c_str(), layer_.output_name().c_str());
  } else {
    if (damaged_over_layer)
      message(
          "WARNING: the input is damaged: what was read is appended to layer '%s' in %s all the "
          "same (it has no transactions)\n",
          layer_.layer_name().c_str(), layer_.output_name().c_str());
    if (!layer_.close()) {  // the data source is complete only once GDAL has closed it
      raise_exit_status(kExitData);
      set_write_failed();
    }
  }
  say_repeated_gdal_warnings();
}
