/*
 * Turns the command line into an Options value, or ends the program with a message and the usage
 * text. parse_options() first answers --version, --formats and help, then runs parse_pass() twice
 * over the same arguments: once for the input and output rows, once for the settings rows. Both
 * passes look arguments up in the kOptions table, whose rows name the function that stores the
 * value; -inputs and -extent are handled outside it. Checks that involve several options come
 * after the pass that fills them, so the order on the command line does not matter to them. Value
 * parsers report a mistake with message() and then call usage_error(), and the code after such a
 * call counts on it not returning.
 */
#include "cli/options.h"

#include <strings.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "formats/gdal_backend.h"
#include "formats/tqreader_factory.h"
#include "formats/tqwriter_factory.h"
#include "io/messages.h"

namespace {

constexpr const char* kContact = "dorvex-maintainers@lists.dorvex.org";

// Reads a whole decimal number and clamps it to the int32_t range instead of refusing it. Empty
// text and trailing characters are errors, so "10x" is refused; a negative number passes through
// unchanged.
int32_t parse_segments(const char* option, const char* text) {
  char* end = nullptr;
  // Base 10 is fixed: "010" is ten, and "0x10" stops at the x and is refused below.
  const long long v = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0') {
    message("ERROR: option '%s' needs a number\n", option);
    usage_error();
  }
  // strtoll itself saturates at the long long limits, so a number with too many digits also ends
  // up here: 3000000000 and a string of thirty nines both become 2147483647.
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The length itself, not its square: a tiny threshold stays a threshold
// and a huge one stays finite.
double parse_length(const char* option, const char* text) {
  char* end = nullptr;
  const double x = std::strtod(text, &end);
  // isfinite refuses what strtod accepts as words ("inf", "nan") and what overflows a double, such
  // as 1e999.
  if (end == text || *end != '\0' || !std::isfinite(x)) {
    message("ERROR: option '%s' needs a number\n", option);
    usage_error();
  }
  // The sign is dropped, not refused: "-len -5" means 5.
  return std::fabs(x);
}

// A count of threads: a whole number, 0 or more.
int parse_jobs(const char* option, const char* text) {
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // An overflowing number saturates to a large positive or negative long long, so it is either
  // capped below or refused here as negative.
  if (end == text || *end != '\0' || v < 0) {
    message("ERROR: option '%s' needs a number of threads, 0 or more (0: every core)\n", option);
    usage_error();
  }
  // Capped before the cast, so the value fits an int: 5000 becomes 1024, and 0 is passed on as it
  // is.
  return v > 1024 ? 1024 : static_cast<int>(v);
}

// A coordinate as given: any finite double, its sign kept.
double parse_coordinate(const char* option, const char* text) {
  char* end = nullptr;
  const double x = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(x)) {
    // The text speaks of four numbers because the one caller reads the four values of -extent
    // through this function, one at a time.
    message("ERROR: option '%s' needs four numbers (xmin ymin xmax ymax)\n", option);
    usage_error();
  }
  return x;
}

// Input and output are read in a first pass over the arguments, so that
// a missing one is said before any other complaint; the rest follow.
enum class Pass { kFiles, kSettings };

// One option of the command line: find_option() picks the row by `name` and `prefix`, parse_pass()
// fetches the value and calls the row's function. A row sets either `apply` or `apply_values`;
// when `apply_values` is set it is the one called, and `apply` may be null.
struct OptionRow {
  const char* name;
  bool prefix;       // matches longer arguments too; the rest is the value
  bool takes_value;  // the next argument is the value
  Pass pass;
  // `option` is the argument as typed, for messages. `value` is the next argument, the rest of the
  // argument for a prefix row, or null for a plain flag, so a flag's function must not read it.
  void (*apply)(Options& o, const char* option, const char* value);
  // Rows of several values: how many, and what takes them (apply is then unused).
  int values = 1;
  // `values` points at the first value inside argv; parse_pass() has checked that all of them
  // exist before the call.
  void (*apply_values)(Options& o, const char* option, char* const* values) = nullptr;
};

