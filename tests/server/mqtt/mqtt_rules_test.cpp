// The MQTT front-end's rules that need no broker: broker addresses, the
// checks on names and files, which topic asks for what, and the memory of
// recent commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "discovery.h"
#include "failure.h"
#include "json_shapes.h"
#include "options.h"
#include "recent_messages.h"
#include "temp_dir.h"
#include "topics.h"

namespace {

using namespace jb::serve::mqtt;

// A null host marks a URL that must be refused; port and tls are then never compared.
struct UrlCase {
    const char *url;
    const char *host;  // null: refused
    int port;
    bool tls;
};

TEST(MqttOptions, BrokerUrlsAreReadOrRefusedWithTheUrlInTheMessage) {
    // Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. A lone trailing slash is
    // accepted but a path is not, the brackets of an IPv6 address are stripped from the host, and
    // 65536 is one past the largest port.
    const UrlCase cases[] = {
        {"mqtt://broker.lab", "broker.lab", 1883, false},
        {"mqtt://127.0.0.1:1884", "127.0.0.1", 1884, false},
        {"mqtts://broker.lab", "broker.lab", 8883, true},
        {"mqtts://broker.lab:9999/", "broker.lab", 9999, true},
        {"mqtt://[::1]:1885", "::1", 1885, false},
        {"http://broker.lab", nullptr, 0, false},
        {"mqtt://", nullptr, 0, false},
        {"mqtt://broker.lab:0", nullptr, 0, false},
        {"mqtt://broker.lab:65536", nullptr, 0, false},
        {"mqtt://broker.lab:port", nullptr, 0, false},
        {"mqtt://user:pw@broker.lab", nullptr, 0, false},
        {"mqtt://broker.lab/topic", nullptr, 0, false},
        {"mqtt://[::1", nullptr, 0, false},
    };
    for (const UrlCase &c : cases) {
        SCOPED_TRACE(c.url);
        if (c.host == nullptr) {
            try {
                parse_broker_url(c.url);
                // Reached only when nothing was thrown. ADD_FAILURE records the failure without
                // leaving the test, so the remaining URLs are still tried.
                ADD_FAILURE() << "accepted";
            } catch (const jb::host::Failure &failure) {
                EXPECT_EQ(failure.status(), jb::host::kExitUsage);
                EXPECT_NE(std::string(failure.what()).find(c.url), std::string::npos) << failure.what();
            }
            continue;
        }
        const BrokerAddress address = parse_broker_url(c.url);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.tls, c.tls);
    }
}

// The starting point that the cases below spoil in one place each: no TLS, no files, and a node
// name that can be overridden.
Options plain(const std::string &node = "bench") {
    Options o;
    o.url = "mqtt://127.0.0.1";
    o.node = node;
    return o;
}

// Returns an empty string when settle accepts the options. The expected messages are all
// non-empty, so a setting wrongly accepted fails the search in the caller.
std::string refusal(const Options &options) {
    try {
        settle(options);
    } catch (const jb::host::Failure &failure) {
        return failure.what();
    }
    return "";
}

