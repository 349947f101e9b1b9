// Bodies read as JSON, the one reading of the network front-ends' bodies: a
// key given twice in one object is refused at any depth, and what the JSON
// library throws becomes a refusal with a readable message.
#include "json_body.h"

#include <gtest/gtest.h>

namespace jb::serve {
namespace {

TEST(JsonBody, RefusesAKeyTwiceInOneObjectAtAnyDepthAndSaysWhatElseIsWrong) {
    struct Case {
        const char *name;
        const char *body;
        const char *error_start;  // "" when the body is read
    };
    const Case cases[] = {
        {"TopLevel", R"({"kind":"get_report","kind":"load_on"})", "duplicate key \"kind\""},
        {"Nested", R"({"kind":"safe","a":{"b":1,"b":2}})", "duplicate key \"b\""},
        {"InAnArray", R"({"steps":[{"current":1},{"current":2,"current":3}]})", "duplicate key \"current\""},
        {"EscapedSpelling", R"({"kind":"safe","\u006bind":"load_on"})", "duplicate key \"kind\""},
        {"EmptyKeyTwice", R"({"":1,"":2})", "duplicate key \"\""},
        {"SameKeyInSiblingObjects", R"([{"a":1},{"a":2}])", ""},
        {"SameKeyAtEveryDepth", R"({"a":{"a":{"a":1}}})", ""},
        {"KeyOfAClosedObjectAgain", R"({"x":{"y":1},"y":2})", ""},
        {"Malformed", R"({"kind":)", "malformed JSON: parse error at line 1, column 9"},
        {"MalformedAfterADuplicate", R"({"a":1,"a":)", "malformed JSON: "},
        {"NumberBeyondADouble", R"({"value":1e400})", "unreadable JSON: number overflow parsing '1e400'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const nlohmann::json parsed = parse_json_body(c.body, error);
        if (*c.error_start == '\0') {
            EXPECT_EQ(error, "");
            EXPECT_FALSE(parsed.is_discarded());
        } else {
            EXPECT_TRUE(error.starts_with(c.error_start)) << error;
            EXPECT_TRUE(parsed.is_discarded());
        }
    }
}

}  // namespace
}  // namespace jb::serve
