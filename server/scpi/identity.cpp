// *IDN? fields taken from the information lines, which the library keeps
// as the load sent them.
#include "identity.h"

#include <string_view>

#include "device_identity.h"

namespace jb::scpi {
namespace {

std::string field(std::string_view text) {
    if (text.empty()) return "0";
    std::string out(text);
    for (char &c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == ',' || c == ';') c = '_';
    }
    return out;
}

}  // namespace

std::string identification(const jb_capabilities *caps) {
    if (caps == nullptr) return "Joulebrake,0,0,0";
    const host::DeviceIdentity id = host::device_identity(*caps);
    return "Joulebrake," + field(id.model) + "," + field(id.serial) + "," + field(id.firmware);
}

}  // namespace jb::scpi
