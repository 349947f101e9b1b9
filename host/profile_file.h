// Step profiles as people write them: a TOML file of steps and loops, read
// into the procedures layer's profile description. Every step keeps the line
// it was written on, so that any refusal, from the file's syntax to a target
// beyond the load's limits, names the file, the line and the problem.
#ifndef JOULEBRAKE_HOST_PROFILE_FILE_H
#define JOULEBRAKE_HOST_PROFILE_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "joulebrake/procedures.h"

namespace jb::host {

struct ProfileFile {
    std::string path;
    std::string name;  // the file's own name for the profile, or empty
    std::vector<jb_profile_step> steps;
    uint64_t time_limit_ms = 0;
    double charge_limit_mah = 0;
    double energy_limit_wh = 0;
    uint32_t cutoff_mv = 0;
};

// Reads and parses the file; throws Failure (usage) with "PATH:LINE: problem".
ProfileFile read_profile_file(const std::string &path);
ProfileFile parse_profile(const std::string &text, const std::string &path);

// The profile's description; its steps stay in `file`, which must outlive
// the description's start.
jb_procedure_description profile_description(const ProfileFile &file, double time_scale);

// Checks the whole profile before anything is sent; throws Failure (usage)
// with "PATH:LINE: problem". With caps null, everything but the device's
// limits: a profile's own mistakes are refused before the port is opened.
void check_profile(const ProfileFile &file, const jb_procedure_description &description,
                   const jb_capabilities *caps);

}  // namespace jb::host

#endif
