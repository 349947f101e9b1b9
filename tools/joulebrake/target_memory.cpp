// The remembered targets: one line "MODE VALUE PORT" per port, the value in
// milli-units, the port last so that it may hold spaces.
#include "target_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "units.h"

namespace jb::cli {
namespace {

// The mode stays text here and is looked up only in recall_target, so a rewrite keeps other ports'
// lines even when their mode name is unknown.
struct Entry {
    std::string mode_name;
    uint32_t value = 0;
    std::string port;
};

// Splits at the first two spaces only, so "M 1500 my port" gives mode "M", value 1500 and port "my
// port".
std::optional<Entry> parse_entry(const std::string &line) {
    const std::size_t first = line.find(' ');
    // npos is passed on without searching, since npos + 1 would wrap to 0 and start from the
    // beginning of the line.
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (second == std::string::npos) return std::nullopt;
    Entry entry{line.substr(0, first), 0, line.substr(second + 1)};
    const char *begin = line.data() + first + 1, *end = line.data() + second;
    const auto [stop, error] = std::from_chars(begin, end, entry.value);
    // The number must fill the whole field: "15x", an empty field, a minus sign and a value beyond
    // 32 bits are all refused.
    if (error != std::errc() || stop != end || entry.port.empty()) return std::nullopt;
    return entry;
}

// A file that cannot be opened gives an empty list, the same as no remembered targets. Lines that
// do not parse are skipped, so the next remember_target writes the file without them.
std::vector<Entry> read_entries(const std::string &path) {
    std::vector<Entry> entries;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (const std::optional<Entry> entry = parse_entry(line)) entries.push_back(*entry);
    return entries;
}

// Makes the directories above path, as `mkdir -p` would; false on failure.
bool make_parents(const std::string &path) {
    // Starts at 1 to pass over the leading slash and stops at the last one, so the file itself is
    // not made as a directory: "/a/b/targets" makes "/a" and "/a/b".
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

// A variable that is unset, empty or relative is passed over, so the file's place does not depend
// on the working directory. Callers take an empty result as having nowhere to store targets.
std::string target_memory_path() {
    if (const char *state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/')
        return std::string(state) + "/joulebrake/targets";
    if (const char *home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        return std::string(home) + "/.local/state/joulebrake/targets";
    return {};
}

std::optional<SetArgs> recall_target(const std::string &port) {
    const std::string path = target_memory_path();
    if (path.empty()) return std::nullopt;
    for (const Entry &entry : read_entries(path)) {
        if (entry.port != port) continue;
        const std::optional<jb_mode> mode = mode_from_name(entry.mode_name);
        // An entry with an unknown mode or a zero value does not end the search; a later line for
        // the same port may still serve.
        if (mode && entry.value != 0) return SetArgs{*mode, entry.value};
    }
    return std::nullopt;
}

std::string remember_target(const std::string &port, const SetArgs &target) {
    // Returns before touching the file, so an earlier non-zero target for the port stays
    // remembered.
    if (target.value == 0) return {};
    // Entries are separated by line breaks, so such a name would be read back as two lines.
    if (port.find('\n') != std::string::npos) return "the port's name holds a line break";
    const std::string path = target_memory_path();
    if (path.empty()) return "neither XDG_STATE_HOME nor HOME is set";
    std::ostringstream content;
    // Copies the other ports' entries and leaves out this port's old ones; the new line then goes
    // last, so the port ends up with exactly one.
    for (const Entry &entry : read_entries(path))
        if (entry.port != port) content << entry.mode_name << ' ' << entry.value << ' ' << entry.port << '\n';
    content << jb_mode_name(target.mode) << ' ' << target.value << ' ' << port << '\n';
    // A whole new file renamed over the old, so a reader never sees half of it.
    const std::string temp = path + ".tmp" + std::to_string(::getpid());
    if (!make_parents(path)) return path + ": " + std::strerror(errno);
    {
        std::ofstream out(temp, std::ios::trunc);
        out << content.str();
        // Closed before the check, because buffered data may fail to reach the file only when it
        // is flushed.
        out.close();
        if (!out) {
            ::unlink(temp.c_str());
            return temp + ": cannot write";
        }
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        // Copied before unlink, which may change errno.
        const std::string reason = std::strerror(errno);
        ::unlink(temp.c_str());
        return path + ": " + reason;
    }
    return {};
}

}  // namespace jb::cli
