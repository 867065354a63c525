#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "formats/format_factory.h"
#include "stream/tqreader.h"

template <>
struct FactorySide<TQreader> {
  using Settings = ReaderSettings;
  static FormatRows<TQreader> rows();
  // The named file (through gzip when its name ends in ".gz") or stdin;
  // null after a message with its reason (a directory is refused).
  static std::FILE* open_stream(const ReaderSettings& settings, bool binary);
  static void close_stream(std::FILE* stream);
  static void unknown_format(const char* format);
  static void opened(TQreader&, const ReaderSettings&) {}
};

extern template class FormatFactory<TQreader>;

// Turns "-i" values (file name, format name) into one open reader.
class TQreaderFactory : public FormatFactory<TQreader> {
 public:
  // For readers that open by name: which layer, which field holds z.
  void set_layer(const char* layer) { layer_ = text_or_none(layer); }
  void set_zfield(const char* field) { zfield_ = text_or_none(field); }
  // The fields that travel (-select); null: all.
  void set_select(const char* names) { select_ = text_or_none(names); }

  // An open reader owned by the caller (who closes it before destroying
  // it), or null after a message.
  std::unique_ptr<TQreader> open();

 private:
  std::optional<std::string> layer_, zfield_, select_;
};
