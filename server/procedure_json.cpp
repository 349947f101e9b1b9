// Parsing of procedure bodies.
#include "procedure_json.h"

#include <cmath>
#include <initializer_list>

#include "command_json.h"
#include "failure.h"
#include "json_body.h"
#include "procedure_descriptions.h"
#include "profile_file.h"

namespace jb::serve {
namespace {

using Json = nlohmann::json;

// Why a body was refused, thrown from deep in its reading.
struct Refusal {
    std::string message;
};

// A body's fields, each read once by the rules of its quantity.
class Body {
public:
    // Refuses a field the procedure does not know, so a misspelt limit cannot silently leave a run
    // without it. Only a reference to json is kept, which must outlive the Body.
    Body(const Json &json, std::initializer_list<const char *> fields) : json_(json) {
        for (const auto &[key, ignored] : json.items()) {
            bool known = key == "procedure" || key == "time_scale";
            for (const char *field : fields) known = known || key == field;
            if (!known) throw Refusal{"unknown field \"" + key + "\""};
        }
    }

    bool has(const char *field) const { return json_.contains(field); }

    // A value of quantity; a missing field leaves out as it was.
    void milli(const char *field, host::Quantity quantity, uint32_t &out) const {
        // read_milli() reports a problem as text, empty when the value was fine; here that text
        // becomes a Refusal, so the readers need no checks of their own.
        if (const auto found = json_.find(field); found != json_.end())
            if (std::string e = read_milli(*found, quantity, field, out); !e.empty())
                throw Refusal{std::move(e)};
    }
    // Demands presence only: a given 0 passes.
    void required(const char *field, host::Quantity quantity, uint32_t &out) const {
        if (!has(field)) throw Refusal{std::string("missing field \"") + field + "\""};
        milli(field, quantity, out);
    }
    // A value that must be above 0 when given.
    void positive(const char *field, host::Quantity quantity, uint32_t &out) const {
        milli(field, quantity, out);
        // Looks at out only when the field was given, so a default of 0 still stands for "not
        // given" afterwards.
        if (has(field) && out == 0) throw Refusal{std::string(field) + ": must be above 0"};
    }

    // A missing field means 1.0, real time.
    double time_scale() const {
        const auto scale = json_.find("time_scale");
        if (scale == json_.end()) return 1.0;
        if (!scale->is_number() || !std::isfinite(scale->get<double>()) || scale->get<double>() <= 0)
            throw Refusal{"time_scale: a number above 0"};
        return scale->get<double>();
    }

