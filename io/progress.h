#pragma once
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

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

// Where a run stands, as the progress line shows it; -1: unknown. What
// else a line may come to show (which input of how many) is a field more.
struct ProgressPoint {
  int64_t bytes_read = -1;
  int64_t features_read = -1;   // GDAL inputs: features read of
  int64_t features_total = -1;  // the layer's count, where known cheaply
  int64_t kept = 0;
};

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
  ~Progress();  // stops the ticker
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Called once per event, or once per batch of `calls` events: looks at
  // the clock every kCallsPerCheck calls (or check_every's) and is true
  // when the line is older than a tenth of a second.
  bool due(int calls = 1) {
    calls_ += calls;
    if (calls_ < calls_per_check_) return false;
    calls_ = 0;
    return clock_(clock_ctx_) - last_draw_ >= kInterval;
  }
  // Calls between looks at the clock: fewer where each call is a whole
  // feature rather than one element.
  void check_every(int calls) { calls_per_check_ = calls > 0 ? calls : 1; }
  // Redraws now; `bytes_read` < 0: unknown.
  void draw(int64_t bytes_read, int64_t kept);
  // Redraws now. Features read, where known, count instead of bytes:
  // "  42% 12345 of 29000 features 5678 kept", without a total
  // "  12345 features 5678 kept".
  void draw(const ProgressPoint& point);
  // While a writer finishes (a call that gives no news until it
  // returns): "  writing kept.geojson ... 3 s" drawn now and redrawn by
  // a thread of its own every tenth of a second until stop_ticking.
  void start_ticking(const std::string& doing);
  void stop_ticking();
  // due(), then draw() when it is.
  void update(int64_t bytes_read, int64_t kept) {
    if (due()) draw(bytes_read, kept);
  }
  // Several inputs: the line also says which one is read (1-based).
  void set_input(int64_t input, int64_t inputs) {
    input_ = input;
    inputs_ = inputs;
  }
  // Erases the line, if one was drawn, so that the summary starts clean.
  void finish();

  static constexpr int kCallsPerCheck = 4096;
  static constexpr int kPartsPerCheck = 16;  // parts: a feature each
  static constexpr double kInterval = 0.1;

 private:
  int64_t total_;
  std::FILE* out_;
  Clock clock_;
  void* clock_ctx_;
  double start_, last_draw_;
  int calls_ = 0;
  int calls_per_check_ = kCallsPerCheck;
  bool drawn_ = false;
  // The ticker and what it draws; the line is its own while it runs.
  void draw_ticking();
  std::thread ticker_;
  std::mutex tick_mutex_;
  std::condition_variable tick_stop_;
  bool ticking_ = false;
  std::string doing_;
  double tick_start_ = 0;
  int64_t input_ = 0, inputs_ = 0;  // inputs_ 0: one input
};
