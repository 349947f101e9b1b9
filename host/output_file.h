// A file the tool writes whole at the end of a run (the discharge chart).
// Its path is checked at the start, so that a long run does not end with a
// chart that cannot be written.
#ifndef JOULEBRAKE_HOST_OUTPUT_FILE_H
#define JOULEBRAKE_HOST_OUTPUT_FILE_H

#include <string>
#include <string_view>

namespace jb::host {

// Writes all of text to fd, resuming after interruptions and partial
// writes: 0, or the errno of the write that failed.
int write_fully(int fd, std::string_view text);

// Throws Failure with the reason unless path is a regular file that may be
// written, or a new file that may be created there. Leaves no file behind
// that was not there before.
void check_output_file(const std::string &path);

// Replaces the file's content; empty on success, else "PATH: cannot write
// WHAT: reason".
std::string write_output_file(const std::string &path, const std::string &content, const std::string &what);

}  // namespace jb::host

#endif
