// A scratch directory for one test, removed with everything in it.
#ifndef JOULEBRAKE_TESTS_SUPPORT_TEMP_DIR_H
#define JOULEBRAKE_TESTS_SUPPORT_TEMP_DIR_H

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace jb::test {

struct TempDir {
    std::filesystem::path path;  // empty when the directory could not be made

    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "jb-test.XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string file(const std::string &name) const { return (path / name).string(); }
};

}  // namespace jb::test

#endif
