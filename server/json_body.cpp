// Reading of JSON bodies.
#include "json_body.h"

#include <optional>
#include <set>
#include <vector>

#include "units.h"

namespace jb::serve {
namespace {

using Json = nlohmann::json;

// The JSON library's message without its identifier ("[json.exception.parse_error.101] parse error at
// ..."), and the token it stopped at cut to an excerpt: a string token runs to the end of a long body.
std::string library_text(const Json::exception &e) {
    const std::string_view what = e.what();
    const std::size_t start = what.find("] ");
    std::string text(start == what.npos ? what : what.substr(start + 2));
    constexpr std::string_view kLastRead = "last read: '";
    const std::size_t at = text.find(kLastRead);
    const std::size_t end = text.rfind('\'');
    if (at != text.npos && end != text.npos && end >= at + kLastRead.size()) {
        const std::size_t from = at + kLastRead.size();
        text = text.substr(0, from) + host::excerpt(std::string_view(text).substr(from, end - from)) + text.substr(end);
    }
    return text;
}

}  // namespace

Json parse_json_body(std::string_view body, std::string &error) {
    std::vector<std::set<std::string>> open_objects;  // the keys of each, innermost last
    std::optional<std::string> repeated;              // the first key given twice
    const Json::parser_callback_t check_keys = [&](int, Json::parse_event_t event, Json &parsed) {
        if (event == Json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == Json::parse_event_t::object_end) {
            open_objects.pop_back();
        } else if (event == Json::parse_event_t::key && !repeated) {
            // The key as unescaped: "\u006bind" is "kind" again.
            const std::string &key = parsed.get_ref<const std::string &>();
            if (!open_objects.back().insert(key).second) repeated = key;
        }
        return true;
    };
    try {
        Json parsed = Json::parse(body, check_keys);
        if (!repeated) return parsed;
        error = "duplicate key \"" + *repeated + "\"";
    } catch (const Json::parse_error &e) {
        error = "malformed JSON: " + library_text(e);
    } catch (const Json::out_of_range &e) {  // well-formed, with a number beyond a double: 1e400
        error = "unreadable JSON: " + library_text(e);
    }
    return Json(Json::value_t::discarded);
}

}  // namespace jb::serve
