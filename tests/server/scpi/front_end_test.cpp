// Which load listens where: the server's SCPI options turned into one
// listener per load, and the settings it refuses before any load is touched.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "failure.h"
#include "scpi/scpi_front_end.h"
#include "temp_dir.h"

namespace {

using jb::serve::ServeOptions;

// The three settings as an operator would give them, and one text that stands for either outcome.
// An empty plan means that no listener was asked for.
struct PlanCase {
    const char *name;
    std::vector<std::string> listen;
    std::optional<int> base_port;
    std::vector<std::string> allow;
    const char *plan;  // "load=ADDR:PORT ..." or the refusal's text
};

class ScpiPlan : public ::testing::TestWithParam<PlanCase> {};

// Plan and refusal end up in the same string, so a case that should be refused but yields
// listeners fails with that plan in the message, and the other way round.
TEST_P(ScpiPlan, GivesEachLoadItsListenerOrRefuses) {
    const PlanCase &c = GetParam();
    ServeOptions options;
    // The order of these loads matters: ports are counted up along it, and the plan lists its
    // listeners in it.
    for (const char *name : {"left", "middle", "right"}) options.loads.push_back({name, "/dev/null", 0, 500});
    options.scpi.listen = c.listen;
    options.scpi.base_port = c.base_port;
    options.scpi.allow = c.allow;
    std::string result;
    try {
        // Filled by plan_listeners from the options' entries, which is why a bad entry shows up as
        // a refusal of the plan.
        jb::scpi::AllowList allow;
        for (const auto &planned : jb::serve::scpi::plan_listeners(options, allow))
            result += (result.empty() ? "" : " ") + planned.load + "=" + planned.address.text();
    } catch (const jb::host::Failure &failure) {
        // Replaces whatever was collected, so a refusal is compared by its text alone.
        result = failure.what();
    }
    EXPECT_EQ(result, c.plan);
}

// A load with an address of its own takes no number from the shared count: with middle at 7000 and
// base port 5025, left gets 5025 and right gets 5026, not 5027. Port 0 is not counted up, since it
// asks the system for a free port each time. Counting from 65534 gives left 65534 and middle
// 65535, and right has none left, which refuses the whole plan. A base port and an address without
// a name both claim the remaining loads, so the two together are refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScpiPlan,
    ::testing::Values(
        PlanCase{"none_asked_for", {}, {}, {}, ""},
        PlanCase{"base_port", {}, 5025, {}, "left=127.0.0.1:5025 middle=127.0.0.1:5026 right=127.0.0.1:5027"},
        PlanCase{"base_port_zero_is_a_free_port_each",
                 {},
                 0,
                 {},
                 "left=127.0.0.1:0 middle=127.0.0.1:0 right=127.0.0.1:0"},
        PlanCase{"address_for_every_load",
                 {"[::1]:6000"},
                 {},
                 {},
                 "left=[::1]:6000 middle=[::1]:6001 right=[::1]:6002"},
        PlanCase{"named_loads_only",
                 {"right=127.0.0.1:7000", "left=127.0.0.1:7001"},
                 {},
                 {},
                 "left=127.0.0.1:7001 right=127.0.0.1:7000"},
        PlanCase{"named_and_the_rest",
                 {"middle=127.0.0.1:7000"},
                 5025,
                 {},
                 "left=127.0.0.1:5025 middle=127.0.0.1:7000 right=127.0.0.1:5026"},
        PlanCase{"non_loopback_with_allow_list",
                 {"0.0.0.0:5025"},
                 {},
                 {"192.168.1.0/24"},
                 "left=0.0.0.0:5025 middle=0.0.0.0:5026 right=0.0.0.0:5027"},
        PlanCase{
            "non_loopback_without_allow_list",
            {"left=192.168.1.5:5025"},
            {},
            {},
            "SCPI on 192.168.1.5:5025 needs --scpi-allow: a SCPI socket has no authentication, so the peers "
            "that may reach a load off this host must be named"},
        PlanCase{"unknown_load",
                 {"other=127.0.0.1:5025"},
                 {},
                 {},
                 "--scpi 'other=127.0.0.1:5025': no load is called 'other'"},
        PlanCase{"load_named_twice",
                 {"left=127.0.0.1:5025", "left=127.0.0.1:5026"},
                 {},
                 {},
                 "--scpi 'left=127.0.0.1:5026': load 'left' has a SCPI address already"},
        PlanCase{"two_without_a_name",
                 {"127.0.0.1:5025"},
                 6000,
                 {},
                 "--scpi-base-port: only one SCPI address without a load's name (NAME=ADDR:PORT names one)"},
        PlanCase{
            "ports_run_out", {"127.0.0.1:65534"}, {}, {}, "SCPI: no port left for load 'right' after 65535"},
        PlanCase{"bad_address",
                 {"left=lab-pc:5025"},
                 {},
                 {},
                 "--scpi 'left=lab-pc:5025': 'lab-pc:5025': 'lab-pc' is not an IP address"},
        PlanCase{"bad_allow_entry",
                 {},
                 5025,
                 {"10.0.0.0/40"},
                 "--scpi-allow: '10.0.0.0/40' is not an address or network (for example 192.168.1.20 or "
                 "10.0.0.0/8)"}),
    [](const auto &p) { return std::string(p.param.name); });

