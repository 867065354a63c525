#pragma once
#include <string>

#include "lines/tqwriter.h"

// Turns "-o" values (file name, format name) into one open writer.
class TQwriterFactory {
 public:
  // Also guesses the format from the name when none is stored yet.
  void set_file_name(const char* name);
  void set_file_format(const char* format);
  // An open writer owned by the caller, or null after a message. The
  // format is resolved before the output file is created or emptied.
  TQwriter* open();

  const char* file_name() const { return has_name_ ? name_.c_str() : nullptr; }
  const char* file_format() const { return has_format_ ? format_.c_str() : nullptr; }

 private:
  std::string name_, format_;
  bool has_name_ = false, has_format_ = false;
};
