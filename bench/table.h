// The one table the benchmark prints, in Markdown so the README can show it
// as printed.
#ifndef JOULEBRAKE_BENCH_TABLE_H
#define JOULEBRAKE_BENCH_TABLE_H

#include <cstdio>
#include <string>
#include <vector>

namespace jb::bench {

class Table {
public:
    // target empty: a figure shown for reference, judged against nothing.
    void add(std::string measure, std::string median, std::string p99, std::string target = "",
             bool met = true) {
        std::string verdict = target.empty() ? "" : (met ? "met" : "MISSED");
        rows_.push_back(
            {std::move(measure), std::move(median), std::move(p99), std::move(target), std::move(verdict)});
    }

    void print(std::FILE *out) const {
        std::fprintf(out, "| measure | median | p99 | target | |\n|---|---:|---:|---|---|\n");
        for (const Row &r : rows_)
            std::fprintf(out, "| %s | %s | %s | %s | %s |\n", r.measure.c_str(), r.median.c_str(),
                         r.p99.c_str(), r.target.c_str(), r.verdict.c_str());
    }

private:
    struct Row {
        std::string measure, median, p99, target, verdict;
    };
    std::vector<Row> rows_;
};

inline std::string format(const char *pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

inline std::string us(double v) {
    return format("%.1f µs", v);
}

}  // namespace jb::bench

#endif  // JOULEBRAKE_BENCH_TABLE_H
