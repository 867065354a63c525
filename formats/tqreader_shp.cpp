#include "formats/tqreader_shp.h"

#include <algorithm>
#include <new>
#include <utility>

#include "formats/shp_layout.h"
#include "lines/byte_order.h"
#include "lines/gzip_input.h"
#include "lines/index_limits.h"
#include "lines/messages.h"
#include "lines/stream_mode.h"

using byte_order::load_be;
using byte_order::load_le;
using namespace shp_layout;

namespace {
constexpr std::size_t kChunkBytes = 1 << 16;

// Grows `table` to hold at least `n` entries; it never shrinks, so once the
// largest record has been seen nothing is allocated any more.
template <class T>
T* room_for(std::vector<T>& table, std::size_t n) {
  if (table.size() < n) {
    try {
      table.resize(std::max(n, table.size() * 2));
    } catch (const std::bad_alloc&) {
      fatal(kExitData, "FATAL ERROR: out of memory\n");
    }
  }
  return table.data();
}
}  // namespace

bool TQreader_shp::open(std::FILE* stream) {
  if (!stream) return false;
  if (stream == stdin && !set_binary_mode(stdin))
    message("ERROR: cannot set stdin to binary (untranslated) mode\n");
  unsigned char h[kHeaderBytes];
  if (std::fread(h, 1, sizeof h, stream) != sizeof h) {
    message("ERROR: file too short for a shapefile header\n");
    return false;
  }
  const int32_t code = load_be<int32_t>(h + kFileCodeAt);
  if (code != kFileCode) {
    message("ERROR: wrong file code %d != 9994\n", code);
    return false;
  }
  const int32_t version = load_le<int32_t>(h + kVersionAt);
  if (version != kVersion) {
    message("ERROR: wrong version %d != 1000\n", version);
    return false;
  }
  const int32_t type = load_le<int32_t>(h + kShapeTypeAt);
  if (!is_polyline_type(type)) {
    message("ERROR: wrong shape type %d != 13\n", type);
    return false;
  }
  shape_type = type;
  const unsigned char* box = h + kBoxAt;
  const double x0 = load_le<double>(box), y0 = load_le<double>(box + 8);
  const double x1 = load_le<double>(box + 16), y1 = load_le<double>(box + 24);
  const double z0 = load_le<double>(h + kZRangeAt), z1 = load_le<double>(h + kZRangeAt + 8);
  make_offset();
  offset_d[0] = (x0 + x1) * 0.5;
  offset_d[1] = (y0 + y1) * 0.5;
  offset_d[2] = (z0 + z1) * 0.5;
  make_bounding_box();
  const double lo[3] = {x0, y0, z0}, hi[3] = {x1, y1, z1};
  for (int k = 0; k < 3; ++k) {
    bb_min_f[k] = static_cast<float>(lo[k] - offset_d[k]);
    bb_max_f[k] = static_cast<float>(hi[k] - offset_d[k]);
  }
  stream_ = stream;
  ended_ = false;
  record_ = 0;
  remaining_ = 0;
  num_parts_ = part_ = next_point_ = 0;
  state_ = State::kPartStart;
  chunk_.resize(kChunkBytes);
  reset_event_fields();
  post_order = false;
  return true;
}

void TQreader_shp::set_z_source(std::unique_ptr<ShpZSource> source, double zmin, double zmax) {
  z_source_ = std::move(source);
  offset_d[2] = (zmin + zmax) * 0.5;
  bb_min_f[2] = static_cast<float>(zmin - offset_d[2]);
  bb_max_f[2] = static_cast<float>(zmax - offset_d[2]);
}

void TQreader_shp::truncated() {
  message("ERROR: shapefile ends inside record %d\n", record_);
  raise_exit_status(kExitData);
  ended_ = true;
  num_parts_ = 0;
}

void TQreader_shp::corrupt() {
  message("WARNING: skipping corrupt record %d\n", record_);
  raise_exit_status(kExitData);
  num_parts_ = 0;
}

