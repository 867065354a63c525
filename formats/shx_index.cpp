/*
 * Looks up record offsets in a .shx opened on first use; after a failed open it stays unused until
 * reset.
 */
#include "formats/shx_index.h"

#include <sys/types.h>

#include <utility>

#include "formats/shp_layout.h"
#include "io/byte_order.h"

using byte_order::load_be;
using namespace shp_layout;

void ShxIndex::reset(std::string name) {
  close();
  name_ = std::move(name);
  tried_ = false;
}

void ShxIndex::close() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

int64_t ShxIndex::offset(int32_t ordinal) {
  if (!tried_) {
    tried_ = true;
    if (!name_.empty()) file_ = std::fopen(name_.c_str(), "rb");
    unsigned char h[kHeaderBytes];
    if (file_ && (std::fread(h, 1, sizeof h, file_) != sizeof h ||
                  load_be<int32_t>(h + kFileCodeAt) != kFileCode))
      close();
  }
  unsigned char entry[kIndexRecordBytes];
  // Entries have a fixed size, so record 3 sits at byte 100 + 8 * 2 = 116.
  if (!file_ ||
      ::fseeko(file_, kHeaderBytes + kIndexRecordBytes * static_cast<off_t>(ordinal - 1),
               SEEK_SET) != 0 ||
      std::fread(entry, 1, sizeof entry, file_) != sizeof entry)
    return -1;
  return 2 * static_cast<int64_t>(load_be<int32_t>(entry));
}

int64_t ShxIndex::next_after(int32_t record, int64_t start) {
  if (offset(record) != start) return -1;
  const int64_t next = offset(record + 1);
  // Seeking past the end succeeds and the short read sets end-of-file, telling a finished index
  // from a failed read; file_ is non-null here, since the offset matched above came from it.
  if (next < 0 && std::feof(file_)) return kLastRecord;
  return next > start ? next : -1;
}
