// A status line that a terminal shows updated in place ("\r", then the
// line cleared to its end), and that a pipe or file receives as plain lines.
#ifndef JOULEBRAKE_TOOLS_PROGRESS_LINE_H
#define JOULEBRAKE_TOOLS_PROGRESS_LINE_H

#include <cstdio>
#include <string>

namespace jb::cli {

class ProgressLine {
public:
    explicit ProgressLine(bool in_place) : in_place_(in_place) {}
    ~ProgressLine() { end(); }
    ProgressLine(const ProgressLine &) = delete;
    ProgressLine &operator=(const ProgressLine &) = delete;

    void show(const std::string &text) {
        if (in_place_) {
            std::fprintf(stdout, "\r%s\033[K", text.c_str());
            open_ = true;
        } else {
            std::fprintf(stdout, "%s\n", text.c_str());
        }
        std::fflush(stdout);
    }

    // Ends an in-place line, so that what follows starts on a line of its own.
    void end() {
        if (!open_) return;
        std::fputc('\n', stdout);
        std::fflush(stdout);
        open_ = false;
    }

private:
    bool in_place_;
    bool open_ = false;
};

}  // namespace jb::cli

#endif
