// Runs a fuzz target's property checks over every file of its seed corpus, so that a normal
// build (no clang, no libFuzzer) tests the same properties on the same inputs:
//
//   replay_NAME CORPUS_DIR
//
// A violated property aborts, as it would under the fuzzer; the exit status is 0 otherwise.
#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        std::fprintf(stderr, "cannot open %s\n", dir.c_str());
        return 2;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(d))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(d);
    for (const std::string& name : names) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    }
    std::printf("%zu inputs replayed from %s\n", names.size(), dir.c_str());
    return names.empty() ? 1 : 0;
}
