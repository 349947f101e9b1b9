// The procedure commands' options and their parsing.
#include "procedure_cli.h"

#include <sstream>

#include "cli_values.h"
#include "failure.h"
#include "procedure_descriptions.h"
#include "commands.h"
#include "procedure_options.h"

namespace jb::cli {
namespace {

// Registers the dcir, run, ocp and sweep subcommands and turns their option text into the argument
// structs that the run_ functions take. The constructor binds the options to members, CLI11 writes
// to those members while it parses, and run() afterwards converts the text and starts the command
// whose subcommand was parsed. Values with units stay strings until then, so an empty string can
// mean that an option was not given. CLI11 keeps references to the members, so the object has to
// stay in place from construction until parsing is done.
ProcedureArgs shared_args(const std::string &interval, const std::string &time_scale, const std::string &csv,
                          const std::string &plot) {
    return {parse_interval(interval), parse_time_scale(time_scale), csv, plot};
}

// "0,0.5A,1A" into currents.
std::vector<uint32_t> current_list(const std::string &text) {
    // getline yields one item per comma-separated piece: "0,0.5A,1A" becomes 0, 500 and 1000 mA,
    // in the order typed. A trailing comma adds no item, but two commas in a row hand an empty
    // item to parse_or_usage.
    std::vector<uint32_t> currents;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');)
        currents.push_back(parse_or_usage(item, Quantity::current, "--currents"));
    // run_sweep dereferences the smallest and the largest entry of this list, so an empty one must
    // not leave here.
    if (currents.empty()) usage_fail("--currents: a list such as 0,0.5A,1A");
    return currents;
}

}  // namespace

// Binds the four common options to the Shared of one command, so each command keeps its own
// values. capture_default_str copies what the member holds at this moment into the help text, so
// the defaults have to be set before this is called; the member initializers see to that.
void ProcedureCommands::add_shared(CLI::App *command, Shared &shared) {
    command->add_option("--interval", shared.interval, "seconds between rows of output")
        ->type_name("S")
        ->capture_default_str();
    command->add_option("--csv", shared.csv_path, "append one timestamped row per report to FILE (or a pipe)")
        ->type_name("FILE");
    command->add_option("--plot", shared.plot_path, "write an SVG chart at the end")->type_name("FILE.svg");
    command
        ->add_option("--time-scale", shared.time_scale,
                     "for simulators running faster than real time; measured time is multiplied by X")
        ->type_name("X")
        ->capture_default_str();
}

// profile_ refers to the caller's string, which must therefore outlive this object; run() reads
// the path back through it.
ProcedureCommands::ProcedureCommands(CLI::App &app, const std::function<void(CLI::App *)> &add_port,
                                     std::string &profile, const std::string &footer)
    : profile_(profile) {
    dcir_ = app.add_subcommand("dcir", "DC internal resistance of a cell, two-step method, then safe");
    add_port(dcir_);
    // These three have no default to show in the help, because the currents may depend on the
    // capacity. Left empty they count as not given, and run() decides which combinations are
    // enough.
    dcir_->add_option("--capacity", capacity_, "the cell's capacity C: the currents default to 0.2 C and 1 C")
        ->type_name("AH");
    dcir_->add_option("--low", low_, "the low current I1 (default 0.2 C)")->type_name("A");
    dcir_->add_option("--high", high_, "the high current I2 (default 1 C)")->type_name("A");
    dcir_->add_option("--low-time", low_time_, "how long I1 flows")->type_name("S")->capture_default_str();
    dcir_->add_option("--high-time", high_time_, "how long I2 flows")->type_name("S")->capture_default_str();
    // The range check happens while CLI11 parses, so run() can copy repeats_ without testing it
    // again.
    dcir_->add_option("--repeats", repeats_, "how often the pair of steps runs")
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(1, 100));
    dcir_->add_option("--rest", rest_, "the load off between repeats")->type_name("S")->capture_default_str();
    add_shared(dcir_, dcir_shared_);
    dcir_->footer(
        "R = (U1 - U2) / (I2 - I1), U and I from the last report of each step; the summary gives\n"
        "each repeat, the mean and the spread. Poll fast enough for the high step: the\n"
        "controller polls at a tenth of it.\n\n" +
        footer);

    run_ = app.add_subcommand("run", "run a step profile from a TOML file, then safe");
    add_port(run_);
    // CLI11 fills positionals in the order they were added, so PROFILE has to be registered after
    // add_port has added PORT. It is not marked required; run() reports an empty path itself.
    run_->add_option("PROFILE", profile_, "the profile (see examples/profiles/hppc.toml)")->type_name("");
    add_shared(run_, run_shared_);
    run_->footer(
        "The whole profile is checked against the load's limits before anything is sent; a\n"
        "mistake is named with its file and line.\n\n" +
        footer);

    ocp_ = app.add_subcommand("ocp", "over-current trip search of a supply, then safe");
    add_port(ocp_);
    // CLI11 refuses the command when one of these four is missing, so run() parses them without
    // asking whether they are empty.
    ocp_->add_option("--start", start_, "the first current")->type_name("A")->required();
    ocp_->add_option("--step", step_, "raised by this each time")->type_name("A")->required();
    ocp_->add_option("--stop", stop_, "the highest current")->type_name("A")->required();
    ocp_->add_option("--trip", trip_, "a voltage below this is the trip")->type_name("V")->required();
    ocp_->add_option("--dwell", ocp_dwell_, "how long each current is held")
        ->type_name("S")
        ->capture_default_str();
    add_shared(ocp_, ocp_shared_);
    ocp_->footer("The trip lies between the current reported and the one held before it.\n\n" + footer);

