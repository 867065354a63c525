#pragma once
#include <cstdio>

#include "formats/format_factory.h"
#include "stream/tqreader.h"

template <>
struct FactorySide<TQreader> {
  static FormatRows<TQreader> rows();
  // The named file (through gzip when its name ends in ".gz") or stdin;
  // null after a message with its reason (a directory is refused).
  static std::FILE* open_stream(const char* file_name, bool binary);
  static void close_stream(std::FILE* stream);
  static void unknown_format(const char* format);
  static void opened(TQreader&, const FormatSettings&) {}
};

// Turns "-i" values (file name, format name) into one open reader.
using TQreaderFactory = FormatFactory<TQreader>;
extern template class FormatFactory<TQreader>;
