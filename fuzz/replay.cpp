// Replays inputs through a fuzz target without libFuzzer, so that the corpora also run as
// ordinary tests, with any compiler and under any sanitizer:
//
//   replay_<target> FILE_OR_DIR...
//
// Each file, and each regular file of a directory (in name order), is passed whole to
// LLVMFuzzerTestOneInput. A violated property aborts, as it does under libFuzzer; exits 1
// when an input cannot be read or no input was given.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files named by `arg`: itself, or the regular files of the directory it names.
std::vector<fs::path> inputsOf(const fs::path& arg) {
  std::error_code ec;
  if (!fs::is_directory(arg, ec)) {
    return {arg};
  }
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(arg, ec)) {
    if (entry.is_regular_file(ec)) {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

bool replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A block of exactly the input's size, as libFuzzer gives it, so that AddressSanitizer sees
  // a read past the end.
  const auto data = std::make_unique<std::uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.get());
  LLVMFuzzerTestOneInput(data.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) {
    for (const fs::path& file : inputsOf(argv[i])) {
      ok = replay(file) && ok;
      ++replayed;
    }
  }
  std::printf("replay: %zu inputs\n", replayed);
  return ok && replayed > 0 ? 0 : 1;
}
