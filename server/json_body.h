// A body's text as JSON, the one reading that every JSON body of the network
// front-ends goes through (commands, procedures), so that each refuses the
// same texts with the same messages.
#ifndef JOULEBRAKE_SERVE_JSON_BODY_H
#define JOULEBRAKE_SERVE_JSON_BODY_H

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace jb::serve {

// The JSON of body; discarded, with the refusal in error, when it is
// malformed (with its position), holds a number beyond a double (1e400), or
// gives one key twice in an object at any depth (which the JSON library would
// take as its last value, the one a reader of the text may not expect).
nlohmann::json parse_json_body(std::string_view body, std::string &error);

}  // namespace jb::serve

#endif