// Shared by three spellings of the option. Each use overwrites the one before, so the last one
// given counts.
void set_segments(Options& o, const char* option, const char* value) {
  o.min_segments = parse_segments(option, value);
}

void set_length(Options& o, const char* option, const char* value) {
  o.min_length = parse_length(option, value);
}

// NAME=VALUE with a name, as GDAL's creation options are written.
void add_creation_option(std::vector<std::string>& to, const char* option, const char* value) {
  // The first '=' ends the name, so the value may hold more of them. "=EACH" is refused because
  // the name is empty, while "PLACEMARK=" passes with an empty value.
  const char* eq = std::strchr(value, '=');
  if (!eq || eq == value) {
    message("ERROR: option '%s' needs NAME=VALUE, not '%s'\n", option, value);
    usage_error();
  }
  // Kept whole and appended, so repeated options add up in the order given instead of replacing
  // each other.
  to.emplace_back(value);
}

// Fills a local box in the order xmin, ymin, xmax, ymax and stores it only when all four numbers
// are finite and in order.
void set_box(Options& o, const char* option, char* const* values) {
  std::array<double, 4> box;
  for (int k = 0; k < 4; ++k) {
    char* end = nullptr;
    box[k] = std::strtod(values[k], &end);
    if (end == values[k] || *end != '\0' || !std::isfinite(box[k])) {
      message("ERROR: option '%s' needs a number\n", option);
      usage_error();
    }
  }
  // Equal bounds are allowed here, so "5 5 5 5" is a valid box that is a single point; -extent,
  // checked in parse_options(), demands a real width and height.
  if (box[0] > box[2] || box[1] > box[3]) {
    message("ERROR: option '%s' needs xmin ymin xmax ymax, the minimum first\n", option);
    usage_error();
  }
  o.spat = box;
}

// ogr2ogr's -nlt, for the two types a polyline can be written as; z is
// always written, so the names with Z (or 25D) are the same types.
void set_line_type(Options& o, const char* option, const char* value) {
  // Works on a copy so that the error message can still quote the value as typed.
  std::string type = value;
  for (const char* z : {"Z", "25D"}) {
    const std::size_t n = std::strlen(z);
    // The size test keeps a bare "Z" from shrinking to nothing. At most one suffix goes:
    // "LineString25D" becomes "LineString" and matches below, while "LINESTRING Z" leaves a
    // trailing space and is refused.
    if (type.size() > n && ::strcasecmp(type.c_str() + type.size() - n, z) == 0) {
      type.resize(type.size() - n);
      break;
    }
  }
  if (::strcasecmp(type.c_str(), "LINESTRING") == 0) {
    o.multi_lines = false;
  } else if (::strcasecmp(type.c_str(), "MULTILINESTRING") == 0) {
    o.multi_lines = true;
  } else {
    message("ERROR: option '%s' takes LINESTRING or MULTILINESTRING, not '%s'\n", option, value);
    usage_error();
  }
}

// "-" names the standard stream, as in every filter.
void set_name(FileOption& f, const char* value) {
  // Name and standard stream replace each other, so the last use wins: after "-i a.tqa -i -" the
  // name is gone, and after "-i - -i a.tqa" `standard` is false again.
  f.standard = std::strcmp(value, "-") == 0;
  if (f.standard)
    f.name.reset();
  else
    f.name = value;
}