TEST(MqttOptions, SettingsThatCannotWorkAreRefusedBeforeAnythingConnects) {
    struct Case {
        const char *name;
        Options options;
        const char *message;
    };
    std::vector<Case> cases;
    cases.push_back({"node with a wildcard", plain("bench+1"), "--node 'bench+1'"});
    cases.push_back({"node with a slash", plain("a/b"), "--node"});
    // push_back copies the options into the case, so the one variable can be reused. Assigning
    // plain() again clears the previous fault, so that it cannot be the one reported.
    Options o = plain();
    o.prefix = "lab//joulebrake";
    cases.push_back({"empty prefix level", o, "--mqtt-prefix"});
    o = plain();
    // The file does not exist either, yet the message must be about the missing user.
    o.password_file = "/nonexistent";
    cases.push_back({"password file without user", o, "needs --mqtt-user"});
    o = plain();
    o.ca_file = "/etc/hostname";
    cases.push_back({"certificate authority without TLS", o, "mqtts://"});
    o = plain();
    o.url = "mqtts://127.0.0.1";
    cases.push_back({"TLS without an authority", o, "--mqtt-ca"});
    // Carries on from the mqtts URL above without a reset: with an authority now given, the
    // certificate lacking its key is the fault left to report.
    o.ca_file = "/etc/hostname";
    o.cert_file = "/etc/hostname";
    cases.push_back({"certificate without key", o, "go together"});
    o = plain();
    o.safe_after_s = 0;
    cases.push_back({"safe after zero seconds", o, "--mqtt-safe-after"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = refusal(c.options);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

TEST(MqttOptions, DefaultsAndTheClientIdFollowTheNames) {
    Options o = plain("");
    o.prefix = "lab/joulebrake";
    o.safe_after_s = 2.5;
    const Settings s = settle(o);
    EXPECT_FALSE(s.node.empty());  // the host name
    // The slash inside the prefix becomes a dash, and the node is joined on with another:
    // lab/joulebrake gives lab-joulebrake- followed by the node name.
    EXPECT_EQ(s.client_id, "lab-joulebrake-" + s.node);
    EXPECT_EQ(s.safe_after_ms, 2500);
    EXPECT_EQ(s.ha_prefix, "homeassistant");
}

TEST(MqttOptions, PasswordFileGivesItsFirstLineAndNeverShowsItsContent) {
    jb::test::TempDir dir;
    const auto write = [&](const std::string &name, const std::string &text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is returned for reading.
        std::ofstream(dir.file(name)) << text;
        return dir.file(name);
    };
    EXPECT_EQ(read_password_file(write("unix", "s3cret\nignored\n")), "s3cret");
    EXPECT_EQ(read_password_file(write("dos", "s3cret\r\n")), "s3cret");
    EXPECT_EQ(read_password_file(write("no-newline", "s3cret")), "s3cret");
    // The text on the second line contains "secret" while neither file name does, so finding that
    // word in the message means file content leaked into it.
    for (const std::string &path : {write("empty-first", "\nsecond-line-secret\n"), dir.file("missing")}) {
        try {
            read_password_file(path);
            ADD_FAILURE() << path;
        } catch (const jb::host::Failure &failure) {
            EXPECT_NE(std::string(failure.what()).find(path), std::string::npos);
            EXPECT_EQ(std::string(failure.what()).find("secret"), std::string::npos);
        }
    }
}

TEST(MqttTopics, IncomingTopicsNameTheirLoadAndAction) {
    const Topics topics("lab/joulebrake", "bench", "homeassistant");
    struct Case {
        const char *topic;
        bool known;
        const char *load;
        Inbound::Kind kind;
        jb_mode mode;
    };
    // For topics that are not known, only that fact is compared; their load, kind and mode are
    // fillers. Commands, safe and set/input expect JB_MODE_CURRENT, since their topics name no
    // mode.
    const Case cases[] = {
        {"lab/joulebrake/bench/a/cmd", true, "a", Inbound::Kind::command, JB_MODE_CURRENT},
        {"lab/joulebrake/bench/a/safe", true, "a", Inbound::Kind::safe, JB_MODE_CURRENT},
        {"lab/joulebrake/bench/a/set/voltage", true, "a", Inbound::Kind::set_target, JB_MODE_VOLTAGE},
        {"lab/joulebrake/bench/a/set/resistance", true, "a", Inbound::Kind::set_target, JB_MODE_RESISTANCE},
        {"lab/joulebrake/bench/a/set/input", true, "a", Inbound::Kind::set_input, JB_MODE_CURRENT},
        {"lab/joulebrake/bench/a/set/frequency", false, "", Inbound::Kind::command, JB_MODE_CURRENT},
        {"lab/joulebrake/bench/a/state", false, "", Inbound::Kind::command, JB_MODE_CURRENT},
        {"lab/joulebrake/other/a/cmd", false, "", Inbound::Kind::command, JB_MODE_CURRENT},
        {"lab/joulebrake/bench//cmd", false, "", Inbound::Kind::command, JB_MODE_CURRENT},
        {"lab/joulebrake/bench/cmd", false, "", Inbound::Kind::command, JB_MODE_CURRENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.topic);
        const std::optional<Inbound> in = topics.parse(c.topic);
        ASSERT_EQ(in.has_value(), c.known);
        if (!in) continue;
        EXPECT_EQ(in->load, c.load);
        EXPECT_EQ(in->kind, c.kind);
        EXPECT_EQ(in->mode, c.mode);
    }
    EXPECT_EQ(topics.load("a").state, "lab/joulebrake/bench/a/state");
    EXPECT_EQ(topics.status(), "lab/joulebrake/bench/status");
}

TEST(MqttTopics, ResponseTopicsInsideTheServersOwnTreesAreItsOwn) {
    const Topics topics("joulebrake", "bench", "homeassistant");
    EXPECT_TRUE(topics.is_own("joulebrake/bench/status"));
    EXPECT_TRUE(topics.is_own("joulebrake/bench/a/state"));
    EXPECT_TRUE(topics.is_own("joulebrake/bench"));
    EXPECT_TRUE(topics.is_own("homeassistant/sensor/x/config"));
    // Whole topic levels have to match: joulebrake/bench is a textual prefix of joulebrake/bench2,
    // yet the two are different nodes. The same holds for homeassistant2 below.
    EXPECT_FALSE(topics.is_own("joulebrake/bench2/a/state"));  // another server's
    EXPECT_FALSE(topics.is_own("joulebrake/replies/me"));
    EXPECT_FALSE(topics.is_own("homeassistant2/x"));
}

TEST(MqttStatus, TheDashboardsAddressRidesOnOnlineAndBothFormsAreRead) {
    EXPECT_EQ(online_status(""), "online");
    const std::string with = online_status("http://bench.lab:8080/");
    EXPECT_EQ(with, R"({"status":"online","dashboard":"http://bench.lab:8080/"})");
    const struct {
        std::string payload;
        bool online;
        const char *dashboard;
    } cases[] = {
        {"online", true, ""},
        {"offline", false, ""},
        {with, true, "http://bench.lab:8080/"},
        {R"({"status":"offline"})", false, ""},
        {"{not json", false, ""},
        {"", false, ""},
    };
    // A payload that cannot be read, such as broken JSON or an empty string, counts as offline
    // rather than throwing. The case built from the variable with checks that what online_status
    // writes is read back whole.
    for (const auto &c : cases) {
        const NodeStatus status = parse_status(c.payload);
        EXPECT_EQ(status.online, c.online) << c.payload;
        EXPECT_EQ(status.dashboard, c.dashboard) << c.payload;
    }
}

TEST(MqttRecentMessages, RemembersTheLatestIdentitiesUpToItsCapacity) {
    RecentMessages recent(3);
    const Identity a = requester_identity("replies/me", "1"), b = requester_identity("replies/me", "2");
    const Identity c = delivery_identity(7, "t", "p"), d = delivery_identity(8, "t", "p");
    EXPECT_TRUE(recent.first_time(a));
    EXPECT_FALSE(recent.first_time(a));
    EXPECT_TRUE(recent.first_time(b));
    EXPECT_TRUE(recent.first_time(c));
    // The capacity is 3, and a, b and c fill it, so d pushes out a. Asking for a again then makes
    // it new and pushes out b, which leaves c, d and a; that is why d is still known afterwards.
    EXPECT_TRUE(recent.first_time(d));  // a is forgotten, the oldest
    EXPECT_EQ(recent.size(), 3u);
    EXPECT_TRUE(recent.first_time(a));
    EXPECT_FALSE(recent.first_time(d));
    recent.clear();
    EXPECT_TRUE(recent.first_time(d));
}

TEST(MqttRecentMessages, IdentitiesDependOnEveryFieldAndWhereItEnds) {
    // Both pairs join to the same text, abc, so the identity must also depend on where the first
    // field ends.
    EXPECT_NE(requester_identity("ab", "c"), requester_identity("a", "bc"));
    EXPECT_NE(requester_identity("r", "1"), requester_identity("r", "2"));
    EXPECT_NE(delivery_identity(1, "t", "p"), delivery_identity(2, "t", "p"));
    EXPECT_NE(delivery_identity(1, "t", "p"), delivery_identity(1, "t", "q"));
    // The strings are equal here too, but a requester's identity and a delivery's must not be
    // mistaken for each other in the one memory they share.
    EXPECT_NE(delivery_identity(1, "t", "p"), requester_identity("t", "p"));
}

// The topics are built from the same node, load and prefix as the input itself, so the two cannot
// disagree.
DiscoveryInput discovery_input(const std::string &node, const std::string &load) {
    DiscoveryInput in;
    in.ha_prefix = "homeassistant";
    in.node = node;
    in.load = load;
    in.topics = Topics("joulebrake", in.node, in.ha_prefix).load(in.load);
    return in;
}

// The node id in a load's discovery topics: homeassistant/COMPONENT/NODE_ID/OBJECT/config.
std::string node_id_of(const std::string &node, const std::string &load) {
    const std::vector<DiscoveryDocument> docs = discovery_documents(discovery_input(node, load));
    // An empty id cannot pass unnoticed in the fleet test: the second one would already be a
    // duplicate in its set.
    if (docs.empty()) return {};
    const std::string &topic = docs.front().topic;
    // The inner find stops at the first slash, the outer at the second, and one further is where
    // the node id starts. In homeassistant/sensor/N/x/config the slashes are at 13 and 20, so
    // begin is 21 and the id runs up to the next slash.
    const std::size_t begin = topic.find('/', topic.find('/') + 1) + 1;
    return topic.substr(begin, topic.find('/', begin) - begin);
}

TEST(MqttDiscovery, IdsKeepToHomeAssistantsCharactersAndExpiryFollowsThePolls) {
    for (const DiscoveryDocument &doc : discovery_documents(discovery_input("lab.example", "bench 1"))) {
        EXPECT_EQ(doc.topic.find(' '), std::string::npos) << doc.topic;
        EXPECT_EQ(doc.topic.find('.'), std::string::npos) << doc.topic;
        // The dot and the space have become underscores. The underscore that ends the searched
        // text means the id goes on after the names, unlike that of node1 and bench-1 in the next
        // test, which needed no replacing.
        EXPECT_NE(doc.topic.find("/joulebrake_lab_example_bench_1_"), std::string::npos) << doc.topic;
    }
    EXPECT_EQ(expire_after_for(500), 10);
    // 25 is five polls of 5000 ms in seconds. Five polls of 500 ms would be only 2.5, yet 10 is
    // expected, so the expiry does not shrink in proportion for fast polling.
    EXPECT_EQ(expire_after_for(5000), 25);
}

// Pairs of names that one lossy id gave to two loads: each load keeps an id
// of its own, and names of letters, digits and '-' keep the id they had.
TEST(MqttDiscovery, NoTwoLoadsOfAFleetShareAnId) {
    EXPECT_EQ(node_id_of("node1", "bench-1"), "joulebrake_node1_bench-1") << "unchanged";
    // Joined with an underscore, lab with pc_cell and lab_pc with cell both read lab_pc_cell, and
    // replacing dots adds two more of the same. The letter ä takes two bytes in UTF-8, so
    // replacing byte by byte would turn bänk into b__nk.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"lab", "pc_cell"}, {"lab_pc", "cell"}, {"lab.pc", "cell"}, {"lab", "pc.cell"},
        {"bänk", "a"},      {"b__nk", "a"},     {"lab", "pc-cell"}, {"lab-pc", "cell"},
    };
    std::set<std::string> ids;
    for (const auto &[node, load] : names) {
        const std::string id = node_id_of(node, load);
        // insert reports false in second when the id is already in the set, which means an earlier
        // pair of names was given it.
        EXPECT_TRUE(ids.insert(id).second) << node << " / " << load << " shares " << id;
        // Asking again must give the same id, so it has to come from the names alone and not from
        // a counter or the order of calls.
        EXPECT_EQ(id, node_id_of(node, load)) << "stable";
        EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        })) << id;
    }
}

}  // namespace
