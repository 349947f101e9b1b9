// Where `joulebrake serve` listens for the tool on the same host: a local
// socket in a directory only its user can enter, so the socket needs no
// token. The tool looks there first when it is given a port.
#ifndef JOULEBRAKE_HOST_SERVER_SOCKET_H
#define JOULEBRAKE_HOST_SERVER_SOCKET_H

#include <string>

namespace jb::host {

// $XDG_RUNTIME_DIR/joulebrake/serve.sock, or /tmp/joulebrake-UID/serve.sock.
std::string default_server_socket();

// Makes the socket's directory (mode 0700) when missing; throws Failure when
// it exists but belongs to another user or others may enter it.
void prepare_socket_directory(const std::string &socket_path);

}  // namespace jb::host

#endif
