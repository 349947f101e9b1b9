// Appending rows to a CSV file.
#include "csv_log.h"

#include <cerrno>
#include <cstring>

#include "failure.h"

namespace jb::cli {
namespace {

// Quotes a field only when it holds a separator, a quote or a line break.
std::string field_text(const std::string &field) {
    // The usual case returns the field unchanged. An empty field also goes this way and is written
    // as nothing between two commas.
    if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
    std::string quoted = "\"";
    for (const char c : field) {
        // A quote inside a quoted field is doubled: a"b,c becomes "a""b,c".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string line_of(const std::vector<std::string> &fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // The comma goes before each field but the first, so the line has no trailing separator;
        // the line break is left to the caller.
        if (i != 0) line += ',';
        line += field_text(fields[i]);
    }
    return line;
}

}  // namespace

CsvLog::CsvLog(const std::string &path, const std::vector<std::string> &columns) : path_(path) {
    const std::string header = line_of(columns);
    std::string existing;
    bool has_content = false;
    // A file that cannot be opened for reading is treated as new here; opening it for appending
    // then creates it or reports the error.
    if (std::ifstream in(path); in) {
        // Peeking tells an empty file from one whose first line is blank. The blank line counts as
        // content and fails the header comparison below.
        has_content = in.peek() != std::ifstream::traits_type::eof();
        std::getline(in, existing);
        // A header ending in CR LF still matches, because getline removes only the LF.
        if (!existing.empty() && existing.back() == '\r') existing.pop_back();
    }
    if (has_content && existing != header)
        fail(path + ": the file has other columns (\"" + existing + "\"); expected \"" + header + "\"");
    out_.open(path, std::ios::app);
    if (!out_) fail(path + ": cannot open for appending: " + std::strerror(errno));
    if (!has_content) {
        out_ << header << '\n' << std::flush;
        if (!out_) fail(path + ": write failed");
    }
}

// The number of fields is not compared with the header, so callers pass one per column, in the
// order of the columns.
void CsvLog::row(const std::vector<std::string> &fields) {
    out_ << line_of(fields) << '\n' << std::flush;
    if (!out_) fail(path_ + ": write failed");
}

}  // namespace jb::cli
