// How the joulebrake tool ends, run as a process against the simulator: a
// hang-up, Ctrl-\ (SIGQUIT, whose default would leave the load drawing), a closed output, a failed write, a lost load given up on, and the
// output paths and discharges it refuses before anything is switched on.
// However it ends short of SIGKILL, the last bytes on the wire are load off
// (C0 00 00), then remote off (BD 00), and the summary reaches the user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_run.h"
#include "wait_until.h"

namespace {

using jb::test::command;
using jb::test::expect_left_safe;
using jb::test::fields_of;
using jb::test::has;
using jb::test::Json;
using jb::test::json_lines;
using jb::test::kNoPortVariable;
using jb::test::lines_of;
using jb::test::long_battery;
using jb::test::Process;
using jb::test::Stdout;
using jb::test::TempDir;
using jb::test::tool;
using jb::test::wait_until;
using namespace std::chrono_literals;

// The arguments of a run of `which` ("watch" or "discharge") on the port:
// reports every 50 ms, JSON, and for discharge a current the battery keeps up.
std::vector<std::string> run_args(const std::string &which, const std::string &port,
                                  std::vector<std::string> more = {}) {
    std::vector<std::string> args = {which, port, "--interval", "0.05", "--json"};
    if (which == "discharge") args.insert(args.end(), {"--current", "2A", "--cutoff", "5V"});
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// For watch, the load drawing 2 A under remote control before it starts, so
// that its end visibly switches the load off.
void prepare(const std::string &which, jb::sim::Simulator &sim) {
    if (which == "discharge") return;
    ASSERT_EQ(tool({"set", sim.path(), "current", "2A"}).status, 0);
    ASSERT_EQ(tool({"remote", sim.path(), "on"}).status, 0);
}

// The JSON summary of a discharge in `text` (stdout or stderr), or null.
Json summary_in(const std::string &text) {
    for (const std::string &line : lines_of(text))
        if (line.starts_with("{\"type\":\"summary\"")) return Json::parse(line);
    return nullptr;
}

// ---- a hang-up, a quit and a closed output are stop requests ----

struct EndCase {
    const char *name;
    const char *command;
    int signal;          // 0: the output is closed
    const char *reason;  // discharge's summary reason
};

class ToolStopRequest : public ::testing::TestWithParam<EndCase> {};

TEST_P(ToolStopRequest, LeavesTheLoadSafeAndTheSummaryWhereItCanBeRead) {
    const EndCase &c = GetParam();
    jb::sim::Simulator sim(long_battery());
    prepare(c.command, sim);
    const bool close_output = c.signal == 0;
    Process p(command(run_args(c.command, sim.path())), kNoPortVariable,
              close_output ? Stdout::pipe : Stdout::file);
    ASSERT_TRUE(wait_until([&] { return lines_of(p.out()).size() >= 3; })) << p.err();
    EXPECT_EQ(sim.state().current_ma, 2000u);
    if (close_output)
        p.close_out();  // as `| head -3` does once it has its lines
    else
        p.signal(c.signal);
    const auto r = p.wait();
    EXPECT_EQ(r.status, 0) << "a stop request, not death by signal: " << r.err;
    expect_left_safe(sim);
    // With stdout gone the summary goes to stderr.
    const std::string &where = close_output ? r.err : r.out;
    if (std::string(c.command) == "discharge") {
        const Json summary = summary_in(where);
        ASSERT_FALSE(summary.is_null()) << r.out << r.err;
        EXPECT_EQ(summary["reason"], c.reason);
        EXPECT_EQ(summary["safe"], true);
        EXPECT_GT(summary["charge_mah"].get<double>(), 0);
    } else {
        EXPECT_FALSE(has(r.out, "stopped")) << "--json prints objects only";
        EXPECT_TRUE(close_output ? r.err.empty() : true) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolStopRequest,
                         ::testing::Values(EndCase{"watch_sighup", "watch", SIGHUP, ""},
                                           EndCase{"watch_sigquit", "watch", SIGQUIT, ""},
                                           EndCase{"watch_output_closed", "watch", 0, ""},
                                           EndCase{"discharge_sighup", "discharge", SIGHUP, "hung_up"},
                                           EndCase{"discharge_sigquit", "discharge", SIGQUIT, "quit"},
                                           EndCase{"discharge_output_closed", "discharge", 0, "output_closed"}),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(ToolStopRequest, TextWatchPutsItsHeaderAndLastWordOnStderrAndTheRowsAloneOnStdout) {
    jb::sim::Simulator sim;
    ASSERT_EQ(tool({"set", sim.path(), "current", "1A"}).status, 0);
    Process p(command({"watch", sim.path(), "--interval", "0.05"}), kNoPortVariable, Stdout::pipe);
    ASSERT_TRUE(wait_until([&] { return lines_of(p.out()).size() >= 2; })) << p.err();
    // As `watch PORT | head -2` reads them: two readings.
    for (const std::string &line : lines_of(p.out())) EXPECT_NE(line.find("1.000 A"), std::string::npos) << line;
    p.close_out();
    const auto r = p.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "watching " + sim.path() + " every 0.050 s; Ctrl-C stops and switches the load off\n"
                     "stopped: load off, remote released\n");
    expect_left_safe(sim);
}

// ---- a lost load: the wait for it is announced, and one more Ctrl-C ends it ----

struct GiveUpCase {
    const char *name;
    const char *command;
    int stop_signals_before;  // sent after the link is lost, before the one that gives up
};

class ToolLostLoad : public ::testing::TestWithParam<GiveUpCase> {};

TEST_P(ToolLostLoad, SaysWhatItWaitsForAndTheNextCtrlCEndsTheWait) {
    const GiveUpCase &c = GetParam();
    TempDir dir;
    jb::sim::Options options = long_battery();
    options.link_path = dir.file("ttyJB0");
    jb::sim::Simulator sim(options);
    prepare(c.command, sim);
    Process p(command(run_args(c.command, sim.path())), kNoPortVariable);
    ASSERT_TRUE(wait_until([&] { return lines_of(p.out()).size() >= 2; })) << p.err();
    sim.hang_up();
    ASSERT_TRUE(wait_until([&] { return has(p.err(), "link lost"); })) << p.err();
    for (int k = 0; k < c.stop_signals_before; ++k) p.signal(SIGINT);
    ASSERT_TRUE(wait_until([&] { return has(p.err(), "for the load to come back to switch it off"); }))
        << p.err();
    EXPECT_TRUE(has(p.err(), "(Ctrl-C again gives up)")) << p.err();
    p.signal(SIGINT);
    const auto r = p.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(has(r.err, "NOT CONFIRMED OFF (gave up waiting): switch it off at its front panel")) << r.err;
    EXPECT_EQ(sim.state().current_ma, 2000u) << "the load was never reached again";
    if (std::string(c.command) == "discharge") {
        const Json summary = summary_in(r.out);
        ASSERT_FALSE(summary.is_null()) << r.out;
        EXPECT_EQ(summary["reason"], "link_lost");
        EXPECT_EQ(summary["safe"], false);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolLostLoad,
                         ::testing::Values(GiveUpCase{"watch_stopped_then_ctrl_c_again", "watch", 1},
                                           GiveUpCase{"discharge_ended_by_the_loss", "discharge", 0}),
                         [](const auto &p) { return std::string(p.param.name); });

// ---- output paths are checked before anything is sent ----

struct BadPathCase {
    const char *name;
    const char *command;
    const char *option;  // --csv or --plot
    const char *path;    // DIR is the test's scratch directory; FIFO a pipe nobody reads
    const char *reason;
};

class ToolOutputPath : public ::testing::TestWithParam<BadPathCase> {};

TEST_P(ToolOutputPath, IsRefusedWithItsReasonBeforeThePortIsOpened) {
    const BadPathCase &c = GetParam();
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    std::string path = c.path;
    if (path.starts_with("DIR")) path = dir.path.string() + path.substr(3);
    if (path == "FIFO") path = dir.file("fifo");
    jb::sim::Simulator sim(long_battery());
    const auto r = tool(run_args(c.command, sim.path(), {c.option, path}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "joulebrake: " + path + ": " + c.reason + "\n");
    EXPECT_TRUE(sim.received().empty()) << "nothing sent";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1) << "no file left behind";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolOutputPath,
    ::testing::Values(BadPathCase{"csv_in_missing_directory", "watch", "--csv", "DIR/none/log.csv",
                                  "cannot open for appending: No such file or directory"},
                      BadPathCase{"csv_directory", "watch", "--csv", "DIR",
                                  "a directory, not a file that rows can be appended to"},
                      BadPathCase{"csv_dev_full", "watch", "--csv", "/dev/full",
                                  "a character device, not a file that rows can be appended to"},
                      BadPathCase{"csv_pipe_nobody_reads", "watch", "--csv", "FIFO",
                                  "a pipe that nobody reads"},
                      BadPathCase{"discharge_csv_dev_full", "discharge", "--csv", "/dev/full",
                                  "a character device, not a file that rows can be appended to"},
                      BadPathCase{"plot_in_missing_directory", "discharge", "--plot", "DIR/none/chart.svg",
                                  "cannot create: No such file or directory"},
                      BadPathCase{"plot_directory", "discharge", "--plot", "DIR", "not a regular file"},
                      BadPathCase{"plot_dev_full", "discharge", "--plot", "/dev/full", "not a regular file"}),
    [](const auto &p) { return std::string(p.param.name); });

// A pipe nobody reads yet, with its read end open in this process.
struct Fifo {
    explicit Fifo(const std::string &path_) : path(path_) {
        if (::mkfifo(path.c_str(), 0600) == 0) fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~Fifo() { close(); }
    std::string read_all() {
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    std::string path;
    int fd = -1;
    std::string text;
};

TEST(ToolCsv, APipeGetsTheHeaderAndTheRowsWithoutAHeaderCheck) {
    TempDir dir;
    Fifo fifo(dir.file("rows"));
    ASSERT_GE(fifo.fd, 0);
    jb::sim::Simulator sim;
    const auto r =
        tool({"watch", sim.path(), "--interval", "0.05", "--count", "3", "--quiet", "--csv", fifo.path});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto rows = lines_of(fifo.read_all());
    ASSERT_EQ(rows.size(), 4u) << fifo.text;
    EXPECT_EQ(rows[0], "time_iso,elapsed_s,current_a,voltage_v,power_w,remote,status,aux");
    for (std::size_t k = 1; k < rows.size(); ++k) EXPECT_EQ(fields_of(rows[k]).size(), 8u) << rows[k];
}

TEST(ToolCsv, AppendingAfterALastLineWithoutNewlineStartsANewLine) {
    TempDir dir;
    const std::string csv = dir.file("log.csv");
    const std::string before =
        "time_iso,elapsed_s,current_a,voltage_v,power_w,remote,status,aux\n"
        "2026-01-01T00:00:00.000Z,0.000,0.000,12.000,0.000,0,READY,25";
    std::ofstream(csv) << before;
    jb::sim::Simulator sim;
    const auto r = tool({"watch", sim.path(), "--interval", "0.05", "--count", "2", "--quiet", "--csv", csv});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string after = jb::test::slurp(csv);
    EXPECT_EQ(after.rfind(before + "\n", 0), 0u) << after;
    const auto rows = lines_of(after);
    ASSERT_EQ(rows.size(), 4u) << after;
    for (const std::string &row : rows) EXPECT_EQ(fields_of(row).size(), 8u) << row;
}

// ---- a write that fails in the middle of a discharge ----

TEST(ToolDischargeWriteFailure, StopsSafelyKeepsTheSummaryAndGivesEachReason) {
    TempDir dir;
    Fifo fifo(dir.file("rows"));
    ASSERT_GE(fifo.fd, 0);
    std::filesystem::create_directory(dir.file("charts"));
    const std::string plot = dir.file("charts/chart.svg"), kept_plot = dir.file("kept.svg");
    jb::sim::Simulator sim(long_battery());
    Process p(command({"discharge", sim.path(), "--current", "2A", "--cutoff", "5V", "--interval", "0.05",
                       "--csv", fifo.path, "--plot", plot}),
              kNoPortVariable);
    ASSERT_TRUE(wait_until([&] { return lines_of(fifo.read_all()).size() >= 3; })) << p.err();
    // The CSV's reader goes away (as a full disk would, the next write
    // fails), and the chart's directory with it.
    std::filesystem::remove_all(dir.file("charts"));
    fifo.close();
    const auto r = p.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    expect_left_safe(sim);
    EXPECT_TRUE(has(r.out, "discharge ended: a write failed\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  charge         ")) << r.out;
    EXPECT_TRUE(has(r.out, "  load           off, remote released\n")) << r.out;
    EXPECT_TRUE(has(r.err, "joulebrake: " + fifo.path + ": write failed: Broken pipe\n")) << r.err;
    EXPECT_TRUE(has(r.err, "joulebrake: " + plot + ": cannot write the chart: No such file or directory\n"))
        << r.err;
}

TEST(ToolDischargeWriteFailure, TheChartIsWrittenWhenOnlyTheCsvFailed) {
    TempDir dir;
    Fifo fifo(dir.file("rows"));
    ASSERT_GE(fifo.fd, 0);
    const std::string plot = dir.file("chart.svg");
    jb::sim::Simulator sim(long_battery());
    Process p(command({"discharge", sim.path(), "--current", "2A", "--cutoff", "5V", "--interval", "0.05",
                       "--csv", fifo.path, "--plot", plot, "--json"}),
              kNoPortVariable);
    ASSERT_TRUE(wait_until([&] { return lines_of(fifo.read_all()).size() >= 3; })) << p.err();
    fifo.close();
    const auto r = p.wait();
    EXPECT_EQ(r.status, 1) << r.err;
    const Json summary = summary_in(r.out);
    ASSERT_FALSE(summary.is_null()) << r.out;
    EXPECT_EQ(summary["reason"], "write_failed");
    EXPECT_EQ(summary["safe"], true);
    EXPECT_EQ(summary["load"], "off, remote released");
    EXPECT_TRUE(has(jb::test::slurp(plot), "</svg>"));
    expect_left_safe(sim);
}

// ---- a command's answer that cannot be written ----

TEST(ToolAnswerWriteFailure, AFullDiskForStdoutIsAFailureWithItsReason) {
    const std::vector<std::vector<std::string>> cases = {  // "PORT" stands for the simulator's port
        {"read", "PORT"}, {"--json", "read", "PORT"}, {"info", "PORT"}, {"set", "PORT", "current", "1A"},
        {"off", "PORT"},  {"series", "PORT"},
    };
    jb::sim::Simulator sim;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at(c[0] == "--json" ? 1 : 0));
        std::vector<std::string> args = c;
        std::replace(args.begin(), args.end(), std::string("PORT"), sim.path());
        // The shell's redirection, as a script's `joulebrake read PORT >reading.txt` on a full disk.
        args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", jb::test::kTool,
                                   "--open-delay", "0"});
        const auto r = jb::test::run_process(args, kNoPortVariable);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(has(r.err, "joulebrake: stdout: write failed: No space left on device\n")) << r.err;
    }
}

// ---- a discharge that cannot run is refused before anything is switched on ----

TEST(ToolDischargeRefused, CutoffAtOrAbovePresentVoltageNamesTheVoltageMeasured) {
    const struct {
        const char *cutoff;
        const char *message;
    } cases[] = {
        {"12.5V",
         "the load measures 12.000 V, already at or below the cut-off 12.500 V; nothing was switched on"},
        {"12V",
         "the load measures 12.000 V, already at or below the cut-off 12.000 V; nothing was switched on"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cutoff);
        jb::sim::Simulator sim;
        const auto r = tool({"discharge", sim.path(), "--current", "1A", "--cutoff", c.cutoff});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "joulebrake: " + sim.path() + ": " + c.message + "\n");
        EXPECT_FALSE(jb::test::contains(sim.received(), {0xBD, 0x01})) << "remote never switched on";
        EXPECT_EQ(sim.state().target, 0u);
        EXPECT_FALSE(sim.state().remote);
    }
}

}  // namespace
