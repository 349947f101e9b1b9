// The response to *IDN?, from what the load says about itself.
#ifndef JOULEBRAKE_SERVE_SCPI_IDENTITY_H
#define JOULEBRAKE_SERVE_SCPI_IDENTITY_H

#include <string>

#include "joulebrake/link.h"

namespace jb::scpi {

// "Joulebrake,MODEL,SERIAL,FIRMWARE": the manufacturer is the load's
// identification line (the link accepts no other), the model the first word
// of information line 1, the serial number and firmware the words after
// "sn" and "fw" in either line ("JB-150 electronic load", "fw 1.4.2 sn
// 000417" gives Joulebrake,JB-150,000417,1.4.2). What is missing reads 0;
// caps null (no load seen yet) gives Joulebrake,0,0,0. Commas, semicolons
// and bytes outside printable ASCII in a field become '_'.
std::string identification(const jb_capabilities *caps);

}  // namespace jb::scpi

#endif
