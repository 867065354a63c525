#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "io/run_context.h"

// A writer's own output buffer, handed to the stream in blocks of 64 KB
// instead of one library call per element. Errors stay with the stream
// (ferror), where the writer's close finds them. Open buffers are also
// written out when the program exits early (fatal), so that the stream
// gets everything it would have had without the buffer.
class BlockOutput {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  static constexpr std::size_t kMaxPiece = 4096;  // the most one room() call may fill

  BlockOutput() = default;
  BlockOutput(const BlockOutput&) = delete;
  BlockOutput& operator=(const BlockOutput&) = delete;
  ~BlockOutput() {  // a writer never closed leaves its bytes as stdio would
    spill();
    detach();
  }

  void open(std::FILE* stream) {
    if (!buffer_) buffer_.reset(new char[kBlock + kMaxPiece]);
    stream_ = stream;
    used_ = 0;
    spilled_ = 0;
    attach();
  }

  // Room for up to kMaxPiece bytes at the end of the buffer; commit(end)
  // takes what was written there.
  char* room() { return buffer_.get() + used_; }
  void commit(char* end) {
    used_ = static_cast<std::size_t>(end - buffer_.get());
    if (used_ >= kBlock) spill();
  }

  // Any text, in pieces the buffer takes.
  void put(const char* text, std::size_t n) {
    while (n > 0) {
      const std::size_t piece = n < kMaxPiece ? n : kMaxPiece;
      char* at = room();
      std::memcpy(at, text, piece);
      commit(at + piece);
      text += piece;
      n -= piece;
    }
  }

  // Hands the buffered bytes to the stream.
  void spill() {
    if (used_ && stream_) std::fwrite(buffer_.get(), 1, used_, stream_);
    spilled_ += static_cast<int64_t>(used_);
    used_ = 0;
  }

  // Bytes handed to the stream since open.
  int64_t spilled() const { return spilled_; }

  // Spills and forgets the stream; the caller flushes and closes it.
  void close() {
    spill();
    stream_ = nullptr;
    detach();
  }

 private:
  static BlockOutput*& open_list() { return run_context().open_block_outputs; }
  static void spill_all() {
    for (BlockOutput* b = open_list(); b; b = b->next_) b->spill();
  }

  void attach() {
    if (attached_) return;
    RunContext& context = run_context();
    if (!context.block_spill_registered)
      context.block_spill_registered = std::atexit(spill_all) == 0;
    next_ = open_list();
    if (next_) next_->prev_ = this;
    prev_ = nullptr;
    open_list() = this;
    attached_ = true;
  }
  void detach() {
    if (!attached_) return;
    if (prev_)
      prev_->next_ = next_;
    else
      open_list() = next_;
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    attached_ = false;
  }

  std::unique_ptr<char[]> buffer_;
  std::FILE* stream_ = nullptr;
  std::size_t used_ = 0;
  int64_t spilled_ = 0;
  BlockOutput* prev_ = nullptr;
  BlockOutput* next_ = nullptr;
  bool attached_ = false;
};
