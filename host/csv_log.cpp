// Appending rows to a CSV file or a pipe.
#include "csv_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "failure.h"
#include "output_file.h"

namespace jb::host {
namespace {

// A header longer than this is not one of ours.
constexpr std::size_t kHeaderReadLimit = 4096;

// Quotes a field only when it holds a separator, a quote or a line break.
std::string field_text(const std::string &field) {
    // An inner quote is doubled, so a "b", c is written as "a ""b"", c". An empty field stays
    // empty, without quotes.
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

// Called for an existing path that is neither a regular file nor a FIFO; the constructor handles
// those two itself.
const char *kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

[[noreturn]] void refuse(const std::string &path, const std::string &why) {
    fail(path + ": " + why);
}

// Call it right after the failing call, before another one can change errno.
std::string errno_text() {
    return std::strerror(errno);
}

// The file's first line, without its line end; at most kHeaderReadLimit bytes.
std::string first_line(int fd) {
    char buffer[kHeaderReadLimit];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    // A failed read gives an empty line, which then fails the comparison with a non-empty header,
    // so the file is refused.
    if (n < 0) return {};
    std::string line(buffer, static_cast<std::size_t>(n));
    line = line.substr(0, line.find('\n'));
    // Lets a file saved with CRLF line ends still match the header.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// size must be at least 1, since the last byte is read at size - 1. A failed read counts as a
// newline, so nothing is added on a guess.
bool ends_with_newline(int fd, off_t size) {
    char last = '\n';
    return ::pread(fd, &last, 1, size - 1) != 1 || last == '\n';
}

}  // namespace

CsvLog::CsvLog(const std::string &path, const std::vector<std::string> &columns) : path_(path) {
    const std::string header = csv_line(columns);
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // A missing file is the one stat failure that goes on, as the open below creates it.
    if (!exists && errno != ENOENT) refuse(path, errno_text());
    if (exists && S_ISFIFO(st.st_mode)) {
        // Non-blocking, so that a pipe nobody reads refuses at once instead of
        // waiting here for a reader.
        fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) refuse(path, errno == ENXIO ? "a pipe that nobody reads" : errno_text());
        // Back to blocking once a reader is there, so that a full pipe makes a write wait instead
        // of failing with EAGAIN.
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) refuse(path, errno_text());
        if (!write_all(header + "\n")) fail(error_);
        return;
    }
    if (exists && !S_ISREG(st.st_mode))
        refuse(path, std::string(kind_of(st.st_mode)) + ", not a file that rows can be appended to");

    // Readable too, for the header check; O_APPEND puts each write at the current end of the file.
    fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd_ < 0) refuse(path, "cannot open for appending: " + errno_text());
    // Asks the open descriptor, so that type and size describe the very file the rows go to,
    // whatever the path named earlier.
    if (::fstat(fd_, &st) != 0) refuse(path, errno_text());
    if (!S_ISREG(st.st_mode)) refuse(path, "not a regular file");  // replaced since the check
    if (st.st_size == 0) {
        if (!write_all(header + "\n")) fail(error_);
        return;
    }
    const std::string existing = first_line(fd_);
    if (existing != header)
        refuse(path, "the file has other columns (\"" + existing + "\"); expected \"" + header + "\"");
    // Comes after the header check, so a file refused for its columns is left unchanged.
    if (!ends_with_newline(fd_, st.st_size) && !write_all("\n")) fail(error_);
}

// Also builds the header that is compared byte for byte with existing files; a change to the
// quoting can make them be refused.
std::string csv_line(const std::vector<std::string> &fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) line += ',';
        line += field_text(fields[i]);
    }
    return line;
}

CsvLog::~CsvLog() {
    if (fd_ >= 0) ::close(fd_);
}

// The first error sticks: after a failed write, perhaps a partial one, nothing more is appended
// behind the broken row.
bool CsvLog::row(const std::vector<std::string> &fields) {
    return error_.empty() && write_all(csv_line(fields) + "\n");
}

bool CsvLog::write_all(const std::string &text) {
    const int error = write_fully(fd_, text);
    if (error != 0) error_ = path_ + ": write failed: " + std::strerror(error);
    return error == 0;
}

}  // namespace jb::host
