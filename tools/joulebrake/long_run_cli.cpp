// watch's and discharge's options, parsed into their arguments.
#include "long_run_cli.h"

#include <algorithm>

#include "cli_values.h"
#include "commands.h"
#include "failure.h"
#include "help_texts.h"
#include "units.h"

namespace jb::cli {
namespace {

// CLI::PositiveNumber would name its range as 0 to the largest double, and
// let 1.5 through to a conversion error.
const CLI::Validator kRowCount(
    [](const std::string &text) -> std::string {
        // Nineteen digits reach at most 9999999999999999999, which still fits an unsigned 64-bit
        // number. The test for empty text is needed because all_of is true for an empty range.
        // Signs, points and spaces fail the digit test.
        const bool whole = !text.empty() && text.size() <= 19 &&
                           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        // One digit other than 0 is enough: "007" passes, "0" and "000" do not. An empty string
        // tells CLI11 that the value is valid; other text is its error message.
        if (whole && text.find_first_not_of('0') != std::string::npos) return {};
        return "a whole number of rows, 1 or more";
    },
    "");

}  // namespace

// Declares both subcommands and binds their options to members of this object. CLI11 writes to
// those members during parsing, so the object must stay at the same address until then. Both
// commands share interval_ and csv_path_, and run() reads them for whichever was parsed.
// Quantities are kept as text and converted later, so that errors can name the option and its
// unit.
LongRunCommands::LongRunCommands(CLI::App &app, const std::function<void(CLI::App *)> &add_port) {
    watch_ = app.add_subcommand("watch", "live measurements until Ctrl-C; then the load is made safe");
    add_port(watch_);
    // capture_default_str shows the member's present value in the help, so the default must
    // already be set when this runs.
    watch_->add_option("--interval", interval_, "seconds between reports (or 500ms, ...)")
        ->type_name("S")
        ->capture_default_str();
    watch_->add_option("--csv", csv_path_, "append one timestamped row per report to FILE (or a pipe)")
        ->type_name("FILE");
    watch_->add_option("--count", count_, "stop after N rows")->type_name("N")->check(kRowCount);
    watch_->add_option("--duration", duration_, "stop after this much time (90s, 10min, ...)")
        ->type_name("S");
    watch_->footer(paragraphs({"The first row comes as soon as the load answers, then one every interval.",
                               kSafeEndHelp, common_options_help(), kPortAndExitHelp}));

    discharge_ = app.add_subcommand(
        "discharge", "capacity test: constant current, power or resistance down to a cut-off, then safe");
    add_port(discharge_);
    discharge_
        ->add_option("--current", current_, "discharge current (1A, 500mA, ...): --mode current --value A")
        ->type_name("A");
    discharge_->add_option("--mode", mode_, "current, power or resistance")->capture_default_str();
    discharge_->add_option("--value", value_, "the target in the mode's unit (1A, 10W, 4.7ohm, ...)")
        ->type_name("VALUE");
    // Being required, the cut-off is checked for presence by CLI11 itself, and
    // run_discharge_command need not test for it.
    discharge_->add_option("--cutoff", cutoff_, "stop when the voltage falls to this (10.5V, ...)")
        ->type_name("V")
        ->required();
    // The help text continues the sentence begun under --cutoff, so the two options belong next to
    // each other.
    discharge_->add_option("--hold", hold_, "... and stays there this long, so a brief dip goes on (2s, ...)")
        ->type_name("S")
        ->capture_default_str();
    discharge_->add_option("--max-charge", max_charge_, "stop once this much charge is delivered (2Ah, ...)")
        ->type_name("AH");
    discharge_->add_option("--max-energy", max_energy_, "stop once this much energy is delivered (20Wh, ...)")
        ->type_name("WH");
    discharge_->add_option("--max-time", max_time_, "stop after this much measured time (90min, 2h, ...)")
        ->type_name("S");
    discharge_->add_option("--interval", interval_, "seconds between reports")
        ->type_name("S")
        ->capture_default_str();
    discharge_->add_option("--csv", csv_path_, "append one timestamped row per report to FILE (or a pipe)")
        ->type_name("FILE");
    discharge_->add_option("--plot", plot_path_, "write an SVG chart of voltage and current against time")
        ->type_name("FILE.svg");
    discharge_
        ->add_option("--time-scale", time_scale_,
                     "for simulators running faster than real time; measured time is multiplied by X")
        ->type_name("X")
        ->capture_default_str();
    discharge_->footer(paragraphs(
        {"A progress line shows elapsed time, voltage, current, and the charge (mAh) and energy (Wh)\n"
         "delivered; a summary follows at the end. --max-time and all reported times are measured\n"
         "time: real time multiplied by --time-scale. Every output path is checked, and the present\n"
         "voltage against the cut-off, before anything is switched on. It also ends when the load stops\n"
         "drawing (its own protection, a fault) or the source goes (no voltage): exit status 1.",
         kSafeEndHelp, kUnitsHelp, common_options_help(), kPortAndExitHelp}));
}

// Call after parsing. An empty result means neither subcommand was given, which lets the caller
// try its other commands; a number is the exit status of the run.
std::optional<int> LongRunCommands::run(const CommonOptions &common) const {
    if (watch_->parsed()) {
        WatchArgs args{parse_interval(interval_), csv_path_, count_, std::nullopt};
        // Empty text stands for an option that was not given, so duration_ms stays unset and the
        // watch has no time limit.
        if (!duration_.empty()) args.duration_ms = positive(duration_, Quantity::time, "--duration");
        return run_watch(common, args);
    }
    if (discharge_->parsed()) return run_discharge_command(common);
    return std::nullopt;
}

// Turns the stored texts into DischargeArgs. All checks here need only the command line, so a
// usage error ends the command before run_discharge connects to the load.
int LongRunCommands::run_discharge_command(const CommonOptions &common) const {
    DischargeArgs args;
    const std::optional<jb_mode> parsed_mode = mode_from_name(mode_);
    // The unknown name is tested first, because the comparisons after it dereference the optional.
    // The two voltage modes exist in the library but are not offered for a discharge.
    if (!parsed_mode || *parsed_mode == JB_MODE_VOLTAGE || *parsed_mode == JB_MODE_VOLTAGE_INVERTED)
        usage_fail("--mode '" + mode_ + "': current, power or resistance");
    args.mode = *parsed_mode;
    // Exactly one of the two texts must be present. These two checks make the choice below clear:
    // an empty current_ then means that value_ is filled.
    if (current_.empty() && value_.empty()) usage_fail("discharge needs --current, or --mode and --value");
    if (!current_.empty() && !value_.empty()) usage_fail("discharge takes --current or --value, not both");
    if (!current_.empty() && args.mode != JB_MODE_CURRENT) usage_fail("--current goes with --mode current");
    // The mode must be settled by now, since it decides the unit that --value is read in: with
    // --mode power, 10W fits and 10A does not. --current is always read as a current.
    args.value = current_.empty() ? positive(value_, quantity_of(args.mode), "--value")
                                  : positive(current_, Quantity::current, "--current");
    args.cutoff_mv = parse_or_usage(cutoff_, Quantity::voltage, "--cutoff");
    args.cutoff_hold_ms = parse_or_usage(hold_, Quantity::time, "--hold");
    // 0 would be no limit to the procedures layer: refused, as --max-time 0 is.
    if (!max_charge_.empty()) args.max_charge_mah = positive(max_charge_, Quantity::charge, "--max-charge");
    // The parsed energy is in thousandths of a watt-hour while the limit is in Wh: 20Wh is read as
    // 20000 and stored as 20.0. Charge needs no such step, as its limit is in mAh already.
    if (!max_energy_.empty())
        args.max_energy_wh = positive(max_energy_, Quantity::energy, "--max-energy") / 1000.0;
    // Left unset when the option is absent; discharge_description then turns that into 0.
    if (!max_time_.empty()) args.max_time_ms = positive(max_time_, Quantity::time, "--max-time");
    args.interval_ms = parse_interval(interval_);
    args.time_scale = parse_time_scale(time_scale_);
    args.csv_path = csv_path_;
    args.plot_path = plot_path_;
    return run_discharge(common, args);
}

}  // namespace jb::cli
