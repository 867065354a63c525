#pragma once
#include <cstdint>
#include <cstdio>

// Whether a run shows progress: always when `forced` (-progress), else
// only on a terminal for a named regular file of more than 64 MB, so that
// scripts, logs and pipes stay clean.
bool progress_wanted(bool forced, bool stderr_is_tty, bool input_is_named_regular_file,
                     int64_t size);

// Size of the regular file `name`, or -1 (missing, not regular, no name).
int64_t regular_file_size(const char* name);

// The read position of a descriptor (one lseek, no I/O), or -1 when it
// has none (pipes, -1). For a stdio stream that is its file position plus
// what stdio has buffered ahead: close enough for a meter.
int64_t fd_position(int fd);

// One line on a terminal, redrawn in place while the input is read:
// "  42% 123.4 MB/s 5678 kept". Without a total size the percentage
// becomes the megabytes read; without a position only the count is shown.
// MB are 10^6 bytes.
class Progress {
 public:
  // Seconds on a monotonic clock.
  using Clock = double (*)(void* ctx);
  static double monotonic_seconds(void* ctx);

  // `total_bytes` <= 0: unknown.
  explicit Progress(int64_t total_bytes, std::FILE* out = stderr, Clock clock = monotonic_seconds,
                    void* clock_ctx = nullptr);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Called once per event, or once per batch of `events`: looks at the
  // clock every kCallsPerCheck events and is true when the line is older
  // than a tenth of a second.
  bool due(int events = 1) {
    calls_ += events;
    if (calls_ < kCallsPerCheck) return false;
    calls_ = 0;
    return clock_(clock_ctx_) - last_draw_ >= kInterval;
  }
  // Redraws now; `bytes_read` < 0: unknown.
  void draw(int64_t bytes_read, int64_t kept);
  // due(), then draw() when it is.
  void update(int64_t bytes_read, int64_t kept) {
    if (due()) draw(bytes_read, kept);
  }
  // Erases the line, if one was drawn, so that the summary starts clean.
  void finish();

  static constexpr int kCallsPerCheck = 4096;
  static constexpr double kInterval = 0.1;

 private:
  int64_t total_;
  std::FILE* out_;
  Clock clock_;
  void* clock_ctx_;
  double start_, last_draw_;
  int calls_ = 0;
  bool drawn_ = false;
};
