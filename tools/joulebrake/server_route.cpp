// Reaching a load through the server that owns its port.
#include "server_route.h"

#include <httplib.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "failure.h"
#include "server_socket.h"

namespace jb::cli {
namespace {

using Json = nlohmann::json;

// Finds the server's load that sits on the tool's port, then carries commands, capabilities and
// reports between the library's structs and the server's JSON. find() chooses the address, asks
// for the list of loads and compares device nodes; the client that got the list moves into the
// ServerLoad it returns. Single requests pass through answer(), which turns a failed exchange, an
// HTTP error or a body that is not JSON into a Failure, while follow() reads its event stream
// itself.
constexpr const char *kTokenFileVariable = "JOULEBRAKE_TOKEN_FILE";
// Long enough for one exchange and its retries, and for a reconnection.
constexpr int kWaitSeconds = 10;

// Rounds, because a decimal fraction times 1000 can land just below the whole number and a plain
// cast would lose a unit. 1.5 gives 1500; null or text gives 0.
uint32_t milli(const Json &units) {
    return units.is_number() ? static_cast<uint32_t>(std::llround(units.get<double>() * 1000.0)) : 0;
}

jb_report report_from(const Json &r) {
    jb_report report{};
    report.current_ma = static_cast<uint16_t>(milli(r["current_a"]));
    report.voltage_mv = static_cast<uint16_t>(milli(r["voltage_v"]));
    report.remote = r.value("remote", false);
    report.status = static_cast<uint8_t>(r.value("status_bits", 0));
    report.aux = static_cast<uint8_t>(r.value("aux", 0));
    return report;
}

// Cuts the text to 31 characters and the terminator; anything but a string gives an empty field.
void copy_text(char (&field)[32], const Json &text) {
    const std::string s = text.is_string() ? text.get<std::string>() : "";
    std::snprintf(field, sizeof field, "%s", s.c_str());
}

// The device nodes a port name stands for now: its own, or for serial:NUMBER
// those of the USB ports whose serial string is NUMBER, as sysfs tells
// (nothing is probed: the server holds its load's port, and another port
// is no business of a lookup).
std::vector<std::filesystem::path> nodes_of(const std::string &port, const std::vector<jb_port_info> &ports) {
    std::vector<std::filesystem::path> nodes;
    std::vector<std::string> paths;
    if (!port.starts_with(JB_SERIAL_NAME_PREFIX)) {
        paths.push_back(port);
    } else {
        const std::string serial = port.substr(std::strlen(JB_SERIAL_NAME_PREFIX));
        // Several ports can carry the same serial string, so all of them are collected.
        for (const jb_port_info &p : ports)
            if (p.usb && serial == p.serial) paths.emplace_back(p.device_path);
    }
    for (const std::string &path : paths) {
        // canonical follows links, so a by-id link and the kernel's node give the same path. A
        // path that does not exist is left out and matches nothing.
        std::error_code e;
        if (auto node = std::filesystem::canonical(path, e); !e) nodes.push_back(std::move(node));
    }
    return nodes;
}

// Whether the server's port and the tool's are the same device, however
// each is named (a by-id link, the kernel's node, a serial number).
bool same_port(const std::string &server_port, const std::string &tool_port, const CommonOptions &options,
               std::optional<std::vector<jb_port_info>> &ports) {
    // Equal names match without a lookup, even while the device is unplugged.
    if (server_port == tool_port) return true;
    // The list is filled at most once for all loads compared; after a failure it stays empty and
    // is not tried again.
    if ((server_port.starts_with(JB_SERIAL_NAME_PREFIX) || tool_port.starts_with(JB_SERIAL_NAME_PREFIX)) &&
        !ports) {
        try {
            ports = list_ports(options);
        } catch (const Failure &) {
            ports.emplace();  // no sysfs: a serial number names nothing here
        }
    }
    const std::vector<jb_port_info> none;
    const auto a = nodes_of(server_port, ports ? *ports : none), b = nodes_of(tool_port, ports ? *ports : none);
    return std::any_of(a.begin(), a.end(),
                       [&](const auto &node) { return std::find(b.begin(), b.end(), node) != b.end(); });
}

// A blank first line gives an empty token here; only a file without a readable line is a Failure.
std::string token_from_file(const std::string &path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line))
        fail(std::string(kTokenFileVariable) + " " + path + ": cannot read it");
    const std::size_t begin = line.find_first_not_of(" \t\r"), end = line.find_last_not_of(" \t\r");
    return begin == std::string::npos ? "" : line.substr(begin, end - begin + 1);
}

