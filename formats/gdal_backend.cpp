#include "formats/gdal_backend.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#include "io/messages.h"
#include "io/run_context.h"

namespace gdal {

// Defined only in a binary that links the module's objects (the tests);
// the program itself finds the module at run time.
const Backend* module_backend() __attribute__((weak));

namespace {

const Backend* loaded = nullptr;

constexpr const char* kModuleName = "dorvex-gdal.so";

const AbiContract kProgram = abi_contract();
AbiContract g_module_contract;

// The first item where the module's contract differs from the program's.
std::string contract_difference() {
  const AbiContract& m = g_module_contract;
  if (m.version != kProgram.version)
    return "the module's ABI version is " + std::to_string(m.version) + ", the program's " +
           std::to_string(kProgram.version);
  for (int i = 0; i < AbiContract::kSizes; ++i)
    if (m.sizes[i] != kProgram.sizes[i])
      return std::string("the module's ") + kAbiSizeNames[i] + " is " + std::to_string(m.sizes[i]) +
             " bytes, the program's " + std::to_string(kProgram.sizes[i]);
  return "their contracts differ";
}

std::string executable_dir() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  const std::string exe(path, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

// Tries beside the executable (the build tree), then the install
// directory as seen from an installed bin/dorvex (any prefix), then the
// one configured. The reason given is that of the first candidate that
// exists (a module whose own libraries are missing), else of the first.
const Backend* load_module(std::string* reason) {
  const std::string dir = executable_dir();
  std::string candidates[3] = {dir + "/" + kModuleName, dir + "/../lib/dorvex/" + kModuleName,
#ifdef DORVEX_GDAL_MODULE_DIR
                               std::string(DORVEX_GDAL_MODULE_DIR) + "/" + kModuleName
#endif
  };
  bool have_reason = false;
  for (const std::string& path : candidates) {
    if (path.empty()) continue;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle) {
      using Entry = const Backend* (*)(const CoreLink*);
      // POSIX makes this conversion well defined for dlsym results.
      auto entry = reinterpret_cast<Entry>(::dlsym(handle, "dorvex_gdal_backend"));
      g_module_contract = AbiContract{};
      // The module keeps the pointer: the table lives as long as the process.
      static const CoreLink core = {&kProgram, &g_module_contract, &run_context().module_table};
      if (entry) {
        if (const Backend* b = entry(&core)) return b;
        if (g_module_contract.version != 0) {
          *reason = "'" + path + "' was built for another dorvex (" + contract_difference() +
                    "): rebuild them together";
          return nullptr;
        }
      }
      *reason = path + ": no entry point dorvex_gdal_backend";
      return nullptr;
    }
    const char* text = ::dlerror();
    const bool exists = ::access(path.c_str(), F_OK) == 0;
    if (!have_reason || exists) *reason = text ? text : path;
    have_reason = true;
    if (exists) break;
  }
  return nullptr;
}

}  // namespace

const Backend& backend() {
  if (loaded) return *loaded;
  if (module_backend) {
    loaded = module_backend();
  } else {
    std::string reason;
    loaded = load_module(&reason);
    if (!loaded) fatal(kExitUsage, "ERROR: GDAL support is not available: %s\n", reason.c_str());
  }
  return *loaded;
}

bool backend_loaded() { return loaded != nullptr; }

const SrsReader& srs_reader() { return backend(); }

}  // namespace gdal
