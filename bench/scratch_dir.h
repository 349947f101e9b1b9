// A directory of the benchmark's own under the temporary directory, for the
// files of the servers it starts; removed with everything in it when the
// handle goes away, also when the benchmark fails part way.
#ifndef JOULEBRAKE_BENCH_SCRATCH_DIR_H
#define JOULEBRAKE_BENCH_SCRATCH_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace jb::bench {

struct ScratchDir {
    std::string path;
    // name ends in XXXXXX, which mkdtemp replaces.
    explicit ScratchDir(const char *name) {
        std::string pattern = (std::filesystem::temp_directory_path() / name).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
};

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_SCRATCH_DIR_H