bool TQreader_shp::take(void* out, std::size_t n) {
  if (static_cast<int64_t>(n) > remaining_ || std::fread(out, 1, n, stream_) != n) {
    truncated();
    return false;
  }
  remaining_ -= static_cast<int64_t>(n);
  return true;
}

bool TQreader_shp::skip(int64_t n) {
  while (n > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<int64_t>(n, kChunkBytes));
    if (!take(chunk_.data(), step)) return false;
    n -= static_cast<int64_t>(step);
  }
  return true;
}

bool TQreader_shp::load_record() {
  for (;;) {
    num_parts_ = 0;
    part_ = 0;
    state_ = State::kPartStart;
    switch (read_record()) {
      case Record::kShape:
        return true;
      case Record::kEnd:
        return false;
      case Record::kSkip:
        if (!skip(remaining_)) return false;
        break;
    }
  }
}

TQreader_shp::Record TQreader_shp::read_record() {
  if (ended_) return Record::kEnd;
  unsigned char h[kRecordHeaderBytes];
  const std::size_t got = std::fread(h, 1, sizeof h, stream_);
  ++record_;
  if (got == 0 && !std::ferror(stream_)) {  // exactly between records
    ended_ = true;
    if (z_source_) z_source_->end(record_ - 1);
    return Record::kEnd;
  }
  if (got != sizeof h) {
    remaining_ = 0;
    truncated();
    return Record::kEnd;
  }
  const int32_t words = load_be<int32_t>(h + kRecordLengthAt);
  if (words < 0) {  // no way to find the next record
    corrupt();
    ended_ = true;
    return Record::kEnd;
  }
  remaining_ = 2 * static_cast<int64_t>(words);
  if (z_source_ && !z_source_->next(record_, &record_z_)) {
    ended_ = true;
    return Record::kEnd;
  }
  if (remaining_ < 4) {
    corrupt();
    return Record::kSkip;
  }
  unsigned char word[4];
  if (!take(word, 4)) return Record::kEnd;
  const int32_t type = load_le<int32_t>(word);
  if (type == kNullShape) return Record::kSkip;  // valid anywhere
  if (!is_polyline_type(type) || remaining_ < kPartsAt - kContentBoxAt) {
    corrupt();
    return Record::kSkip;
  }
  if (type != shape_type) message("ERROR: wrong shape type %d != %d\n", type, shape_type);
  unsigned char fixed[kPartsAt - kContentBoxAt];  // box, NumParts, NumPoints
  if (!take(fixed, sizeof fixed)) return Record::kEnd;
  const int32_t nparts = load_le<int32_t>(fixed + (kNumPartsAt - kContentBoxAt));
  const int32_t npoints = load_le<int32_t>(fixed + (kNumPointsAt - kContentBoxAt));
  // The M block of a Z record is optional: only X, Y (and Z) must fit.
  const int64_t need = 4 * static_cast<int64_t>(nparts) + 16 * static_cast<int64_t>(npoints) +
                       (has_z(type) ? 16 + 8 * static_cast<int64_t>(npoints) : 0);
  if (nparts < 0 || npoints < 0 || need > remaining_) {
    corrupt();
    return Record::kSkip;
  }
  const Record parts = read_parts(nparts, npoints);
  if (parts != Record::kShape) return parts;
  if (!read_points(npoints, has_z(type) && !z_source_)) return Record::kEnd;
  // The M block, and anything else the record holds, is not used.
  if (!skip(remaining_)) return Record::kEnd;
  num_parts_ = nparts;
  return Record::kShape;
}

// Tables grow with the bytes actually read, never with a count alone.
template <class Store>
bool TQreader_shp::take_items(int32_t count, std::size_t item_bytes, Store store) {
  const int32_t per_chunk = static_cast<int32_t>(kChunkBytes / item_bytes);
  for (int32_t done = 0; done < count;) {
    const int32_t n = std::min(count - done, per_chunk);
    if (!take(chunk_.data(), item_bytes * static_cast<std::size_t>(n))) return false;
    store(chunk_.data(), done, n);
    done += n;
  }
  return true;
}

