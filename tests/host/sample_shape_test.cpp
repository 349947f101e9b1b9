// A sample written as CSV and as JSON: the same fields in the same order,
// whatever the writer knows beside the sample, steps counted from 1.
#include "sample_shape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using jb::host::SampleContext;

// Charge and energy have more decimals than are written out, and the step is 0, so that both the
// rounding and the counting from 1 can be seen in the output.
jb_procedure_sample a_sample() {
    jb_procedure_sample s{};
    s.elapsed_ms = 12345;
    s.current_ma = 1500;
    s.voltage_mv = 11850;
    s.power_mw = 17775;
    s.status = 0x01;
    s.remote = true;
    s.aux = 7;
    s.step = 0;
    s.charge_mah = 5.1234567;
    s.energy_wh = 0.0607654321;
    return s;
}

TEST(SampleShape, CsvAndJsonCarryTheSameFieldsInEveryContext) {
    // The contexts differ in the fields they add around the sample, so the number of columns
    // changes from one to the next.
    const SampleContext contexts[] = {
        {"2026-12-30T12:00:00.000Z", true, true},   // the tool's procedure CSV
        {"2026-12-30T12:00:00.000Z", true, false},  // discharge: no steps
        {std::nullopt, false, true},                // the history
    };
    for (const SampleContext &context : contexts) {
        SCOPED_TRACE(::testing::Message() << "time " << context.time_iso.has_value() << " remote "
                                          << context.has_remote_and_aux << " step " << context.with_step);
        const std::vector<std::string> columns = jb::host::sample_columns(context);
        const std::vector<std::string> row = jb::host::sample_row(a_sample(), context);
        // An ASSERT, since the loop below uses an index into the columns for the row as well.
        ASSERT_EQ(columns.size(), row.size());
        jb::host::JsonObject object;
        const nlohmann::json json =
            nlohmann::json::parse(jb::host::add_sample(object, a_sample(), context).text());
        for (std::size_t k = 0; k < columns.size(); ++k) {
            // The time column is the one field whose name differs between the two forms.
            const std::string key = columns[k] == "time_iso" ? "time" : columns[k];
            ASSERT_TRUE(json.contains(key)) << key;
            if (key == "step") {
                // The sample's step 0 is written as 1 in both forms.
                EXPECT_EQ(row[k], "1");
                EXPECT_EQ(json[key], 1);
            }
        }
        EXPECT_EQ(row.back(), "0.060765") << "energy in Wh with six decimals";
        // Counted from the end, because charge and energy come last in each context while the
        // columns before them vary.
        EXPECT_EQ(row[row.size() - 2], "5.123") << "charge in mAh with three decimals";
        // The JSON number is rounded like the CSV text: 0.0607654321 becomes 0.060765.
        EXPECT_EQ(json["energy_wh"], 0.060765);
    }
}

}  // namespace
