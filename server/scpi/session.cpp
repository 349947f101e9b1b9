// The program message loop, the header path between its units, and the
// commands IEEE 488.2 and SCPI define for every instrument.
#include "session.h"

#include <optional>

#include "parameters.h"

namespace jb::scpi {
namespace {

// The header as written, for the text of -113.
std::string header_of(const ProgramUnit &unit) {
    std::string text = unit.common ? "*" : unit.rooted ? ":" : "";
    for (std::size_t i = 0; i < unit.mnemonics.size(); ++i) text += (i > 0 ? ":" : "") + unit.mnemonics[i];
    return text + (unit.query ? "?" : "");
}

Reply respond(std::string text) {
    return {std::move(text), std::nullopt};
}

// IEEE 488.2 status byte bits: error queue not empty (SCPI), event status summary.
constexpr uint8_t kErrorAvailable = 0x04;
constexpr uint8_t kEventSummary = 0x20;
constexpr uint8_t kMasterSummary = 0x40;
constexpr uint8_t kOperationComplete = 0x01;

}  // namespace

std::string Session::execute(std::string_view line) {
    const ProgramMessage message = parse_program_message(line);
    Path path = root_path();
    std::string responses;
    for (const ProgramUnit &unit : message.units) {
        const std::optional<Resolved> resolved = resolve(path, unit);
        if (!resolved) {
            record({kUndefinedHeader, header_of(unit)});
            return responses;
        }
        path = resolved->next_path;
        const Reply reply = run(resolved->command, unit);
        if (reply.response) {
            if (!responses.empty()) responses += ';';
            responses += *reply.response;
        }
        if (reply.error) {
            record(*reply.error);
            return responses;
        }
    }
    if (message.error) record(*message.error);
    return responses;
}

void Session::line_too_long() {
    record(
        {kInputBufferOverrun, "a line longer than " + std::to_string(kMaxLineLength) + " bytes was dropped"});
}

void Session::record(const Error &error) {
    event_status_ |= event_status_bit(error.code);
    errors_.push(error);
}

uint8_t Session::status_byte() const {
    uint8_t status = 0;
    if (errors_.count() > 0) status |= kErrorAvailable;
    if ((event_status_ & event_enable_) != 0) status |= kEventSummary;
    // No service request enable register: every summary counts.
    if (status != 0) status |= kMasterSummary;
    return status;
}

Reply Session::run(Command command, const ProgramUnit &unit) {
    switch (command) {
    case Command::cls:
    case Command::esr:
    case Command::ese:
    case Command::stb:
    case Command::opc:
    case Command::wai:
    case Command::system_error_next:
    case Command::system_error_count:
    case Command::system_version: return common_or_system(command, unit);
    default: return instrument_.execute(command, unit);
    }
}

// Commands run one after another and each waits for its own outcome, so an
// operation is complete when the next command is read: *OPC sets its bit at
// once, *OPC? answers 1 at once and *WAI has nothing to wait for.
Reply Session::common_or_system(Command command, const ProgramUnit &unit) {
    if (command == Command::ese && !unit.query) {
        if (std::optional<Error> count = check_count(unit, 1, 1)) return {std::nullopt, count};
        const Parsed<uint32_t> mask = integer_parameter(unit.parameters.front(), 255);
        if (mask.error) return {std::nullopt, mask.error};
        event_enable_ = static_cast<uint8_t>(mask.value);
        return {};
    }
    if (std::optional<Error> count = check_count(unit, 0, 0)) return {std::nullopt, count};
    switch (command) {
    case Command::cls:
        errors_.clear();
        event_status_ = 0;
        return {};
    case Command::esr: {
        const uint8_t value = event_status_;
        event_status_ = 0;
        return respond(std::to_string(value));
    }
    case Command::ese: return respond(std::to_string(event_enable_));
    case Command::stb: return respond(std::to_string(status_byte()));
    case Command::opc:
        if (unit.query) return respond("1");
        event_status_ |= kOperationComplete;
        return {};
    case Command::system_error_next: return respond(format_error(errors_.pop()));
    case Command::system_error_count: return respond(std::to_string(errors_.count()));
    case Command::system_version: return respond("1999.0");
    default: return {};  // *WAI
    }
}

}  // namespace jb::scpi