// Whole-argument rows are tried before prefix rows.
const OptionRow kOptions[] = {
    {"-i", false, true, Pass::kFiles,
     [](Options& o, const char*, const char* v) { set_name(o.input, v); }},
    {"-i", true, false, Pass::kFiles,
     [](Options& o, const char*, const char* v) { o.input.format = v; }},
    {"-o", false, true, Pass::kFiles,
     [](Options& o, const char*, const char* v) { set_name(o.output, v); }},
    {"-o", true, false, Pass::kFiles,
     [](Options& o, const char*, const char* v) { o.output.format = v; }},
    // GDAL's driver names, as ogr2ogr takes them.
    {"-f", false, true, Pass::kFiles,
     [](Options& o, const char*, const char* v) { o.output.format = format_of_driver(v); }},
    {"-seg", false, true, Pass::kSettings, set_segments},
    {"-segment", false, true, Pass::kSettings, set_segments},
    {"-segments", false, true, Pass::kSettings, set_segments},
    {"-len", false, true, Pass::kSettings, set_length},
    {"-length", false, true, Pass::kSettings, set_length},
    {"-compact", false, false, Pass::kSettings,
     [](Options& o, const char*, const char*) { o.compact = true; }},
    {"-removed", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.removed.name = v; }},
    {"-q", false, false, Pass::kSettings,
     [](Options& o, const char*, const char*) { o.quiet = true; }},
    {"-progress", false, false, Pass::kSettings,
     [](Options& o, const char*, const char*) { o.progress = true; }},
    {"-layer", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.layer = v; }},
    {"-s_srs", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.s_srs = v; }},
    {"-t_srs", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.t_srs = v; }},
    {"-zfield", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.zfield = v; }},
    {"-select", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.select = v; }},
    {"-nln", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.nln = v; }},
    // Whole words, before "-o" as a prefix could take them for a format.
    {"-overwrite", false, false, Pass::kSettings,
     [](Options& o, const char*, const char*) { o.overwrite = true; }},
    {"-append", false, false, Pass::kSettings,
     [](Options& o, const char*, const char*) { o.append = true; }},
    {"-join", false, false, Pass::kSettings,
     [](Options& o, const char*, const char*) { o.join = true; }},
    {"-srcfield", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.srcfield = v; }},
    {"-border", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.border = v; }},
    {"-j", false, true, Pass::kSettings,
     [](Options& o, const char* option, const char* v) { o.jobs = parse_jobs(option, v); }},
    {"-snap", false, true, Pass::kSettings,
     [](Options& o, const char* option, const char* v) {
       // Goes through parse_length(), so a negative distance loses its sign and a distance of 0 is
       // accepted.
       o.snap = parse_length(option, v);
       // Snapping implies joining. This also satisfies the check that -border needs -join,
       // wherever -snap stands on the line.
       o.join = true;
     }},
    {"-lco", false, true, Pass::kSettings,
     [](Options& o, const char* option, const char* v) {
       add_creation_option(o.layer_options, option, v);
     }},
    {"-dsco", false, true, Pass::kSettings,
     [](Options& o, const char* option, const char* v) {
       add_creation_option(o.dataset_options, option, v);
     }},
    {"-where", false, true, Pass::kSettings,
     [](Options& o, const char*, const char* v) { o.where = v; }},
    {"-spat", false, true, Pass::kSettings, nullptr, 4, set_box},
    {"-nlt", false, true, Pass::kSettings, set_line_type},
};

// Compared before the table is searched, because the "-i" prefix row would otherwise take
// "-inputs" for an input format called "nputs".
constexpr const char* kInputsOption = "-inputs";
constexpr const char* kExtentOption = "-extent";

// Looks through the table twice, so that the order of its rows cannot let a prefix hide a whole
// word: "-overwrite" finds its own row and not "-o" with a format. "-itqb" has no row of its own
// and falls to the "-i" prefix. Null means that no row fits, which cannot happen for an argument
// starting with -i or -o.
const OptionRow* find_option(const char* arg) {
  for (const OptionRow& row : kOptions)
    if (!row.prefix && std::strcmp(arg, row.name) == 0) return &row;
  for (const OptionRow& row : kOptions)
    if (row.prefix && std::strncmp(arg, row.name, std::strlen(row.name)) == 0) return &row;
  return nullptr;
}

