#pragma once
#include <memory>
#include <string>

#include "io/grow.h"
#include "stream/srs.h"
#include "stream/tqwriter.h"

// Hands everything to `inner`, every position transformed into another
// coordinate system first (-t_srs): absolute doubles whatever precision
// they came in, the offset and the box transformed too, z untouched. The
// counts are the inner writer's, so indices stay as the caller counts
// them. A point the transformation cannot take stops the run (status 2),
// so that no output holds a point of the other system.
class ReprojectingWriter final : public TQwriter {
 public:
  using TQwriter::write_line;
  using TQwriter::write_vertex;

  // `target` names the system in messages.
  ReprojectingWriter(std::unique_ptr<TQwriter> inner,
                     std::shared_ptr<const gdal::LonLatTransform> transform, std::string target);
  ~ReprojectingWriter() override;
  ReprojectingWriter(const ReprojectingWriter&) = delete;
  ReprojectingWriter& operator=(const ReprojectingWriter&) = delete;

  void add_comment(const char* comment) override;
  void set_nverts(int n) override;
  void set_nlines(int n) override;
  void set_offset(const double offset[3]) override;
  void set_bounding_box(const double min[3], const double max[3]) override;
  void set_bounding_box(const float min[3], const float max[3]) override;
  void write_vertex(const double pos[3]) override;
  void write_vertex_m(const double pos[3], double m) override;
  bool keeps_m() const override;
  void set_attributes(const AttributeRows* rows) override;
  void write_vertex(const float pos[3]) override;
  void write_line(const int idx[2], const bool final[2]) override;
  void write_finalized(int idx) override;
  void write_part(const double* pos, const double* m, int32_t count, bool relative) override;
  void finalize_cell(int cell) override;
  void close(bool close_file) override;

 private:
  // `n` points of x, y, z in place; stops the run at one it cannot take.
  void transform(double* xyz, int32_t n) const;
  // The offset the inner writer gets: the input's, transformed, once.
  void send_offset(const double pos[3]);
  void sync();  // the inner writer's counts, as ours

  std::unique_ptr<TQwriter> inner_;
  std::shared_ptr<const gdal::LonLatTransform> transform_;
  std::string target_;
  double source_offset_[3] = {0, 0, 0};  // what relative floats are relative to
  bool offset_pending_ = false;          // the input has an offset not yet sent
  GrowVector<double> part_;              // reused: a part transformed
};
