// End-to-end: the boundary between the program and its GDAL module. The
// built module is loaded as the program loads it; what either binary
// exports is read from its dynamic symbol table.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "formats/gdal_backend.h"
#include "io/messages.h"
#include "io/run_context.h"
#include "tests/test_util.h"

namespace {

const bool kGdalChildren = skip_leak_check_in_children();

// The names `nm` lists for `binary` (with `options`), versions cut off.
std::set<std::string> symbols(const std::string& options, const std::string& binary) {
  const ShellResult r = run_shell_stdout("nm -P " + options + " " + shell_quoted(binary));
  EXPECT_EQ(r.status, 0) << binary;
  std::set<std::string> names;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, type;
    if (!(fields >> name >> type) || name.back() == ':') continue;  // an archive member's head
    names.insert(name.substr(0, name.find('@')));
  }
  return names;
}

// The module exports its entry point and nothing else; the program exports
// nothing of its own, since the module takes what it needs through
// CoreLink. What the program does list are objects of the C library it
// holds copies of and, unoptimized, instances of the standard library's
// templates that libstdc++ defines too (the linker exports those).
TEST(GdalModule, TheModuleExportsItsEntryPointAndTheProgramNothingOfItsOwn) {
  if (!have_tool("nm")) GTEST_SKIP() << "no nm";
  EXPECT_EQ(symbols("-D --defined-only", DORVEX_GDAL_MODULE),
            std::set<std::string>{"dorvex_gdal_backend"});
  const std::set<std::string> core = symbols("--defined-only --extern-only", DORVEX_CORE_LIBRARY);
  ASSERT_GT(core.size(), 100u);
  for (const std::string& name : symbols("-D --defined-only", DORVEX_BINARY)) {
    const bool standard =
        name.rfind("_ZSt", 0) == 0 || name.rfind("_ZNSt", 0) == 0 || name.rfind("_ZNKSt", 0) == 0;
    EXPECT_TRUE(standard || core.count(name) == 0) << "the program exports " << name;
  }
}

// What the real module sent to the program's side of the table.
struct Seen {
  std::string text;
  int status = kExitOk;
  long allocations = 0;
} seen;

void record_message(const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  seen.text += line;
}
void no_fatal_end(int) { std::abort(); }  // nothing here is fatal
void record_status(int status) { seen.status = std::max(seen.status, status); }
void* counted(std::size_t bytes) {
  ++seen.allocations;
  return ::operator new(bytes, std::nothrow);
}
void close_stream(std::FILE* stream) { std::fclose(stream); }
int recorded_status() { return seen.status; }

// The built module, loaded with dlopen, reports and allocates through the
// table it is handed, never through a core of its own: damage it reads
// raises the program's exit status (a run shows the same: CutGdalSources-
// AreDamage in input_files_test.cpp).
TEST(GdalModule, TheBuiltModuleReportsThroughTheProgram) {
  void* handle = ::dlopen(DORVEX_GDAL_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  using Entry = const gdal::Backend* (*)(const gdal::CoreLink*);
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, "dorvex_gdal_backend"));
  ASSERT_NE(entry, nullptr);
  static const gdal::AbiContract program = gdal::abi_contract();
  static gdal::AbiContract module;
  static const ModuleTable run = {record_message,  no_fatal_end, record_status,
                                  recorded_status, counted,      close_stream};
  static const gdal::CoreLink link = {&program, &module, &run};
  const gdal::Backend* backend = entry(&link);
  ASSERT_NE(backend, nullptr);
  EXPECT_NE(backend, gdal::module_backend()) << "the module's objects in this binary answered";

  TempDir dir;
  const std::string cut = dir.path("cut.geojsons");  // the second feature ends early
  write_file(cut,
             "{\"type\":\"Feature\",\"properties\":{\"ELEV\":5},\"geometry\":{\"type\":"
             "\"LineString\",\"coordinates\":[[0,0],[1,1]]}}\n"
             "{\"type\":\"Feature\",\"properties\":{\"ELEV\":6},\"geometry\":{\"type\":\"Li\n");
  gdal::ReaderRequest request;
  request.source = cut.c_str();
  std::unique_ptr<TQreader> reader = backend->open_reader(request, nullptr);
  ASSERT_NE(reader, nullptr) << seen.text;
  int events = 0;
  while (reader->next_event() != TQ_END && ++events < 100) {
  }
  reader->close(true);
  reader.reset();
  EXPECT_EQ(seen.status, kExitData) << seen.text;
  EXPECT_NE(seen.text.find("using field 'ELEV' for z\n"), std::string::npos) << seen.text;
  EXPECT_NE(seen.text.find("ERROR: cannot read '" + cut + "': "), std::string::npos) << seen.text;
  EXPECT_GT(seen.allocations, 0);
  EXPECT_EQ(exit_status(), kExitOk) << "this binary's own status moved";
}

// The GDAL libraries stay out of the program: it loads them only for the
// formats that need them.
TEST(GdalModule, TheProgramDoesNotLinkGdal) {
  if (!have_tool("readelf")) GTEST_SKIP() << "no readelf";
  const ShellResult needed = run_shell(std::string("readelf -d '") + DORVEX_BINARY + "'");
  ASSERT_EQ(needed.status, 0) << needed.out;
  EXPECT_NE(needed.out.find("(NEEDED)"), std::string::npos) << needed.out;
  for (const char* lib : {"libgdal", "libproj"})
    EXPECT_EQ(needed.out.find(lib), std::string::npos) << needed.out;
}

