// Replays a fuzz target's committed corpus as an ordinary test: every file, in name order, goes to
// the target's LLVMFuzzerTestOneInput once. A crash or sanitizer report fails the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(FuzzReplay, Corpus) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto &entry : fs::directory_iterator(FW_FUZZ_CORPUS))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << "no seeds in " << FW_FUZZ_CORPUS;
  for (const auto &path : files) {
    SCOPED_TRACE(path.filename().string());
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the file's size, so reads past the end are caught.
    auto exact = std::make_unique<uint8_t[]>(data.size() + (data.empty() ? 1 : 0));
    std::copy(data.begin(), data.end(), exact.get());
    EXPECT_EQ(LLVMFuzzerTestOneInput(exact.get(), data.size()), 0);
  }
}
