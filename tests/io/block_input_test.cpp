#include "io/block_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "formats/tqreader_shp.h"
#include "formats/tqreader_tqb.h"
#include "formats/tqwriter_tqb.h"
#include "io/text_lines.h"
#include "tests/formats/shp_bytes.h"
#include "tests/test_util.h"

namespace {

TEST(BlockInput, BytesComeThroughWholeAcrossBlockEnds) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += static_cast<char>('a' + i * 7 % 26);
  std::FILE* f = stream_of(text);
  BlockInput in;
  in.open(f, 7);  // smaller than most requests
  std::string got;
  for (std::size_t step = 1; got.size() < text.size(); step = step % 9 + 1) {
    if (step % 2) {  // in place, at most a block
      const std::size_t n = in.fill(step < 7 ? step : 7);
      const std::size_t use = n < step ? n : step;
      got.append(reinterpret_cast<const char*>(in.data()), use);
      in.consume(use);
      if (n == 0) break;
    } else {  // copied, across block ends
      char buf[16];
      const std::size_t n = in.take(buf, 2 * step);
      got.append(buf, n);
      if (n < 2 * step) break;
    }
  }
  EXPECT_EQ(got, text);
  EXPECT_EQ(in.fill(1), 0u);
  EXPECT_TRUE(in.ended());
  EXPECT_FALSE(in.failed());
  std::fclose(f);
}

// A pipe that holds `bytes` while its writer stays open, until release()
// or a watchdog of ten seconds closes it. A reader that waits for more
// than it was given returns only then: watchdog_closed() tells.
class HeldPipe {
 public:
  explicit HeldPipe(const std::string& bytes) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    write_fd_ = fds[1];
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(write_fd_, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    stream_ = ::fdopen(fds[0], "rb");
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!wake_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; }))
        watchdog_closed_ = true;
      ::close(write_fd_);
    });
  }
  ~HeldPipe() {
    release();
    if (stream_) std::fclose(stream_);
  }
  HeldPipe(const HeldPipe&) = delete;
  HeldPipe& operator=(const HeldPipe&) = delete;

  std::FILE* stream() const { return stream_; }
  bool watchdog_closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return watchdog_closed_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

 private:
  int write_fd_ = -1;
  std::FILE* stream_ = nullptr;
  std::thread watchdog_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool released_ = false, watchdog_closed_ = false;
};

std::string tqb_bytes_but_last_block(int vertices) {
  std::FILE* f = std::tmpfile();
  TQwriter_tqb w;
  w.open(f);
  const float p[3] = {1, 2, 3};
  for (int i = 0; i < vertices; ++i) w.write_vertex(p);
  w.close(false);
  std::string bytes = contents_of(f);
  std::fclose(f);
  return bytes.substr(0, bytes.size() - 4 - 12);  // the one-vertex last block
}

std::string shp_with_one_record() {
  using namespace shp_bytes;
  const double box[6] = {0, 0, 0, 10, 10, 0};
  return header(3, box) + record(1, content(3, {0}, {{1, 1, 0, 0}, {2, 2, 0, 0}}));
}

struct PipeCase {
  const char* reader;
  std::string bytes;  // what the writer has sent so far
  // Reads on the stream; true when it got what those bytes decide.
  std::function<bool(std::FILE*)> read;
};

// A filter hands on each piece of its input as it arrives: a reader on a
// pipe returns as soon as the bytes so far decide, with the writer still
// there.
TEST(BlockInput, ReadersOnAPipeWaitOnlyForWhatTheyNeed) {
  const PipeCase cases[] = {
      {"block input", "0123456789",
       [](std::FILE* f) {
         BlockInput in;
         in.open(f);
         return in.fill(10) == 10 && !in.ended();
       }},
      {"text lines", "first line\nsecond, not ended",
       [](std::FILE* f) {
         TextLines lines;
         lines.open(f);
         const char* line = lines.next();
         const bool ok = line && std::string(line) == "first line\n";
         lines.close();
         return ok;
       }},
      {"tqb", tqb_bytes_but_last_block(33),
       [](std::FILE* f) {
         TQreader_tqb r;
         const bool ok = r.open(f) && r.next_event() == TQ_VERTEX;
         r.close(false);
         return ok;
       }},
      {"shapefile", shp_with_one_record(),
       [](std::FILE* f) {
         TQreader_shp r;
         const bool ok = r.open(f) && r.next_event() == TQ_VERTEX;
         r.close(false);
         return ok;
       }},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.reader);
    HeldPipe pipe(c.bytes);
    ASSERT_NE(pipe.stream(), nullptr);
    EXPECT_TRUE(c.read(pipe.stream()));
    EXPECT_FALSE(pipe.watchdog_closed()) << "waited for more than it needed";
    pipe.release();
  }
}

}  // namespace
