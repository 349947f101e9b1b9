// A CSV file that rows are appended to, one per report. A new or empty file
// gets the header first; an existing one must already have the same header,
// so rows never land under someone else's columns.
#ifndef JOULEBRAKE_TOOLS_CSV_LOG_H
#define JOULEBRAKE_TOOLS_CSV_LOG_H

#include <fstream>
#include <string>
#include <vector>

namespace jb::cli {

class CsvLog {
public:
    // Throws Failure when the file cannot be opened or has other columns.
    CsvLog(const std::string &path, const std::vector<std::string> &columns);

    // Writes and flushes one row, so the file holds every report taken even
    // when the program is killed. Throws Failure when the write fails.
    void row(const std::vector<std::string> &fields);

private:
    std::string path_;
    std::ofstream out_;
};

}  // namespace jb::cli

#endif
