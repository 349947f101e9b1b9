// The access token of the network front-ends: fresh for every start, or read
// from a file, never taken from the command line where other users see it.
#ifndef JOULEBRAKE_SERVE_TOKEN_H
#define JOULEBRAKE_SERVE_TOKEN_H

#include <string>
#include <string_view>

namespace jb::serve {

// 32 hexadecimal digits (128 bits) from the kernel's random source.
std::string generate_token();

// The file's first line without surrounding blanks. Throws host::Failure when
// the file cannot be read, can be read by its group or every user, or its
// token carries less than 128 bits: fewer than 32 characters when they are
// all hex digits, else fewer than 22 of the base64 and base64url alphabets
// (A-Z a-z 0-9 + / - _, = padding after them not counted), or another
// character. The message never holds the token.
std::string read_token_file(const std::string &path);

// Compares in a time that depends on the lengths only.
bool same_token(std::string_view given, std::string_view expected);

}  // namespace jb::serve

#endif
