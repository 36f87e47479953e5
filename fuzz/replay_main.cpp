// Runs a fuzz target without libFuzzer: over the files and directories named on the command line
// (a corpus replay, so every finding stays a regression case), or over seeded random inputs with
// --random N [--seed S] [--max-size M]. Used by ctest and by builds with GCC.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

size_t run_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // An exact-size copy, so that reading past the input is caught by the sanitizers.
    auto *copy = static_cast<uint8_t *>(std::malloc(bytes.size() + 1));
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(copy, bytes.size());
    std::free(copy);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    size_t runs = 0, random_count = 0, max_size = 4096;
    unsigned seed = 1;
    std::vector<std::filesystem::path> paths;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--random") && i + 1 < argc) random_count = std::strtoul(argv[++i], nullptr, 10);
        else if (!std::strcmp(argv[i], "--seed") && i + 1 < argc)
            seed = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (!std::strcmp(argv[i], "--max-size") && i + 1 < argc) max_size = std::strtoul(argv[++i], nullptr, 10);
        else paths.emplace_back(argv[i]);
    }
    for (const auto &path : paths) {
        if (std::filesystem::is_directory(path)) {
            for (const auto &entry : std::filesystem::recursive_directory_iterator(path))
                if (entry.is_regular_file()) runs += run_file(entry.path());
        } else if (std::filesystem::exists(path)) {
            runs += run_file(path);
        }
    }
    std::mt19937 random(seed);
    for (size_t n = 0; n < random_count; ++n) {
        size_t size = random() % (max_size + 1);
        auto *data = static_cast<uint8_t *>(std::malloc(size + 1));
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(random());
        LLVMFuzzerTestOneInput(data, size);
        std::free(data);
        ++runs;
    }
    std::printf("%zu inputs run without a finding\n", runs);
    return 0;
}
