// What the load says about itself in its two information lines: its model,
// serial number and firmware, for the front-ends that name it (SCPI's *IDN?,
// Home Assistant's device).
#ifndef JOULEBRAKE_HOST_DEVICE_IDENTITY_H
#define JOULEBRAKE_HOST_DEVICE_IDENTITY_H

#include <string>

#include "joulebrake/link.h"

namespace jb::host {

// The model is the first word of information line 1, the serial number and
// firmware the words after "sn" and "fw" (in any case) in either line:
// "JB-150 electronic load", "fw 1.4.2 sn 000417" give JB-150, 000417, 1.4.2.
// What the lines do not say is empty.
struct DeviceIdentity {
    std::string model;
    std::string serial;
    std::string firmware;
};

DeviceIdentity device_identity(const jb_capabilities &caps);

}  // namespace jb::host

#endif
