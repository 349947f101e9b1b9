/*
 * Finds the processes that have a port open by walking /proc and comparing the links in each
 * process's fd directory with the port's real node. The list it builds is appended to the message
 * of a busy port, while a permission error gets advice on the group instead. Failures along the
 * way are not reported: they shorten the list or leave it empty, and the message then stands as it
 * was.
 */
#include "port_holders.h"

#include "port_advice.h"

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>

namespace jb::cli {

namespace fs = std::filesystem;

std::string port_holders(const std::string &path) {
    std::error_code error;
    // The fd links show the real node, so a by-id link must be resolved before the two can be
    // compared.
    const fs::path node = fs::canonical(path, error);
    if (error) return "";
    const std::string self = std::to_string(getpid());
    std::string holders;
    for (fs::directory_iterator proc("/proc", error), end; !error && proc != end; proc.increment(error)) {
        const std::string pid = proc->path().filename().string();
        if (pid == self || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        std::error_code unreadable;  // a process that ended, or one of another user's
        for (fs::directory_iterator fd(proc->path() / "fd", unreadable); !unreadable && fd != end;
             fd.increment(unreadable)) {
            std::error_code gone;
            if (fs::read_symlink(fd->path(), gone) != node || gone) continue;
            std::string name;
            std::getline(std::ifstream(proc->path() / "comm"), name);
            holders += (holders.empty() ? "PID " : ", PID ") + pid + " (" + name + ")";
            // One match is enough: a process with several descriptors on the port is named once.
            break;
        }
    }
    return holders;
}

std::string with_port_holders(const std::string &text, const std::string &path) {
    const std::string holders = port_holders(path);
    return holders.empty() ? text : text + "; held by " + holders;
}

std::string explain_refusal(const std::string &text, jb_error_kind kind, const std::string &path) {
    if (kind == JB_ERR_BUSY) return with_port_holders(text, path);
    if (kind == JB_ERR_PERMISSION) return host::with_join_group_advice(text, path);
    return text;
}

}  // namespace jb::cli