// The argument after `i` (the first of `n`), or the needs-a-value usage error.
const char* value_of(int argc, char** argv, int i, int n = 1) {
  // The last value sits at i + n, which must be below argc: with argc 3 and the option at 1, one
  // value fits and two do not. What the value looks like is not checked, so in "-i -o" the input's
  // name is "-o".
  if (i + n >= argc) {
    message("ERROR: option '%s' needs a value\n", argv[i]);
    usage_error();
  }
  return argv[i + 1];
}

// Applies the rows of `pass`; the others are passed over (with their value
// in the second pass, which also refuses what no row knows).
void parse_pass(int argc, char** argv, Pass pass, Options& options) {
  // True while the previous argument looked up in the table had no row; it lets the first pass
  // tell a stray file name from the value of an unknown option.
  bool after_unknown = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Every argument after it is an input (what a shell glob gives).
    if (std::strcmp(arg, kInputsOption) == 0) {
      if (i + 1 >= argc) {
        message("ERROR: option '%s' needs a value\n", arg);
        usage_error();
      }
      // Stored in the first pass alone, since the check for a missing input runs before the
      // second. Both passes stop here, so nothing after -inputs is read as an option.
      if (pass == Pass::kFiles) options.inputs.assign(argv + i + 1, argv + argc);
      break;
    }
    // Four numbers follow it.
    if (std::strcmp(arg, kExtentOption) == 0) {
      // Tested in both passes, so a cut-off -extent is reported before a missing input is; the
      // numbers themselves are read in the second pass.
      if (i + 4 >= argc) {
        message("ERROR: option '%s' needs four numbers (xmin ymin xmax ymax)\n", arg);
        usage_error();
      }
      if (pass == Pass::kSettings) {
        for (int k = 0; k < 4; ++k) options.extent[k] = parse_coordinate(arg, argv[i + 1 + k]);
        options.has_extent = true;
      }
      // Steps over the four values whichever pass this is; otherwise a negative coordinate such as
      // -90 would be looked up as an option.
      i += 4;
      continue;
    }
    const OptionRow* row = find_option(arg);
    // Saved before the flag is overwritten for this argument. In "-foo bar" the first pass stays
    // silent about "bar", and the second one then names "-foo" as the culprit.
    const bool follows_unknown = after_unknown;
    after_unknown = !row;
    if (!row) {
      // A bare name where an option should stand: most often an input or
      // output given without -i or -o, which is said before anything else
      // (but after an unknown option, whose value it may be).
      const bool bare = arg[0] != '-' || arg[1] == '\0';
      // Only the first pass speaks of an unexpected argument, since it sees the line first. A lone
      // "-" and an empty argument count as bare too.
      if (pass == Pass::kFiles && bare && !follows_unknown) {
        message("ERROR: unexpected argument '%s' (the input is given with -i NAME)\n", arg);
        usage_error();
      }
      if (pass == Pass::kSettings) {
        message("ERROR: unknown option '%s'\n", arg);
        usage_error();
      }
      continue;
    }
    // The value must be skipped with its option: without that, the 10 of "-seg 10" would be
    // reported in the first pass as an unexpected argument. If the value is missing, `i` runs past
    // argc and the loop ends; the pass that owns the row reports it.
    if (row->pass != pass) {
      if (row->takes_value) i += row->values;
      continue;
    }
    if (row->apply_values) {
      // Called for its check alone; the function below gets the address of the first value and
      // reads the rest from there.
      value_of(argc, argv, i, row->values);
      row->apply_values(options, arg, argv + i + 1);
      i += row->values;
      continue;
    }
    // Stays null for a flag. A value of its own moves `i` on by one, while a prefix row takes the
    // tail of the same argument: "-itqb" gives "tqb".
    const char* value = nullptr;
    if (row->takes_value)
      value = value_of(argc, argv, i++);
    else if (row->prefix)
      value = arg + std::strlen(row->name);
    // Hands over `arg` and not the row's name. For a whole-word row they are equal, and for a
    // prefix row `arg` is the full text typed.
    row->apply(options, arg, value);
  }
}