// A client for the server at where: a socket path or http://HOST:PORT.
std::unique_ptr<httplib::Client> client_for(const std::string &where) {
    auto client = std::make_unique<httplib::Client>(where);
    if (where.rfind("http://", 0) == 0) {
        const char *token_file = std::getenv(kTokenFileVariable);
        if (token_file != nullptr && token_file[0] != '\0')
            client->set_default_headers({{"Authorization", "Bearer " + token_from_file(token_file)}});
    } else {
        // With this family httplib takes the host text as the path of a local socket. No token is
        // sent on this way.
        client->set_address_family(AF_UNIX);
    }
    client->set_connection_timeout(2, 0);
    // Longer than the wait asked of the server (15 s against 10 s), so the server can still report
    // that the time ran out.
    client->set_read_timeout(kWaitSeconds + 5, 0);
    return client;
}

// The server's answer as JSON, or Failure with its error text.
Json answer(const httplib::Result &result, const std::string &where) {
    if (!result) fail("server " + where + ": " + httplib::to_string(result.error()));
    Json body = Json::parse(result->body, nullptr, false);
    // Checked before the parse result, so that an error page that is not JSON still shows its HTTP
    // status.
    if (result->status >= 400) {
        const std::string error = body.is_object() ? body.value("error", "") : "";
        fail(error.empty() ? "server " + where + ": HTTP status " + std::to_string(result->status) : error);
    }
    if (body.is_discarded()) fail("server " + where + ": not a JSON answer");
    return body;
}

}  // namespace

ServerLoad::ServerLoad(std::unique_ptr<httplib::Client> client, std::string name, std::string where)
    : client_(std::move(client)), name_(std::move(name)), where_(std::move(where)) {}
// Defined here because the header only declares httplib::Client, and destroying the unique_ptr
// needs the complete type.
ServerLoad::ServerLoad(ServerLoad &&) noexcept = default;
ServerLoad &ServerLoad::operator=(ServerLoad &&) noexcept = default;
ServerLoad::~ServerLoad() = default;

