// SCPI errors: the numbers and texts of SCPI-1999 and IEEE 488.2, the
// positive numbers of this instrument's own errors, and the error queue that
// each connection keeps.
#ifndef JOULEBRAKE_SERVE_SCPI_ERRORS_H
#define JOULEBRAKE_SERVE_SCPI_ERRORS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "joulebrake/common.h"

namespace jb::scpi {

// The numbers this front-end uses. Negative ones are SCPI's own; the
// positive ones are device-specific and carry the library's text.
enum ErrorCode : int {
    kNoError = 0,
    kCommandError = -100,
    kInvalidCharacter = -101,
    kSyntaxError = -102,
    kInvalidSeparator = -103,
    kDataTypeError = -104,
    kParameterNotAllowed = -108,
    kMissingParameter = -109,
    kHeaderSeparatorError = -111,
    kMnemonicTooLong = -112,
    kUndefinedHeader = -113,
    kNumericDataError = -120,
    kInvalidCharacterInNumber = -121,
    kNumericDataNotAllowed = -128,
    kInvalidSuffix = -131,
    kSuffixNotAllowed = -138,
    kCharacterDataTooLong = -144,
    kCharacterDataNotAllowed = -148,
    kInvalidStringData = -151,
    kStringDataNotAllowed = -158,
    kBlockDataNotAllowed = -168,
    kExpressionDataNotAllowed = -178,
    kExecutionError = -200,
    kSettingsConflict = -221,
    kDataOutOfRange = -222,
    kIllegalParameterValue = -224,
    kDataStale = -230,
    kQueueOverflow = -350,
    kInputBufferOverrun = -363,
    // Device-specific: what the controller or the device answered.
    kDeviceTimeout = 201,        // the load did not answer in time
    kDeviceIoError = 202,        // the serial port failed
    kDeviceProtocolError = 203,  // the load answered something the protocol does not allow
    kNotConnected = 210,         // no link to the load right now
    kCommandQueueFull = 211,     // the controller's queue had no room
    kServerStopping = 212,       // the server stops; the command did not run
    kNoOutcome = 213,            // the command was queued but its outcome did not come in time
    kDeviceError = 220,          // any other failure, with the library's text
};

// The standard text of a number ("Undefined header"); "Device error" for a
// number outside the table.
const char *error_text(int code);

// The SCPI number for a failure the library reported with this kind:
// -222 for a target beyond the limits, -224 for a bad argument, -221 for a
// missing state, a positive number for the device and the controller.
int code_for_error_kind(jb_error_kind kind);

struct Error {
    int code = kNoError;
    std::string detail;  // after the text, behind ';': what was refused and why
};

// The response to SYSTem:ERRor?: -113,"Undefined header;FOO". The string is
// printable ASCII within 255 characters, its quotes doubled.
std::string format_error(const Error &error);

// What *ESR shows for an error of this number: the bit of its class.
uint8_t event_status_bit(int code);

// The errors of one connection, oldest first. When it is full, the newest
// entry becomes -350 Queue overflow and later errors are lost, as SCPI says.
class ErrorQueue {
public:
    static constexpr std::size_t kCapacity = 16;

    void push(Error error);
    Error pop();  // 0,"No error" when empty
    std::size_t count() const { return errors_.size(); }
    void clear() { errors_.clear(); }

private:
    std::deque<Error> errors_;
};

}  // namespace jb::scpi

#endif
