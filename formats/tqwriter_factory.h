#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "formats/format_factory.h"
#include "stream/tqwriter.h"

template <>
struct FactorySide<TQwriter> {
  using Settings = WriterSettings;
  static FormatRows<TQwriter> rows();
  // The first stream of the settings' output set, else the named file or
  // stdout; null after a message. No compressed output.
  static std::FILE* open_stream(const WriterSettings& settings, bool binary);
  // A name open_stream refuses whatever the format: compressed output,
  // which is not provided.
  static bool refused_name(const char* file_name);
  static void close_stream(std::FILE* stream);
  static void unknown_format(const char* format);
  static void opened(TQwriter& writer, const WriterSettings& settings);
};

extern template class FormatFactory<TQwriter>;

// Turns "-o" values (file name, format name) into one open writer. The
// format is resolved before the output file is created or emptied.
class TQwriterFactory : public FormatFactory<TQwriter> {
 public:
  // Whether the input has M values to keep.
  void set_measured(bool measured) { measured_ = measured; }
  // Whether the input's own ID, which fills the output's, has 64-bit
  // integers.
  void set_wide_id(bool wide) { wide_id_ = wide; }
  // Whether the output gets the removed lines: the row's make_removed
  // builds it where it has one (a picture shows them pale).
  void set_removed(bool removed) { removed_ = removed; }
  // What the output is made from (null: unknown); a row may carry the
  // input's companion files over.
  void set_source(const char* name, const char* format) {
    source_name_ = text_or_none(name);
    source_format_ = text_or_none(format);
  }
  // The created set a named output is written to (see io/output_files.h);
  // its first stream becomes the row's stream. Without one a named output
  // is opened in place.
  void set_outputs(OutputSet* outputs) { outputs_ = outputs; }
  // The projection text a row writes beside its output (.prj).
  void set_projection(std::string text) { projection_ = std::move(text); }
  const std::string& projection() const { return projection_; }
  // The code page text a row writes beside its output (.cpg).
  void set_code_page(std::string text) { code_page_ = std::move(text); }
  const std::string& code_page() const { return code_page_; }
  // Through GDAL: which layer, and whether it goes into a container.
  void set_layer_plan(const LayerPlan& plan) { layer_plan_ = plan; }
  // Creation options (-lco, -dsco) and the geometry type (-nlt).
  void set_creation_options(std::vector<std::string> layer, std::vector<std::string> dataset,
                            bool multi_lines) {
    layer_options_ = std::move(layer);
    dataset_options_ = std::move(dataset);
    multi_lines_ = multi_lines;
  }

  // An open writer owned by the caller (who closes it before destroying
  // it), or null after a message.
  std::unique_ptr<TQwriter> open();

 private:
  std::optional<std::string> source_name_, source_format_;
  OutputSet* outputs_ = nullptr;
  std::string projection_, code_page_;
  std::optional<LayerPlan> layer_plan_;
  std::vector<std::string> layer_options_, dataset_options_;
  bool multi_lines_ = false;
  bool measured_ = false, wide_id_ = false, removed_ = false;
};

// The output format a GDAL driver name (-f) stands for, in any case: the
// row with that driver, or dorvex's own writer of the same files
// ("ESRI Shapefile" is shp, "KML" kml), else "ogr:NAME".
std::string format_of_driver(const char* driver);
