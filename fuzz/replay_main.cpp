// The seed corpus of a fuzz target replayed without libFuzzer: linked with
// one target's LLVMFuzzerTestOneInput, this program runs the empty input
// (as libFuzzer does first) and then every file named or found in a
// directory named, in name order, once each. A broken promise traps, so
// the ctest case fails with the input it was on last printed. The target's
// temporary tree goes into a directory of this run's own, removed at the
// end.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Only some targets have one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

// The files named and those of the directories named, in name order, as
// absolute paths: a target may change the working directory.
std::vector<fs::path> Inputs(int argc, char** argv) {
  std::vector<fs::path> out;
  for (int i = 1; i < argc; ++i) {
    const fs::path p = fs::absolute(argv[i]);
    if (!fs::is_directory(p)) {
      out.push_back(p);
      continue;
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(p))
      if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    out.insert(out.end(), files.begin(), files.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS-DIRECTORY-OR-FILE...\n", argv[0]);
    return 2;
  }
  const std::vector<fs::path> inputs = Inputs(argc, argv);
  if (inputs.empty()) {
    std::fprintf(stderr, "%s: no inputs\n", argv[0]);
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string own = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/replay.XXXXXX";
  if (mkdtemp(own.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  setenv("TMPDIR", own.c_str(), 1);
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);

  const uint8_t none = 0;
  LLVMFuzzerTestOneInput(&none, 0);
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    if (!in.is_open()) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], p.c_str());
      return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fprintf(stderr, "%s\n", p.c_str());
    // A copy of the input's own size, as libFuzzer hands it over, so the
    // sanitizers see a read past its end.
    const std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
    std::copy(bytes.begin(), bytes.end(), input.get());
    LLVMFuzzerTestOneInput(input.get(), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());

  // A target may have made its tree its working directory.
  if (chdir("/") != 0) return 1;
  std::error_code ec;
  fs::remove_all(own, ec);
  return 0;
}
