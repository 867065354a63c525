// Runs a libFuzzer target's entry point over files and folders of inputs,
// without libFuzzer: the suites replay every committed corpus file with the
// normal compiler and under the sanitizers, so a fixed finding stays fixed.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_file(const std::string& name, std::vector<uint8_t>* bytes) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  bytes->clear();
  uint8_t block[65536];
  size_t n;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0)
    bytes->insert(bytes->end(), block, block + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// The files named, a folder's files in name order (the order of a replay
// does not change from one machine to the next).
bool collect(const std::string& name, std::vector<std::string>* files) {
  struct stat st;
  if (::stat(name.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    files->push_back(name);
    return true;
  }
  DIR* d = ::opendir(name.c_str());
  if (!d) return false;
  std::vector<std::string> entries;
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') entries.push_back(name + "/" + e->d_name);
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  files->insert(files->end(), entries.begin(), entries.end());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE|DIR...\n", argv[0]);
    return 1;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!collect(argv[i], &files)) {
      std::fprintf(stderr, "cannot read '%s'\n", argv[i]);
      return 1;
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "no inputs to replay\n");
    return 1;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(1);  // an empty input still gets a pointer to memory
  for (const std::string& name : files) {
    // Named first, so that a crash names the input that caused it.
    std::printf("%s\n", name.c_str());
    std::fflush(stdout);
    if (!read_file(name, &bytes)) {
      std::fprintf(stderr, "cannot read '%s'\n", name.c_str());
      return 1;
    }
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  }
  std::printf("replayed %zu inputs\n", files.size());
  return 0;
}
