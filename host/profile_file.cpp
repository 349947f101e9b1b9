// The profile file: TOML (toml++) with [[step]] tables in order, loops as
// steps with `repeat` and steps of their own, and an optional [limits] table.
#include "profile_file.h"

#include <toml++/toml.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include "failure.h"
#include "units.h"

namespace jb::host {
namespace {

// Turns the text of a profile into a flat list of steps with limits, and that into a description
// for the procedures layer. Reader checks the top-level keys and walks the step tables, with
// read_steps and read_step calling each other for nested loops. A loop becomes a begin entry, its
// inner steps and an end entry, so order alone carries the nesting. Problems leave through
// usage_fail, with the line where one is known. The description points into the ProfileFile's
// steps, so the file object must stay alive and unchanged while it is used.
constexpr size_t kMaxProfileBytes = size_t{1} << 20;

// Ties a key of a step table to the load mode it selects. A new entry also needs its key in
// read_step's list of allowed keys, or the step would be refused as having an unknown key.
struct ModeKey {
    const char *key;
    jb_mode mode;
};

constexpr ModeKey mode_keys[] = {
    {"current", JB_MODE_CURRENT},
    {"power", JB_MODE_POWER},
    {"resistance", JB_MODE_RESISTANCE},
    {"voltage", JB_MODE_VOLTAGE},
    {"voltage_inverted", JB_MODE_VOLTAGE_INVERTED},
};

// Holds only the path, for its messages. The methods are const and put what they read into the
// step or ProfileFile passed to them.
class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    // Being noreturn, it lets callers go on after a failed test as if the value were good, without
    // a return of their own.
    [[noreturn]] void fail_at(const toml::source_region &where, const std::string &problem) const {
        usage_fail(path_ + ":" + std::to_string(where.begin.line) + ": " + problem);
    }

    // A value as the tool's unit parser reads it: a string with its unit, or
    // a bare number in the base unit.
    uint32_t milli(const toml::node &node, Quantity quantity, const std::string &key) const {
        std::string text;
        if (const auto *s = node.as_string()) {
            text = s->get();
        } else if (const auto *i = node.as_integer()) {
            // Numbers are turned back into text so that parse_milli alone decides on ranges and
            // units, for bare numbers and texts alike.
            text = std::to_string(i->get());
        } else if (const auto *f = node.as_floating_point()) {
            char buf[64];
            // Writes the shortest digits that read back as the same double, whatever the locale:
            // 1.1 becomes "1.1" and not a long tail of decimals.
            const auto done = std::to_chars(buf, buf + sizeof buf, f->get());
            text.assign(buf, done.ptr);
        } else {
            fail_at(node.source(), key + ": a number or a text with its unit, such as \"1.5A\"");
        }
        const ParsedValue parsed = parse_milli(text, quantity);
        if (!parsed.error.empty()) fail_at(node.source(), key + ": " + parsed.error);
        return parsed.milli;
    }

    // Each end is optional, and a missing key leaves its field at the zero that read_step started
    // with.
    void read_ends(const toml::table &t, jb_profile_step &step) const {
        if (const toml::node *n = t.get("duration")) step.duration_ms = milli(*n, Quantity::time, "duration");
        if (const toml::node *n = t.get("below"))
            step.voltage_below_mv = milli(*n, Quantity::voltage, "below");
        if (const toml::node *n = t.get("above"))
            step.voltage_above_mv = milli(*n, Quantity::voltage, "above");
        if (const toml::node *n = t.get("charge")) step.charge_mah = milli(*n, Quantity::charge, "charge");
        // The energy field takes whole watt-hours, so the thousandths are divided: 2500 becomes
        // 2.5. The charge above is stored as parsed.
        if (const toml::node *n = t.get("energy"))
            step.energy_wh = milli(*n, Quantity::energy, "energy") / 1000.0;
    }

    // Refuses keys outside the list. A misspelt "below" would otherwise be passed over in silence,
    // and the step would run without that end.
    void only_keys(const toml::table &t, std::initializer_list<std::string_view> allowed,
                   const char *what) const {
        for (auto &&[key, value] : t) {
            bool known = false;
            for (std::string_view a : allowed) known = known || key.str() == a;
            if (!known) fail_at(key.source(), "unknown key '" + std::string(key.str()) + "' in " + what);
        }
    }

