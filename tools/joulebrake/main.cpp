// joulebrake: the command-line tool for a Joulebrake electronic load. This
// file holds the options every command shares and the dispatch; each group
// of commands declares its own options beside the commands themselves.
#include <CLI/CLI.hpp>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "failure.h"
#include "help_texts.h"
#include "joulebrake/controller.h"
#include "long_run_cli.h"
#include "notices.h"
#include "one_shot_cli.h"
#include "options.h"
#include "procedure_cli.h"
#include "serve_command.h"

namespace {

using namespace jb::cli;

constexpr const char *kPortVariable = "JOULEBRAKE_PORT";
constexpr const char *kOpenDelayVariable = "JOULEBRAKE_OPEN_DELAY";
constexpr int32_t kLongestOpenDelayMs = 60000;

std::string environment_text(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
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

// With the port in the environment a command may come with one positional
// fewer; what came then fills the places after PORT.
void shift_past_port(Positionals &a) {
    a.third = a.second;
    a.second = a.first;
    a.first.clear();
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
    app.footer(paragraphs({kPortAndExitHelp, kUnitsHelp,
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

    // For tests and for a system image mounted elsewhere: where ports and
    // serial: names are looked for. Not shown in the help.
    app.add_option("--sysfs-root", common.sysfs_root)->group("");
    app.add_option("--dev-root", common.dev_root)->group("");

    Positionals a;
    const auto add_port = [&](CLI::App *command) {
        command->add_option("PORT", a.first, "serial port of the load (default: $JOULEBRAKE_PORT)")
            ->type_name("");
        command->footer(paragraphs({common_options_help(), kPortAndExitHelp}));
    };
    OneShotCommands one_shot(app, a, add_port);
    const LongRunCommands long_runs(app, add_port);
    const ProcedureCommands procedures(
        app, add_port, a.second,
        paragraphs({kSafeEndHelp, kUnitsHelp, common_options_help(), kPortAndExitHelp}));
    const ServeCommand serve = add_serve_command(app);
    const FleetCommand fleet = add_fleet_command(app);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        const bool unknown = app.get_subcommands().empty() && !app.remaining().empty();
        notice_error(common, unknown ? "unknown command '" + app.remaining().front() + "'" : e.what(),
                     kExitUsage);
        std::cerr << "Try 'joulebrake --help'.\n";
        return kExitUsage;
    }

    const std::string env_port = environment_text(kPortVariable);
    bool port_from_environment = false;
    try {
        const std::string env_delay = environment_text(kOpenDelayVariable);
        const bool delay_given = open_delay_option->count() > 0 || !env_delay.empty();
        if (open_delay_option->count() > 0)
            common.open_delay_ms = parse_open_delay(open_delay, "--open-delay");
        else if (!env_delay.empty())
            common.open_delay_ms = parse_open_delay(env_delay, kOpenDelayVariable);
        else
            common.open_delay_ms = defaults.open_delay_ms;
        // Given by option or environment, the delay is every load's; else the file's may differ.
        if (serve.command->parsed())
            return serve.run(delay_given ? std::optional<int32_t>(common.open_delay_ms) : std::nullopt,
                             common.open_delay_ms);
        if (fleet.command->parsed()) return fleet.run();
        if (one_shot.ports_parsed()) return *one_shot.run(common);

        if (!env_port.empty() &&
            (one_shot.follows_environment_port() || (procedures.run_parsed() && a.second.empty()))) {
            shift_past_port(a);
            one_shot.took_environment_port();
            port_from_environment = true;
        }
        common.port = a.first.empty() ? env_port : a.first;
        port_from_environment = port_from_environment || a.first.empty();
        if (common.port.empty()) usage_fail("no port: give PORT or set JOULEBRAKE_PORT");

        for (const std::optional<int> status :
             {one_shot.run(common), long_runs.run(common), procedures.run(common)})
            if (status) return *status;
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
