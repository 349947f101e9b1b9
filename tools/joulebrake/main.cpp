// joulebrake: the command-line tool for a Joulebrake electronic load. This
// file holds the command line; the commands live beside it.
#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "cli_values.h"
#include "commands.h"
#include "failure.h"
#include "joulebrake/controller.h"
#include "notices.h"
#include "options.h"
#include "procedure_cli.h"
#include "serve_command.h"
#include "units.h"

namespace {

using namespace jb::cli;

constexpr const char *kPortVariable = "JOULEBRAKE_PORT";
constexpr const char *kOpenDelayVariable = "JOULEBRAKE_OPEN_DELAY";
constexpr int32_t kLongestOpenDelayMs = 60000;

constexpr const char *kUnits = R"(Values carry the unit of what they set, with an optional prefix m or k:
  current A (1.5, 1.5A, 250mA)      voltage V (12V, 500mV)
  power W (10W, 500mW)              resistance ohm or Ω (4.7ohm, 470mohm, 1.2kohm)
  times s, ms, min or h (0.5, 500ms, 2min, 1h)
A bare number is in A, V, W, ohm or s. Values are converted exactly; a step
finer than one milli-unit is refused, and so is a target beyond the load's limits.)";

constexpr const char *kPortAndExit =
    R"(PORT may be left out when the environment variable JOULEBRAKE_PORT names it.
Prefer the stable name under /dev/serial/by-id/ to /dev/ttyACM0. The options
--open-delay, --json and --quiet go before or after the command.
Exit status: 0 success, 1 device or runtime failure, 2 usage error.)";

constexpr const char *kCommonOptions = R"(Options of every command, before or after it:
  --open-delay MS   pause after opening the port, for boards that reset when it
                    opens (default 2200, or $JOULEBRAKE_OPEN_DELAY; 0 suits the simulator)
  --json            one JSON object per line on stdout, for scripts
  -q,--quiet        no confirmations, live reports or progress)";

constexpr const char *kSafeEnd = R"(The load is left off and remote control released however this ends: by
itself, on Ctrl-C, SIGTERM or SIGHUP, when its output is closed, or on a
lost link (once the load is back; Ctrl-C again stops waiting for it).)";

std::string paragraphs(std::initializer_list<const char *> texts) {
    std::string out;
    for (const char *text : texts) out += (out.empty() ? "" : "\n\n") + std::string(text);
    return out;
}

struct Arguments {
    std::string first, second, third;  // positionals in the order given
};

std::string environment_port() {
    const char *env = std::getenv(kPortVariable);
    return env != nullptr ? env : "";
}

// With the port in the environment a command may come with one positional
// fewer; what came then fills the places after PORT.
void shift_past_port(Arguments &a) {
    a.third = a.second;
    a.second = a.first;
    a.first.clear();
}

// A whole number of milliseconds from 0 to 60000; `what` names its source.
int32_t parse_open_delay(const std::string &text, const std::string &what) {
    int32_t ms = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || ms < 0 ||
        ms > kLongestOpenDelayMs)
        usage_fail(what + " '" + text + "': a whole number of milliseconds from 0 to 60000");
    return ms;
}

std::optional<uint16_t> parse_series(const std::string &text, bool given) {
    if (!given) return std::nullopt;
    uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        usage_fail("series resistance '" + text + "': a whole number from 0 to 65535");
    return value;
}

