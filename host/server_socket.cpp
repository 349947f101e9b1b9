// The local socket's place.
#include "server_socket.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "failure.h"

namespace jb::host {

// Picks a socket path for the current user and prepares the directory that holds it. An unset or
// empty XDG_RUNTIME_DIR leads to /tmp, where the user id keeps users' paths apart.
std::string default_server_socket() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] != '\0') return std::string(runtime) + "/joulebrake/serve.sock";
    return "/tmp/joulebrake-" + std::to_string(::getuid()) + "/serve.sock";
}

void prepare_socket_directory(const std::string &socket_path) {
    const std::string directory = std::filesystem::path(socket_path).parent_path().string();
    if (directory.empty()) return;
    // An existing directory is no error yet; it goes through the checks below like a new one.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        fail("cannot make " + directory + ": " + std::strerror(errno));
    struct stat info {};
    // lstat does not follow a symbolic link, so a link in the directory's place fails the S_ISDIR
    // test.
    if (::lstat(directory.c_str(), &info) != 0) fail(directory + ": " + std::strerror(errno));
    // Mode 0750, for example, leaves 0050 under the mask and is refused.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0)
        fail(directory + " must be a directory of this user that no one else may enter (mode 0700)");
}

}  // namespace jb::host