// The guesses of every row, after `column` characters of their line;
// wrapped under the option texts so that no line passes 80 characters
// with the words that follow the list.
template <class T>
std::string guessed_from(FormatRows<T> rows, std::size_t column) {
  std::string s;
  for (const FormatRow<T>& row : rows)
    for (const char* guess : row.guesses) {
      // A row's list of guesses can hold null entries, which must not reach strlen.
      if (!guess) continue;
      // The limit of 66 leaves room for the longest text that follows a list, the 13 characters of
      // " in the name,", which makes 79. From column 45 a guess of four characters ends at 50 and
      // stays on the line.
      if (column + 1 + std::strlen(guess) > 66) {
        s += "\n             ";
        // Matches the 13 blanks just added; the space before each guess then starts it in the same
        // column as the other continuation lines.
        column = 13;
      }
      s += std::string(" ") + guess;
      column += 1 + std::strlen(guess);
    }
  return s;
}

template <class T>
void print_formats(std::FILE* out, FormatRows<T> rows) {
  // The width of 6 pads short names so that the help texts line up; a longer name is printed in
  // full and pushes its help to the right.
  for (const FormatRow<T>& row : rows)
    std::fprintf(out, "                %-6s %s\n", row.name, row.help);
}

// The usage text, on stderr after a mistake or on stdout when asked for.
void print_usage(std::FILE* out) {
  // Printed in pieces because the format lists are built from the factories' tables, so a format
  // added there shows up here without a change to the text.
  std::fprintf(out,
               "usage: dorvex -i <input> -o <output> [-seg N] [-len X] [-compact]\n"
               "             [-layer NAME] [-s_srs SRS] [-t_srs SRS] [-zfield NAME]\n"
               "             [-select A,B]\n"
               "             [-join] [-snap D] [-srcfield NAME] [-j N]\n"
               "             [-nln NAME] [-overwrite | -append] [-f DRIVER]\n"
               "             [-lco NAME=VALUE]... [-dsco NAME=VALUE]... [-nlt TYPE]\n"
               "             [-where EXPR] [-spat XMIN YMIN XMAX YMAX]\n"
               "             [-removed NAME] [-q] [-progress] [--version] [--formats]\n"
               "             [-border NAME [-extent XMIN YMIN XMAX YMAX]] [-inputs NAME...]\n");
  // The 45 is the number of characters before the %s in this line, and the 46 of the -o line below
  // is the same count for its text. Change the wording and the number has to follow, or the list
  // wraps at the wrong place.
  std::fprintf(out, "  -i NAME     input file; format guessed from%s in the name,\n",
               guessed_from(TQreaderFactory::formats(), 45).c_str());
  std::fprintf(out,
               "              the last one counting (any case); a final .gz is decompressed\n");
  std::fprintf(out,
               "              -i DIR: every layer of its files; -i @FILE: the inputs it lists\n");
  std::fprintf(out, "  -iFORMAT    input format (without -i NAME, or -i -: standard input):\n");
  print_formats(out, TQreaderFactory::formats());
  std::fprintf(out, "  -o NAME     output file; format guessed from%s\n",
               guessed_from(TQwriterFactory::formats(), 46).c_str());
  std::fprintf(out, "  -oFORMAT    output format (without -o NAME, or -o -: standard output):\n");
  print_formats(out, TQwriterFactory::formats());
  std::fprintf(out,
               "  -f DRIVER   output format by GDAL driver name (GPKG, \"ESRI Shapefile\", KML,\n"
               "              FlatGeobuf, ...): dorvex's own writer where it has one\n"
               "  -lco NAME=VALUE  layer creation option of GDAL outputs (repeatable);\n"
               "              KML: PLACEMARK=EACH, one placemark per polyline\n"
               "  -dsco NAME=VALUE dataset creation option of GDAL outputs (repeatable)\n"
               "  -nlt TYPE   LINESTRING or MULTILINESTRING: the geometry of GDAL outputs\n"
               "  -where EXPR only the features of a shapefile or GDAL input that pass this\n"
               "              OGR SQL attribute filter\n"
               "  -spat XMIN YMIN XMAX YMAX  only the features whose geometry meets the box\n");
  // This whole text is one format string with a single conversion, the %g that prints the default
  // length; a literal percent sign added to it has to be written as %%.
  std::fprintf(out,
               "  -seg N      drop components with fewer than N segments\n"
               "  -len X      drop components shorter than X units (default %g without -seg)\n"
               "  -compact    reorder pre-order input into compact pre-order first\n"
               "  -layer NAME the layer of a GDAL input (default: its first line layer);\n"
               "              '*': every layer, A,B: those layers, as one stream\n"
               "  -s_srs SRS  the input's coordinate system (EPSG:32616, WKT, a .prj, PROJ);\n"
               "              lon/lat input measures -len and -snap in metres\n"
               "  -t_srs SRS  write the outputs in this system (lengths stay the input's)\n"
               "  -zfield NAME  z of every vertex from the numeric field NAME\n"
               "  -select A,B  keep only these fields of the input (default: every field)\n"
               "  -nln NAME   the layer a GDAL output writes (default: the output's base\n"
               "              name; in a directory or a database, the input's)\n"
               "  -overwrite  replace that layer where the output holds it\n"
               "  -append     add the features to that layer where the output holds it\n"
               "  -join       join parts of shapefile and GDAL inputs where their ends meet\n"
               "  -snap D     -join, and ends within D (units of -len; same z) meet\n"
               "  -srcfield NAME  a field naming each feature's input (several inputs)\n"
               "  -j N        decode N inputs at once (0: every core; default 1)\n"
               "  -inputs NAME...  every argument after it is an input, read as one stream\n"
               "  -border NAME  components with an open end on the edge of the inputs'\n"
               "              extent (or -extent's) go to NAME undecided, for a final run\n"
               "  -removed NAME  also write the removed components to NAME (format as for -o)\n"
               "  -q          no threshold announcement and no summary (warnings stay)\n"
               "  -progress   a progress line on standard error even when it is not a terminal\n"
               "  -h, --help  print this text\n"
               "  --version   print the version (and GDAL's, PROJ's) and stop\n"
               "  --formats   list every format and GDAL driver, read and write\n"
               "examples:\n"
               "  dorvex -i contours.tqa -o kept.tqa -seg 10\n"
               "  dorvex -itqb -otqa -len 50 < contours.tqb > kept.tqa\n",
               static_cast<double>(kDefaultMinLength));
}

