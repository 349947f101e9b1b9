// A small XML well-formedness check for the charts the tool writes: one root,
// tags nested and closed in order, attributes quoted, only the predefined or
// numeric entities. It counts the elements by name for the test to look at.
#ifndef JOULEBRAKE_TESTS_TOOLS_XML_CHECK_H
#define JOULEBRAKE_TESTS_TOOLS_XML_CHECK_H

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace jb::test {

struct XmlCheck {
    // Holds the first problem only, since the check stops there.
    std::string error;  // empty when well-formed
    // Counts opening and self-closing tags, not closing ones. After an error it holds the elements
    // read up to that point.
    std::map<std::string, int> elements;
};

// Walks the text once with `pos` as the cursor. `open` is the stack of elements not yet closed, so
// an empty stack means the cursor is outside the root. Each branch of the loop must move `pos`
// past what it has read, or return.
inline XmlCheck check_xml(const std::string &doc) {
    XmlCheck result;
    std::vector<std::string> open;
    int roots = 0;
    std::size_t pos = 0;
    // Reports where the cursor stands at the call, which may be past the start of the faulty part:
    // `<a></b>` fails at offset 6, the final '>'.
    const auto failed = [&](const std::string &what) {
        result.error = what + " at offset " + std::to_string(pos);
        return result;
    };
    const auto is_name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == ':' ||
               c == '.';
    };
    // `at` is the index of the '&'. For "&#176;" the name is "#176" and its digits are checked
    // from index 1; the size test comes first so that a lone "#" is refused.
    const auto entity_ok = [&](std::size_t at) {
        const std::size_t end = doc.find(';', at);
        if (end == std::string::npos) return false;
        const std::string name = doc.substr(at + 1, end - at - 1);
        if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") return true;
        return name.size() > 1 && name[0] == '#' &&
               name.find_first_not_of("0123456789", name[1] == 'x' ? 2 : 1) == std::string::npos;
    };
    while (pos < doc.size()) {
        if (doc[pos] != '<') {
            if (doc[pos] == '&' && !entity_ok(pos)) return failed("bad entity");
            if (open.empty() && std::isspace(static_cast<unsigned char>(doc[pos])) == 0)
                return failed("text outside the root");
            ++pos;
            continue;
        }
        // Accepted at offset 0 only. Further on, `<?xml` reaches the tag code, where '?' is no
        // name character, and fails as a tag without a name; a DOCTYPE ends the same way.
        if (doc.compare(pos, 5, "<?xml") == 0 && pos == 0) {
            pos = doc.find("?>", pos);
            if (pos == std::string::npos) return failed("unclosed declaration");
            pos += 2;
            continue;
        }
        if (doc.compare(pos, 4, "<!--") == 0) {
            pos = doc.find("-->", pos);
            if (pos == std::string::npos) return failed("unclosed comment");
            pos += 3;
            continue;
        }
        const bool closing = doc.compare(pos, 2, "</") == 0;
        pos += closing ? 2 : 1;
        const std::size_t name_begin = pos;
        while (pos < doc.size() && is_name_char(doc[pos])) ++pos;
        const std::string name = doc.substr(name_begin, pos - name_begin);
        if (name.empty()) return failed("tag without a name");
        if (closing) {
            while (pos < doc.size() && std::isspace(static_cast<unsigned char>(doc[pos])) != 0) ++pos;
            if (pos >= doc.size() || doc[pos] != '>') return failed("bad closing tag");
            // Only the innermost open element may be closed, which is what enforces the nesting.
            if (open.empty() || open.back() != name) return failed("</" + name + "> closes nothing open");
            open.pop_back();
            ++pos;
            continue;
        }
        // Attributes: name="value" or name='value', separated by white space.
        for (;;) {
            // Remembers the cursor to see whether white space was skipped. In `<a b="1"c="2">`
            // none precedes c, so the tag is refused. The end of the tag is tested first, as it
            // needs no space before it.
            const std::size_t before = pos;
            while (pos < doc.size() && std::isspace(static_cast<unsigned char>(doc[pos])) != 0) ++pos;
            if (pos >= doc.size()) return failed("unclosed tag");
            if (doc[pos] == '>' || doc.compare(pos, 2, "/>") == 0) break;
            if (pos == before) return failed("attributes must be separated");
            const std::size_t attr_begin = pos;
            while (pos < doc.size() && is_name_char(doc[pos])) ++pos;
            if (pos == attr_begin || pos >= doc.size() || doc[pos] != '=') return failed("bad attribute");
            ++pos;
            if (pos >= doc.size() || (doc[pos] != '"' && doc[pos] != '\''))
                return failed("unquoted attribute");
            // The value runs to the same kind of quote that opened it, so the other kind may
            // appear inside.
            const char quote = doc[pos++];
            for (; pos < doc.size() && doc[pos] != quote; ++pos) {
                if (doc[pos] == '<') return failed("'<' in an attribute");
                if (doc[pos] == '&' && !entity_ok(pos)) return failed("bad entity in an attribute");
            }
            if (pos >= doc.size()) return failed("unclosed attribute");
            ++pos;
        }
        // `roots` goes up only for a tag met while nothing is open, so `<a/><b/>` fails at its
        // second element.
        if (open.empty() && ++roots > 1) return failed("a second root element");
        ++result.elements[name];
        // The attribute loop stops only at '>' or "/>". A self-closing element is never pushed, as
        // no closing tag will come to pop it.
        if (doc[pos] == '/') {
            pos += 2;
        } else {
            open.push_back(name);
            ++pos;
        }
    }
    if (!open.empty()) return failed("<" + open.back() + "> never closed");
    // A second root was refused above, so this means none at all, as in an empty document or one
    // with only comments.
    if (roots != 1) return failed("no root element");
    return result;
}

}  // namespace jb::test

#endif
