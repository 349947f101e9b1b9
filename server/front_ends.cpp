// The server's front-ends, in the order they start.
#include <array>

#include "front_end.h"
#include "http/http_front_end.h"
#include "scpi/scpi_front_end.h"
#include "mqtt/mqtt_serve.h"

namespace jb::serve {

std::span<const FrontEnd> front_ends() {
    static constexpr std::array kFrontEnds = {
        FrontEnd{"http", http::check, http::start},
        FrontEnd{"scpi", scpi::check, scpi::start},
        FrontEnd{"mqtt", mqtt::check, mqtt::start},
    };
    return kFrontEnds;
}

}  // namespace jb::serve
