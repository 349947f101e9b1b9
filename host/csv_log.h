// A CSV file that rows are appended to, one per report. A new or empty file
// gets the header first; an existing one must already have the same header,
// so rows never land under someone else's columns, and a last line without
// its newline gets one before the first row. A pipe (a FIFO, `>(cmd)`,
// `/dev/stdout | cmd`) gets the header and the rows, without a check; what
// can be neither checked nor appended to (a terminal, /dev/full, a directory)
// is refused when the log is opened, before anything is sent to the load.
#ifndef JOULEBRAKE_HOST_CSV_LOG_H
#define JOULEBRAKE_HOST_CSV_LOG_H

#include <string>
#include <vector>

namespace jb::host {

// One CSV line without its newline: the fields joined by commas, a field
// quoted only when it holds a separator, a quote or a line break.
std::string csv_line(const std::vector<std::string> &fields);

class CsvLog {
public:
    // Throws Failure with the reason when the path cannot be used.
    CsvLog(const std::string &path, const std::vector<std::string> &columns);
    ~CsvLog();
    CsvLog(const CsvLog &) = delete;
    CsvLog &operator=(const CsvLog &) = delete;

    // Writes one row at once, so the file holds every report taken even when
    // the program is killed. False when the write failed; error() then says
    // why, and the later rows are not written.
    bool row(const std::vector<std::string> &fields);
    const std::string &error() const { return error_; }

private:
    bool write_all(const std::string &text);

    std::string path_;
    int fd_ = -1;
    std::string error_;
};

}  // namespace jb::host

#endif
