// Access tokens.
#include "token.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "failure.h"

namespace jb::serve {

// Makes the access token, reads one from a file, and compares a client's token with the expected
// one. Failures of the random source or the file are thrown, so no caller gets an empty or partial
// token.
std::string generate_token() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from
        // got until all 16 are filled.
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) cli::fail(std::string("no random bytes for the access token: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char b : bytes) {
        // High half first: 0x3F gives "3f".
        token += kHex[b >> 4];
        token += kHex[b & 0xF];
    }
    return token;
}

std::string read_token_file(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) cli::fail("--token-file " + path + ": " + std::strerror(errno));
    if ((info.st_mode & S_IROTH) != 0)
        cli::fail("--token-file " + path + ": readable by every user; chmod o-r it first");
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) cli::fail("--token-file " + path + ": cannot read it");
    // getline leaves the '\r' of a CRLF file in place; it is cut here with the blanks.
    const std::size_t begin = line.find_first_not_of(" \t\r");
    const std::size_t end = line.find_last_not_of(" \t\r");
    if (begin == std::string::npos) cli::fail("--token-file " + path + ": the first line is empty");
    return line.substr(begin, end - begin + 1);
}

bool same_token(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    // No early exit: differing bits gather in difference, wherever the first mismatch is.
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return difference == 0;
}

}  // namespace jb::serve
