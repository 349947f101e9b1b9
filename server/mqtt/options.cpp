// Checking the MQTT settings before anything connects.
#include "options.h"

#include <limits.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <utility>

#include "failure.h"

namespace jb::serve::mqtt {
namespace {

using host::usage_fail;

constexpr std::string_view kPlain = "mqtt://";
constexpr std::string_view kTls = "mqtts://";
// Broker-side session names allow more, but the name also goes into access
// rules, where these characters have meanings of their own.
constexpr std::string_view kClientIdUnsafe = "/+#";

// The buffer starts zeroed and gethostname() is told one byte less than its size, so even a name
// cut short stays terminated. Failure gives an empty string, which settle() turns into a message
// of its own.
std::string host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "";
    return name;
}

void check_level(const std::string &what, const std::string &value) {
    if (const std::string problem = topic_level_problem(value); !problem.empty())
        usage_fail(what + " '" + value + "': " + problem);
}

// A prefix is one or more topic levels: "joulebrake", "lab/joulebrake".
void check_prefix(const std::string &what, const std::string &value) {
    if (value.empty()) usage_fail(what + ": must not be empty");
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = value.find('/', start);
        // For "lab/joulebrake" the first slash is at 3, so the level is "lab" and the next search
        // starts at 4; there npos as the count takes the rest. A leading, doubled or trailing
        // slash yields an empty level, which topic_level_problem() refuses.
        const std::string level = value.substr(start, slash == std::string::npos ? slash : slash - start);
        if (const std::string problem = topic_level_problem(level); !problem.empty())
            usage_fail(what + " '" + value + "': each level " + problem);
        if (slash == std::string::npos) return;
        start = slash + 1;
    }
}

}  // namespace

// Takes the scheme off first, which settles TLS and the default port, then splits host from port.
// The port stays 1883 or 8883 unless a colon follows the host.
BrokerAddress parse_broker_url(std::string_view url) {
    BrokerAddress address;
    std::string_view rest;
    if (url.starts_with(kPlain)) {
        rest = url.substr(kPlain.size());
    } else if (url.starts_with(kTls)) {
        rest = url.substr(kTls.size());
        address.tls = true;
        address.port = 8883;
    } else {
        usage_fail("--mqtt '" + std::string(url) + "': expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    // Forgives a single trailing slash; a second one stays and is refused further down.
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view host = rest;
    std::size_t colon = std::string_view::npos;
    // The brackets keep an IPv6 address's own colons apart from the one before the port; colon is
    // set only when something follows the ']'.
    if (rest.starts_with('[')) {  // [::1]:1883
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos) usage_fail("--mqtt '" + std::string(url) + "': unclosed '['");
        host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') usage_fail("--mqtt '" + std::string(url) + "': junk after ']'");
            colon = close + 1;
        }
    } else if ((colon = rest.rfind(':')) != std::string_view::npos) {
        host = rest.substr(0, colon);
    }
    if (colon != std::string_view::npos) {
        const std::string_view digits = rest.substr(colon + 1);
        int port = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        // from_chars stops quietly at the first character that is no digit, so "1884x" is caught
        // only by comparing end with the end of the text. A minus sign does parse, and the range
        // check refuses it.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || port < 1 ||
            port > 65535)
            usage_fail("--mqtt '" + std::string(url) + "': the port must be a number from 1 to 65535");
        address.port = port;
    }
    if (host.empty() || host.find_first_of("/@?#") != std::string_view::npos)
        usage_fail("--mqtt '" + std::string(url) + "': expected mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    address.host = host;
    return address;
}

std::string topic_level_problem(std::string_view name) {
    if (name.empty()) return "must not be empty";
    for (const char c : name) {
        if (c == '/' || c == '+' || c == '#') return "must not contain '/', '+' or '#'";
        // Without the cast, where char is signed, the bytes of UTF-8 letters would be negative,
        // count as below 0x20 and be refused.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return "must not contain control characters";
    }
    return "";
}

std::string read_password_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) usage_fail("--mqtt-password-file " + path + ": cannot be read");
    std::string line;
    std::getline(in, line);
    // getline() removes only the '\n', so a file with CRLF line ends would otherwise add a '\r' to
    // the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) usage_fail("--mqtt-password-file " + path + ": the first line is empty");
    return line;
}