    sweep_ = app.add_subcommand("sweep", "load-regulation sweep of a supply: its voltage at each current");
    add_port(sweep_);
    // The list and the range are alternatives, which required() cannot express. All four stay
    // optional here, and run() enforces the choice.
    sweep_->add_option("--currents", currents_, "the currents, comma-separated (0,0.5A,1A,2A)")
        ->type_name("LIST");
    sweep_->add_option("--from", from_, "or from this current ...")->type_name("A");
    sweep_->add_option("--to", to_, "... to this one ...")->type_name("A");
    sweep_->add_option("--step", sweep_step_, "... in steps of this")->type_name("A");
    sweep_->add_option("--dwell", sweep_dwell_, "how long each current is held before it is read")
        ->type_name("S")
        ->capture_default_str();
    add_shared(sweep_, sweep_shared_);
    sweep_->footer(
        "The summary gives the table, the output resistance (a straight line fitted through\n"
        "the points) and the regulation in percent.\n\n" +
        footer);
}

// Tests the subcommands in turn and converts the options of the first one parsed. The conversions
// come before the run_ call, so a usage error ends the command before a ProcedureRun exists.
std::optional<int> ProcedureCommands::run(const CommonOptions &options) const {
    const auto shared = [](const Shared &s) {
        return shared_args(s.interval, s.time_scale, s.csv_path, s.plot_path);
    };
    if (dcir_->parsed()) {
        DcirArgs args;
        args.common = shared(dcir_shared_);
        // Zero in capacity_mah, low_ma or high_ma stands for not given, so an absent option simply
        // leaves the field's initial value.
        if (!capacity_.empty()) args.capacity_mah = positive(capacity_, Quantity::charge, "--capacity");
        if (!low_.empty()) args.low_ma = positive(low_, Quantity::current, "--low");
        if (!high_.empty()) args.high_ma = positive(high_, Quantity::current, "--high");
        // A capacity can supply either current, so it is enough alone or with one of them. Without
        // it both are needed: --low 0.5A alone leaves high_ma at 0 and is refused, while adding
        // --capacity 2Ah passes and gives 500 and 2000 mA.
        if (args.capacity_mah == 0 && (args.low_ma == 0 || args.high_ma == 0))
            usage_fail("dcir needs --capacity, or --low and --high");
        args.low_ms = positive(low_time_, Quantity::time, "--low-time");
        args.high_ms = positive(high_time_, Quantity::time, "--high-time");
        args.repeats = repeats_;
        args.rest_ms = parse_or_usage(rest_, Quantity::time, "--rest");
        return run_dcir(options, args);
    }
    if (run_->parsed()) {
        if (profile_.empty()) usage_fail("run needs PROFILE, a TOML file");
        return run_profile(options, {shared(run_shared_), profile_});
    }
    if (ocp_->parsed()) {
        OcpArgs args;
        args.common = shared(ocp_shared_);
        args.start_ma = parse_or_usage(start_, Quantity::current, "--start");
        args.step_ma = positive(step_, Quantity::current, "--step");
        args.stop_ma = parse_or_usage(stop_, Quantity::current, "--stop");
        // Equal values pass, which makes a search with a single current.
        if (args.stop_ma < args.start_ma) usage_fail("--stop: must not lie below --start");
        args.trip_mv = positive(trip_, Quantity::voltage, "--trip");
        args.dwell_ms = positive(ocp_dwell_, Quantity::time, "--dwell");
        return run_ocp(options, args);
    }
    if (sweep_->parsed()) {
        SweepArgs args;
        args.common = shared(sweep_shared_);
        const bool range = !from_.empty() || !to_.empty() || !sweep_step_.empty();
        // Equality means that both forms were given or neither was, and both cases are refused.
        // One range option is enough to set range, so --from alone gets past this test and meets
        // the more exact message below.
        if (!currents_.empty() == range) usage_fail("sweep needs --currents, or --from, --to and --step");
        if (range) {
            if (from_.empty() || to_.empty() || sweep_step_.empty())
                usage_fail("sweep needs --from, --to and --step together");
            const uint32_t from = parse_or_usage(from_, Quantity::current, "--from");
            const uint32_t to = parse_or_usage(to_, Quantity::current, "--to");
            const uint32_t step = positive(sweep_step_, Quantity::current, "--step");
            // sweep_range writes the currents straight into args and returns an error text, which
            // is empty on success.
            if (std::string e = sweep_range(from, to, step, args.currents_ma, "--"); !e.empty())
                usage_fail(e);
        } else {
            args.currents_ma = current_list(currents_);
        }
        args.dwell_ms = positive(sweep_dwell_, Quantity::time, "--dwell");
        return run_sweep(options, args);
    }
    // An empty result, unlike an exit status of 0, tells the caller that none of these four
    // commands was given.
    return std::nullopt;
}

}  // namespace jb::cli
