// The loads and settings `serve` takes from its command line and its TOML file.
#include <gtest/gtest.h>

#include <fstream>

#include "failure.h"
#include "serve_options.h"
#include "temp_dir.h"

namespace jb::serve {
namespace {

// Each test writes a settings file if it needs one, fills in the arguments as the command line
// would, and compares what resolve_options makes of the two.
class Config : public ::testing::Test {
protected:
    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the path is handed out. A second call within a test overwrites the file. Its name matters,
    // as the refusal messages begin with it.
    std::string write(const std::string &text) {
        const std::string path = dir_.file("serve.toml");
        std::ofstream(path) << text;
        return path;
    }
    // The usage failure's message, "" when it resolved.
    std::string refusal(const ServeArguments &a) {
        try {
            // The second argument is the open delay, in ms, for loads that get none from the file
            // or the command line.
            resolve_options(a, 2200);
        } catch (const host::Failure &f) {
            // Not fatal, so the message is still returned. An exception of any other type is not
            // caught here and fails the test.
            EXPECT_EQ(f.status(), host::kExitUsage);
            return f.what();
        }
        return "";
    }
    // Holds the settings file for as long as the test runs.
    test::TempDir dir_;
};

// Tells three levels apart: a load's own setting, the file's setting for all its loads, and the
// tool's default for loads named on the command line.
TEST_F(Config, FileGivesLoadsWithTheirOwnIntervalsAndTheCommandLineAddsAndOverrides) {
    ServeArguments a;
    a.config_path = write(R"(
listen = "127.0.0.1:9000"
allow_hosts = ["bench.lab"]
db = "/tmp/h.db"
poll_interval = "250ms"
open_delay = 0

[[load]]
name = "left"
port = "/dev/ttyACM0"
poll_interval = "0.1s"

[[load]]
name = "right"
port = "/dev/ttyACM1"
open_delay = "1.5s"
)");
    a.load_arguments = {"extra=/dev/ttyUSB0"};
    a.allow_hosts = {"other.lab"};
    a.db_path = "/tmp/override.db";
    const ServeOptions o = resolve_options(a, 2200);
    ASSERT_EQ(o.loads.size(), 3u);
    EXPECT_EQ(o.loads[0].name, "left");
    EXPECT_EQ(o.loads[0].port, "/dev/ttyACM0");
    // The load's own "0.1s" beats the file's 250 ms. Its open delay is the file's 0, which must
    // count as given and not fall back to 2200.
    EXPECT_EQ(o.loads[0].poll_interval_ms, 100);
    EXPECT_EQ(o.loads[0].open_delay_ms, 0);
    EXPECT_EQ(o.loads[1].name, "right");
    EXPECT_EQ(o.loads[1].poll_interval_ms, 250);
    EXPECT_EQ(o.loads[1].open_delay_ms, 1500);
    EXPECT_EQ(o.loads[2].name, "extra");  // the command line's: the tool's defaults
    // The file's 250 ms and its open delay of 0 apply only to the loads in the file; this one gets
    // neither.
    EXPECT_EQ(o.loads[2].poll_interval_ms, 500);
    EXPECT_EQ(o.loads[2].open_delay_ms, 2200);
    EXPECT_EQ(o.http.listen, "127.0.0.1:9000");
    EXPECT_TRUE(o.http.listen_given);
    // The lists of hosts are joined, the file's first, while a single value such as the database
    // path is replaced by the command line's.
    EXPECT_EQ(o.http.allow_hosts, (std::vector<std::string>{"bench.lab", "other.lab"}));
    EXPECT_EQ(o.history.db_path, "/tmp/override.db");
}

TEST_F(Config, CommandLineIntervalsWinOverTheFilesDefaults) {
    ServeArguments a;
    a.config_path = write("poll_interval = \"250ms\"\n[[load]]\nname = \"a\"\nport = \"/dev/x\"\n");
    // Load "a" has no interval of its own, so the command line's 2 s replaces the file's 250 ms
    // for it.
    a.poll_interval = "2s";
    a.open_delay_ms = 10;
    // A port without a name makes one more load, placed after the file's and called "load".
    a.port = "/dev/y";
    const ServeOptions o = resolve_options(a, 2200);
    ASSERT_EQ(o.loads.size(), 2u);
    EXPECT_EQ(o.loads[0].poll_interval_ms, 2000);
    EXPECT_EQ(o.loads[0].open_delay_ms, 10);
    EXPECT_EQ(o.loads[1].name, "load");
    EXPECT_EQ(o.loads[1].port, "/dev/y");
    // The address is filled in with its default all the same; this flag is what tells a chosen
    // address from the default one.
    EXPECT_FALSE(o.http.listen_given);
    EXPECT_EQ(o.http.listen, "127.0.0.1:8080");
}

TEST_F(Config, ReconnectDelayAndSerialNamesComeFromTheFileAndTheCommandLine) {
    ServeArguments a;
    a.config_path = write(R"(
reconnect_delay = "30s"

[[load]]
name = "bench1"
port = "serial:000417"

[[load]]
name = "bench2"
port = "serial:000418"
reconnect_delay = "5s"
)");
    // Split at the equals sign only, so the colon of a serial name stays part of the port.
    a.load_arguments = {"extra=serial:000419"};
    ServeOptions o = resolve_options(a, 2200);
    ASSERT_EQ(o.loads.size(), 3u);
    EXPECT_EQ(o.loads[0].port, "serial:000417");
    EXPECT_EQ(o.loads[0].reconnect_delay_ms, 30000);
    EXPECT_EQ(o.loads[1].reconnect_delay_ms, 5000);
    EXPECT_EQ(o.loads[2].port, "serial:000419");
    EXPECT_EQ(o.loads[2].reconnect_delay_ms, 2000);  // the library's default

    a.reconnect_delay = "1min";
    // The same file and arguments are resolved again with one option added, so a changed result
    // can only come from that option.
    o = resolve_options(a, 2200);
    EXPECT_EQ(o.loads[0].reconnect_delay_ms, 60000) << "the command line wins over the file's default";
    EXPECT_EQ(o.loads[1].reconnect_delay_ms, 5000) << "a load's own wins over both";
    EXPECT_EQ(o.loads[2].reconnect_delay_ms, 60000);
    // Longer than the limit of one hour, and the message names the option as typed on the command
    // line.
    a.reconnect_delay = "2h";
    EXPECT_NE(refusal(a).find("--reconnect-delay: at most 1 h"), std::string::npos) << refusal(a);
}

TEST_F(Config, BadFilesAndArgumentsAreRefusedWithTheirPlace) {
    struct Case {
        const char *name;
        const char *file;  // null: no file
        // Empty means not given, for this and for the load argument.
        const char *poll;
        const char *load_argument;
        const char *message_part;
    };
    // The files are written without a leading newline, so the line numbers in the messages can be
    // counted from the text: "speed = 1" is the fourth line of its file. Mistakes on the command
    // line are reported by the option's name instead, or by the form a load must have.
    const Case cases[] = {
        {"SyntaxError", "listen = \n", "", "", "serve.toml:1:"},
        {"UnknownSetting", "colour = \"red\"\n", "", "", "serve.toml:1: unknown setting 'colour'"},
        {"WrongType", "listen = 8080\n", "", "", "serve.toml:1: listen must be a string"},
        {"LoadWithoutPort", "[[load]]\nname = \"a\"\n", "", "", "needs a name and a port"},
        {"UnknownLoadKey", "[[load]]\nname = \"a\"\nport = \"/x\"\nspeed = 1\n", "", "",
         "serve.toml:4: unknown setting 'speed'"},
        {"BadDuration", "[[load]]\nname = \"a\"\nport = \"/x\"\npoll_interval = \"5V\"\n", "", "",
         "poll_interval: '5V' is a voltage"},
        {"PollTooShort", "[[load]]\nname = \"a\"\nport = \"/x\"\npoll_interval = \"5ms\"\n", "", "",
         "poll_interval: at least 10 ms"},
        {"LoadNotTable", "load = 3\n", "", "", "[[load]] tables"},
        {"CommandLinePollTooShort", nullptr, "1ms", "", "--poll-interval: at least 10 ms"},
        {"CommandLinePollBad", nullptr, "fast", "", "--poll-interval: 'fast' is not a number"},
        {"LoadSpecWithoutName", nullptr, "", "=/dev/x", "NAME=PATH"},
        {"LoadSpecWithoutPath", nullptr, "", "a=", "NAME=PATH"},
        {"MqttNotTable", "mqtt = \"mqtt://b\"\n", "", "", "serve.toml:1: mqtt is a table"},
        {"MqttUnknownKey", "[mqtt]\nurl = \"mqtt://b\"\npassword = \"x\"\n", "", "",
         "serve.toml:3: unknown setting 'password'"},
        {"MqttHomeAssistantNotBool", "[mqtt]\nhome_assistant = \"no\"\n", "", "",
         "home_assistant must be true or false"},
    };
    for (const Case &c : cases) {
        ServeArguments a;
        if (c.file != nullptr) a.config_path = write(c.file);
        a.poll_interval = c.poll;
        if (c.load_argument[0] != '\0') a.load_arguments = {c.load_argument};
        const std::string message = refusal(a);
        // An accepted case gives an empty message, which contains none of the expected parts and
        // so fails.
        EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
    }
}

TEST_F(Config, MqttTableGivesTheFrontEndsSettingsAndTheCommandLineWins) {
    ServeArguments a;
    a.config_path = write(R"(
[mqtt]
url = "mqtts://broker.lab"
ca = "/etc/ca.pem"
user = "bench-host"
password_file = "/etc/joulebrake/mqtt-password"
prefix = "lab/joulebrake"
node = "bench"
home_assistant = false
safe_after = "30s"
)");
    // The only MQTT setting given on both sides; the rest of the table must come through
    // unchanged.
    a.mqtt.node = "other";
    const mqtt::Options o = resolve_options(a, 2200).mqtt;
    EXPECT_EQ(o.url, "mqtts://broker.lab");
    EXPECT_EQ(o.ca_file, "/etc/ca.pem");
    EXPECT_EQ(o.user, "bench-host");
    EXPECT_EQ(o.password_file, "/etc/joulebrake/mqtt-password");
    EXPECT_EQ(o.prefix, "lab/joulebrake");
    EXPECT_EQ(o.node, "other");
    EXPECT_FALSE(o.home_assistant);
    // In seconds, unlike the intervals of the loads, which are in ms.
    EXPECT_EQ(o.safe_after_s, 30.0);
    EXPECT_EQ(o.ha_prefix, "homeassistant");  // not in the file: the default
}

// Reads the example from the source tree itself, so a change to its load, database path or socket
// path must be made here too.
TEST(PackagedConfig, ExampleReads) {
    ServeArguments a;
    a.config_path = std::string(JB_SOURCE_DIR) + "/packaging/serve.toml";
    const ServeOptions o = resolve_options(a, 2200);
    ASSERT_EQ(o.loads.size(), 1u);
    EXPECT_EQ(o.loads[0].name, "bench1");
    EXPECT_EQ(o.loads[0].poll_interval_ms, 500);
    EXPECT_EQ(o.loads[0].open_delay_ms, 2200);
    EXPECT_EQ(o.history.db_path, "/var/lib/joulebrake/history.db");
    EXPECT_EQ(o.http.socket_path, "/run/joulebrake/serve.sock");
}

// The longest accepted name has 32 characters, 26 letters and 6 digits; one more is refused. Slash
// and plus have a meaning in MQTT topics, and a letter outside ASCII is refused as well.
TEST(LoadName, OnlyNamesThatFitUrlsAndTopics) {
    for (const char *ok : {"a", "bench-1", "Left_2", "abcdefghijklmnopqrstuvwxyz012345"})
        EXPECT_EQ(check_load_name(ok), "") << ok;
    for (const char *bad : {"", "a b", "a/b", "a.b", "a+b", "abcdefghijklmnopqrstuvwxyz0123456", "ä"})
        EXPECT_NE(check_load_name(bad), "") << bad;
}

}  // namespace
}  // namespace jb::serve
