// The one-shot commands' options, parsed into their arguments.
#include "one_shot_cli.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "cli_values.h"
#include "commands.h"
#include "failure.h"
#include "help_texts.h"
#include "report_format.h"
#include "units.h"

namespace jb::cli {
namespace {

// Nothing means "read the resistance", a value means "set it". That is why `given` is passed
// separately: a VALUE that was given but is empty is a usage error, not a read.
std::optional<uint16_t> parse_series(const std::string &text, bool given) {
    if (!given) return std::nullopt;
    uint16_t value = 0;
    // The 16-bit type does the range check: 65536 reports out of range and "-1" does not parse as
    // unsigned. For "12x" parsing succeeds but stops at the x, so the end pointer has to be
    // compared too.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        usage_fail("series resistance '" + text + "': a whole number from 0 to 65535");
    return value;
}

// Digits only, so a sign, a unit or a path such as /dev/ttyUSB0 is not a number. The empty check
// is needed because the search finds nothing wrong in an empty string.
bool is_number(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

// The options write straight into the caller's positionals and this object's members, so both must
// stay in place until the parse is over. For each command add_port comes before its own
// positionals: CLI11 fills them in the order they were added, and PORT has to be the first.
OneShotCommands::OneShotCommands(CLI::App &app, Positionals &a,
                                 const std::function<void(CLI::App *)> &add_port)
    : positionals_(a) {
    ports_ = app.add_subcommand("ports", "the serial ports that may be loads, and who may open them");
    ports_->add_flag("--probe", ports_args_.probe,
                     "open each port in turn (with the open delay) and say what answers; a port "
                     "another program holds is left alone");
    ports_
        ->add_option("--udev-rule", ports_args_.udev_rule_port,
                     "print a udev rule for the device on PORT: group dialout and the logged-in user, "
                     "a /dev/joulebrake/ link, ModemManager kept away")
        ->type_name("PORT");
    ports_->footer(
        paragraphs({"Each port is named by its /dev/serial/by-id link where udev made one: that\n"
                    "name stays the same whichever USB socket the load is plugged into.",
                    common_options_help()}));
    info_ = app.add_subcommand("info", "identification, information lines and every limit");
    add_port(info_);
    read_ = app.add_subcommand("read", "one report: current, voltage, power, remote, status");
    add_port(read_);
    set_ = app.add_subcommand("set", "set a target in a regulation mode; the load then draws");
    add_port(set_);
    set_->add_option("MODE", a.second, "current, voltage, power, resistance or voltage_inverted")
        ->type_name("");
    set_->add_option("VALUE", a.third, "the target in the mode's unit: 1.5A, 250mA, 12V, 10W, 4.7ohm ...")
        ->type_name("");
    // Replaces the footer that add_port has just set, so this must come after that call and repeat
    // the common parts.
    set_->footer(paragraphs({kUnitsHelp,
                             "The load keeps drawing after set; `joulebrake off` makes it safe, and\n"
                             "`joulebrake on` sends the target set last on the port again.",
                             common_options_help(), kPortAndExitHelp}));
    on_ = app.add_subcommand("on", "send the target set last on this port again; the load then draws");
    add_port(on_);
    off_ = app.add_subcommand("off", "the safe state: load off, then remote control released");
    add_port(off_);
    remote_ = app.add_subcommand("remote", "switch remote control on or off");
    add_port(remote_);
    remote_->add_option("STATE", a.second, "on or off")->type_name("");
    series_ = app.add_subcommand("series", "read the series resistance, or set it to VALUE");
    add_port(series_);
    // Kept so that run_parsed can ask whether VALUE was given, which the text alone does not tell.
    series_value_ =
        series_->add_option("VALUE", a.second, "0 to 65535, in the load's own unit (sent as given)")
            ->type_name("");
    series_->footer(paragraphs({"With PORT from the environment, a lone number is the VALUE.",
                                common_options_help(), kPortAndExitHelp}));
}

// Must be asked before the positionals are shifted. For `set current 1.5A` the parser leaves first
// = current, second = 1.5A and third empty, so this is true, and the shift makes them MODE and
// VALUE. With a PORT in front, third is filled and nothing moves.
bool OneShotCommands::follows_environment_port() const {
    const Positionals &a = positionals_;
    // A missing second word is not enough for series, as `series PORT` is a valid read. So `series
    // 100` counts as a VALUE and `series /dev/ttyUSB0` as a PORT.
    return (set_->parsed() && a.third.empty()) || (remote_->parsed() && a.second.empty()) ||
           (series_->parsed() && a.second.empty() && is_number(a.first));  // a lone number is the VALUE
}

// Output trouble is looked at after the command has finished, and only turns a success into a
// failure. A command that already failed keeps its own status, and an empty status does not equal
// 0, so it passes through.
std::optional<int> OneShotCommands::run(const CommonOptions &common) const {
    const std::optional<int> status = run_parsed(common);
    const int out_error = stdout_error();
    if (status == 0 && out_error != 0 && out_error != EPIPE)
        fail(std::string("stdout: write failed: ") + std::strerror(out_error));
    return status;
}

// CLI11 is not told that any positional is required, since how many are needed depends on whether
// PORT came from the environment. The missing ones are therefore caught here, after the shift.
std::optional<int> OneShotCommands::run_parsed(const CommonOptions &common) const {
    const Positionals &a = positionals_;
    if (ports_->parsed()) return run_ports(common, ports_args_);
    if (info_->parsed()) return run_info(common);
    if (read_->parsed()) return run_read(common);
    if (off_->parsed()) return run_off(common);
    if (on_->parsed()) return run_on(common);
    if (set_->parsed()) {
        if (a.second.empty() || a.third.empty()) usage_fail("set needs MODE and VALUE");
        const std::optional<jb_mode> mode = mode_from_name(a.second);
        if (!mode)
            usage_fail("unknown mode '" + a.second +
                       "': current, voltage, power, resistance or voltage_inverted");
        // The mode has to be known first, as it decides which quantity, and so which units, the
        // value is parsed as.
        return run_set(common, {*mode, parse_or_usage(a.third, quantity_of(*mode), jb_mode_name(*mode))});
    }
    if (remote_->parsed()) {
        if (a.second != "on" && a.second != "off") usage_fail("remote needs on or off");
        return run_remote(common, a.second == "on");
    }
    // Both signs of a VALUE are needed. With `series 100` and the port from the environment, the
    // parser counted 100 as PORT, so the option's count is 0 and only series_given_ says that it
    // is to be set.
    if (series_->parsed())
        return run_series(common, parse_series(a.second, series_given_ || series_value_->count() > 0));
    // main calls run on every group of commands before it looks at any status, so falling through
    // to here must have done nothing.
    return std::nullopt;
}

}  // namespace jb::cli
