// The private file for the address with its token.
#include "url_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "failure.h"
#include "output_file.h"
#include "server_socket.h"

namespace jb::serve::http {

std::string url_host(const std::string &host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string private_file_beside_socket(const std::string &socket_path, const std::string &name) {
    const std::string socket = socket_path.empty() ? host::default_server_socket() : socket_path;
    host::prepare_socket_directory(socket);
    return (std::filesystem::path(socket).parent_path() / name).string();
}

// A reader never sees half of it, a link in its place is replaced rather
// than followed, and two servers starting at once each end with a whole file
// (the later one's) instead of one failing on the other's.
void write_private_file(const std::string &path, const std::string &text) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) host::fail("cannot write " + path + ": " + std::strerror(errno));
    int error = host::write_fully(fd, text);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        host::fail("cannot write " + path + ": " + std::strerror(error));
    }
}

}  // namespace jb::serve::http
