#pragma once
#include <string>

#include "lines/tqreader.h"

// Turns "-i" values (file name, format name) into one open reader.
class TQreaderFactory {
 public:
  void set_file_name(const char* name);
  void set_file_format(const char* format);
  // An open reader owned by the caller, or null after a message.
  TQreader* open();

  const char* file_name() const { return has_name_ ? name_.c_str() : nullptr; }
  const char* file_format() const { return has_format_ ? format_.c_str() : nullptr; }

 private:
  std::string name_, format_;
  bool has_name_ = false, has_format_ = false;
};
