// The error table, the formatting of an error string and the error queue.
#include "errors.h"

#include <array>
#include <utility>

namespace jb::scpi {
namespace {

// Maps library error kinds to SCPI error codes, gives each code its text and status bit, and
// queues errors until they are read. One table holds the texts, and format_error() builds the
// quoted reply from it. The queue has a fixed capacity and returns errors oldest first.
struct Entry {
    int code;
    const char *text;
};

// The size is written out and must follow the list: an extra entry does not compile, while a
// missing one leaves an entry with a null text.
constexpr std::array<Entry, 37> kErrors = {{
    {kNoError, "No error"},
    {kCommandError, "Command error"},
    {kInvalidCharacter, "Invalid character"},
    {kSyntaxError, "Syntax error"},
    {kInvalidSeparator, "Invalid separator"},
    {kDataTypeError, "Data type error"},
    {kParameterNotAllowed, "Parameter not allowed"},
    {kMissingParameter, "Missing parameter"},
    {kHeaderSeparatorError, "Header separator error"},
    {kMnemonicTooLong, "Program mnemonic too long"},
    {kUndefinedHeader, "Undefined header"},
    {kNumericDataError, "Numeric data error"},
    {kInvalidCharacterInNumber, "Invalid character in number"},
    {kNumericDataNotAllowed, "Numeric data not allowed"},
    {kInvalidSuffix, "Invalid suffix"},
    {kSuffixNotAllowed, "Suffix not allowed"},
    {kCharacterDataTooLong, "Character data too long"},
    {kCharacterDataNotAllowed, "Character data not allowed"},
    {kInvalidStringData, "Invalid string data"},
    {kStringDataNotAllowed, "String data not allowed"},
    {kBlockDataNotAllowed, "Block data not allowed"},
    {kExpressionDataNotAllowed, "Expression data not allowed"},
    {kExecutionError, "Execution error"},
    {kSettingsConflict, "Settings conflict"},
    {kDataOutOfRange, "Data out of range"},
    {kIllegalParameterValue, "Illegal parameter value"},
    {kDataStale, "Data corrupt or stale"},
    {kQueueOverflow, "Queue overflow"},
    {kInputBufferOverrun, "Input buffer overrun"},
    {kDeviceTimeout, "Load did not answer"},
    {kDeviceIoError, "Serial port error"},
    {kDeviceProtocolError, "Load protocol error"},
    {kNotConnected, "Load not connected"},
    {kCommandQueueFull, "Command queue full"},
    {kServerStopping, "Server stopping"},
    {kNoOutcome, "Command outcome not received"},
    {kDeviceError, "Device error"},
}};

// SCPI limits the error string to 255 characters.
constexpr std::size_t kMaxErrorString = 255;

}  // namespace

const char *error_text(int code) {
    for (const Entry &e : kErrors)
        if (e.code == code) return e.text;
    return "Device error";
}

// Several kinds may share a code, so the mapping cannot be reversed. Kinds without a case become
// the general device error.
int code_for_error_kind(jb_error_kind kind) {
    switch (kind) {
    case JB_ERR_NONE: return kNoError;
    case JB_ERR_ARGUMENT: return kIllegalParameterValue;
    case JB_ERR_LIMIT: return kDataOutOfRange;
    case JB_ERR_STATE:
    case JB_ERR_BUSY: return kSettingsConflict;  // busy: a procedure runs on the load
    case JB_ERR_TIMEOUT: return kDeviceTimeout;
    case JB_ERR_IO: return kDeviceIoError;
    case JB_ERR_PROTOCOL: return kDeviceProtocolError;
    case JB_ERR_NOT_CONNECTED: return kNotConnected;
    case JB_ERR_QUEUE_FULL: return kCommandQueueFull;
    case JB_ERR_STOPPING: return kServerStopping;
    default: return kDeviceError;
    }
}

std::string format_error(const Error &error) {
    std::string text = error_text(error.code);
    // The detail follows the standard text after a semicolon inside the same quotes, as in
    // "Undefined header;FOO".
    if (!error.detail.empty()) text += ";" + error.detail;
    std::string quoted = std::to_string(error.code) + ",\"";
    std::size_t length = 0;
    for (const char c : text) {
        // The length counts what stands between the outer quotes, not the code or the quotes
        // themselves.
        if (length >= kMaxErrorString) break;
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"') {
            // A quote inside the text is doubled and counts as two. At 254 characters the pair
            // would no longer fit, so the text ends there and is never cut between the two.
            if (length + 2 > kMaxErrorString) break;
            quoted += "\"\"";
            length += 2;
            continue;
        }
        // Anything outside printable ASCII becomes a question mark, byte by byte, so a line break
        // in a detail cannot split the reply and a two-byte UTF-8 character gives two marks.
        quoted += byte >= 0x20 && byte < 0x7F ? c : '?';
        ++length;
    }
    return quoted + "\"";
}

// Each range covers a hundred codes: -100 to -199 give 0x20, -200 to -299 give 0x10. Zero, -1 to
// -99 and anything from -500 down set no bit.
uint8_t event_status_bit(int code) {
    if (code > 0) return 0x08;                     // device-dependent error
    if (code <= -100 && code > -200) return 0x20;  // command error
    if (code <= -200 && code > -300) return 0x10;  // execution error
    if (code <= -300 && code > -400) return 0x08;  // device-dependent error
    if (code <= -400 && code > -500) return 0x04;  // query error
    return 0;
}

void ErrorQueue::push(Error error) {
    if (error.code == kNoError) return;
    if (errors_.size() < kCapacity) {
        errors_.push_back(std::move(error));
        return;
    }
    // When full, the newest entry gives way to the overflow mark and the older ones stay. Further
    // errors only rewrite the mark until pop() makes room.
    errors_.back() = Error{kQueueOverflow, {}};
}

Error ErrorQueue::pop() {
    // An empty queue answers with a default Error, so callers need not check first.
    if (errors_.empty()) return Error{};
    Error oldest = std::move(errors_.front());
    errors_.pop_front();
    return oldest;
}

}  // namespace jb::scpi
