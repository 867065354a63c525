/*
 * Decodes several inputs on worker threads and hands their parts to one consumer in input order.
 * Each worker claims an input, builds an InputDecoder for it and has fill() copy parts into blocks
 * until one is marked last, queueing them under that input's index. DecodePool::next() takes
 * blocks from the queue of the input asked for and recycles the one it gave before. One mutex
 * guards the queues, the spare blocks and the counters, and one condition variable signals every
 * change to them.
 */
#include "formats/input_decoder.h"

#include <cstring>
#include <utility>

#include "formats/tqreader_factory.h"
#include "io/messages.h"
#include "stream/coordinate_system.h"
#include "stream/polyline_parts.h"

void DecodedBlock::clear() {
  points.clear();
  measures.clear();
  ends.clear();
  starts_row.clear();
  values.clear();
  text.clear();
  opened.clear();
  said.clear();
  first = last = failed = m_seen = false;
  status = 0;
}

// Keeps a reference to the source and the bare transform pointer, so both must outlive the
// decoder. The flag keeps a null zfield distinct from an empty one.
InputDecoder::InputDecoder(const InputSource& source, const char* zfield, bool has_m,
                           const gdal::LonLatTransform* transform)
    : source_(source),
      zfield_(zfield ? zfield : ""),
      has_zfield_(zfield != nullptr),
      has_m_(has_m),
      transform_(transform) {}

InputDecoder::~InputDecoder() {
  // Closes a reader abandoned midway; after a last block reader_ is already null.
  if (reader_) reader_->close(true);
}

void InputDecoder::fill(DecodedBlock* block) {
  block->clear();
  std::string* outer = capture_messages(&block->said);
  // Dropped, so that the status taken at the end covers this call alone.
  take_captured_status();
  if (!started_) {
    started_ = true;
    block->first = true;
    TQreaderFactory factory;
    factory.set_file_name(source_.name.c_str());
    if (!source_.format.empty()) factory.set_file_format(source_.format.c_str());
    if (!source_.layer.empty()) factory.set_layer(source_.layer.c_str());
    if (has_zfield_) factory.set_zfield(zfield_.c_str());
    CoordinateSystem srs;  // checked already
    factory.set_coordinate_system(&srs);
    capture_messages(&block->opened);
    reader_ = factory.open();
    capture_messages(&block->said);
    if (reader_ && !dynamic_cast<PolylinePartsReader*>(reader_.get())) {
      reader_->close(true);
      reader_.reset();
    }
    if (!reader_) {
      block->failed = block->last = true;
      block->status = take_captured_status();
      capture_messages(outer);
      return;
    }
  }
  // Tested before each part, so a block may exceed 65536 points by up to one part.
  while (block->points.size() < 3 * kBlockPoints) {
    // One whole part at a time, so that a block ends where its points do.
    TQevent part;
    if (reader_->next_events(&part, 1) != 1 || part.type != TQ_PART) {
      block->last = true;
      break;
    }
    const int32_t n = part.idx[1];
    const std::size_t at = block->points.size();
    block->points.resize(at + 3 * static_cast<std::size_t>(n));
    std::memcpy(block->points.data() + at, part.points,
                3 * static_cast<std::size_t>(n) * sizeof(double));
    if (transform_ && !transform_->apply(block->points.data() + at, n, 3)) {
      // A part that cannot be taken to -t_srs's system is left out.
      if (!untransformable_++)
        message(
            "ERROR: a point of '%s' cannot be transformed to -t_srs's system; its parts are "
            "left out\n",
            source_.label().c_str());
      raise_exit_status(kExitData);
      // Takes the points back before anything else is recorded, so measures, ends and starts_row
      // stay in step with points.
      block->points.resize(at);
      continue;
    }
    if (has_m_) {
      for (int32_t i = 0; i < n; ++i)
        block->measures.push_back(part.measures ? part.measures[i] : 0);
    }
    // Cumulative: parts of 4 and 3 points give ends 4 and 7.
    block->ends.push_back(static_cast<int32_t>(block->points.size() / 3));
    const AttributeRows* rows = reader_->attributes;
    const int64_t serial = rows && reader_->row >= 0 ? rows->serial(reader_->row) : -2;
    // serial_ outlives the block, so a feature split between blocks has its values only in the
    // earlier one, and the later may begin with -1. A part without a row (-2) always starts a
    // feature, with no values.
    if (serial != -2 && serial == serial_) {
      block->starts_row.push_back(-1);
      continue;
    }
    serial_ = serial;
    block->starts_row.push_back(static_cast<int32_t>(block->values.size()));
    if (serial == -2) continue;
    for (std::size_t f = 0; f < rows->fields().size(); ++f) {
      FieldValue v;
      rows->value(reader_->row, static_cast<int>(f), &v);
      if (v.tag == FieldValue::Tag::kText) {
        // An offset stays right when text reallocates as it grows: after 5 bytes, the next value
        // gets 5.
        v.integer = static_cast<int64_t>(block->text.size());
        block->text.append(v.text, v.length);
        v.text = nullptr;
      }
      block->values.push_back(v);
    }
  }
  if (block->last) {
    reader_->close(true);
    block->m_seen = reader_->m_seen;
    reader_.reset();
  }
  block->status = take_captured_status();
  capture_messages(outer);
}