// Pairs each optional text with the field it overrides. A text given as empty still replaces the
// file's value, since only its presence is tested. A new text option must be added to this table
// to take effect.
void apply(const MqttArguments &a, Options &o) {
    const std::pair<const std::optional<std::string> *, std::string *> texts[] = {
        {&a.url, &o.url},
        {&a.ca_file, &o.ca_file},
        {&a.cert_file, &o.cert_file},
        {&a.key_file, &o.key_file},
        {&a.user, &o.user},
        {&a.password_file, &o.password_file},
        {&a.prefix, &o.prefix},
        {&a.node, &o.node},
        {&a.ha_prefix, &o.ha_prefix},
        {&a.dashboard_url, &o.dashboard_url}};
    for (const auto &[given, field] : texts)
        if (*given) *field = **given;
    // The command line can only switch discovery off; without the flag the file's choice stands.
    if (a.no_ha) o.home_assistant = false;
    if (a.safe_after_s) o.safe_after_s = a.safe_after_s;
}

std::string node_name(const Options &options) {
    return options.node.empty() ? host_name() : options.node;
}

// Checks in an order that lets later steps rely on earlier ones: the broker's scheme decides which
// TLS files are allowed, and the node must be known before the client id is built. The first bad
// setting throws, so a returned Settings passed every check.
Settings settle(const Options &options) {
    Settings s;
    s.broker = parse_broker_url(options.url);
    // Refused rather than ignored, so nobody who names certificates ends up on an unencrypted
    // connection unawares.
    if (!s.broker.tls && !(options.ca_file.empty() && options.cert_file.empty() && options.key_file.empty()))
        usage_fail("--mqtt-ca, --mqtt-cert and --mqtt-key need an mqtts:// broker");
    if (options.cert_file.empty() != options.key_file.empty())
        usage_fail("--mqtt-cert and --mqtt-key go together");
    if (s.broker.tls && options.ca_file.empty())
        usage_fail("mqtts:// needs --mqtt-ca, the authority to trust");
    // Tests readability only; what the files contain is not looked at here.
    for (const std::string *file : {&options.ca_file, &options.cert_file, &options.key_file})
        if (!file->empty() && ::access(file->c_str(), R_OK) != 0) usage_fail(*file + ": cannot be read");
    s.ca_file = options.ca_file;
    s.cert_file = options.cert_file;
    s.key_file = options.key_file;

    if (!options.password_file.empty() && options.user.empty())
        usage_fail("--mqtt-password-file needs --mqtt-user");
    s.user = options.user;
    if (!options.password_file.empty()) {
        s.password = read_password_file(options.password_file);
        s.has_password = true;
    }

    check_prefix("--mqtt-prefix", options.prefix);
    s.prefix = options.prefix;
    s.node = node_name(options);
    // Tested before check_level(), whose message would complain of an empty --node that the user
    // never gave.
    if (options.node.empty() && s.node.empty()) usage_fail("--node: no host name to default to; give one");
    check_level("--node", s.node);
    s.home_assistant = options.home_assistant;
    // With discovery off the prefix is copied unchecked, so s.ha_prefix is known to be a valid
    // topic prefix only when home_assistant is true.
    if (s.home_assistant) check_prefix("--ha-prefix", options.ha_prefix);
    s.ha_prefix = options.ha_prefix;
    const std::string &url = options.dashboard_url;
    if (!url.empty() &&
        !((url.starts_with("http://") || url.starts_with("https://")) &&
          url.find_first_of(" \t\r\n") == std::string::npos && url.find("://") + 3 < url.size()))
        usage_fail("--dashboard-url '" + url + "': an http:// or https:// address");
    s.dashboard_url = url;

    if (options.safe_after_s) {
        const double seconds = *options.safe_after_s;
        // A NaN would pass both comparisons, hence isfinite(). The limit of a year keeps the
        // milliseconds far inside int64_t; 2.5 seconds becomes 2500.
        if (!std::isfinite(seconds) || seconds <= 0 || seconds > 86400.0 * 365)
            usage_fail("--mqtt-safe-after: a number of seconds above 0");
        s.safe_after_ms = static_cast<int64_t>(std::llround(seconds * 1000.0));
    }

    // Prefix "lab/joulebrake" and node "bench" give "lab-joulebrake-bench". The id is the same at
    // every start, and a broker drops the older of two connections with one id, so servers sharing
    // a broker need different names.
    s.client_id = s.prefix + "-" + s.node;
    for (char &c : s.client_id)
        if (kClientIdUnsafe.find(c) != std::string_view::npos) c = '-';
    return s;
}

}  // namespace jb::serve::mqtt
