#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "formats/dbf_reader.h"
#include "formats/shp_offset_choice.h"
#include "formats/shx_index.h"
#include "io/block_input.h"
#include "io/messages.h"
#include "stream/polyline_parts.h"

// Gives every vertex of a record one z instead of the record's own (an
// attribute of the table beside the .shp, read in step with it).
class ShpZSource {
 public:
  virtual ~ShpZSource() = default;
  // Record `record` (from 1, null shapes too) comes next; its z goes to *z.
  // False ends the stream, after the source said why.
  virtual bool next(int32_t record, double* z) = 0;
  // The main file ended after `records` records.
  virtual void end(int32_t records) = 0;
};

// Reads the main file of a polyline or polygon shapefile (with or without
// Z or M) as a pre-order stream: every part of every record becomes a
// chain of new vertices, each segment finalizing its first vertex and the
// part's last segment both.
class TQreader_shp : public PolylinePartsReader {
 public:
  TQreader_shp() = default;
  TQreader_shp(const TQreader_shp&) = delete;
  TQreader_shp& operator=(const TQreader_shp&) = delete;
  ~TQreader_shp() override = default;

  // `file_name` (null: standard input) finds the .shx beside a plain
  // .shp, used only to step over a record whose length cannot be true.
  // Reads ahead to the first record with a shape: its box decides the
  // offset when the header's box does not hold it.
  bool open(std::FILE* stream, const char* file_name = nullptr);
  void close(bool close_file) override;

  // Takes z from `source` from here on; [zmin, zmax] replaces the header's
  // z range. Call after open.
  void set_z_source(std::unique_ptr<ShpZSource> source, double zmin, double zmax);

  // Every record's row of the table from here on (attributes); call
  // after open and set_z_source.
  void set_rows(std::unique_ptr<DbfRows> rows);

  int32_t shape_type = -1;  // the header's; -1 before open
  int z_field = -1;         // the table's field z is taken from; -1: none

 private:
  bool has_source() const override { return stream_ != nullptr; }
  bool load_parts() override { return load_record(); }
  enum class Record { kShape, kSkip, kEnd };  // kSkip: rest of it unread

  // The offset and box the choice stands at now.
  void take_offset_choice();

  // Record decoding.
  bool load_record();  // false at the end of the data
  // One record from its header on; kEnd at the end of the data.
  Record read_record();
  // The record header: false at the end of the data (told there when it
  // ends inside a header or earlier than the file header said).
  bool read_record_header(int32_t* words);
  void end_of_data();  // the data ends exactly between records
  // A record's content from its shape type on.
  Record read_content(int32_t words);
  Record read_shape(int32_t type);
  Record read_parts(int32_t nparts, int32_t npoints);
  bool read_points(int32_t npoints, bool with_z);
  // The M block after X, Y (and Z, read or not) where the record has it.
  bool read_measures(int32_t npoints, int32_t type);
  void take_row();  // the current record's row, the previous one released

  // Reads within the current record, through the input block.
  // Reads `count` items of `item_bytes` a chunk at a time, handing each
  // chunk to store(bytes, first item, item count); false on a short read.
  template <class Store>
  bool take_items(int32_t count, std::size_t item_bytes, Store store);
  // The next n bytes (n <= the block size) of the current record, in the
  // block; null (and the stream ended) on a short read.
  const unsigned char* consume(std::size_t n);
  // Reads exactly n bytes of the current record; false (and the stream
  // ended) on a short read.
  bool take(void* out, std::size_t n);
  bool skip(int64_t n);

  // Damage.
  void truncated();
  void corrupt();
  // A record whose content length cannot be true: the next record is
  // found through the .shx (kSkip), or the stream ends with an error.
  Record impossible_length(int32_t words);

  std::FILE* stream_ = nullptr;
  BlockInput input_;
  ShxIndex index_;
  ShpOffsetChoice offset_choice_;
  bool ended_ = true;
  int32_t record_ = 0;        // ordinal of the record being read, from 1
  int64_t remaining_ = 0;     // content bytes of the record not read yet
  int64_t position_ = 0;      // bytes of the stream read so far
  int64_t record_start_ = 0;  // where the current record's header began
  int64_t file_bytes_ = 0;    // the header's file length; 0: not usable
  RepeatedMessage wrong_type_, corrupt_;
  std::unique_ptr<ShpZSource> z_source_;
  double record_z_ = 0;     // absolute, from z_source_
  bool m_decided_ = false;  // has_m is known: the first shape decides
  std::unique_ptr<DbfRows> rows_;
};

// Gives `reader` (open on the shapefile `shp_name`) the rows of the table
// beside it, the fields named in `select` (null: all). Without a table
// (standard input, none there) the records carry no fields. False after
// the message of a table that cannot be read or a field it does not have.
bool take_rows_from_table(TQreader_shp& reader, const char* shp_name, const char* select);
