// Running the joulebrake tool as a separate process against the simulator,
// and reading what it printed and what reached the load.
#ifndef JOULEBRAKE_TESTS_TOOLS_TOOL_RUN_H
#define JOULEBRAKE_TESTS_TOOLS_TOOL_RUN_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "run_process.h"
#include "simulator.h"
#include "temp_dir.h"
#include "wire.h"

namespace jb::test {

using Json = nlohmann::json;

inline const std::string kTool = JB_TOOL_PATH;
// Where the tool under test remembers its targets: a scratch directory of
// this test process, never the developer's own.
inline const TempDir kStateHome;
// A developer's own JOULEBRAKE_PORT and JOULEBRAKE_OPEN_DELAY must not reach
// the tool under test.
inline const std::vector<std::string> kNoPortVariable = {
    "JOULEBRAKE_PORT=", "JOULEBRAKE_OPEN_DELAY=", "XDG_STATE_HOME=" + kStateHome.path.string()};

// kNoPortVariable with some of its variables given other values.
inline std::vector<std::string> tool_env(std::vector<std::string> given) {
    for (const std::string &entry : kNoPortVariable) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(given.begin(), given.end(),
                         [&](const std::string &g) { return g.rfind(name, 0) == 0; }))
            given.push_back(entry);
    }
    return given;
}

// The simulator's pty is ready at once, so no open delay.
inline std::vector<std::string> command(std::vector<std::string> args) {
    args.insert(args.begin(), {kTool, "--open-delay", "0"});
    return args;
}

inline ProcessResult tool(const std::vector<std::string> &args,
                          const std::vector<std::string> &env = kNoPortVariable) {
    return jb::test::run_process(command(args), env);
}

inline bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

inline std::vector<Json> json_lines(const std::string &out) {
    std::vector<Json> objects;
    for (const std::string &line : lines_of(out)) objects.push_back(Json::parse(line));
    return objects;
}

inline std::vector<std::string> fields_of(const std::string &line) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    for (std::string field; std::getline(s, field, ',');) fields.push_back(field);
    return fields;
}

// The number after `label` in a summary line such as "  charge  1993.3 mAh".
inline double summary_value(const std::string &out, const std::string &label) {
    for (const std::string &line : lines_of(out))
        if (line.rfind("  " + label + " ", 0) == 0)
            return std::strtod(line.c_str() + label.size() + 2, nullptr);
    ADD_FAILURE() << "no '" << label << "' line in\n" << out;
    return -1;
}

inline void expect_left_safe(const jb::sim::Simulator &sim) {
    EXPECT_TRUE(ends_with(sim.received(), kSafeSequence)) << "load off, then remote off, at the end";
    EXPECT_EQ(sim.state().current_ma, 0u);
    EXPECT_EQ(sim.state().target, 0u);
    EXPECT_FALSE(sim.state().remote);
}

// A battery that lasts far longer than any test that stops it.
inline jb::sim::Options long_battery() {
    jb::sim::Options options;
    options.source.battery_capacity_mah = 100000;
    return options;
}

}  // namespace jb::test

#endif
