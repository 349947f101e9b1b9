// Access tokens.
#include "token.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "failure.h"

namespace jb::serve {
namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_base64_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '-' || c == '_';
}

// 128 bits or more: 32 hex digits (4 bits each) or 22 characters of base64
// or base64url (6 bits each), its = padding aside.
bool strong_enough(std::string_view token) {
    // A token made of '=' alone gives npos + 1, which wraps to 0: no digits are left and the
    // length test refuses it.
    const std::size_t end = token.find_last_not_of('=') + 1;
    const std::string_view digits = token.substr(0, end);
    for (const char c : digits)
        if (!is_base64_character(c)) return false;
    // One character outside the hex digits is enough to count the token as base64, where 22
    // characters carry 132 bits. One that is all hex could be either, so it is held to the
    // stricter 32.
    for (const char c : digits)
        if (!is_hex_digit(c)) return digits.size() >= 22;
    return digits.size() >= 32;
}

}  // namespace

std::string generate_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are there.
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) host::fail(std::string("no random bytes for the access token: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        // High half first: 0xA7 becomes "a7".
        token += kHex[b >> 4];
        token += kHex[b & 0xF];
    }
    return token;
}

std::string read_token_file(const std::string &path) {
    struct stat info {};
    // stat follows symbolic links, so the permissions looked at are those of the file itself, not
    // of a link to it.
    if (::stat(path.c_str(), &info) != 0) host::fail("--token-file " + path + ": " + std::strerror(errno));
    if ((info.st_mode & S_IROTH) != 0)
        host::fail("--token-file " + path + ": readable by every user; chmod go-r it first");
    if ((info.st_mode & S_IRGRP) != 0)
        host::fail("--token-file " + path + ": readable by its group; chmod g-r it first");
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) host::fail("--token-file " + path + ": cannot read it");
    // The '\r' lets a file with CRLF line ends work, as getline removes only the LF.
    const std::size_t begin = line.find_first_not_of(" \t\r");
    const std::size_t end = line.find_last_not_of(" \t\r");
    if (begin == std::string::npos) host::fail("--token-file " + path + ": the first line is empty");
    std::string token = line.substr(begin, end - begin + 1);
    if (!strong_enough(token))
        host::fail("--token-file " + path +
                  ": the token needs 128 bits: at least 22 characters of A-Z a-z 0-9 + / - _ (then = "
                  "padding, not counted) or 32 hex digits; make one with: openssl rand -base64 32 | "
                  "install -m 0600 /dev/stdin " +
                  path);
    return token;
}

// Differences are gathered with OR over the whole length instead of returning at the first one,
// which would let the time tell how many leading characters were right.
bool same_token(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

}  // namespace jb::serve
