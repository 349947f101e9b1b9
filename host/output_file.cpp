// Checking and writing the files a run produces at its end.
#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"

namespace jb::host {

// Tests a path before a run and writes the whole file after it. The write loop moves on by what
// each write took, and a write that takes nothing counts as EIO, since the loop would otherwise
// never end. The check throws its reason, while the final write returns its reason as text.
int write_fully(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

void check_output_file(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) fail(path + ": not a regular file");
        // Opened without O_TRUNC, so the check leaves existing content alone.
        const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) fail(path + ": cannot write: " + std::strerror(errno));
        ::close(fd);
        return;
    }
    if (errno != ENOENT) fail(path + ": " + std::strerror(errno));
    // With O_EXCL the open fails if something has appeared since the stat, so the unlink removes
    // only a file created here.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) fail(path + ": cannot create: " + std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
}

std::string write_output_file(const std::string &path, const std::string &content, const std::string &what) {
    const auto failed = [&](int error) {
        return path + ": cannot write " + what + ": " + std::strerror(error);
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return failed(errno);
    // The error is held in a variable because close may change errno.
    if (const int error = write_fully(fd, content); error != 0) {
        ::close(fd);
        return failed(error);
    }
    if (::close(fd) != 0) return failed(errno);
    return {};
}

}  // namespace jb::host