// The dynamic loader lists every object it opens under LD_DEBUG=files.
std::string objects_loaded(const std::vector<std::string>& args) {
  ::setenv("LD_DEBUG", "files", 1);
  const RunResult r = run_dorvex(args);
  ::unsetenv("LD_DEBUG");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.err;
}

TEST(GdalModule, LoadedOnlyForTheFormatsThatNeedIt) {
  TempDir dir;
  const std::string in = dir.path("in.tqa");
  write_file(in, "v 0 0 0\nv 10 0 0\nl -2 -1\n");
  const std::string native = objects_loaded({"-i", in, "-o", dir.path("out.tqb"), "-seg", "1"});
  if (native.find("file=") == std::string::npos) GTEST_SKIP() << "no LD_DEBUG in this loader";
  for (const char* object : {"dorvex-gdal.so", "libgdal", "libproj"})
    EXPECT_EQ(native.find(object), std::string::npos) << native;
  const std::string gdal = objects_loaded({"-i", in, "-o", dir.path("out.gpkg"), "-seg", "1"});
  EXPECT_NE(gdal.find("dorvex-gdal.so"), std::string::npos) << gdal;
  EXPECT_NE(gdal.find("libgdal"), std::string::npos) << gdal;
}

TEST(GdalModule, MissingModuleIsAnError) {
  TempDir dir;
  const std::string alone = dir.path("dorvex");
  ASSERT_EQ(run_shell(std::string("cp '") + DORVEX_BINARY + "' '" + alone + "'").status, 0);
  const std::string in = dir.path("in.tqa");
  write_file(in, "v 0 0 0\nv 10 0 0\nl -2 -1\n");
  const ShellResult r =
      run_shell("'" + alone + "' -i '" + in + "' -o '" + dir.path("out.gpkg") + "'");
  if (r.status == 0) GTEST_SKIP() << "an installed module was found";
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERROR: GDAL support is not available: "), std::string::npos) << r.out;
  // The native formats do not need it.
  EXPECT_EQ(run_shell("'" + alone + "' -i '" + in + "' -o '" + dir.path("out.tqb") + "'").status,
            0);
}

// A module rebuilt from headers that differ from the program's (one member
// added to the reader and writer bases) is refused with both sizes, never
// called into.
TEST(GdalModule, AModuleBuiltFromOtherHeadersIsRefused) {
  TempDir dir;
  const std::string src = dir.path("src"), build = dir.path("build"), bin = dir.path("bin");
  // The source tree without its build folders.
  ASSERT_EQ(run_shell("mkdir -p " + shell_quoted(src) + " " + shell_quoted(bin) + " && cd " +
                      shell_quoted(DORVEX_SOURCE_DIR) +
                      " && tar -cf - --exclude='./build*' --exclude=./.git --exclude=./out . | "
                      "tar -xf - -C " +
                      shell_quoted(src))
                .status,
            0);
  struct Edit {
    const char* file;
    const char* after;
  };
  for (const Edit& e : {Edit{"/stream/tqreader.h", "  bool post_order = false;\n"},
                        Edit{"/stream/tqwriter.h", "  virtual ~TQwriter();"}}) {
    std::string text = read_file(src + e.file);
    const std::size_t at = text.find(e.after);
    ASSERT_NE(at, std::string::npos) << e.file;
    text.insert(at + std::strlen(e.after), "\n  int64_t added_member = 0;\n");
    write_file(src + e.file, text);
  }
  // No optimization: only the layout matters.
  const ShellResult made = run_shell(
      shell_quoted(DORVEX_CMAKE) + " -S " + shell_quoted(src) + " -B " + shell_quoted(build) +
      " -DDORVEX_TESTS=OFF -DCMAKE_BUILD_TYPE=None > /dev/null && " + shell_quoted(DORVEX_CMAKE) +
      " --build " + shell_quoted(build) + " --target dorvex-gdal -j 4 > /dev/null");
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string module = bin + "/dorvex-gdal.so";
  ASSERT_EQ(run_shell("cp " + shell_quoted(build + "/dorvex-gdal.so") + " " + shell_quoted(module) +
                      " && cp " + shell_quoted(DORVEX_BINARY) + " " + shell_quoted(bin + "/dorvex"))
                .status,
            0);
  const std::string in = dir.path("in.tqa");
  write_file(in, "v 0 0 0\nv 10 0 0\nl -2 -1\n");
  const std::size_t reader = sizeof(TQreader);
  const ShellResult r = run_shell(shell_quoted(bin + "/dorvex") + " -i " + shell_quoted(in) +
                                  " -o " + shell_quoted(dir.path("out.gpkg")));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, "ERROR: GDAL support is not available: '" + module +
                       "' was built for another dorvex (the module's TQreader is " +
                       std::to_string(reader + 8) + " bytes, the program's " +
                       std::to_string(reader) + "): rebuild them together\n");
  EXPECT_FALSE(file_exists(dir.path("out.gpkg")));
}

}  // namespace
