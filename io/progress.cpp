/*
 * Formats one status line and rewrites it in place on the given stream. The caller's loop asks for
 * a redraw with its current counts, and each redraw restarts the interval that due() measures.
 * While a slow call blocks, start_ticking() hands the line to a thread that redraws elapsed time.
 * That thread shares the stream and `drawn_` with the caller, so stop_ticking() must join it
 * before draw() or finish() runs.
 */
#include "io/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <ctime>

namespace {
constexpr int64_t kMinimumSize = int64_t{64} * 1000 * 1000;
}  // namespace

bool progress_wanted(bool forced, bool stderr_is_tty, bool input_is_named_regular_file,
                     int64_t size) {
  if (forced) return true;
  return stderr_is_tty && input_is_named_regular_file && size > kMinimumSize;
}

int64_t regular_file_size(const char* name) {
  struct stat st;
  if (!name || ::stat(name, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t fd_position(int fd) {
  if (fd < 0) return -1;
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

double Progress::monotonic_seconds(void*) {
  timespec t;
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

Progress::Progress(int64_t total_bytes, std::FILE* out, Clock clock, void* clock_ctx)
    : total_(total_bytes), out_(out), clock_(clock), clock_ctx_(clock_ctx) {
  // Counting from construction, due() first turns true a full interval later, so a shorter run
  // draws nothing through update().
  start_ = last_draw_ = clock_(clock_ctx_);
}

// Destroying a std::thread that is still joinable ends the process, and the ticker uses this
// object's members.
Progress::~Progress() { stop_ticking(); }

void Progress::draw(int64_t bytes_read, int64_t kept) {
  ProgressPoint point;
  point.bytes_read = bytes_read;
  point.kept = kept;
  draw(point);
}

void Progress::draw(const ProgressPoint& point) {
  const int64_t bytes_read = point.bytes_read, kept = point.kept;
  const double now = clock_(clock_ctx_);
  last_draw_ = now;
  char text[128];
  int n = 0;
  if (point.features_read >= 0) {
    const int64_t done = point.features_read, total = point.features_total;
    if (total > 0) {
      // Integer division rounds down: 12345 of 29000 gives 42. A count that runs past the total
      // stays at 100.
      const int64_t percent = done >= total ? 100 : done * 100 / total;
      n = std::snprintf(text, sizeof text, "  %3" PRId64 "%% %" PRId64 " of %" PRId64 " features",
                        percent, done, total);
    } else {
      n = std::snprintf(text, sizeof text, "  %" PRId64 " features", done);
    }
    if (n < 0) n = 0;
  } else if (bytes_read >= 0) {
    const double elapsed = now - start_;
    // The average since construction, not the current speed; zero elapsed time gives 0 instead of
    // a division by zero.
    const double rate = elapsed > 0 ? static_cast<double>(bytes_read) / elapsed / 1e6 : 0.0;
    if (total_ > 0) {
      const int64_t percent = bytes_read >= total_ ? 100 : bytes_read * 100 / total_;
      n = std::snprintf(text, sizeof text, "  %3" PRId64 "%% %.1f MB/s", percent, rate);
    } else {
      n = std::snprintf(text, sizeof text, "  %.1f MB %.1f MB/s",
                        static_cast<double>(bytes_read) / 1e6, rate);
    }
    if (n < 0) n = 0;
  }
  const int m =
      std::snprintf(text + n, sizeof text - n, " %s%" PRId64 " kept", n == 0 ? " " : "", kept);
  // snprintf returns the untruncated length, so this check keeps `text + n + m` inside the buffer.
  if (inputs_ > 0 && m > 0 && n + m < static_cast<int>(sizeof text))
    std::snprintf(text + n + m, sizeof text - n - m, ", input %" PRId64 " of %" PRId64, input_,
                  inputs_);
  std::fprintf(out_, "\r%s\033[K", text);
  std::fflush(out_);
  drawn_ = true;
}

void Progress::finish() {
  if (!drawn_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  drawn_ = false;
}

void Progress::draw_ticking() {
  const double elapsed = clock_(clock_ctx_) - tick_start_;
  std::fprintf(out_, "\r  %s ... %.0f s\033[K", doing_.c_str(), elapsed > 0 ? elapsed : 0.0);
  std::fflush(out_);
  drawn_ = true;
}

void Progress::start_ticking(const std::string& doing) {
  stop_ticking();
  doing_ = doing;
  tick_start_ = clock_(clock_ctx_);
  draw_ticking();
  // Set before the thread exists; otherwise its first wait could see false and end at once.
  ticking_ = true;
  ticker_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(tick_mutex_);
    // A timeout yields false and redraws; a cleared `ticking_` yields true and ends the loop.
    while (!tick_stop_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !ticking_; }))
      draw_ticking();
  });
}

void Progress::stop_ticking() {
  if (!ticker_.joinable()) return;
  {
    // Changing the flag under the mutex keeps the wakeup from falling between the ticker's check
    // and its wait. The lock must be released before join(), since the ticker needs it to leave
    // the wait.
    std::lock_guard<std::mutex> lock(tick_mutex_);
    ticking_ = false;
  }
  tick_stop_.notify_all();
  ticker_.join();
}