// "-h" or "--help" where an option stands (not as the value of one).
bool asks_for_help(int argc, char** argv) {
  // Walks the arguments by the same skipping rules as parse_pass() but stores and reports nothing.
  // An option with special handling there needs the same step here, or one of its values could be
  // taken for a request for help.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
    // Everything from here on is an input name, so an -h after -inputs is a file.
    if (std::strcmp(argv[i], kInputsOption) == 0) return false;
    if (std::strcmp(argv[i], kExtentOption) == 0) {
      // May run past argc when numbers are missing; the loop then ends and parse_pass() reports
      // it.
      i += 4;
      continue;
    }
    const OptionRow* row = find_option(argv[i]);
    // Steps over values, so "-nln -h" names a layer "-h" and prints no help.
    if (row && row->takes_value) i += row->values;
  }
  return false;
}

// Every format with what dorvex does with it: its own table, then the
// GDAL drivers that -iogr reads and -oogr:DRIVER (or -f) writes.
void print_all_formats() {
  std::printf("Supported formats (-iFORMAT, -oFORMAT):\n");
  for (const FormatRow<TQreader>& r : TQreaderFactory::formats()) {
    // A format is marked "rw" when the writers' table resolves the same name, and "r" otherwise.
    const bool writes = TQwriterFactory::resolve(r.name).row != nullptr;
    std::printf("  %s (r%s): %s\n", r.name, writes ? "w" : "", r.help);
  }
  for (const FormatRow<TQwriter>& w : TQwriterFactory::formats()) {
    // Formats that can also be read were listed by the loop above, so only the write-only ones are
    // left for this one.
    if (TQreaderFactory::resolve(w.name).row) continue;
    const bool prefix = w.opens == RowOpens::kByNamePrefix;  // "ogr:" and a driver
    std::printf("  %s%s (w): %s\n", w.name, prefix ? "DRIVER" : "", w.help);
  }
  std::printf("GDAL vector drivers (-iogr reads, -oogr:DRIVER or -f DRIVER writes):\n");
  for (const gdal::DriverInfo& d : gdal::backend().vector_drivers())
    std::printf("  %s (%s%s): %s\n", d.name.c_str(), d.read ? "r" : "", d.write ? "w" : "",
                d.long_name.c_str());
}

}  // namespace

