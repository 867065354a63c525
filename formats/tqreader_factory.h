#pragma once
#include <array>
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
  // The filters (-where, -spat); null: none.
  void set_filters(const char* where, const double* spat) {
    where_ = text_or_none(where);
    spat_.reset();
    if (spat) spat_ = std::array<double, 4>{spat[0], spat[1], spat[2], spat[3]};
  }
  bool filtered() const { return where_ || spat_; }
  // The GDAL driver that reads the input in place of the row's (a
  // shapefile read through GDAL under a filter); null: the row's.
  void set_driver(const char* driver) { driver_ = text_or_none(driver); }

  // An open reader owned by the caller (who closes it before destroying
  // it), or null after a message.
  std::unique_ptr<TQreader> open();

 private:
  std::optional<std::string> layer_, zfield_, select_, where_, driver_;
  std::optional<std::array<double, 4>> spat_;
};