    // at() throws the JSON library's own exception for a missing field, which
    // procedure_from_text() does not catch, so test has() first.
    const Json &operator[](const char *field) const { return json_.at(field); }

private:
    const Json &json_;
};

std::string currents_json(const std::vector<uint32_t> &currents) {
    std::string text = "[";
    // A text longer than the opening bracket already holds a current and needs a comma; an empty
    // list gives "[]".
    for (const uint32_t current : currents) text += (text.size() > 1 ? "," : "") + host::format_milli(current);
    return text + "]";
}

// Takes either "current", or "value" with an optional "mode", then the cutoff and the limits. It
// fills both the description to run and the parameters that report it.
void discharge_from(const Body &body, ParsedProcedure &parsed) {
    host::DischargeArgs args;
    const bool by_current = body.has("current");
    // Equal means both or neither were given, and either is refused.
    if (by_current == body.has("value"))
        throw Refusal{"a discharge needs \"current\", or \"mode\" and \"value\""};
    if (body.has("mode")) {
        const Json &mode = body["mode"];
        const std::optional<jb_mode> named =
            mode.is_string() ? host::mode_from_name(mode.get_ref<const std::string &>()) : std::nullopt;
        if (!named || *named == JB_MODE_VOLTAGE || *named == JB_MODE_VOLTAGE_INVERTED)
            throw Refusal{"mode: current, power or resistance"};
        args.mode = *named;
    }
    if (by_current && args.mode != JB_MODE_CURRENT) throw Refusal{"\"current\" goes with mode current"};
    // The mode must be settled by now, since it decides the quantity, and so the unit, in which
    // "value" is read.
    body.positive(by_current ? "current" : "value", host::quantity_of(args.mode), args.value);
    body.required("cutoff", host::Quantity::voltage, args.cutoff_mv);
    uint32_t max_time = 0, max_charge = 0, max_energy = 0;
    body.milli("hold", host::Quantity::time, args.cutoff_hold_ms);
    body.milli("max_time", host::Quantity::time, max_time);
    body.milli("max_charge", host::Quantity::charge, max_charge);
    body.milli("max_energy", host::Quantity::energy, max_energy);
    // A max_time of 0 counts as no limit: the optional stays unset and the parameters show null.
    if (max_time > 0) args.max_time_ms = max_time;
    args.max_charge_mah = max_charge;
    // Energy is read in thousandths of a watt-hour: 20 Wh arrives as 20000 and becomes 20.0.
    args.max_energy_wh = max_energy / 1000.0;
    args.time_scale = body.time_scale();

    parsed.cutoff_mv = args.cutoff_mv;
    parsed.base = host::discharge_description(args);
    parsed.parameters.add_text("mode", jb_mode_name(args.mode))
        .add_milli("value", args.value)  // in the mode's unit: A, W or ohm
        .add_milli("cutoff_v", args.cutoff_mv)
        .add_milli("hold_s", args.cutoff_hold_ms);
    if (args.max_time_ms)
        parsed.parameters.add_milli("max_time_s", *args.max_time_ms);
    else
        parsed.parameters.add_null("max_time_s");
    // The charge is in whole mAh while add_milli() takes thousandths, so 2000 mAh goes in as
    // 2000000. The 64-bit factor keeps the product from wrapping, which 32 bits would do above
    // 4294967 mAh.
    parsed.parameters.add_milli("max_charge_mah", max_charge * uint64_t{1000})
        .add_milli("max_energy_wh", max_energy);
}

// Needs a capacity or both currents, and a current given beside a capacity wins over the one
// derived from it. With only a capacity of 2500 mAh the parameters show 500 mA low and 2500 mA
// high. That derivation is for the report; args goes to dcir_description() with its zeros, so the
// two must keep agreeing.
void dcir_from(const Body &body, ParsedProcedure &parsed) {
    host::DcirArgs args;
    body.positive("capacity", host::Quantity::charge, args.capacity_mah);
    body.positive("low", host::Quantity::current, args.low_ma);
    body.positive("high", host::Quantity::current, args.high_ma);
    // Zero here means not given, as positive() has already refused a zero in the body.
    if (args.capacity_mah == 0 && (args.low_ma == 0 || args.high_ma == 0))
        throw Refusal{"a dcir needs \"capacity\", or \"low\" and \"high\""};
    body.positive("low_time", host::Quantity::time, args.low_ms);
    body.positive("high_time", host::Quantity::time, args.high_ms);
    body.milli("rest", host::Quantity::time, args.rest_ms);
    if (body.has("repeats")) {
        const Json &repeats = body["repeats"];
        // Negative numbers and fractions, even 3.0, are not unsigned integers in the parsed JSON.
        // The range is tested on 64 bits, before the narrowing below could turn a huge number into
        // a small one.
        if (!repeats.is_number_unsigned() || repeats.get<uint64_t>() < 1 ||
            repeats.get<uint64_t>() > JB_DCIR_MAX_REPEATS)
            throw Refusal{"repeats: a whole number from 1 to " + std::to_string(JB_DCIR_MAX_REPEATS)};
        args.repeats = repeats.get<uint32_t>();
    }
    args.common.time_scale = body.time_scale();

    parsed.base = host::dcir_description(args);
    // The currents that run: the capacity's defaults filled in.
    parsed.parameters.add_milli("capacity_mah", args.capacity_mah * uint64_t{1000})
        .add_milli("low_current_a", args.low_ma != 0 ? args.low_ma : args.capacity_mah / 5)
        .add_milli("high_current_a", args.high_ma != 0 ? args.high_ma : args.capacity_mah)
        .add_milli("low_time_s", args.low_ms)
        .add_milli("high_time_s", args.high_ms)
        .add_int("repeats", args.repeats)
        .add_milli("rest_s", args.rest_ms);
}

void profile_from(const Body &body, ParsedProcedure &parsed) {
    if (!body.has("profile")) throw Refusal{"missing field \"profile\""};
    const Json &text = body["profile"];
    if (!text.is_string()) throw Refusal{"profile: the TOML text of a profile file, as a string"};
    host::ProfileFile file;
    // The parser throws host::Failure, but procedure_from_text() catches only Refusal, so the
    // failure is passed on as one.
    try {
        file = host::parse_profile(text.get_ref<const std::string &>(), "profile");
    } catch (const host::Failure &failure) {
        throw Refusal{failure.what()};
    }
    // Copied, not moved, because the description and the step count below still read file.
    parsed.steps = file.steps;
    parsed.base = host::profile_description(file, body.time_scale());
    // The description points at steps that die with file when this function returns. The pointer
    // is cleared, and description() sets it to the copy kept in parsed.
    parsed.base.profile.steps = nullptr;
    parsed.parameters.add_text("name", file.name)
        .add_int("steps", static_cast<int64_t>(file.steps.size()))
        .add_text("profile", text.get_ref<const std::string &>());
}

// The four values that shape the ramp have no default and must be given; only the dwell may be
// left out.
void ocp_from(const Body &body, ParsedProcedure &parsed) {
    host::OcpArgs args;
    body.required("start", host::Quantity::current, args.start_ma);
    body.required("step", host::Quantity::current, args.step_ma);
    body.required("stop", host::Quantity::current, args.stop_ma);
    body.required("trip", host::Quantity::voltage, args.trip_mv);
    body.positive("dwell", host::Quantity::time, args.dwell_ms);
    args.common.time_scale = body.time_scale();

    // The trip voltage takes the place of a discharge's cutoff, with a name of its own to go with
    // it.
    parsed.cutoff_mv = args.trip_mv;
    parsed.cutoff_name = "trip voltage";
    parsed.base = host::ocp_description(args);
    parsed.parameters.add_milli("start_current_a", args.start_ma)
        .add_milli("step_current_a", args.step_ma)
        .add_milli("stop_current_a", args.stop_ma)
        .add_milli("trip_voltage_v", args.trip_mv)
        .add_milli("dwell_s", args.dwell_ms);
}

void sweep_from(const Body &body, ParsedProcedure &parsed) {
    host::SweepArgs args;
    // One of the three is enough to make it a range; the missing ones are then named by
    // required(). A range field beside "currents" is refused, and so is a body with neither.
    const bool range = body.has("from") || body.has("to") || body.has("step");
    if (body.has("currents") == range)
        throw Refusal{"a sweep needs \"currents\", or \"from\", \"to\" and \"step\""};
    if (range) {
        uint32_t from = 0, to = 0, step = 0;
        body.required("from", host::Quantity::current, from);
        body.required("to", host::Quantity::current, to);
        body.required("step", host::Quantity::current, step);
        if (std::string e = host::sweep_range(from, to, step, args.currents_ma, ""); !e.empty())
            throw Refusal{std::move(e)};
    } else {
        const Json &currents = body["currents"];
        if (!currents.is_array() || currents.empty())
            throw Refusal{"currents: an array of currents, such as [0, \"0.5A\", \"1A\"]"};
        // Counted before the entries are read, so an oversized array is refused without parsing
        // them.
        if (currents.size() > JB_SWEEP_MAX_POINTS)
            throw Refusal{"a sweep has at most " + std::to_string(JB_SWEEP_MAX_POINTS) + " currents"};
        for (const Json &current : currents) {
            uint32_t value = 0;
            // Read without a test for zero, so a sweep may include a point at 0 A.
            if (std::string e = read_milli(current, host::Quantity::current, "currents", value); !e.empty())
                throw Refusal{std::move(e)};
            args.currents_ma.push_back(value);
        }
    }
    body.positive("dwell", host::Quantity::time, args.dwell_ms);
    args.common.time_scale = body.time_scale();

    parsed.base = host::sweep_description(args);
    // The pointer led into args, whose list moves to parsed on the next line; description() sets
    // it afresh. From there on the currents must be read from parsed, as the moved-from list can
    // no longer be relied on.
    parsed.base.sweep.currents_ma = nullptr;
    parsed.currents_ma = std::move(args.currents_ma);
    parsed.parameters.add_json("currents_a", currents_json(parsed.currents_ma))
        .add_milli("dwell_s", args.dwell_ms);
}

// An initializer_list does not own its elements. They last here because kProcedures is a braced
// constant at namespace scope; a Procedure assembled at run time could be left with dangling
// fields.
struct Procedure {
    const char *name;
    std::initializer_list<const char *> fields;
    void (*read)(const Body &, ParsedProcedure &);
};

// A new procedure needs its row here with every field its reader looks at, or Body refuses the
// field as unknown. The message for an unknown procedure lists the names separately.
const Procedure kProcedures[] = {
    {"discharge",
     {"current", "mode", "value", "cutoff", "hold", "max_time", "max_charge", "max_energy"},
     discharge_from},
    {"dcir", {"capacity", "low", "high", "low_time", "high_time", "repeats", "rest"}, dcir_from},
    {"profile", {"profile"}, profile_from},
    {"ocp", {"start", "step", "stop", "trip", "dwell"}, ocp_from},
    {"sweep", {"currents", "from", "to", "step", "dwell"}, sweep_from},
};

// Starts from a fresh ParsedProcedure, so nothing half read goes out with the error.
ParsedProcedure refused(std::string message) {
    ParsedProcedure parsed;
    parsed.error = std::move(message);
    return parsed;
}

}  // namespace

// Sets the list pointers at each call, from this object's own vectors, so a ParsedProcedure can be
// copied or moved without them going stale. The result borrows those vectors: it is valid only
// while this object lives and they are unchanged.
jb_procedure_description ParsedProcedure::description() const {
    jb_procedure_description d = base;
    if (d.kind == JB_PROC_SWEEP) d.sweep.currents_ma = currents_ma.data();
    if (d.kind == JB_PROC_PROFILE) d.profile.steps = steps.data();
    return d;
}

// Finds the row for the body's "procedure" and lets its reader fill the result. Syntax errors,
// wrong fields and bad values all come back in error, not as a Refusal.
ParsedProcedure procedure_from_text(std::string_view text) {
    std::string error;
    const Json json = parse_json_body(text, error);
    if (json.is_discarded()) return refused(std::move(error));
    if (!json.is_object()) return refused("the body must be a JSON object with a \"procedure\"");
    const auto name = json.find("procedure");
    if (name == json.end() || !name->is_string()) return refused("missing field \"procedure\"");
    for (const Procedure &p : kProcedures) {
        if (name->get_ref<const std::string &>() != p.name) continue;
        ParsedProcedure parsed;
        parsed.procedure = p.name;
        parsed.parameters.add_text("procedure", p.name);
        try {
            // Built before the reader runs, so an unknown field is reported ahead of a bad or
            // missing value.
            const Body body(json, p.fields);
            p.read(body, parsed);
            // Taken from the finished description, so the parameters report the scale it holds.
            parsed.parameters.add_fixed("time_scale", parsed.base.time_scale, 3);
        } catch (const Refusal &refusal) {
            return refused(refusal.message);
        }
        return parsed;
    }
    return refused("unknown procedure \"" + name->get<std::string>() +
                   "\": discharge, dcir, profile, ocp or sweep");
}

}  // namespace jb::serve
