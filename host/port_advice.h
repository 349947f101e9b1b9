// What a program tells a user whom the system refused a port: the group that
// owns it and how to join it. The library reports the refusal and the
// group's number; naming the group reads the system's group database, which
// is the programs' to read.
#ifndef JOULEBRAKE_HOST_PORT_ADVICE_H
#define JOULEBRAKE_HOST_PORT_ADVICE_H

#include <cstdint>
#include <string>

namespace jb::host {

// The group's name, or its number when the system knows no name.
std::string group_name(int64_t group_id);

// "the port belongs to group dialout: join it with `sudo usermod -aG dialout
// $USER`, then log in again"; "" when path cannot be looked at.
std::string join_group_advice(const std::string &path);

// text, with " (" + join_group_advice + ")" when there is advice to give.
std::string with_join_group_advice(const std::string &text, const std::string &path);

}  // namespace jb::host

#endif
