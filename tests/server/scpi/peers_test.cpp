// Listen addresses and allow-lists: what parses, and which peers each list
// admits.
#include "peers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using jb::scpi::AllowList;
using jb::scpi::parse_address;
using jb::scpi::parse_listen_address;

// One row feeds one call of parse_listen_address(). The `parsed` column serves both outcomes, so a
// row does not say separately whether the text should be accepted. `name` becomes part of the
// test's name, so it has to be unique within the table and made of letters, digits and
// underscores.
struct ListenCase {
    const char *name;
    const char *text;
    const char *parsed;  // its text() or the error
};

class ListenAddresses : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenAddresses, ParseOrSayWhy) {
    std::string error;
    const auto parsed = parse_listen_address(GetParam().text, error);
    EXPECT_EQ(parsed ? parsed->text() : error, GetParam().parsed);
}

// Port 0 is accepted, and 65536 is the first number that no longer fits a 16-bit port. "::1:5025"
// gets its own message because it also reads as a plain IPv6 address, so the port cannot be told
// from the last group without brackets.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddresses,
    ::testing::Values(ListenCase{"ipv4", "127.0.0.1:5025", "127.0.0.1:5025"},
                      ListenCase{"ipv6", "[::1]:5025", "[::1]:5025"},
                      ListenCase{"localhost", "localhost:5025", "127.0.0.1:5025"},
                      ListenCase{"any_port", "127.0.0.1:0", "127.0.0.1:0"},
                      ListenCase{"all_interfaces", "0.0.0.0:5025", "0.0.0.0:5025"},
                      ListenCase{"no_port", "127.0.0.1",
                                 "'127.0.0.1' is not ADDRESS:PORT (for example 127.0.0.1:5025)"},
                      ListenCase{"port_too_large", "127.0.0.1:65536",
                                 "'127.0.0.1:65536' is not ADDRESS:PORT (for example 127.0.0.1:5025)"},
                      ListenCase{"ipv6_without_brackets", "::1:5025",
                                 "'::1:5025': write an IPv6 address in brackets, as [::1]:5025"},
                      ListenCase{"host_name", "lab-pc:5025", "'lab-pc:5025': 'lab-pc' is not an IP address"}),
    [](const auto &p) { return std::string(p.param.name); });

// One list and one peer, with the verdict expected for that pair. Rows come in pairs where a
// boundary matters, one peer just inside and one outside.
struct AllowCase {
    const char *name;
    const char *list;  // "" for the empty list
    const char *peer;
    bool allowed;
};

class AllowLists : public ::testing::TestWithParam<AllowCase> {};

TEST_P(AllowLists, AdmitTheirPeersOnly) {
    AllowList allow;
    std::string error;
    // For an empty list add() is not called at all, so these rows test what a newly made AllowList
    // admits.
    if (GetParam().list[0] != '\0') {
        // This has to be fatal: after a refused list the row would go on to test the empty list's
        // rules instead of its own.
        ASSERT_TRUE(allow.add(GetParam().list, error)) << error;
    }
    // The peer must be a valid address, because the parse result is dereferenced straight away.
    EXPECT_EQ(allow.allows(*parse_address(GetParam().peer)), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AllowLists,
    ::testing::Values(AllowCase{"empty_allows_loopback", "", "127.0.0.1", true},
                      AllowCase{"empty_allows_all_of_127", "", "127.0.0.2", true},
                      AllowCase{"empty_allows_ipv6_loopback", "", "::1", true},
                      AllowCase{"empty_refuses_others", "", "192.168.1.20", false},
                      AllowCase{"one_address", "192.168.1.20", "192.168.1.20", true},
                      AllowCase{"one_address_only", "192.168.1.20", "192.168.1.21", false},
                      AllowCase{"given_list_drops_loopback", "192.168.1.20", "127.0.0.1", false},
                      AllowCase{"network", "10.0.0.0/8", "10.200.3.4", true},
                      AllowCase{"outside_network", "10.0.0.0/8", "11.0.0.1", false},
                      AllowCase{"odd_prefix", "192.168.4.0/22", "192.168.7.255", true},
                      AllowCase{"odd_prefix_outside", "192.168.4.0/22", "192.168.8.0", false},
                      AllowCase{"ipv6_network", "fd00::/8", "fd12::1", true},
                      AllowCase{"ipv4_mapped_peer", "10.0.0.0/8", "::ffff:10.1.2.3", true},
                      AllowCase{"several", "10.0.0.0/8, 127.0.0.1", "127.0.0.1", true},
                      AllowCase{"everything", "0.0.0.0/0", "8.8.8.8", true}),
    [](const auto &p) { return std::string(p.param.name); });

TEST(AllowLists, RefuseEntriesThatAreNoAddress) {
    AllowList allow;
    std::string error;
    EXPECT_FALSE(allow.add("10.0.0.0/33", error));
    EXPECT_EQ(error, "'10.0.0.0/33' is not an address or network (for example 192.168.1.20 or 10.0.0.0/8)");
    EXPECT_FALSE(allow.add("10.0.0.1,", error)) << "an empty entry";
    EXPECT_FALSE(allow.add("lab-pc", error));
    EXPECT_TRUE(allow.empty()) << "nothing of a refused list is kept";
}

}  // namespace
