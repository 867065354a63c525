#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The cut in units when neither -seg nor -len sets one.
constexpr float kDefaultMinLength = 5;

// One side of the run as the command line names it ("-i" or "-o").
struct FileOption {
  std::optional<std::string> name;    // none: standard input or output
  std::optional<std::string> format;  // none: guessed from the name
  bool standard = false;              // named "-": standard input or output
  bool given() const { return name || format || standard; }
};

// Everything the command line sets; run() reads nothing else.
struct Options {
  FileOption input, output;
  int32_t min_segments = 0;  // 0: not set
  double min_length = 0;     // the -len value, sign dropped; 0: not set
  bool compact = false;
  FileOption removed;                 // -removed NAME: where the removed components go
  bool quiet = false;                 // -q: no threshold announcement, no summary
  bool progress = false;              // -progress: the progress line even off a terminal
  std::optional<std::string> layer;   // -layer: of a GDAL input
  std::optional<std::string> s_srs;   // -s_srs: the input's coordinate system
  std::optional<std::string> t_srs;   // -t_srs: the system the outputs are written in
  std::optional<std::string> zfield;  // -zfield: the field that gives z
  std::optional<std::string> select;  // -select: the fields that travel
  std::optional<std::string> nln;     // -nln: the layer a GDAL output writes
  bool overwrite = false;             // -overwrite: replace that layer in a container
  bool append = false;                // -append: add to that layer in a container
  bool join = false;                  // -join: parts of GIS inputs meet at their ends
  std::optional<double> snap;         // -snap D (implies -join): ends within D meet
  // -lco, -dsco NAME=VALUE, in the order given: creation options of every
  // GDAL output (the later of two equal names wins); -lco PLACEMARK for KML.
  std::vector<std::string> layer_options, dataset_options;
  std::optional<std::string> where;           // -where: an OGR SQL attribute filter
  std::optional<std::array<double, 4>> spat;  // -spat xmin ymin xmax ymax
  bool multi_lines = false;                   // -nlt MULTILINESTRING: GDAL outputs' type

  // Several inputs as one stream.
  std::vector<std::string> inputs;      // -inputs NAME...
  std::optional<std::string> srcfield;  // -srcfield: the field naming each feature's source
  int jobs = 1;                         // -j N: inputs decoded at once; 0: every core
  std::optional<std::string> border;    // -border NAME: where components on the edge go
  bool has_extent = false;              // -extent xmin ymin xmax ymax: the run's edge
  double extent[4] = {0, 0, 0, 0};
};

// Reads the command line; a bad one ends in the usage error. "-h" or
// "--help" anywhere an option can stand prints the usage on standard
// output and ends the process with status 0.
Options parse_options(int argc, char** argv);

// Prints the usage text and ends the process with status 1 (through the
// fatal hook).
[[noreturn]] void usage_error();
