// A status line that a terminal shows updated in place ("\r", then the
// line cleared to its end), and that a pipe or file receives as plain lines.
#ifndef JOULEBRAKE_TOOLS_PROGRESS_LINE_H
#define JOULEBRAKE_TOOLS_PROGRESS_LINE_H

#include <string>

#include "report_format.h"

namespace jb::cli {

class ProgressLine {
public:
    explicit ProgressLine(bool in_place) : in_place_(in_place) {}
    ~ProgressLine() { end(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    // False when stdout no longer takes it (see stdout_error()).
    bool show(const std::string &text) {
        if (!in_place_) return print_line(text);
        open_ = true;
        return print_text("\r" + text + "\033[K");
    }

    // Ends an in-place line, so that what follows starts on a line of its own.
    void end() {
        if (!open_) return;
        print_text("\n");
        open_ = false;
    }

private:
    bool in_place_;
    bool open_ = false;
};

}  // namespace jb::cli

#endif