DecodePool::DecodePool(const std::vector<InputSource>& inputs, const char* zfield, bool has_m,
                       int jobs,
                       const std::vector<std::unique_ptr<gdal::LonLatTransform>>& transforms)
    : inputs_(inputs),
      transforms_(transforms),
      zfield_(zfield ? zfield : ""),
      has_zfield_(zfield != nullptr),
      has_m_(has_m),
      jobs_(static_cast<std::size_t>(jobs)),
      queues_(inputs.size()) {
  const std::size_t n = jobs_ < inputs.size() ? jobs_ : inputs.size();
  for (std::size_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

DecodePool::~DecodePool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::unique_ptr<DecodedBlock> DecodePool::spare() {
  if (free_.empty()) return std::make_unique<DecodedBlock>();
  std::unique_ptr<DecodedBlock> b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void DecodePool::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] {
      // With 4 jobs and input 2 being read, inputs up to 5 may start.
      return stop_ || (next_input_ < inputs_.size() && next_input_ < reading_ + jobs_);
    });
    if (stop_) return;
    const std::size_t k = next_input_++;
    InputDecoder decoder(inputs_[k], has_zfield_ ? zfield_.c_str() : nullptr, has_m_,
                         transforms_.empty() ? nullptr : transforms_[k].get());
    for (bool last = false; !last;) {
      std::unique_ptr<DecodedBlock> block = spare();
      // Decoding runs unlocked, so workers proceed in parallel and next() can take blocks
      // meanwhile.
      lock.unlock();
      decoder.fill(block.get());
      last = block->last;
      lock.lock();
      // Waits with the block already decoded, so an input can hold one block beyond its full
      // queue.
      changed_.wait(lock, [&] { return stop_ || queues_[k].blocks.size() < kBlocksAhead; });
      if (stop_) return;
      queues_[k].blocks.push_back(std::move(block));
      changed_.notify_all();
    }
  }
}

// Waits until input k has a block. After k's last block, ask for a later input: nothing more is
// queued for k, and the wait would not end.
DecodedBlock* DecodePool::next(std::size_t k) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (taken_) {
    const bool was_last = taken_->last;
    free_.push_back(std::move(taken_));
    if (was_last) ++reading_;
  }
  // Must precede the wait: with one job, input 1 cannot start until reading_ is 1.
  reading_ = k;  // earlier inputs are done with
  changed_.notify_all();
  changed_.wait(lock, [&] { return !queues_[k].blocks.empty(); });
  taken_ = std::move(queues_[k].blocks.front());
  queues_[k].blocks.pop_front();
  // Wakes a worker held back by this queue being full.
  changed_.notify_all();
  return taken_.get();
}
