// libFuzzer target for the SCPI front-end's parsing: program messages, the
// command tree, every parameter reader and the error strings, and whole
// lines through a Session. An input is the bytes a client sends; it is cut
// into lines at LF as the listener cuts them.
//
// The session's instrument sits on a controller whose port does not exist,
// so it never connects: every command that would reach a load is refused
// before anything is sent, and no input depends on a device's timing.
// Checked, for every input: the parser and the readers end without a fault
// (the sanitizers watch memory and undefined behaviour); an error string is
// CODE,"TEXT" with printable text of at most 255 characters; a response is
// one line (no LF), so that a client reads exactly one line per query line;
// a value the SCPI notation accepts reads back the same from its printed form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands.h"
#include "errors.h"
#include "joulebrake/controller.h"
#include "parameters.h"
#include "session.h"
#include "syntax.h"
#include "units.h"

namespace {

[[noreturn]] void broken(const char *what, const std::string &detail) {
    std::fprintf(stderr, "invariant broken: %s (%s)\n", what, detail.c_str());
    std::abort();
}
#define CHECK(condition, detail)                        \
    do {                                                \
        if (!(condition)) broken(#condition, (detail)); \
    } while (0)

void check_error_string(const jb::scpi::Error &error) {
    const std::string text = jb::scpi::format_error(error);
    const std::size_t open = text.find(",\"");
    CHECK(open != std::string::npos && text.back() == '"', text);
    CHECK(text.substr(0, open) == std::to_string(error.code), text);
    const std::string_view inside(text.data() + open + 2, text.size() - open - 3);
    CHECK(inside.size() <= 255, text);
    for (std::size_t i = 0; i < inside.size(); ++i) {
        const auto c = static_cast<unsigned char>(inside[i]);
        CHECK(c >= 0x20 && c < 0x7F, text);
        if (c == '"') CHECK(i + 1 < inside.size() && inside[++i] == '"', text);  // doubled
    }
}

void check_parameter(const jb::scpi::Parameter &parameter) {
    using jb::host::Quantity;
    for (const Quantity q : {Quantity::current, Quantity::voltage, Quantity::power, Quantity::resistance}) {
        const auto level = jb::scpi::level_parameter(parameter, q);
        if (level.error) {
            check_error_string(*level.error);
        } else if (level.value.kind == jb::scpi::Level::Kind::value) {
            const std::string printed = jb::host::format_milli(level.value.milli);
            const auto again = jb::host::parse_milli(printed, q, jb::host::Notation::scpi);
            CHECK(again.error.empty() && again.milli == level.value.milli, parameter.text + " -> " + printed);
        }
    }
    if (const auto b = jb::scpi::boolean_parameter(parameter); b.error) check_error_string(*b.error);
    if (const auto i = jb::scpi::integer_parameter(parameter, 255); i.error) {
        check_error_string(*i.error);
    } else {
        CHECK(i.value <= 255, parameter.text);
    }
    if (const auto f = jb::scpi::function_parameter(parameter); f.error) {
        check_error_string(*f.error);
    } else {
        CHECK(f.value <= JB_MODE_VOLTAGE_INVERTED, parameter.text);
    }
}

void check_line(std::string_view line) {
    const jb::scpi::ProgramMessage message = jb::scpi::parse_program_message(line);
    if (message.error) check_error_string(*message.error);
    jb::scpi::Path path = jb::scpi::root_path();
    for (const jb::scpi::ProgramUnit &unit : message.units) {
        CHECK(!unit.mnemonics.empty(), std::string(line));
        for (const auto &parameter : unit.parameters) check_parameter(parameter);
        const auto resolved = jb::scpi::resolve(path, unit);
        if (!resolved) continue;
        CHECK(resolved->command != jb::scpi::Command::none, std::string(line));
        path = resolved->next_path;
    }
}

// One controller for the whole run; it never finds its port.
jb_controller *idle_controller() {
    static jb_controller *controller = [] {
        jb_controller_config config;
        jb_controller_config_init(&config);
        config.port_path = "/nonexistent/joulebrake-fuzz";
        config.reconnect_delay_ms = 60000;
        jb_controller *c = nullptr;
        if (jb_controller_start(&c, &config) != 0) std::abort();
        return c;
    }();
    return controller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    static jb::scpi::Instrument instrument(idle_controller(), {});
    jb::scpi::Session session(instrument);
    for (std::size_t begin = 0; begin <= input.size();) {
        const std::size_t lf = std::min(input.find('\n', begin), input.size());
        const std::string_view line = input.substr(begin, lf - begin);
        begin = lf + 1;
        if (line.size() > jb::scpi::kMaxLineLength) {
            session.line_too_long();
            continue;
        }
        check_line(line);
        const std::string response = session.execute(line);
        CHECK(response.find('\n') == std::string::npos, response);
    }
    // Whatever the errors were, the queue hands them out well formed.
    while (session.error_count() > 0) {
        const std::string text = session.execute("SYST:ERR?");
        CHECK(!text.empty() && text.front() != '0', text);
    }
    return 0;
}