TQreader_shp::Record TQreader_shp::read_parts(int32_t nparts, int32_t npoints) {
  auto store_starts = [&](const unsigned char* bytes, int32_t first, int32_t n) {
    int32_t* starts = room_for(part_starts_, static_cast<std::size_t>(first + n) + 1) + first;
    for (int32_t i = 0; i < n; ++i) starts[i] = load_le<int32_t>(bytes + 4 * i);
  };
  if (!take_items(nparts, 4, store_starts)) return Record::kEnd;
  bool parts_ok = nparts == 0 || part_starts_[0] == 0;
  for (int32_t k = 1; parts_ok && k < nparts; ++k)
    parts_ok = part_starts_[k] >= part_starts_[k - 1] && part_starts_[k] <= npoints;
  if (!parts_ok) {
    corrupt();
    return Record::kSkip;
  }
  room_for(part_starts_, static_cast<std::size_t>(nparts) + 1)[nparts] = npoints;
  return Record::kShape;
}

bool TQreader_shp::read_points(int32_t npoints, bool with_z) {
  auto store_xy = [&](const unsigned char* bytes, int32_t first, int32_t n) {
    float* p = room_for(points_, 3 * static_cast<std::size_t>(first + n)) + 3 * first;
    for (int32_t i = 0; i < n; ++i, p += 3) {
      p[0] = static_cast<float>(load_le<double>(bytes + 16 * i) - offset_d[0]);
      p[1] = static_cast<float>(load_le<double>(bytes + 16 * i + 8) - offset_d[1]);
      p[2] = z_source_ ? static_cast<float>(record_z_ - offset_d[2]) : 0.0f;
    }
  };
  auto store_z = [&](const unsigned char* bytes, int32_t first, int32_t n) {
    float* p = points_.data() + 3 * first;
    for (int32_t i = 0; i < n; ++i)
      p[3 * i + 2] = static_cast<float>(load_le<double>(bytes + 8 * i) - offset_d[2]);
  };
  if (!take_items(npoints, 16, store_xy)) return false;
  if (!with_z) return true;
  return skip(16) && take_items(npoints, 8, store_z);  // after Zmin, Zmax
}

int32_t TQreader_shp::next_event() {
  if (!stream_ || v_count == -1) return -1;
  for (;;) {
    if (state_ == State::kSegment) {
      check_segment_count(l_count);
      l_count++;
      l_idx[0] = v_count - 2;
      l_idx[1] = v_count - 1;
      l_final[0] = true;  // a segment's first vertex is never used again
      l_final[1] = next_point_ == part_starts_[part_ + 1];
      if (l_final[1]) {
        ++part_;
        state_ = State::kPartStart;
      } else {
        state_ = State::kVertex;
      }
      // The first vertex of the next segment is this one's second.
      return TQ_LINE;
    }
    if (state_ == State::kPartStart) {
      // Parts of fewer than two points have no segment and yield nothing.
      while (part_ < num_parts_ && part_starts_[part_ + 1] - part_starts_[part_] < 2) ++part_;
      if (part_ >= num_parts_) {
        if (!load_record()) return TQ_END;
        continue;
      }
      next_point_ = part_starts_[part_];
    }
    check_vertex_count(v_count);
    const float* p = points_.data() + 3 * static_cast<std::size_t>(next_point_++);
    v_pos[0] = p[0];
    v_pos[1] = p[1];
    v_pos[2] = p[2];
    v_idx = v_count++;
    state_ = state_ == State::kPartStart ? State::kVertex : State::kSegment;
    return TQ_VERTEX;
  }
}

int32_t TQreader_shp::next_event_explicit() { return next_event(); }

void TQreader_shp::close(bool close_file) {
  close_counts();
  release_stream(&stream_, close_file);
  ended_ = true;
  z_source_.reset();
}
