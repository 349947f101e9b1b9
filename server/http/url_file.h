// The address to open with a fresh access token, written to a file of this
// user alone beside the local socket, never to the terminal or a log.
#ifndef JOULEBRAKE_SERVE_HTTP_URL_FILE_H
#define JOULEBRAKE_SERVE_HTTP_URL_FILE_H

#include <string>

namespace jb::serve::http {

// "HOST" or "[V6]", for an address.
std::string url_host(const std::string &host);

// NAME in the local socket's directory (socket_path's, or the default one's),
// which only this user may enter; made if missing.
std::string private_file_beside_socket(const std::string &socket_path, const std::string &name);

// Written under a name of its own (mode 0600) and renamed over the old
// file. Throws host::Failure with the path and the reason.
void write_private_file(const std::string &path, const std::string &text);

}  // namespace jb::serve::http

#endif
