// joulebrake-sim: serves a simulated electronic load on a pseudo-terminal
// until SIGINT or SIGTERM. The first line on stdout is the port to open.
#include <getopt.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "simulator.h"

namespace {

// Turns the command line into one options record, builds the simulator from it and then spends the
// rest of the run waiting for signals. Each numeric value passes through a strict parser, and the
// first bad one ends the program with status 2 before any port exists. SIGINT, SIGTERM and SIGHUP
// must be blocked before the simulator is constructed, because its constructor starts the serving
// thread. After that the main thread only sleeps in sigwait: SIGHUP swaps the source from a file,
// the other two leave the loop, and the simulator's destructor then stops the thread and removes
// the link.
constexpr const char *usage_text =
    "usage: joulebrake-sim [options]\n"
    "Serves a simulated joulebrake electronic load on a pseudo-terminal and\n"
    "prints the port to open. Runs until SIGINT or SIGTERM.\n"
    "  --link PATH           keep a symlink at PATH pointing at the port\n"
    "  --voltage MV          source open-circuit voltage (default 12000)\n"
    "  --resistance MOHM     source internal resistance (default 100)\n"
    "  --battery-mah MAH     battery capacity; 0 is a fixed supply (default 0)\n"
    "  --empty-mv MV         open-circuit voltage of an empty battery (default 9000)\n"
    "  --time-scale X        simulated seconds per real second (default 1)\n"
    "  --info1 TEXT          first information line\n"
    "  --info2 TEXT          second information line\n"
    "  --current-limit MA    the device's current limit (default 10000)\n"
    "  --power-limit MW      the device's power limit (default 150000)\n"
    "  --voltage-limit MV    the device's voltage limit (default 60000)\n"
    "  --switch-off-on-over-power\n"
    "                        the load switches itself off when asked for more\n"
    "                        power than its limit, instead of holding at it\n"
    "A lithium-ion cell instead of the source above (with --cell-mah):\n"
    "  --cell-mah MAH        capacity\n"
    "  --cells N             cells in series (default 1)\n"
    "  --cell-r0 MOHM        series resistance per cell (default 50)\n"
    "  --cell-r1 MOHM        resistance of the RC pair per cell (default 20)\n"
    "  --cell-tau S          time constant of the RC pair (default 20)\n"
    "  --cell-soc PERCENT    state of charge at start (default 100)\n"
    "  --cell-protect-mv MV  the cell disconnects below this voltage under load\n"
    "                        (default 0: never)\n"
    "A bench supply's current limit:\n"
    "  --supply-limit MA     past it the output folds back (default 0: none)\n"
    "  --foldback PERCENT    of the limit, what the output folds back to (default 10)\n"
    "  --record FILE         append every byte received to FILE (emptied at start)\n"
    "  --source-file FILE    on SIGHUP, take the source from FILE: \"VOLTAGE_MV [RESISTANCE_MOHM]\"\n"
    "  --identity TEXT       the identification line (default Joulebrake)\n"
    "  --silent              answer no command at all, as a hung device\n"
    "  --help                show this text\n";

// Accepts plain decimal digits up to 4294967295 and leaves value untouched on failure, so a
// default already stored there survives.
bool parse_u32(const char *text, uint32_t &value) {
    // strtoull skips leading blanks and accepts a minus sign by wrapping round, which would turn
    // -18446744073709551615 into 1. Insisting on a digit first rules out both, and the empty
    // string too.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    // strtoull sets errno on overflow but does not clear it on success, so a stale value would
    // look like a failure.
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    value = static_cast<uint32_t>(v);
    return true;
}

// Takes fractions and exponents, so 0.5 and 1e3 both pass. The caller's value changes only on
// success.
bool parse_positive(const char *text, double &value) {
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(text, &end);
    // end equal to text means that no number was found at all. Writing the test as !(v > 0) rather
    // than v <= 0 also turns away NaN, for which both comparisons are false.
    if (errno != 0 || end == text || *end != '\0' || !(v > 0)) return false;
    value = v;
    return true;
}

// Returns the exit status so that main can report and leave in one statement. 2 marks a usage
// mistake, while failures at run time give 1.
int bad_usage(const std::string &message) {
    std::cerr << "joulebrake-sim: " << message << "\nTry 'joulebrake-sim --help'.\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // Values from 256 up cannot collide with the characters getopt_long returns by itself, ':' for
    // a missing value and '?' for an unknown option.
    enum : int {
        opt_link = 256,
        opt_voltage,
        opt_resistance,
        opt_battery,
        opt_empty,
        opt_scale,
        opt_info1,
        opt_info2,
        opt_current_limit,
        opt_power_limit,
        opt_voltage_limit,
        opt_switch_off,
        opt_cell_mah,
        opt_cells,
        opt_cell_r0,
        opt_cell_r1,
        opt_cell_tau,
        opt_cell_soc,
        opt_cell_protect,
        opt_supply_limit,
        opt_foldback,
        opt_record,
        opt_source_file,
        opt_identity,
        opt_silent,
        opt_help
    };
    // The null flag pointer in each entry makes getopt_long return the opt_ value instead of
    // storing it. The all-zero entry ends the table and has to stay last.
    static const option long_options[] = {
        {"link", required_argument, nullptr, opt_link},
        {"voltage", required_argument, nullptr, opt_voltage},
        {"resistance", required_argument, nullptr, opt_resistance},
        {"battery-mah", required_argument, nullptr, opt_battery},
        {"empty-mv", required_argument, nullptr, opt_empty},
        {"time-scale", required_argument, nullptr, opt_scale},
        {"info1", required_argument, nullptr, opt_info1},
        {"info2", required_argument, nullptr, opt_info2},
        {"current-limit", required_argument, nullptr, opt_current_limit},
        {"power-limit", required_argument, nullptr, opt_power_limit},
        {"voltage-limit", required_argument, nullptr, opt_voltage_limit},
        {"switch-off-on-over-power", no_argument, nullptr, opt_switch_off},
        {"cell-mah", required_argument, nullptr, opt_cell_mah},
        {"cells", required_argument, nullptr, opt_cells},
        {"cell-r0", required_argument, nullptr, opt_cell_r0},
        {"cell-r1", required_argument, nullptr, opt_cell_r1},
        {"cell-tau", required_argument, nullptr, opt_cell_tau},
        {"cell-soc", required_argument, nullptr, opt_cell_soc},
        {"cell-protect-mv", required_argument, nullptr, opt_cell_protect},
        {"supply-limit", required_argument, nullptr, opt_supply_limit},
        {"foldback", required_argument, nullptr, opt_foldback},
        {"record", required_argument, nullptr, opt_record},
        {"source-file", required_argument, nullptr, opt_source_file},
        {"identity", required_argument, nullptr, opt_identity},
        {"silent", no_argument, nullptr, opt_silent},
        {"help", no_argument, nullptr, opt_help},
        {nullptr, 0, nullptr, 0},
    };

    // Starts at the defaults, and its source member later doubles as the record of the source now
    // in force.
    jb::sim::Options options;
    std::string source_path;
    bool silent = false;
    opterr = 0;  // the messages below name the option themselves
    for (;;) {
        int index = -1;
        // No short options exist. The leading colon makes a missing value come back as ':' instead
        // of '?', which gives it a message of its own.
        const int opt = ::getopt_long(argc, argv, ":", long_options, &index);
        if (opt == -1) break;
        bool ok = true;
        switch (opt) {
        case opt_link: options.link_path = optarg; break;
        case opt_voltage: ok = parse_u32(optarg, options.source.open_circuit_mv); break;
        case opt_resistance: ok = parse_u32(optarg, options.source.internal_resistance_mohm); break;
        case opt_battery: ok = parse_u32(optarg, options.source.battery_capacity_mah); break;
        case opt_empty: ok = parse_u32(optarg, options.source.empty_mv); break;
        case opt_scale: ok = parse_positive(optarg, options.source.time_scale); break;
        case opt_info1: options.info.info_line_1 = optarg; break;
        case opt_info2: options.info.info_line_2 = optarg; break;
        case opt_current_limit: ok = parse_u32(optarg, options.info.current_limit_2_ma); break;
        case opt_power_limit: ok = parse_u32(optarg, options.info.power_limit_mw); break;
        case opt_voltage_limit: ok = parse_u32(optarg, options.info.voltage_limit_2_mv); break;
        case opt_switch_off: options.load.switch_off_on_over_power = true; break;
        // Any capacity above 0 makes the cell the source, and the simulator then no longer uses
        // the plain voltage and resistance.
        case opt_cell_mah: ok = parse_u32(optarg, options.source.cell.capacity_mah); break;
        case opt_cells:
            ok = parse_u32(optarg, options.source.cell.cells_in_series) &&
                 options.source.cell.cells_in_series > 0;
            break;
        case opt_cell_r0: ok = parse_u32(optarg, options.source.cell.series_resistance_mohm); break;
        case opt_cell_r1: ok = parse_u32(optarg, options.source.cell.rc_resistance_mohm); break;
        case opt_cell_tau: ok = parse_positive(optarg, options.source.cell.rc_time_constant_s); break;
        case opt_cell_soc: {
            uint32_t percent = 0;
            ok = parse_u32(optarg, percent) && percent <= 100;
            // Dividing by 100.0 keeps the fraction: 80 becomes 0.8, where integer division would
            // give 0.
            options.source.cell.initial_soc = percent / 100.0;
            break;
        }
        case opt_cell_protect: ok = parse_u32(optarg, options.source.cell.protection_mv); break;
        case opt_supply_limit: ok = parse_u32(optarg, options.source.current_limit_ma); break;
        case opt_foldback:
            // With a limit of 3000 mA, 10 percent folds the output back to 300 mA.
            ok = parse_u32(optarg, options.source.foldback_percent) && options.source.foldback_percent <= 100;
            break;
        case opt_record: options.record_path = optarg; break;
        case opt_source_file: source_path = optarg; break;
        case opt_identity: options.info.identity = optarg; break;
        case opt_silent: silent = true; break;
        case opt_help: std::cout << usage_text; return 0;
        case ':': return bad_usage(std::string("option ") + argv[optind - 1] + " needs a value");
        default: return bad_usage(std::string("unknown option ") + argv[optind - 1]);
        }
        // Only options that take a value can clear ok, so optarg and index are both set here.
        if (!ok)
            return bad_usage(std::string("bad value '") + optarg + "' for --" + long_options[index].name);
    }
    // getopt_long moves operands behind the options, so whatever is left at optind is a stray
    // word.
    if (optind < argc) return bad_usage(std::string("unexpected argument ") + argv[optind]);
    // The device's limit is the larger of its two current and voltage limits.
    options.info.current_limit_1_ma =
        std::min(options.info.current_limit_1_ma, options.info.current_limit_2_ma);
    // The option sets only the second limit, so a larger first one would override it. Given 24000
    // against a first limit of 30000, both become 24000; a first limit of 20000 stays, and the
    // larger is still 24000.
    options.info.voltage_limit_1_mv =
        std::min(options.info.voltage_limit_1_mv, options.info.voltage_limit_2_mv);

    // Blocked before the serving thread starts, so only sigwait sees them. An
    // inherited "ignore" would discard them, so the default comes back first.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // SIGHUP is taken even without a source file; the loop below then swallows it and the
    // simulator keeps running.
    sigaddset(&stop_signals, SIGHUP);
    // A new thread inherits its creator's mask, so the serving thread will have these blocked as
    // well.
    if (::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::cerr << "joulebrake-sim: cannot block signals\n";
        return 1;
    }

    try {
        jb::sim::Simulator simulator(options);
        // Added before the path is printed, so a client that waits for that line already meets a
        // silent device.
        if (silent) simulator.add_fault({.kind = jb::sim::Fault::Kind::no_reply});
        // endl flushes, without which a parent reading through a pipe might not see the path while
        // this thread sleeps.
        std::cout << simulator.path() << std::endl;
        for (int signal_number = 0; signal_number != SIGINT && signal_number != SIGTERM;) {
            if (::sigwait(&stop_signals, &signal_number) != 0 || signal_number != SIGHUP || source_path.empty())
                continue;
            std::FILE *file = std::fopen(source_path.c_str(), "r");
            // Working on a copy keeps every setting the file does not mention, and a failed read
            // leaves the current source as it was.
            jb::sim::SourceModel source = options.source;
            // One number is enough: "11000" changes the voltage and keeps the resistance, "11000
            // 250" changes both.
            if (file != nullptr &&
                std::fscanf(file, "%u %u", &source.open_circuit_mv, &source.internal_resistance_mohm) >= 1) {
                simulator.set_source(source);
                // Makes the next SIGHUP build on this source: after "11000 250", a file holding
                // just "10500" gives 10500 mV behind 250 milliohm.
                options.source = source;
            } else {
                // An unreadable file is reported but not fatal, and the old source stays in force.
                std::cerr << "joulebrake-sim: cannot read a source from " << source_path << "\n";
            }
            if (file != nullptr) std::fclose(file);
        }
    } catch (const std::exception &e) {
        // Setup failures arrive here, such as a link path that is already taken.
        std::cerr << "joulebrake-sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
