// The group of a port, named.
#include "port_advice.h"

#include <grp.h>
#include <sys/stat.h>

namespace jb::host {

// Builds the advice in three layers: the group number from the path's stat, its name from the
// group database, and the sentence added to a given text. A negative number, an unknown group or
// an entry too large for the 1024-byte buffer falls back to the digits, so -1 gives "-1".
std::string group_name(int64_t group_id) {
    group entry{}, *found = nullptr;
    char buffer[1024];
    if (group_id >= 0 &&
        getgrgid_r(static_cast<gid_t>(group_id), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
        return found->gr_name;
    return std::to_string(group_id);
}

std::string join_group_advice(const std::string &path) {
    struct stat node {};
    if (::stat(path.c_str(), &node) != 0) return {};
    const std::string name = group_name(node.st_gid);
    return "the port belongs to group " + name + ": join it with `sudo usermod -aG " + name +
           " $USER`, then log in again";
}

std::string with_join_group_advice(const std::string &text, const std::string &path) {
    const std::string advice = join_group_advice(path);
    return advice.empty() ? text : text + " (" + advice + ")";
}

}  // namespace jb::host
