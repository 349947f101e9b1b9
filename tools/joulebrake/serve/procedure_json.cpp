// Parsing of procedure bodies.
#include "procedure_json.h"

#include <array>
#include <cmath>

#include "command_json.h"
#include "discharge_description.h"

namespace jb::serve {
namespace {

using Json = nlohmann::json;

// A field that is read below but not listed here would be refused as unknown, so both places have
// to change together.
constexpr std::array kDischargeFields = {"procedure", "current",    "mode",       "value",     "cutoff",
                                         "hold",      "max_time",   "max_charge", "max_energy", "time_scale"};

ParsedProcedure refused(std::string message) {
    ParsedProcedure parsed;
    parsed.error = std::move(message);
    return parsed;
}

// An optional value: "" when absent or read into out.
std::string optional_milli(const Json &body, const char *field, cli::Quantity quantity, uint32_t &out) {
    // When the field is absent, out keeps the value it had, which is how the defaults in
    // DischargeArgs survive.
    const auto found = body.find(field);
    return found == body.end() ? std::string() : read_milli(*found, quantity, field, out);
}

ParsedProcedure discharge_from_json(const Json &body) {
    // Unknown fields are refused rather than ignored, so that a misspelt limit such as "max_tme"
    // cannot start a discharge without it.
    for (const auto &[key, ignored] : body.items()) {
        bool known = false;
        for (const char *field : kDischargeFields) known = known || key == field;
        if (!known) return refused("unknown field \"" + key + "\"");
    }
    cli::DischargeArgs args;
    const auto current = body.find("current"), mode = body.find("mode"), value = body.find("value");
    // True when both are absent or both are present, so exactly one of the two must be given.
    if ((current == body.end()) == (value == body.end()))
        return refused("a discharge needs \"current\", or \"mode\" and \"value\"");
    // Without a "mode" the one preset in DischargeArgs stays. The voltage modes are refused
    // although the name parser knows them.
    if (mode != body.end()) {
        const std::optional<jb_mode> parsed =
            mode->is_string() ? cli::mode_from_name(mode->get_ref<const std::string &>()) : std::nullopt;
        if (!parsed || *parsed == JB_MODE_VOLTAGE || *parsed == JB_MODE_VOLTAGE_INVERTED)
            return refused("mode: current, power or resistance");
        args.mode = *parsed;
    }
    if (current != body.end() && args.mode != JB_MODE_CURRENT)
        return refused("\"current\" goes with mode current");
    const bool by_current = current != body.end();
    if (std::string e = read_milli(by_current ? *current : *value, cli::quantity_of(args.mode),
                                   by_current ? "current" : "value", args.value);
        !e.empty())
        return refused(std::move(e));
    // A zero parses well but would draw nothing, so it gets a refusal of its own.
    if (args.value == 0) return refused(std::string(by_current ? "current" : "value") + ": must be above 0");
    const auto cutoff = body.find("cutoff");
    if (cutoff == body.end()) return refused("missing field \"cutoff\"");
    if (std::string e = read_milli(*cutoff, cli::Quantity::voltage, "cutoff", args.cutoff_mv); !e.empty())
        return refused(std::move(e));
    uint32_t max_time = 0, max_charge = 0, max_energy = 0;
    // All four are read before the first error is looked at, and they are checked in this order:
    // if hold and max_time are both bad, hold is reported.
    for (std::string e : {optional_milli(body, "hold", cli::Quantity::time, args.cutoff_hold_ms),
                          optional_milli(body, "max_time", cli::Quantity::time, max_time),
                          optional_milli(body, "max_charge", cli::Quantity::charge, max_charge),
                          optional_milli(body, "max_energy", cli::Quantity::energy, max_energy)})
        if (!e.empty()) return refused(std::move(e));
    // An explicit 0 is treated like an absent field, leaving the time limit unset.
    if (max_time > 0) args.max_time_ms = max_time;
    args.max_charge_mah = max_charge;
    // The value was read in thousandths while the argument takes whole watt-hours: 2500 becomes
    // 2.5.
    args.max_energy_wh = max_energy / 1000.0;
    if (const auto scale = body.find("time_scale"); scale != body.end()) {
        // The type is tested first because get<double>() throws on a value that is not a number.
        if (!scale->is_number() || !std::isfinite(scale->get<double>()) || scale->get<double>() <= 0)
            return refused("time_scale: a number above 0");
        args.time_scale = scale->get<double>();
    }

    ParsedProcedure parsed;
    parsed.procedure = "discharge";
    parsed.cutoff_mv = args.cutoff_mv;
    parsed.description = cli::discharge_description(args);
    // Echoes the values as understood, defaults included, not the text that was sent.
    parsed.parameters.add_text("procedure", "discharge")
        .add_text("mode", jb_mode_name(args.mode))
        .add_milli("value", args.value)  // in the mode's unit: A, W or ohm
        .add_milli("cutoff_v", args.cutoff_mv)
        .add_milli("hold_s", args.cutoff_hold_ms);
    if (args.max_time_ms)
        parsed.parameters.add_milli("max_time_s", *args.max_time_ms);
    else
        parsed.parameters.add_null("max_time_s");
    // The charge is held in whole mAh while add_milli divides by 1000, so it is scaled up first:
    // 2000 goes in as 2000000 and comes out as 2000. The 64-bit factor keeps a charge above
    // 4294967 from overflowing.
    parsed.parameters.add_milli("max_charge_mah", max_charge * uint64_t{1000})
        .add_milli("max_energy_wh", max_energy)
        .add_fixed("time_scale", args.time_scale, 3);
    return parsed;
}

}  // namespace

// Checks the shape of the body step by step, so that discharge_from_json() can rely on an object.
// A refusal carries only an error and leaves the description at its defaults.
ParsedProcedure procedure_from_text(std::string_view body) {
    std::string error;
    const Json json = parse_json_body(body, error);
    if (json.is_discarded()) return refused(std::move(error));
    if (!json.is_object()) return refused("the body must be a JSON object with a \"procedure\"");
    const auto procedure = json.find("procedure");
    if (procedure == json.end() || !procedure->is_string()) return refused("missing field \"procedure\"");
    if (procedure->get_ref<const std::string &>() == "discharge") return discharge_from_json(json);
    return refused("unknown procedure \"" + procedure->get<std::string>() + "\": discharge");
}

}  // namespace jb::serve