    void read_steps(const toml::node &node, ProfileFile &out, int depth) const {
        const toml::array *list = node.as_array();
        // A single [step] table is not an array and ends here, and so does an empty list, which
        // means a loop cannot have an empty body.
        if (list == nullptr || list->empty()) fail_at(node.source(), "steps are [[step]] tables");
        for (const toml::node &entry : *list) {
            const toml::table *t = entry.as_table();
            if (t == nullptr) fail_at(entry.source(), "a step is a table");
            read_step(*t, out, depth);
        }
    }

    void read_step(const toml::table &t, ProfileFile &out, int depth) const {
        jb_profile_step step{};
        step.line = t.source().begin.line;
        // Counts the keys that each make a step what it is. The loop below does not stop at its
        // first match, so a step with both current and power counts 2 and is refused.
        int kinds = 0;
        for (const ModeKey &m : mode_keys) {
            if (const toml::node *n = t.get(m.key)) {
                step.kind = JB_STEP_LOAD;
                step.mode = m.mode;
                step.value = milli(*n, quantity_of(m.mode), m.key);
                // The line of the value replaces that of the table, so that a later refusal by
                // check_profile points at the load setting itself.
                step.line = n->source().begin.line;
                ++kinds;
            }
        }
        if (const toml::node *n = t.get("rest")) {
            // False is refused as well: a value that does not read as a bool gives an empty
            // optional, which also differs from true.
            if (n->value<bool>() != true) fail_at(n->source(), "rest: true, or leave it out");
            step.kind = JB_STEP_REST;
            ++kinds;
        }
        const toml::node *repeat = t.get("repeat");
        if (repeat != nullptr) ++kinds;
        if (kinds != 1)
            fail_at(t.source(), kinds == 0 ? "a step needs one of current, power, resistance, voltage, "
                                             "voltage_inverted, rest or repeat"
                                           : "a step has one of current, power, resistance, voltage, "
                                             "voltage_inverted, rest or repeat, not several");
        if (repeat == nullptr) {
            only_keys(t,
                      {"current", "power", "resistance", "voltage", "voltage_inverted", "rest", "duration",
                       "below", "above", "charge", "energy", "name"},
                      "a step");
            read_ends(t, step);
            out.steps.push_back(step);
            return;
        }
        // The ends are not in this list, so a duration or a voltage threshold on the loop itself
        // is refused; they belong on its inner steps.
        only_keys(t, {"repeat", "step", "name"}, "a loop");
        const std::optional<int64_t> count = repeat->value<int64_t>();
        // The empty optional is tested before it is dereferenced, and the range makes the cast to
        // 32 bits below lossless.
        if (!count || *count < 1 || *count > 1000000)
            fail_at(repeat->source(), "repeat: a whole number from 1 to 1000000");
        const toml::node *inner = t.get("step");
        if (inner == nullptr) fail_at(t.source(), "a loop needs its own [[step]] tables");
        // The top level is depth 0, so with a maximum of 2 the depths 0 and 1 pass and a third
        // loop inside them is refused. The test also bounds the recursion through read_steps.
        if (depth >= JB_PROFILE_MAX_DEPTH)
            fail_at(t.source(), "loops nest at most " + std::to_string(JB_PROFILE_MAX_DEPTH) + " deep");
        step.kind = JB_STEP_LOOP_BEGIN;
        step.repeat = static_cast<uint32_t>(*count);
        // The begin entry has to go in before the inner steps and the end entry after them. Loops
        // are not unrolled: two steps repeated 3 times take 4 entries, not 6.
        out.steps.push_back(step);
        read_steps(*inner, out, depth + 1);
        jb_profile_step end{};
        end.kind = JB_STEP_LOOP_END;
        // The end entry has no table of its own, so it borrows the line of its loop for messages.
        end.line = step.line;
        out.steps.push_back(end);
    }

    // A limit of the run; 0 is refused, since the procedures layer reads it as none.
    uint32_t limit(const toml::node &node, Quantity quantity, const std::string &key) const {
        const uint32_t value = milli(node, quantity, key);
        if (value == 0) fail_at(node.source(), key + ": must be above 0; leave it out for no limit");
        return value;
    }

