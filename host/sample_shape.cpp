// One place for the sample's fields, their order and their decimals.
#include "sample_shape.h"

#include "units.h"

namespace jb::host {
namespace {

// Writes one sample in three forms: column names, a row of text values and JSON fields. Names and
// row are matched by position alone, so sample_columns and sample_row must test the same context
// members in the same order, and a field added to one belongs in the other. Elapsed milliseconds
// become seconds here and print with three decimals: 1234 gives 1.234.
double seconds(uint64_t ms) {
    return static_cast<double>(ms) / 1000.0;
}

}  // namespace

std::vector<std::string> sample_columns(const SampleContext &context) {
    std::vector<std::string> columns;
    // Only the presence of the time counts here, so a header needs a context with the same members
    // set as its rows.
    if (context.time_iso) columns.push_back("time_iso");
    columns.push_back("elapsed_s");
    if (context.with_step) columns.push_back("step");
    columns.insert(columns.end(), {"current_a", "voltage_v", "power_w"});
    if (context.has_remote_and_aux) columns.push_back("remote");
    columns.push_back("status");
    if (context.has_remote_and_aux) columns.push_back("aux");
    columns.insert(columns.end(), {"charge_mah", "energy_wh"});
    return columns;
}

std::vector<std::string> sample_row(const jb_procedure_sample &s, const SampleContext &context) {
    std::vector<std::string> row;
    if (context.time_iso) row.push_back(*context.time_iso);
    row.push_back(fixed(seconds(s.elapsed_ms), 3));
    if (context.with_step) row.push_back(std::to_string(step_number(s.step)));
    // These three are formatted from integers and stay exact; charge and energy below are rounded
    // to their decimals.
    row.insert(row.end(), {format_milli(s.current_ma), format_milli(s.voltage_mv), format_milli(s.power_mw)});
    // The row writes the flag as 1 or 0, while add_sample writes true or false.
    if (context.has_remote_and_aux) row.push_back(s.remote ? "1" : "0");
    row.push_back(status_text(s.status));
    if (context.has_remote_and_aux) row.push_back(std::to_string(s.aux));
    row.insert(row.end(), {fixed(s.charge_mah, kChargeDecimals), fixed(s.energy_wh, kEnergyDecimals)});
    return row;
}

// Fields already in the object stay in front of the sample's, and the same object is returned for
// further chaining.
JsonObject &add_sample(JsonObject &o, const jb_procedure_sample &s, const SampleContext &context) {
    if (context.time_iso) o.add_text("time", *context.time_iso);
    o.add_fixed("elapsed_s", seconds(s.elapsed_ms), 3);
    if (context.with_step) o.add_int("step", step_number(s.step));
    o.add_milli("current_a", s.current_ma)
        .add_milli("voltage_v", s.voltage_mv)
        .add_milli("power_w", s.power_mw);
    if (context.has_remote_and_aux) o.add_bool("remote", s.remote);
    o.add_text("status", status_text(s.status)).add_int("status_bits", s.status);
    if (context.has_remote_and_aux) o.add_int("aux", s.aux);
    return o.add_fixed("charge_mah", s.charge_mah, kChargeDecimals)
        .add_fixed("energy_wh", s.energy_wh, kEnergyDecimals);
}

}  // namespace jb::host
