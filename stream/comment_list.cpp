/*
 * Stores comment copies; the tenth finds size() + 1 equal to 10, so entries_ becomes 18.
 */
#include "stream/comment_list.h"

#include <cstring>

void CommentList::add(const char* text, std::size_t length) {
  if (entries_ == 0) entries_ = 10;
  if (size() + 1 == entries_) entries_ = 2 * size();
  items_.reserve(entries_);
  items_.emplace_back(text, length);
}

void CommentList::add(const char* text) { add(text, std::strlen(text)); }
