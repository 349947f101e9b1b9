// The metrics' text directly: which dialect a scraper gets, how the two
// differ, label values escaped, and readings left out while disconnected.
#include "metrics/metrics_text.h"

#include <gtest/gtest.h>

namespace jb::serve::metrics {
namespace {

// The node name holds both a quote and a backslash, so every label built from it has to be
// escaped: lab "b"\2 must come out as lab \"b\"\\2. The report is filled in whatever connected
// says, so two readings made here differ in that flag alone.
Reading one_load(bool connected) {
    Reading reading;
    reading.node = R"(lab "b"\2)";
    LoadReading load;
    load.name = "cell";
    load.poll_interval_ms = 250;
    load.snapshot.connected = connected;
    load.snapshot.has_app_state = true;
    load.snapshot.app_state.has_report = true;
    load.snapshot.app_state.last_report.current_ma = 1500;
    load.snapshot.app_state.last_report.voltage_mv = 11850;
    load.snapshot.report_seq = 42;
    reading.loads.push_back(load);
    return reading;
}

TEST(MetricsDialect, OpenMetricsOnlyForAScraperThatNamesIt) {
    const struct {
        const char *accept;
        Dialect dialect;
    } cases[] = {
        {"", Dialect::text},
        {"*/*", Dialect::text},
        {"text/plain;version=0.0.4", Dialect::text},
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         Dialect::openmetrics},
    };
    // The last header gives OpenMetrics 1.0.0 no weight, which counts as 1, ahead of text/plain at
    // 0.5. The wildcard alone is not enough to get it.
    for (const auto &c : cases) EXPECT_EQ(dialect_for(c.accept), c.dialect) << c.accept;
}

TEST(MetricsText, CountersAndUnitsInEachDialectsWay) {
    const std::string om = format(one_load(true), Dialect::openmetrics);
    // The two dialects declare a counter differently: OpenMetrics leaves _total off the TYPE line,
    // the text form keeps it. The sample line carries _total in both.
    EXPECT_NE(om.find("# TYPE joulebrake_load_reports counter\n"), std::string::npos);
    EXPECT_NE(om.find("# UNIT joulebrake_load_current_amperes amperes\n"), std::string::npos);
    EXPECT_TRUE(om.ends_with("\n# EOF\n"));
    const std::string text = format(one_load(true), Dialect::text);
    EXPECT_NE(text.find("# TYPE joulebrake_load_reports_total counter\n"), std::string::npos);
    EXPECT_EQ(text.find("# UNIT"), std::string::npos);
    EXPECT_EQ(text.find("# EOF"), std::string::npos);
    for (const std::string &out : {om, text}) {
        EXPECT_NE(out.find("joulebrake_load_reports_total{load=\"cell\",node=\"lab \\\"b\\\"\\\\2\"} 42\n"),
                  std::string::npos)
            << out;
        // 1500 mA is written as 1.500 A, and the 250 ms poll interval below as 0.250 s: base units
        // with three decimals.
        EXPECT_NE(
            out.find("joulebrake_load_current_amperes{load=\"cell\",node=\"lab \\\"b\\\"\\\\2\"} 1.500\n"),
            std::string::npos);
        EXPECT_NE(
            out.find(
                "joulebrake_load_poll_interval_seconds{load=\"cell\",node=\"lab \\\"b\\\"\\\\2\"} 0.250\n"),
            std::string::npos);
    }
}

TEST(MetricsText, NoReadingsWhileDisconnected) {
    const std::string text = format(one_load(false), Dialect::text);
    EXPECT_NE(text.find("joulebrake_load_connected{load=\"cell\""), std::string::npos);
    // The bare family name is searched for, so even a TYPE line left behind for a family would
    // fail the test.
    for (const char *family : {"joulebrake_load_current_amperes", "joulebrake_load_voltage_volts",
                               "joulebrake_load_power_watts", "joulebrake_load_status"})
        EXPECT_EQ(text.find(family), std::string::npos) << family;
}

}  // namespace
}  // namespace jb::serve::metrics
