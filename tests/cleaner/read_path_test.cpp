// The one read path: every reader family gives through next_events the
// events next_event gives (a whole part standing for its own events), and a
// run with a progress line reads the same batches and writes the same as
// one without.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cleaner/cleaner.h"
#include "formats/tqreader_factory.h"
#include "io/progress.h"
#include "stream/coordinate_system.h"
#include "stream/polyline_parts.h"
#include "tests/recording_writer.h"
#include "tests/test_util.h"

namespace {

// Fixes one reader setup: the input, how it is opened and which joining mode is on. The two flags
// act only on readers that are PolylinePartsReader, and the last field may be left out of an
// initializer, which leaves waiting off.
struct Source {
  const char* label;
  const char* file;    // in tests/data, or made from one (see file_of)
  const char* format;  // null: guessed from the name
  bool join;
  bool wait = false;  // parts whose ends meet nothing wait (a small budget: some spill)
};

void PrintTo(const Source& s, std::ostream* os) { *os << s.label; }

// "sample.*": the topobathy contours in a stream format, written once by
// the built program.
std::string file_of(const Source& s) {
  // Only a name that starts with "sample." is generated; "topobathy/topobathy_contours.shp", for
  // one, goes straight to data_path.
  const std::string name = s.file;
  if (name.rfind("sample.", 0) != 0) return data_path(name);
  // Static, so the directory and its samples outlive a single test: the first caller for a name
  // pays for the conversion and later ones in the same process find the file.
  static TempDir dir;
  std::string path = dir.path(name);
  if (!file_exists(path)) {
    // A threshold is given because a run without one applies the default length cut, which would
    // drop short contours from the sample.
    const RunResult r = run_dorvex(
        {"-i", data_path("topobathy/topobathy_contours.shp"), "-o", path, "-seg", "1", "-q"});
    // EXPECT, not ASSERT: a fatal assertion returns with no value, which a function returning a
    // string cannot do. After a failure the path is still returned.
    EXPECT_EQ(r.status, 0) << r.err;
  }
  return path;
}

// Opens the reader and sets its joining mode before the caller asks for the first event. Returns
// null after a recorded failure, so callers must test the result.
std::unique_ptr<TQreader> open_source(const Source& s, CoordinateSystem* srs) {
  TQreaderFactory factory;
  // Kept in a named local so that the pointer passed as the file name stays valid until open() has
  // returned.
  const std::string file = file_of(s);
  factory.set_file_name(file.c_str());
  if (s.format) factory.set_file_format(s.format);
  factory.set_coordinate_system(srs);
  std::unique_ptr<TQreader> reader = factory.open();
  EXPECT_TRUE(reader) << s.label;
  // Null for a reader of another family, and also when open() gave null, so the steps below need
  // no separate test for a failed open.
  auto* parts = dynamic_cast<PolylinePartsReader*>(reader.get());
  if (s.join) {
    EXPECT_TRUE(parts) << s.label;
    if (parts) parts->join_ends(0, false);
  }
  if (s.wait && parts) {
    parts->wait_for_ends(true);
    parts->set_wait_budget(4096);
  }
  return reader;
}

// A position selects the vertex form, which ignores b and both flags; without one, m is ignored
// instead. Seventeen significant digits tell any two different doubles apart, so equal text means
// equal coordinates. M is written as 0 unless the reader says it has M, and the row is the
// reader's at the time of logging.
std::string line(const char* kind, int32_t a, int32_t b, bool f0, bool f1, const double* pos,
                 double m, const TQreader& r) {
  char buf[256];
  if (pos)
    std::snprintf(buf, sizeof buf, "%s %d %.17g %.17g %.17g m %.17g row %d", kind, a, pos[0],
                  pos[1], pos[2], r.has_m ? m : 0.0, r.row);
  else
    std::snprintf(buf, sizeof buf, "%s %d %d %d %d row %d", kind, a, b, f0, f1, r.row);
  return buf;
}

// One event as next_event shows it; a whole part as its own events.
void log_event(const TQevent& e, const TQreader& r, std::vector<std::string>* log) {
  switch (e.type) {
    case TQ_VERTEX:
      log->push_back(line("v", e.idx[0], 0, false, false, e.pos, e.m, r));
      return;
    case TQ_LINE:
      log->push_back(line("l", e.idx[0], e.idx[1], e.final[0], e.final[1], nullptr, 0, r));
      return;
    // Expands to 2n - 1 entries. With idx[0] = 10 and n = 3 they are v 10, v 11, l 10 11 (flags 1
    // 0), v 12, l 11 12 (flags 1 1): the start of a segment is always final, its end only at the
    // part's last point.
    case TQ_PART: {
      const int32_t n = e.idx[1];
      // A failure here leaves only log_event; the caller goes on with its next event.
      ASSERT_GE(n, 2);
      for (int32_t i = 0; i < n; ++i) {
        // The measures pointer may be null, in which case 0 stands in.
        const double m = e.measures ? e.measures[i] : 0.0;
        log->push_back(line("v", e.idx[0] + i, 0, false, false,
                            e.points + 3 * static_cast<std::size_t>(i), m, r));
        if (i > 0)
          log->push_back(
              line("l", e.idx[0] + i - 1, e.idx[0] + i, true, i == n - 1, nullptr, 0, r));
      }
      return;
    }
    default:
      // Anything else is logged by its type number and first index.
      log->push_back(line("e", e.type, e.idx[0], false, false, nullptr, 0, r));
  }
}

// What the event fields hold after an event (or a batch).
std::string fields_of(const TQreader& r) {
  char buf[300];
  std::snprintf(buf, sizeof buf, "v %d %.17g %.17g %.17g %.17g l %d %d %d %d x %d n %d %d m %d",
                r.v_idx, r.v_pos[0], r.v_pos[1], r.v_pos[2], r.v_m, r.l_idx[0], r.l_idx[1],
                r.l_final[0], r.l_final[1], r.final_idx, r.v_count, r.l_count, r.m_seen);
  return buf;
}

// events and fields run in parallel, index by index. An empty string in fields marks an event
// inside a batch, after which the reader's state could not be observed.
struct Read {
  std::vector<std::string> events;
  std::vector<std::string> fields;  // after each event, or after each batch's last
  std::string said;
  int32_t parts = 0;  // whole parts in the batches
};

// The reference reading: one next_event call at a time, with the fields noted after each.
Read read_alone(const Source& s) {
  Read out;
  // Declared before the reader, which was given its address, and therefore destroyed after it.
  CoordinateSystem srs;
  // Starts before the reader is opened and is read after close(), so messages from both ends of
  // the run are compared too.
  StderrCapture capture;
  std::unique_ptr<TQreader> r = open_source(s, &srs);
  if (!r) return out;
  for (int32_t type; (type = r->next_event()) != TQ_END;) {
    // Described at once, while the reader still holds this event's state. One log entry and one
    // snapshot per event keep the two lists equally long.
    TQevent e;
    r->describe(type, &e);
    log_event(e, *r, &out.events);
    out.fields.push_back(fields_of(*r));
  }
  r->close(true);
  out.said = capture.text();
  return out;
}

Read read_batches(const Source& s, int32_t max) {
  Read out;
  CoordinateSystem srs;
  StderrCapture capture;
  std::unique_ptr<TQreader> r = open_source(s, &srs);
  if (!r) return out;
  std::vector<TQevent> batch(static_cast<std::size_t>(max));
  // Events of a batch are logged once the whole batch is in, with the row the reader holds by
  // then. A batch that ran over into another row would therefore differ from the reference.
  for (int32_t n; (n = r->next_events(batch.data(), max)) > 0;) {
    EXPECT_LE(n, max);
    for (int32_t i = 0; i < n; ++i) {
      if (batch[static_cast<std::size_t>(i)].type == TQ_PART) ++out.parts;
      log_event(batch[static_cast<std::size_t>(i)], *r, &out.events);
    }
    // Pads the skipped positions with empty strings, then fills the last. If 10 entries were
    // logged and a batch adds 5, fields grows to 15 and only index 14 gets a snapshot.
    out.fields.resize(out.events.size());
    out.fields.back() = fields_of(*r);
  }
  r->close(true);
  out.said = capture.text();
  return out;
}

// The label becomes part of the test's name, so labels must be unique and hold only letters,
// digits and underscores.
std::string name_of(const ::testing::TestParamInfo<Source>& p) { return p.param.label; }

class ReadPath : public ::testing::TestWithParam<Source> {};

TEST_P(ReadPath, BatchesGiveTheEventsOneByOneWouldGive) {
  const Source& s = GetParam();
  const Read alone = read_alone(s);
  // Keeps a failed open or a nearly empty input from passing as two equal short logs.
  ASSERT_GT(alone.events.size(), 10u);
  // A batch of one leaves a snapshot after each call; the larger sizes make batch ends fall at
  // other places in the stream.
  for (const int32_t max : {1, 5, 32}) {
    SCOPED_TRACE(max);
    const Read batches = read_batches(s, max);
    // Must be fatal: the loop below indexes both logs by the same i.
    ASSERT_EQ(batches.events.size(), alone.events.size());
    for (std::size_t i = 0; i < alone.events.size(); ++i) {
      ASSERT_EQ(batches.events[i], alone.events[i]) << "event " << i;
      if (!batches.fields[i].empty()) {
        ASSERT_EQ(batches.fields[i], alone.fields[i]) << "fields after event " << i;
      }
    }
    EXPECT_EQ(batches.said, alone.said);
    // Parts readers give whole parts unless they join ends.
    const bool parts_reader = std::string(s.file).find(".shp") != std::string::npos;
    // Checked both ways: a shapefile read without joining must give at least one whole part, and
    // the others none. The file name decides, so the "ogr" format on a .shp counts as well.
    EXPECT_EQ(batches.parts > 0, parts_reader && !s.join) << batches.parts;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Families, ReadPath,
    ::testing::Values(
        Source{"tqa", "sample.tqa", nullptr, false}, Source{"tqb", "sample.tqb", nullptr, false},
        Source{"poly", "sample.poly", nullptr, false},
        Source{"shp", "topobathy/topobathy_contours.shp", nullptr, false},
        Source{"shp_join", "topobathy/topobathy_contours.shp", nullptr, true},
        Source{"shp_m_join", "topobathy_xyzm/contours_xyzm.shp", nullptr, true},
        Source{"gdal", "topobathy_xyzm/contours_xyzm.shp", "ogr", false},
        Source{"gdal_join", "topobathy/topobathy_contours.shp", "ogr", true},
        Source{"shp_join_wait", "topobathy/topobathy_contours.shp", nullptr, true, true},
        Source{"gdal_m_join_wait", "topobathy_xyzm/contours_xyzm.shp", "ogr", true, true}),
    name_of);

// Hands clean_stream what the reader it wraps gives, and notes how it was
// asked: the size and kinds of every batch, and any single event.
class PathLog : public TQreader {
 public:
  // Takes over the state that a consumer looks up on the reader itself. The inner reader is not
  // owned and must outlive this object.
  explicit PathLog(TQreader* inner) : inner_(inner) {
    attributes = inner->attributes;
    offset_d = inner->offset_d;
    bb_min_f = inner->bb_min_f;
    bb_max_f = inner->bb_max_f;
    v_absolute = inner->v_absolute;
    has_m = inner->has_m;
    v_count = l_count = 0;
  }
  int32_t next_event() override {
    log += "event;";
    return inner_->next_event();
  }
  int32_t next_event_explicit() override { return next_event(); }
  int32_t next_events(TQevent* out, int32_t max) override {
    const int32_t n = inner_->next_events(out, max);
    // Both may change while reading, so they are refreshed after each batch, before the consumer
    // looks at them.
    row = inner_->row;
    has_m = inner_->has_m;
    // An entry is the batch size, one character per element for its type, and a semicolon. The
    // empty batch at the end is logged as "0;".
    log += std::to_string(n);
    for (int32_t i = 0; i < n; ++i) log += static_cast<char>('0' + out[i].type);
    log += ';';
    elements += n;
    return n;
  }
  // Closes only this wrapper's counts; clean() closes the inner reader itself.
  void close(bool /*close_file*/) override { close_counts(); }

  std::string log;
  int64_t elements = 0;

 private:
  TQreader* inner_;
};

// A clock that moves on by one second each time it is asked: 0, 1, 2 and so on. ctx must point to
// a double that outlives the Progress using it.
double one_second_per_call(void* ctx) { return (*static_cast<double*>(ctx))++; }

struct Cleaned {
  std::string path, kept, removed;
  int64_t elements = 0;  // events and whole parts read
  CleanStats stats;
};

// Runs clean_stream over the logged reader with two recording writers, one for what is kept and
// one for what is cut. progress may be null.
Cleaned clean(const Source& s, Progress* progress) {
  Cleaned out;
  CoordinateSystem srs;
  std::unique_ptr<TQreader> r = open_source(s, &srs);
  if (!r) return out;
  PathLog reader(r.get());
  RecordingWriter writer, removed;
  CleanOptions options;
  options.min_length = 50;
  options.removed = &removed;
  options.progress = progress;
  out.stats = clean_stream(&reader, &writer, options);
  reader.close(true);
  r->close(true);
  // Both writers are closed before their logs are copied, so whatever closing records is included.
  writer.close(true);
  removed.close(true);
  out.path = reader.log;
  out.elements = reader.elements;
  out.kept = writer.log;
  out.removed = removed.log;
  return out;
}

TEST_P(ReadPath, AProgressLineChangesNeitherThePathNorTheOutput) {
  const Source& s = GetParam();
  const Cleaned plain = clean(s, nullptr);
  std::FILE* line_out = std::tmpfile();
  double now = 0;
  Progress progress(0, line_out, one_second_per_call, &now);
  const Cleaned watched = clean(s, &progress);
  // Read before fclose, since a tmpfile is deleted when it is closed.
  const std::string shown = contents_of(line_out);
  std::fclose(line_out);
  EXPECT_EQ(plain.path.find("event;"), std::string::npos) << "clean_stream reads batches only";
  EXPECT_EQ(watched.path, plain.path);
  EXPECT_EQ(watched.kept, plain.kept);
  EXPECT_EQ(watched.removed, plain.removed);
  // Two runs that both wrote nothing, as after a failed open, would otherwise compare equal.
  EXPECT_NE(plain.kept + plain.removed, "");
  EXPECT_EQ(watched.stats.kept_polylines, plain.stats.kept_polylines);
  EXPECT_EQ(watched.stats.polylines, plain.stats.polylines);
  EXPECT_EQ(watched.stats.kept_segments, plain.stats.kept_segments);
  EXPECT_EQ(watched.stats.segments, plain.stats.segments);
  // A line was drawn where the input is long enough for one.
  if (plain.elements >= Progress::kCallsPerCheck) {
    EXPECT_NE(shown, "");
  }
  if (!shown.empty()) {
    // The four characters are the carriage return, ESC, [ and K: the last thing written must be
    // the erasure.
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K");
  }
}

}  // namespace

// What a run says with its progress line erased: \r, the line, ESC [K.
std::string without_progress(const std::string& err) {
  std::string out;
  // For example "a\rbusy\033[Kb" becomes "ab".
  for (std::size_t i = 0; i < err.size();) {
    if (err[i] != '\r') {
      out += err[i++];
      continue;
    }
    const std::size_t end = err.find("\033[K", i);
    // A progress line that was never erased stays in the result, so the comparison fails on it.
    if (end == std::string::npos) return out + err.substr(i);
    i = end + 3;
  }
  return out;
}

// The lines of a text, sorted.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  // Empty lines are kept, but a final newline adds none: "b\n\na" gives "", "a", "b", and "a\n"
  // gives just "a".
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ReadPathRun, ProgressChangesNoOutputAndNoMessage) {
  TempDir dir;
  const std::string shp = data_path("topobathy/topobathy_contours.shp");
  const std::string xyzm = data_path("topobathy_xyzm/contours_xyzm.shp");
  const std::string tqb = dir.path("in.tqb");
  ASSERT_EQ(run_dorvex({"-i", shp, "-o", tqb, "-seg", "1", "-q"}).status, 0);
  // An argument starting with "OUT." is a placeholder. It becomes 0OUT.tqa for the plain run and
  // 1OUT.tqa for the watched one, keeping the extension from which the format is guessed.
  const std::vector<std::vector<std::string>> runs = {
      {"-i", tqb, "-o", "OUT.tqa", "-len", "500"},
      {"-i", shp, "-o", "OUT.tqb", "-len", "500"},
      {"-i", shp, "-o", "OUT.tqa", "-len", "500", "-join"},
      {"-i", xyzm, "-o", "OUT.tqa", "-seg", "20", "-snap", "1"},
      {"-iogr", "-i", xyzm, "-o", "OUT.tqa", "-seg", "20"},
  };
  for (std::size_t k = 0; k < runs.size(); ++k) {
    SCOPED_TRACE(k);
    std::string outputs[2];
    RunResult results[2];
    for (int watched = 0; watched < 2; ++watched) {
      // A fresh copy, because the loop below overwrites the placeholder.
      std::vector<std::string> args = runs[k];
      std::string out;
      for (std::string& a : args)
        if (a.rfind("OUT.", 0) == 0) a = out = dir.path(std::to_string(watched) + a);
      if (watched) args.push_back("-progress");
      results[watched] = run_dorvex(args);
      // Read at once, as a later entry of runs may write to the same path.
      outputs[watched] = read_file(out);
    }
    EXPECT_EQ(results[1].status, results[0].status);
    EXPECT_NE(outputs[0], "");
    EXPECT_EQ(outputs[1], outputs[0]);
    // The summary is taken out of a line that the progress line shared.
    EXPECT_EQ(lines_of(without_progress(results[1].err + results[1].summary)),
              lines_of(results[0].err + results[0].summary));
    EXPECT_NE(results[0].summary, "");
  }
}
