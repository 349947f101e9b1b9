// The shared help texts.
#include "help_texts.h"

#include "joulebrake/controller.h"

namespace jb::cli {

// The raw string prints as it stands, line breaks and column spacing included, so edits here
// should keep the lines at terminal width.
const char *const kUnitsHelp = R"(Values carry the unit of what they set, with an optional prefix m or k:
  current A (1.5, 1.5A, 250mA)      voltage V (12V, 500mV)
  power W (10W, 500mW)              resistance ohm or Ω (4.7ohm, 470mohm, 1.2kohm)
  times s, ms, min or h (0.5, 500ms, 2min, 1h)
A bare number is in A, V, W, ohm or s. Values are converted exactly; a step
finer than one milli-unit is refused, and so is a target beyond the load's limits.)";

const char *const kPortAndExitHelp =
    R"(PORT may be left out when the environment variable JOULEBRAKE_PORT names it.
Prefer the stable name under /dev/serial/by-id/ to /dev/ttyACM0, or name the
load by its serial number, serial:000417, in whichever socket it is. The options
--open-delay, --json and --quiet go before or after the command.
Exit status: 0 success, 1 device or runtime failure, 2 usage error.)";

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::string &common_options_help() {
    static const std::string text = [] {
        // The default delay is read from the library's own initialiser, so the help follows if the
        // library changes it.
        jb_controller_config defaults;
        jb_controller_config_init(&defaults);
        return "Options of every command, before or after it:\n"
               "  --open-delay MS   pause after opening the port, for boards that reset when it\n"
               "                    opens (default " +
               std::to_string(defaults.open_delay_ms) +
               ", or $JOULEBRAKE_OPEN_DELAY; 0 suits the simulator)\n"
               "  --json            one JSON object per line on stdout, for scripts\n"
               "  -q,--quiet        no confirmations, live reports or progress";
    }();
    return text;
}

const char *const kSafeEndHelp = R"(The load is left off and remote control released however this ends: by
itself, on Ctrl-C, Ctrl-\, SIGTERM or SIGHUP, when its output is closed, or on a
lost link (once the load is back; Ctrl-C again stops waiting for it).)";

std::string paragraphs(std::initializer_list<std::string> texts) {
    std::string out;
    // The separator depends on whether out is still empty: "a" and "b" give "a", an empty line,
    // then "b". An empty text at the start therefore adds nothing, while one after other text
    // would leave a trailing gap.
    for (const std::string &text : texts) out += (out.empty() ? "" : "\n\n") + text;
    return out;
}

}  // namespace jb::cli