std::optional<ServerLoad> ServerLoad::find(const CommonOptions &options) {
    std::string where = options.server;
    if (where.empty())
        if (const char *env = std::getenv(kServerVariable); env != nullptr) where = env;
    // Decides what silence means: a server the user named must answer, while the default socket
    // may be absent or dead and the tool goes on without it.
    const bool named = !where.empty();
    if (!named) {
        where = default_server_socket();
        struct stat info {};
        if (::lstat(where.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    }
    auto client = client_for(where);
    const httplib::Result result = client->Get("/api/loads");
    if (!result) {
        if (named) fail("server " + where + ": " + httplib::to_string(result.error()));
        return std::nullopt;  // a socket left behind by a server that was killed
    }
    // A server that answers with an error is a Failure even on the default socket.
    const Json list = answer(result, where);
    std::optional<std::vector<jb_port_info>> ports;  // read once, when a serial number needs it
    for (const Json &load : list.value("loads", Json::array()))
        if (same_port(load.value("port", ""), options.port, options, ports))
            return ServerLoad(std::move(client), load.value("name", ""), where);
    return std::nullopt;  // a port the server does not own is opened as before
}

jb_capabilities ServerLoad::capabilities() {
    const Json s = answer(client_->Get("/api/loads/" + name_), where_);
    const Json &c = s["capabilities"];
    // Without a capabilities object the load is not connected, and its last error is the better
    // message.
    if (!c.is_object())
        fail(s.value("port", name_) + ": " + s.value("last_error", std::string("not connected")));
    jb_capabilities caps{};
    copy_text(caps.info_line_1, c["info_line_1"]);
    copy_text(caps.info_line_2, c["info_line_2"]);
    caps.current_limit_1_ma = milli(c["current_limit_1_a"]);
    caps.current_limit_2_ma = milli(c["current_limit_2_a"]);
    caps.voltage_limit_1_mv = milli(c["voltage_limit_1_v"]);
    caps.voltage_limit_2_mv = milli(c["voltage_limit_2_v"]);
    caps.power_limit_mw = milli(c["power_limit_w"]);
    caps.resistance_limit_ohm = c.value("resistance_limit_ohm", 0u);
    caps.aux_value = c.value("aux_value", 0u);
    return caps;
}

jb_command_outcome ServerLoad::run(const jb_command_request &request) {
    Json body = {{"kind", jb_controller_command_kind_name(request.kind)}};
    if (request.kind == JB_CMD_SET_TARGET || request.kind == JB_CMD_LOAD_ON) {
        body["mode"] = jb_mode_name(request.mode);
        body["value"] = request.value;
    }
    if (request.kind == JB_CMD_SET_REMOTE) body["remote"] = request.remote;
    if (request.kind == JB_CMD_SET_SERIES_RESISTANCE) body["value"] = request.series_resistance;
    const httplib::Result result =
        client_->Post("/api/loads/" + name_ + "/commands?wait=" + std::to_string(kWaitSeconds), body.dump(),
                      "application/json");
    const Json reply = answer(result, where_);
    // answer() has already thrown for a missing result and for 400 and above; another status than
    // 200 means the command has no outcome yet.
    if (result->status != 200)
        fail("server " + where_ + ": no answer from the load within " + std::to_string(kWaitSeconds) + " s");
    jb_command_outcome outcome{};
    outcome.id = reply.value("id", uint64_t{0});
    outcome.kind = request.kind;
    outcome.status = reply.value("status", "") == "dropped" ? JB_COMMAND_DROPPED : JB_COMMAND_DONE;
    // A reply without a result counts as failed, since run_ok accepts only 0.
    outcome.result = reply.value("result", -1);
    std::snprintf(outcome.error, sizeof outcome.error, "%s", reply.value("error", "").c_str());
    outcome.has_report = reply.contains("report");
    if (outcome.has_report) outcome.report = report_from(reply["report"]);
    outcome.has_series_resistance = reply.contains("series_resistance");
    if (outcome.has_series_resistance) outcome.series_resistance = reply["series_resistance"].get<uint16_t>();
    return outcome;
}

jb_command_outcome ServerLoad::run_ok(const jb_command_request &request) {
    const jb_command_outcome outcome = run(request);
    if (outcome.status != JB_COMMAND_DONE || outcome.result != 0)
        fail(outcome.error[0] != '\0' ? outcome.error : "the command failed");
    return outcome;
}

void ServerLoad::follow(const ReportHandler &on_report) {
    std::string buffer;
    // Below any first sequence number from 0 up, so the first report is passed on.
    int64_t seen = -1;
    bool keep_going = true;
    client_->set_read_timeout(30, 0);  // the stream sends a keepalive every 15 s
    client_->Get("/api/loads/" + name_ + "/events", [&](const char *data, std::size_t n) {
        buffer.append(data, n);
        // A chunk may end inside an event, so text stays in buffer until its blank line arrives.
        // The erase sits in the loop header so that continue also drops the event.
        for (std::size_t end; keep_going && (end = buffer.find("\n\n")) != std::string::npos;
             buffer.erase(0, end + 2)) {
            const std::string event = buffer.substr(0, end);
            if (event.rfind("event: snapshot\ndata: ", 0) != 0) continue;
            // 22 is the length of the prefix tested above; the rest is the JSON.
            const Json s = Json::parse(event.substr(22), nullptr, false);
            if (!s.is_object()) continue;
            const bool connected = s.value("connected", false);
            const int64_t seq = s.value("report_seq", int64_t{0});
            // Snapshots numbered 5, 5, 6 give two calls. Those of a broken link have no new number
            // and are all passed on.
            if (connected && (seq == seen || !s["report"].is_object())) continue;
            seen = seq;
            const jb_report report = connected ? report_from(s["report"]) : jb_report{};
            // The report is a local, so the pointer holds only during the call; it is null while
            // the link is down.
            keep_going = on_report(connected, connected ? &report : nullptr, s.value("last_error", ""));
        }
        // Returning false makes httplib cancel the request, which ends Get.
        return keep_going;
    });
}

void ServerLoad::stop() {
    // Closes the connection, so a Get blocked in follow() returns.
    client_->stop();
}

}  // namespace jb::cli