// Follows the settings the whole way from file and arguments through resolve_options to the plan,
// where the cases above fill the options by hand.
TEST(ScpiConfigFile, GivesAddressesPerLoadTheBasePortAndTheAllowListAndTheCommandLineAdds) {
    jb::test::TempDir dir;
    const std::string path = dir.file("serve.toml");
    // The stream is a temporary that ends with this statement, so the file is written out and
    // closed before resolve_options reads it.
    std::ofstream(path) << R"(
scpi_base_port = 5025
scpi_allow = ["192.168.1.0/24"]

[[load]]
name = "left"
port = "/dev/ttyACM0"

[[load]]
name = "right"
port = "/dev/ttyACM1"
scpi = "0.0.0.0:6000"
)";
    jb::serve::ServeArguments a;
    a.config_path = path;
    // A load from the command line joins those of the file and comes after them, which decides the
    // port it gets.
    a.load_arguments = {"extra=/dev/ttyUSB0"};
    // Added to the file's network rather than put in its place; the checks at the end find a peer
    // from both sources admitted.
    a.scpi_allow = {"10.0.0.7"};
    const ServeOptions options = jb::serve::resolve_options(a, 2200);
    jb::scpi::AllowList allow;
    std::string plan;
    for (const auto &planned : jb::serve::scpi::plan_listeners(options, allow))
        plan += planned.load + "=" + planned.address.text() + " ";
    // The load right has its own address and is passed over in the count, so left takes 5025 and
    // extra takes 5026.
    EXPECT_EQ(plan, "left=127.0.0.1:5025 right=0.0.0.0:6000 extra=127.0.0.1:5026 ");
    EXPECT_TRUE(allow.allows(*jb::scpi::parse_address("192.168.1.9")));
    EXPECT_TRUE(allow.allows(*jb::scpi::parse_address("10.0.0.7")));
    // Loopback has no exemption: once a list is given, a local peer must be on it too.
    EXPECT_FALSE(allow.allows(*jb::scpi::parse_address("127.0.0.1")));
}

// The port is quoted in the file and so is a TOML string. It is refused although its text would
// read as a number.
TEST(ScpiConfigFile, RefusesABasePortThatIsNoPort) {
    jb::test::TempDir dir;
    const std::string path = dir.file("serve.toml");
    std::ofstream(path) << "scpi_base_port = \"5025\"\n";
    jb::serve::ServeArguments a;
    a.config_path = path;
    try {
        jb::serve::resolve_options(a, 2200);
        // Reached when nothing was thrown; without it a setting that is wrongly accepted would
        // pass unnoticed.
        ADD_FAILURE() << "resolved";
    } catch (const jb::host::Failure &failure) {
        // The message starts with the file and the line of the setting, so the operator can find
        // it.
        EXPECT_EQ(std::string(failure.what()), path + ":1: scpi_base_port must be a port number");
    }
}

}  // namespace
