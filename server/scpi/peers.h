// Who may talk to a SCPI listener, and where it listens. SCPI sockets carry
// no authentication, so the address decides: a listener binds to loopback
// unless told otherwise, and a peer outside the allow-list is closed at once.
#ifndef JOULEBRAKE_SERVE_SCPI_PEERS_H
#define JOULEBRAKE_SERVE_SCPI_PEERS_H

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jb::scpi {

// An IPv4 or IPv6 address, IPv4 held as an IPv4-mapped IPv6 address so that
// both families compare alike.
using Address = std::array<uint8_t, 16>;

// "127.0.0.1", "::1", "localhost"; nothing for anything else (no DNS).
std::optional<Address> parse_address(std::string_view text);
// From a socket address (IPv4 or IPv6); nothing for another family.
std::optional<Address> address_of(const sockaddr_storage &peer);
bool is_loopback(const Address &address);
bool is_ipv4(const Address &address);
std::string address_text(const Address &address);

struct ListenAddress {
    Address host{};
    uint16_t port = 0;
    std::string text() const;           // "127.0.0.1:5025", "[::1]:5025"
    std::string visa_resource() const;  // "TCPIP::127.0.0.1::5025::SOCKET"
};

// "ADDR:PORT" with ADDR an IPv4 address, a bracketed IPv6 address or
// localhost, PORT 0 to 65535 (0: any free port). Sets error and gives
// nothing when it is not one.
std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string &error);

// Addresses and networks ("127.0.0.1", "10.0.0.0/8", "fd00::/8"), given
// as a comma-separated list, one list per option, or both.
class AllowList {
public:
    // Adds every entry of a comma-separated list; false with error naming
    // the first bad entry.
    bool add(std::string_view list, std::string &error);
    bool empty() const { return networks_.empty(); }
    // An empty list allows loopback peers alone.
    bool allows(const Address &peer) const;

private:
    struct Network {
        Address base;
        unsigned prefix;  // in bits of the 128
    };
    std::vector<Network> networks_;
};

}  // namespace jb::scpi

#endif
