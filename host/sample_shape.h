// A procedure's sample as every output writes it: the tool's CSV and --json
// progress, the server's live progress, its run records and their CSV.
// Steps are counted from 1; milli-unit quantities carry three decimals,
// charge three, energy six (a microwatt-hour), everywhere.
#ifndef JOULEBRAKE_HOST_SAMPLE_SHAPE_H
#define JOULEBRAKE_HOST_SAMPLE_SHAPE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "joulebrake/procedures.h"
#include "report_format.h"

namespace jb::host {

inline constexpr int kChargeDecimals = 3;  // mAh
inline constexpr int kEnergyDecimals = 6;  // Wh

// The library counts steps from 0, people and every output from 1.
inline int64_t step_number(uint32_t step) {
    return int64_t{step} + 1;
}

// What a sample's writer knows beside the sample: the wall-clock time and
// the remote flag and aux byte when it kept them (the history keeps neither),
// and whether the procedure has steps at all.
struct SampleContext {
    std::optional<std::string> time_iso;
    bool has_remote_and_aux = true;
    bool with_step = true;
};

// The columns, in order: time_iso, elapsed_s, step, current_a, voltage_v,
// power_w, remote, status, aux, charge_mah, energy_wh, less what the
// context lacks. sample_row gives the values in the same order.
std::vector<std::string> sample_columns(const SampleContext &context);
std::vector<std::string> sample_row(const jb_procedure_sample &sample, const SampleContext &context);
// The same fields as JSON, appended to object (the time as "time"), with the
// status's bits beside its text as in every report.
JsonObject &add_sample(JsonObject &object, const jb_procedure_sample &sample, const SampleContext &context);

}  // namespace jb::host

#endif
