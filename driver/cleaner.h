#pragma once
#include <cstddef>
#include <cstdint>

#include "lines/index_table.h"
#include "lines/tqreader.h"
#include "lines/tqwriter.h"

// Streaming component cleaner: groups the segments of a pre-order stream
// into connected components as they pass and writes a component only once
// it qualifies (enough segments and/or enough length). A component whose
// vertices are all finalized before that is dropped without a trace.
// Memory follows the open front: vertices until finalized and no longer
// named by a held segment, components until their last vertex is final.
class Cleaner {
 public:
  // `min_segments` 0 and `min_length2` 0 mean "criterion not set";
  // `min_length2` is the square of the length threshold.
  Cleaner(TQwriter* writer, int32_t min_segments, float min_length2);
  Cleaner(const Cleaner&) = delete;
  Cleaner& operator=(const Cleaner&) = delete;
  ~Cleaner();

  // One event from the reader, whose fields carry its data.
  void handle(int32_t event, const TQreader& reader);
  // End of input: releases everything still held; writes nothing more.
  void finish();

  // Records currently taken from the process-wide pools (for tests).
  static std::size_t records_in_use();

  struct VertexRecord;
  struct ComponentRecord;
  struct PendingSegment;

 private:
  void on_vertex(const TQreader& r);
  void on_line(const TQreader& r);
  void on_finalized(int32_t idx);

  VertexRecord* lookup(int32_t idx);
  ComponentRecord* join(VertexRecord* v0, VertexRecord* v1);
  ComponentRecord* merge(ComponentRecord* c0, ComponentRecord* c1);
  bool passes(const ComponentRecord* c) const;
  void add_measure(ComponentRecord* c, const VertexRecord* v0, const VertexRecord* v1);
  int32_t out_index(VertexRecord* v);
  void flush(ComponentRecord* c);
  void discard(ComponentRecord* c);
  void hold(ComponentRecord* c, VertexRecord* v0, VertexRecord* v1);
  void unlink_live(ComponentRecord* c, VertexRecord* v);
  void free_vertex(VertexRecord* v);
  void free_component(ComponentRecord* c);

  TQwriter* writer_;
  int32_t min_segments_;
  double min_length_;  // 0: not set
  IndexTable<VertexRecord> table_;
  bool finished_ = false;
};

// The run's middle: hands the writer the reader's offset and bounding box,
// then cleans every event of `reader` into `writer` until TQ_END.
void clean_stream(TQreader* reader, TQwriter* writer, int32_t min_segments, float min_length2);