bool is_number(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

int main(int argc, char **argv) {
    // A closed output is a failed write that the commands handle (a stop for
    // watch and discharge), never the end of the process with the load on.
    std::signal(SIGPIPE, SIG_IGN);
    jb_controller_config defaults;
    jb_controller_config_init(&defaults);
    CommonOptions common;
    std::string open_delay = std::to_string(defaults.open_delay_ms);

    CLI::App app{"Drives a Joulebrake programmable DC electronic load over its USB serial port.",
                 "joulebrake"};
    app.footer(paragraphs({kPortAndExit, kUnits,
                           "set leaves the load drawing; off switches it off and releases remote control.\n"
                           "watch, discharge, dcir, run, ocp and sweep end with the load off and remote\n"
                           "control released."}));
    app.require_subcommand(1);
    app.fallthrough();  // the common options may also follow the command
    app.set_version_flag("--version", JB_VERSION);
    CLI::Option *open_delay_option =
        app.add_option("--open-delay", open_delay,
                       "pause after opening the port, for boards that reset when it opens (default: "
                       "$JOULEBRAKE_OPEN_DELAY, else " +
                           open_delay + ")")
            ->type_name("MS")
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.add_option("--server", common.server,
                   "reach loads through this joulebrake serve: its socket or http://HOST:PORT (default: "
                   "$JOULEBRAKE_SERVER, else the local one when it runs; token in $JOULEBRAKE_TOKEN_FILE)")
        ->type_name("WHERE");
    app.add_flag("--json", common.json, "one JSON object per line on stdout, for scripts");
    app.add_flag(
        "-q,--quiet", common.quiet,
        "no confirmations, live reports or progress; values asked for, summaries and errors still print");

    Arguments a;
    const auto add_port = [&](CLI::App *command) {
        command->add_option("PORT", a.first, "serial port of the load (default: $JOULEBRAKE_PORT)")
            ->type_name("");
        command->footer(paragraphs({kCommonOptions, kPortAndExit}));
    };
    PortsArgs ports_args;
    CLI::App *ports = app.add_subcommand("ports", "the serial ports that may be loads, and who may open them");
    ports->add_flag("--probe", ports_args.probe,
                    "open each port in turn (with the open delay) and say what answers; a port "
                    "another program holds is left alone");
    ports
        ->add_option("--udev-rule", ports_args.udev_rule_port,
                     "print a udev rule for the device on PORT: group dialout and the logged-in user, "
                     "a /dev/joulebrake/ link, ModemManager kept away")
        ->type_name("PORT");
    // For tests and for a system image mounted elsewhere: not shown in the help.
    ports->add_option("--sysfs-root", ports_args.sysfs_root)->group("");
    ports->add_option("--dev-root", ports_args.dev_root)->group("");
    ports->footer(paragraphs({"Each port is named by its /dev/serial/by-id link where udev made one: that\n"
                              "name stays the same whichever USB socket the load is plugged into.",
                              kCommonOptions}));
    CLI::App *info = app.add_subcommand("info", "identification, information lines and every limit");
    add_port(info);
    CLI::App *read = app.add_subcommand("read", "one report: current, voltage, power, remote, status");
    add_port(read);
    CLI::App *set = app.add_subcommand("set", "set a target in a regulation mode; the load then draws");
    add_port(set);
    set->add_option("MODE", a.second, "current, voltage, power, resistance or voltage_inverted")
        ->type_name("");
    set->add_option("VALUE", a.third, "the target in the mode's unit: 1.5A, 250mA, 12V, 10W, 4.7ohm ...")
        ->type_name("");
    set->footer(paragraphs({kUnits,
                            "The load keeps drawing after set; `joulebrake off` makes it safe, and\n"
                            "`joulebrake on` sends the target set last on the port again.",
                            kCommonOptions, kPortAndExit}));
    CLI::App *on =
        app.add_subcommand("on", "send the target set last on this port again; the load then draws");
    add_port(on);
    CLI::App *off = app.add_subcommand("off", "the safe state: load off, then remote control released");
    add_port(off);
    CLI::App *remote = app.add_subcommand("remote", "switch remote control on or off");
    add_port(remote);
    remote->add_option("STATE", a.second, "on or off")->type_name("");
    CLI::App *series = app.add_subcommand("series", "read the series resistance, or set it to VALUE");
    add_port(series);
    CLI::Option *series_value =
        series->add_option("VALUE", a.second, "0 to 65535, in the load's own unit (sent as given)")
            ->type_name("");
    series->footer(paragraphs(
        {"With PORT from the environment, a lone number is the VALUE.", kCommonOptions, kPortAndExit}));

    std::string interval = "1", csv_path, plot_path, current, cutoff, max_time, time_scale = "1", duration;
    std::string discharge_mode = "current", value, hold = "0", max_charge, max_energy;
    std::optional<uint64_t> count;
    CLI::App *watch =
        app.add_subcommand("watch", "live measurements until Ctrl-C; then the load is made safe");
    add_port(watch);
    watch->add_option("--interval", interval, "seconds between reports (or 500ms, ...)")
        ->type_name("S")
        ->capture_default_str();
    watch->add_option("--csv", csv_path, "append one timestamped row per report to FILE (or a pipe)")
        ->type_name("FILE");
    watch->add_option("--count", count, "stop after N rows")->type_name("N")->check(CLI::PositiveNumber);
    watch->add_option("--duration", duration, "stop after this much time (90s, 10min, ...)")->type_name("S");
    watch->footer(paragraphs({"The first row comes as soon as the load answers, then one every interval.",
                              kSafeEnd, kCommonOptions, kPortAndExit}));

    CLI::App *discharge = app.add_subcommand(
        "discharge", "capacity test: constant current, power or resistance down to a cut-off, then safe");
    add_port(discharge);
    discharge
        ->add_option("--current", current, "discharge current (1A, 500mA, ...): --mode current --value A")
        ->type_name("A");
    discharge->add_option("--mode", discharge_mode, "current, power or resistance")->capture_default_str();
    discharge->add_option("--value", value, "the target in the mode's unit (1A, 10W, 4.7ohm, ...)")
        ->type_name("VALUE");
    discharge->add_option("--cutoff", cutoff, "stop when the voltage falls to this (10.5V, ...)")
        ->type_name("V")
        ->required();
    discharge->add_option("--hold", hold, "... and stays there this long, so a brief dip goes on (2s, ...)")
        ->type_name("S")
        ->capture_default_str();
    discharge->add_option("--max-charge", max_charge, "stop once this much charge is delivered (2Ah, ...)")
        ->type_name("AH");
    discharge->add_option("--max-energy", max_energy, "stop once this much energy is delivered (20Wh, ...)")
        ->type_name("WH");
    discharge->add_option("--max-time", max_time, "stop after this much measured time (90min, 2h, ...)")
        ->type_name("S");
    discharge->add_option("--interval", interval, "seconds between reports")
        ->type_name("S")
        ->capture_default_str();
    discharge->add_option("--csv", csv_path, "append one timestamped row per report to FILE (or a pipe)")
        ->type_name("FILE");
    discharge->add_option("--plot", plot_path, "write an SVG chart of voltage and current against time")
        ->type_name("FILE.svg");
    discharge
        ->add_option("--time-scale", time_scale,
                     "for simulators running faster than real time; measured time is multiplied by X")
        ->type_name("X")
        ->capture_default_str();
    discharge->footer(paragraphs(
        {"A progress line shows elapsed time, voltage, current, and the charge (mAh) and energy (Wh)\n"
         "delivered; a summary follows at the end. --max-time and all reported times are measured\n"
         "time: real time multiplied by --time-scale. Every output path is checked, and the present\n"
         "voltage against the cut-off, before anything is switched on. It also ends when the load stops\n"
         "drawing (its own protection, a fault) or the source goes (no voltage): exit status 1.",
         kSafeEnd, kUnits, kCommonOptions, kPortAndExit}));
    const ProcedureCommands procedures(app, add_port, a.second,
                                       paragraphs({kSafeEnd, kUnits, kCommonOptions, kPortAndExit}));

    const ServeCommand serve = add_serve_command(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        if (app.get_subcommands().empty() && !app.remaining().empty()) {
            notice_error(common, "unknown command '" + app.remaining().front() + "'", kExitUsage);
            std::cerr << "Try 'joulebrake --help'.\n";
            return kExitUsage;
        }
        notice_error(common, e.what(), kExitUsage);
        std::cerr << "Try 'joulebrake --help'.\n";
        return kExitUsage;
    }

    const std::string env_port = environment_port();
    bool port_from_environment = false;
    bool series_given = series_value->count() > 0;
    try {
        const char *env_delay = std::getenv(kOpenDelayVariable);
        const bool delay_in_env = env_delay != nullptr && env_delay[0] != '\0';
        if (open_delay_option->count() > 0)
            common.open_delay_ms = parse_open_delay(open_delay, "--open-delay");
        else if (delay_in_env)
            common.open_delay_ms = parse_open_delay(env_delay, kOpenDelayVariable);
        else
            common.open_delay_ms = defaults.open_delay_ms;
        if (serve.command->parsed()) {
            // Given by option or environment, the delay is every load's; else the file's may differ.
            const bool given = open_delay_option->count() > 0 || delay_in_env;
            return serve.run(given ? std::optional<int32_t>(common.open_delay_ms) : std::nullopt,
                             common.open_delay_ms);
        }
        if (ports->parsed()) return run_ports(common, ports_args);
        if (!env_port.empty()) {
            if ((set->parsed() && a.third.empty()) || (remote->parsed() && a.second.empty()) ||
                (procedures.run_parsed() && a.second.empty()) ||
                (series->parsed() && a.second.empty() && is_number(a.first))) {  // a lone number is the VALUE
                shift_past_port(a);
                port_from_environment = true;
                series_given = series_given || series->parsed();
            }
        }
        common.port = a.first.empty() ? env_port : a.first;
        port_from_environment = port_from_environment || a.first.empty();
        if (common.port.empty()) usage_fail("no port: give PORT or set JOULEBRAKE_PORT");

        if (info->parsed()) return run_info(common);
        if (read->parsed()) return run_read(common);
        if (off->parsed()) return run_off(common);
        if (on->parsed()) return run_on(common);
        if (set->parsed()) {
            if (a.second.empty() || a.third.empty()) usage_fail("set needs MODE and VALUE");
            const std::optional<jb_mode> mode = mode_from_name(a.second);
            if (!mode)
                usage_fail("unknown mode '" + a.second +
                           "': current, voltage, power, resistance or voltage_inverted");
            return run_set(common, {*mode, parse_or_usage(a.third, quantity_of(*mode), jb_mode_name(*mode))});
        }
        if (remote->parsed()) {
            if (a.second != "on" && a.second != "off") usage_fail("remote needs on or off");
            return run_remote(common, a.second == "on");
        }
        if (series->parsed()) return run_series(common, parse_series(a.second, series_given));
        if (watch->parsed()) {
            WatchArgs args{parse_interval(interval), csv_path, count, std::nullopt};
            if (!duration.empty()) args.duration_ms = positive(duration, Quantity::time, "--duration");
            return run_watch(common, args);
        }
        if (discharge->parsed()) {
            DischargeArgs args;
            const std::optional<jb_mode> parsed_mode = mode_from_name(discharge_mode);
            if (!parsed_mode || *parsed_mode == JB_MODE_VOLTAGE || *parsed_mode == JB_MODE_VOLTAGE_INVERTED)
                usage_fail("--mode '" + discharge_mode + "': current, power or resistance");
            args.mode = *parsed_mode;
            if (current.empty() == value.empty())
                usage_fail("discharge needs --current, or --mode and --value");
            if (!current.empty() && args.mode != JB_MODE_CURRENT)
                usage_fail("--current goes with --mode current");
            args.value = current.empty() ? positive(value, quantity_of(args.mode), "--value")
                                         : positive(current, Quantity::current, "--current");
            args.cutoff_mv = parse_or_usage(cutoff, Quantity::voltage, "--cutoff");
            args.cutoff_hold_ms = parse_or_usage(hold, Quantity::time, "--hold");
            if (!max_charge.empty())
                args.max_charge_mah = parse_or_usage(max_charge, Quantity::charge, "--max-charge");
            if (!max_energy.empty())
                args.max_energy_wh = parse_or_usage(max_energy, Quantity::energy, "--max-energy") / 1000.0;
            if (!max_time.empty()) args.max_time_ms = positive(max_time, Quantity::time, "--max-time");
            args.interval_ms = parse_interval(interval);
            args.time_scale = parse_time_scale(time_scale);
            args.csv_path = csv_path;
            args.plot_path = plot_path;
            return run_discharge(common, args);
        }
        if (const std::optional<int> status = procedures.run(common)) return *status;
        usage_fail("no command");
    } catch (const Failure &failure) {
        std::string message = failure.what();
        // A word meant as PORT may have been read as what follows it.
        if (failure.status() == kExitUsage && port_from_environment && !env_port.empty())
            message += " (PORT came from " + std::string(kPortVariable) + "=" + env_port +
                       ", so the arguments were read as what follows PORT)";
        notice_error(common, message, failure.status());
        return failure.status();
    } catch (const std::exception &e) {
        notice_error(common, e.what(), kExitFailure);
        return kExitFailure;
    }
}