// Expects the caller to have printed its own message, which therefore stands above the usage text.
// Callers rely on the program ending here: value_of(), for one, would go on to return an argument
// that does not exist.
void usage_error() {
  print_usage(stderr);
  fatal(kExitUsage, "dorvex usage error. contact '%s'\n", kContact);
}

// The order of the steps decides which complaint comes first: requests for information, then a
// missing input or output, then bad settings, then settings that do not go together.
Options parse_options(int argc, char** argv) {
  // Unlike -h, these two are matched at any position, even as the value of an option or after
  // -inputs; the first of them on the line wins.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      // The first line alone is what callers parse.
      std::printf("dorvex %s\n", DORVEX_VERSION);
      // Flushed before the backend is asked for its versions, so the line callers parse is already
      // out whatever happens in that call.
      std::fflush(stdout);
      std::printf("%s\n", gdal::backend().versions().c_str());
      std::fflush(stdout);
      std::exit(kExitOk);
    }
    if (std::strcmp(argv[i], "--formats") == 0) {
      print_all_formats();
      std::fflush(stdout);
      std::exit(kExitOk);
    }
  }
  // Comes before any parsing, so help is printed even when the rest of the line is incomplete or
  // wrong.
  if (asks_for_help(argc, argv)) {
    print_usage(stdout);
    std::fflush(stdout);
    std::exit(kExitOk);
  }
  if (argc < 2) {
    message("ERROR: there is no input\n");
    usage_error();
  }
  Options options;
  parse_pass(argc, argv, Pass::kFiles, options);
  // Only a name clashes with -inputs; -iFORMAT sets no name and may be combined with it.
  if (!options.inputs.empty() && options.input.name) {
    message("ERROR: -i NAME and -inputs exclude each other\n");
    usage_error();
  }
  if (!options.input.given() && options.inputs.empty()) {
    message("ERROR: there is no input\n");
    usage_error();
  }
  if (!options.output.given()) {
    bool swallowed = false;  // "-inputs a b -o out" takes -o for an input
    for (const std::string& name : options.inputs) swallowed = swallowed || name == "-o";
    message(swallowed ? "ERROR: there is no output (-inputs takes every argument after it: put it "
                        "last)\n"
                      : "ERROR: there is no output\n");
    usage_error();
  }
  // Runs after the checks on input and output, so with both a missing output and a bad -seg value
  // the output is what gets reported.
  parse_pass(argc, argv, Pass::kSettings, options);
  // Has to wait for the second pass, which is where both -join and -snap set `join`.
  if (options.border && !options.join) {
    message("ERROR: -border needs -join (without it no piece waits for another)\n");
    usage_error();
  }
  if (options.has_extent && !options.border) {
    message("ERROR: -extent is the edge of a -border run: give -border NAME\n");
    usage_error();
  }
  // Both comparisons are strict, so an extent without width or height, such as 0 0 0 5, is refused
  // as well as a reversed one.
  if (options.has_extent &&
      !(options.extent[0] < options.extent[2] && options.extent[1] < options.extent[3])) {
    message("ERROR: -extent needs xmin < xmax and ymin < ymax\n");
    usage_error();
  }
  if (options.overwrite && options.append) {
    message("ERROR: -overwrite and -append exclude each other\n");
    usage_error();
  }
  return options;
}