    // A limit that is left out keeps the value ProfileFile starts with.
    void read_limits(const toml::table &t, ProfileFile &out) const {
        only_keys(t, {"cutoff", "time", "charge", "energy"}, "[limits]");
        if (const toml::node *n = t.get("cutoff")) out.cutoff_mv = limit(*n, Quantity::voltage, "cutoff");
        if (const toml::node *n = t.get("time")) out.time_limit_ms = limit(*n, Quantity::time, "time");
        if (const toml::node *n = t.get("charge"))
            out.charge_limit_mah = limit(*n, Quantity::charge, "charge");
        if (const toml::node *n = t.get("energy"))
            out.energy_limit_wh = limit(*n, Quantity::energy, "energy") / 1000.0;
    }

    ProfileFile read(const std::string &text) const {
        toml::table root;
        try {
            root = toml::parse(text, path_);
        } catch (const toml::parse_error &e) {
            // The parser's exception is turned into a Failure here, so syntax errors reach the
            // caller in the same form as the other refusals.
            fail_at(e.source(), std::string(e.description()));
        }
        ProfileFile out;
        out.path = path_;
        only_keys(root, {"name", "limits", "step"}, "the profile");
        if (const toml::node *n = root.get("name")) {
            if (!n->is_string()) fail_at(n->source(), "name: a text");
            out.name = n->as_string()->get();
        }
        if (const toml::node *n = root.get("limits")) {
            if (!n->is_table()) fail_at(n->source(), "limits: a [limits] table");
            read_limits(*n->as_table(), out);
        }
        const toml::node *steps = root.get("step");
        // There is no node to take a line from, so the message names only the path.
        if (steps == nullptr) usage_fail(path_ + ": no [[step]] tables: a profile needs steps");
        read_steps(*steps, out, 0);
        // Counted on the flat list, so each loop adds its begin and end entries to the total.
        if (out.steps.size() > JB_PROFILE_MAX_STEPS)
            usage_fail(path_ + ": more than " + std::to_string(JB_PROFILE_MAX_STEPS) + " steps");
        return out;
    }

private:
    std::string path_;
};

}  // namespace

ProfileFile parse_profile(const std::string &text, const std::string &path) {
    return Reader(path).read(text);
}

ProfileFile read_profile_file(const std::string &path) {
    const auto refuse = [&](const std::string &why) { usage_fail(path + ": cannot read the profile: " + why); };
    // The pointer closes the file on every way out, also when refuse throws, and does not call
    // fclose when the open failed.
    const std::unique_ptr<std::FILE, int (*)(std::FILE *)> in(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!in) refuse(std::strerror(errno));
    // Read to a bound, so that /dev/zero or a log given by mistake is refused
    // instead of taking every byte of memory: a profile of every step the
    // procedures layer takes, with comments, is far smaller.
    std::string text(kMaxProfileBytes + 1, '\0');
    const size_t got = std::fread(text.data(), 1, text.size(), in.get());
    if (std::ferror(in.get())) refuse(std::strerror(errno));  // a directory: EISDIR
    // The buffer is one byte larger than the limit to tell the two cases apart: a file of exactly
    // 1048576 bytes passes, and one byte more is refused.
    if (got > kMaxProfileBytes) refuse("larger than 1 MiB");
    text.resize(got);
    return parse_profile(text, path);
}

jb_procedure_description profile_description(const ProfileFile &file, double time_scale) {
    jb_procedure_description d;
    jb_procedure_description_init(&d, JB_PROC_PROFILE);
    d.time_scale = time_scale;
    d.profile.steps = file.steps.data();
    d.profile.step_count = file.steps.size();
    d.profile.time_limit_ms = file.time_limit_ms;
    d.profile.charge_limit_mah = file.charge_limit_mah;
    d.profile.energy_limit_wh = file.energy_limit_wh;
    d.profile.cutoff_mv = file.cutoff_mv;
    return d;
}

// Returns quietly when the procedures layer accepts the description, which should be the one built
// from this same file: the step index it reports is looked up in file.steps to find the line.
void check_profile(const ProfileFile &file, const jb_procedure_description &description,
                   const jb_capabilities *caps) {
    size_t step = 0;
    char error[JB_ERROR_TEXT_SIZE] = "";
    if (jb_procedure_check(&description, caps, &step, nullptr, error, sizeof error) == 0) return;
    // An index outside the list, as with a file without steps, has no line to name, so the message
    // falls back to the path.
    if (step < file.steps.size())
        usage_fail(file.path + ":" + std::to_string(file.steps[step].line) + ": " + error);
    usage_fail(file.path + ": " + error);
}

}  // namespace jb::host
