// Addresses with inet_pton and inet_ntop; every comparison on 16 bytes.
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace jb::scpi {
namespace {

// The first 12 bytes mark an IPv4-mapped address (::ffff:a.b.c.d); the last four are placeholders
// that mapped overwrites.
constexpr Address kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0};
// The 12 marker bytes in bits, added to an IPv4 prefix length to make it one of 128 bits.
constexpr unsigned kMappedBits = 96;

Address mapped(const in_addr &v4) {
    Address a = kMappedPrefix;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
}

bool is_mapped(const Address &a) {
    return std::equal(a.begin(), a.begin() + 12, kMappedPrefix.begin());
}

// Compares the leading bits byte by byte. For 108 bits, 13 whole bytes must match, then take is 4
// and 0xFF00 >> 4, cut to a byte, is the mask 0xF0. Bits past the prefix are ignored on both
// sides, so a network may be written with host bits set. With 0 bits everything matches.
bool same_prefix(const Address &a, const Address &b, unsigned bits) {
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        const auto mask = static_cast<uint8_t>(0xFF00u >> take);
        if ((a[i] & mask) != (b[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

// Built by appending: GCC 12 at -O3 warns wrongly (-Wrestrict) about
// "'" + std::string(...).
std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.append(1, '\'').append(text).append(1, '\'');
    return out;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    if (s == "localhost") return parse_address("127.0.0.1");
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return mapped(v4);
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        Address a{};
        std::memcpy(a.data(), &v6, 16);
        return a;
    }
    return std::nullopt;
}

// An IPv4 client of a dual-stack IPv6 socket arrives already mapped, and so yields the same bytes
// as one from an IPv4 socket.
std::optional<Address> address_of(const sockaddr_storage &peer) {
    if (peer.ss_family == AF_INET) return mapped(reinterpret_cast<const sockaddr_in &>(peer).sin_addr);
    if (peer.ss_family == AF_INET6) {
        Address a{};
        std::memcpy(a.data(), &reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr, 16);
        return a;
    }
    return std::nullopt;
}

bool is_ipv4(const Address &address) {
    return is_mapped(address);
}

bool is_loopback(const Address &address) {
    if (is_mapped(address)) return address[12] == 127;
    Address one{};
    one[15] = 1;
    return address == one;
}

std::string address_text(const Address &address) {
    // Sized for the longest IPv6 text, which also fits IPv4, and empty at first so that a failed
    // conversion gives an empty string.
    char text[INET6_ADDRSTRLEN] = "";
    if (is_mapped(address)) {
        inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
    } else {
        inet_ntop(AF_INET6, address.data(), text, sizeof text);
    }
    return text;
}

namespace {

// An IPv6 address in brackets, as host and port are written together.
std::string host_part(const Address &host) {
    if (is_mapped(host)) return address_text(host);
    std::string text = "[";
    return text.append(address_text(host)).append("]");
}

}  // namespace

std::string ListenAddress::text() const {
    return host_part(host) + ":" + std::to_string(port);
}

std::string ListenAddress::visa_resource() const {
    return "TCPIP::" + host_part(host) + "::" + std::to_string(port) + "::SOCKET";
}

std::optional<ListenAddress> parse_listen_address(std::string_view text, std::string &error) {
    // The last colon separates the port, since an IPv6 host has colons of its own: [::1]:5025
    // splits into [::1] and 5025. Without a colon the whole text counts as port and is refused
    // below.
    const std::size_t colon = text.rfind(':');
    std::string_view host = colon == std::string_view::npos ? std::string_view{} : text.substr(0, colon);
    const std::string_view port = colon == std::string_view::npos ? text : text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        // Unbracketed, ::1:5025 could be an address alone or an address and port, so it is
        // refused, not guessed at.
        error = quoted(text) + ": write an IPv6 address in brackets, as [::1]:5025";
        return std::nullopt;
    }
    ListenAddress out;
    unsigned value = 0;
    // from_chars takes no sign or leading space for an unsigned value and reports overflow;
    // comparing end with the end of the text refuses trailing characters such as 5025x.
    const auto [end, failed] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (colon == std::string_view::npos || port.empty() || failed != std::errc() ||
        end != port.data() + port.size() || value > 65535) {
        error = quoted(text) + " is not ADDRESS:PORT (for example 127.0.0.1:5025)";
        return std::nullopt;
    }
    const std::optional<Address> address = parse_address(host);
    if (!address) {
        error = quoted(text) + ": " + quoted(host) + " is not an IP address";
        return std::nullopt;
    }
    out.host = *address;
    out.port = static_cast<uint16_t>(value);
    return out;
}

bool AllowList::add(std::string_view list, std::string &error) {
    // Entries gather here and join networks_ only once the whole list has parsed, so a refused
    // list leaves the object as it was.
    std::vector<Network> added;
    // The bound is inclusive so that an empty list, or the nothing after a trailing comma, is
    // still read as an entry and refused.
    for (std::size_t begin = 0; begin <= list.size();) {
        const std::size_t comma = std::min(list.find(',', begin), list.size());
        const std::string entry = trimmed(list.substr(begin, comma - begin));
        begin = comma + 1;
        const std::size_t slash = entry.find('/');
        const std::optional<Address> base = parse_address(entry.substr(0, slash));
        // Decides how the prefix length is counted: an address written as IPv4 takes 0 to 32, one
        // written with colons 0 to 128, even if it is a mapped one.
        const bool v4 = base && is_mapped(*base) && entry.substr(0, slash).find(':') == std::string::npos;
        unsigned prefix = 128;
        bool ok = base.has_value();
        if (ok && slash != std::string::npos) {
            const std::string bits = entry.substr(slash + 1);
            unsigned value = 0;
            const auto [end, failed] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
            ok = !bits.empty() && failed == std::errc() && end == bits.data() + bits.size() &&
                 value <= (v4 ? 32u : 128u);
            prefix = v4 ? kMappedBits + value : value;
        }
        if (!ok) {
            error = quoted(entry) + " is not an address or network (for example 192.168.1.20 or 10.0.0.0/8)";
            return false;
        }
        added.push_back({*base, prefix});
    }
    networks_.insert(networks_.end(), added.begin(), added.end());
    return true;
}

bool AllowList::allows(const Address &peer) const {
    // This default ends with the first entry: once the list has any, loopback peers too must be
    // named to get in.
    if (networks_.empty()) return is_loopback(peer);
    for (const Network &n : networks_)
        if (same_prefix(peer, n.base, n.prefix)) return true;
    return false;
}

}  // namespace jb::scpi
