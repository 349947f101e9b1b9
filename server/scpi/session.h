// One client's conversation with an instrument: program messages in,
// responses out, and what IEEE 488.2 keeps per client (the error queue, the
// standard event status register and its enable mask). Pure apart from the
// instrument it acts on: no sockets, so tests and the fuzzer drive it
// directly. One thread at a time.
#ifndef JOULEBRAKE_SERVE_SCPI_SESSION_H
#define JOULEBRAKE_SERVE_SCPI_SESSION_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors.h"
#include "instrument.h"
#include "syntax.h"

namespace jb::scpi {

// The longest program message taken, its terminator included. Longer
// lines are dropped with -363 Input buffer overrun, never buffered whole.
constexpr std::size_t kMaxLineLength = 4096;

class Session {
public:
    explicit Session(Instrument &instrument) : instrument_(instrument) {}

    // Runs one program message (the line without its LF; a CR before it is
    // white space) unit by unit, and returns the responses of its queries
    // joined by ';', without a terminator; "" when nothing answered. Any
    // error ends the line there, an execution error too (IEEE 488.2 would
    // go on): "CURR 11;INP ON" must not switch the load on at the old level.
    std::string execute(std::string_view line);

    // A line longer than kMaxLineLength was dropped unread.
    void line_too_long();

    std::size_t error_count() const { return errors_.count(); }

private:
    void record(const Error &error);
    Reply run(Command command, const ProgramUnit &unit);
    Reply common_or_system(Command command, const ProgramUnit &unit);
    uint8_t status_byte() const;

    Instrument &instrument_;
    ErrorQueue errors_;
    uint8_t event_status_ = 0;  // *ESR?
    uint8_t event_enable_ = 0;  // *ESE
};

}  // namespace jb::scpi

#endif
