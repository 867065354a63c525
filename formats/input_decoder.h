#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "formats/many_inputs.h"
#include "stream/attributes.h"
#include "stream/srs.h"
#include "stream/tqreader.h"

// Parts of one input, decoded: what the cleaner's thread needs of them,
// copied out of the reader so that a worker thread can fill it.
struct DecodedBlock {
  std::vector<double> points;    // x, y, z of every part, one after another
  std::vector<double> measures;  // one M a point, when the run has M
  std::vector<int32_t> ends;     // part k ends at point ends[k] (exclusive)
  // Part k starts a feature whose values start at values[starts_row[k]];
  // -1: it belongs to the feature of the part before it.
  std::vector<int32_t> starts_row;
  // The input's own fields of each feature started here, in order; a text
  // value's bytes are in `text` from offset `integer` (the pointer is set
  // by whoever reads them).
  std::vector<FieldValue> values;
  std::string text;
  std::string opened;  // what opening the input said (first block only)
  std::string said;    // what reading it said
  bool first = false, last = false;
  bool failed = false;  // the input could not be opened again
  bool m_seen = false;  // last block: the input had an M other than 0
  int status = 0;       // the largest exit status its reading raised

  void clear();
};

// Reads one input of a run over several into blocks, in its order.
class InputDecoder {
 public:
  // `transform` (null: none) takes every point to the run's system.
  InputDecoder(const InputSource& source, const char* zfield, bool has_m,
               const gdal::LonLatTransform* transform = nullptr);
  InputDecoder(const InputDecoder&) = delete;
  InputDecoder& operator=(const InputDecoder&) = delete;
  ~InputDecoder();

  // Decodes the next parts (about kBlockPoints points) into *block,
  // whose messages and status are this call's; the input is opened by
  // the first call and closed by the one that sets block->last.
  void fill(DecodedBlock* block);

  static constexpr std::size_t kBlockPoints = 1 << 16;

 private:
  const InputSource& source_;
  std::string zfield_;
  bool has_zfield_, has_m_;
  const gdal::LonLatTransform* transform_;
  std::unique_ptr<TQreader> reader_;
  bool started_ = false;
  int64_t serial_ = -1;          // of the reader's row the last values came from
  int64_t untransformable_ = 0;  // parts left out
};

// Decodes the inputs on `jobs` threads, at most `jobs` inputs ahead of
// the one taken, each held to a few blocks, and hands the blocks over in
// input order.
class DecodePool {
 public:
  // `transforms`: by input, or empty.
  DecodePool(const std::vector<InputSource>& inputs, const char* zfield, bool has_m, int jobs,
             const std::vector<std::unique_ptr<gdal::LonLatTransform>>& transforms);
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;
  ~DecodePool();  // stops the workers

  // The next block of input `k`, taken in order (k never goes back);
  // owned by the pool, valid until the next call.
  DecodedBlock* next(std::size_t k);

 private:
  static constexpr std::size_t kBlocksAhead = 4;
  struct Queue {
    std::deque<std::unique_ptr<DecodedBlock>> blocks;
  };
  void work();
  std::unique_ptr<DecodedBlock> spare();  // under mutex_

  const std::vector<InputSource>& inputs_;
  const std::vector<std::unique_ptr<gdal::LonLatTransform>>& transforms_;
  std::string zfield_;
  bool has_zfield_, has_m_;
  std::size_t jobs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Queue> queues_;
  std::vector<std::unique_ptr<DecodedBlock>> free_;
  std::unique_ptr<DecodedBlock> taken_;
  std::size_t next_input_ = 0;  // the next input a worker starts
  std::size_t reading_ = 0;     // the input the blocks are taken of
  bool stop_ = false;
  std::vector<std::thread> workers_;
};
