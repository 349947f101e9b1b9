// The access token of the network front-ends: fresh for every start, or read
// from a file, never taken from the command line where other users see it.
#ifndef JOULEBRAKE_SERVE_TOKEN_H
#define JOULEBRAKE_SERVE_TOKEN_H

#include <string>
#include <string_view>

namespace jb::serve {

// 32 hexadecimal digits from the kernel's random source.
std::string generate_token();

// The file's first line without surrounding blanks. Throws cli::Failure when
// the file cannot be read, is empty, or can be read by other users.
std::string read_token_file(const std::string &path);

// Compares in a time that depends on the lengths only.
bool same_token(std::string_view given, std::string_view expected);

}  // namespace jb::serve

#endif
