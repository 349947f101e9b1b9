// The loads a server owns.
#include "loads.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "controller_json.h"
#include "failure.h"

namespace jb::serve {
namespace {

using namespace std::chrono;

// Runs one controller per configured load and funnels every front-end's commands through a single
// admission step. Settings are checked as a set first; then each load keeps its own copy, points
// the controller's config at it, starts the controller and hooks its events into the shared loop.
// An admitted command yields an id, which the caller hands back to wait for the result or to look
// it up. On shutdown a safe command is queued on each load before any is waited for, and only then
// are the controllers stopped.
constexpr std::size_t kLongestName = 32;
// Enough for the safe pair on a connected load, with retries.
constexpr milliseconds kSafeAllowance{3000};

}  // namespace

// The length is tested before the characters: 32 passes, 33 is refused. The explicit ranges keep
// the locale out of it, so an accented letter in UTF-8 fails at its first byte.
std::string check_load_name(std::string_view name) {
    if (name.empty()) return "a load needs a name";
    if (name.size() > kLongestName)
        return "load name '" + std::string(name) + "' is longer than 32 characters";
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return "load name '" + std::string(name) + "': only letters, digits, '-' and '_'";
    return {};
}

Load::Load(LoadSettings settings, PortRoots roots, EventLoop &loop)
    : settings_(std::move(settings)), roots_(std::move(roots)) {
    jb_controller_config_init(&config_);
    // The config takes raw pointers into settings_ and roots_, so those strings must stay
    // unchanged for as long as the controller runs.
    config_.port_path = settings_.port.c_str();
    config_.open_delay_ms = settings_.open_delay_ms;
    config_.poll_interval_ms = settings_.poll_interval_ms;
    config_.reconnect_delay_ms = settings_.reconnect_delay_ms;
    // An empty root leaves what jb_controller_config_init put there.
    if (!roots_.sysfs.empty()) config_.sysfs_root = roots_.sysfs.c_str();
    if (!roots_.dev.empty()) config_.dev_root = roots_.dev.c_str();
    config_.safe_on_stop = true;
    if (jb_controller_start(&controller_, &config_) != 0)
        host::fail("cannot start the controller for " + settings_.port);
    try {
        // Needs the started controller, whose event descriptor LoadEvents asks for at once. The
        // loop may step before events_ is assigned, so a step may use controller() and name() but
        // not events().
        events_ = std::make_unique<LoadEvents>(*this, loop);
    } catch (...) {
        // ~Load does not run for a constructor that throws, so the controller is stopped here.
        jb_controller_stop(controller_);
        throw;
    }
}

Load::~Load() {
    // Reset by hand because members are destroyed only after this body, when the controller would
    // already be stopped while the loop could still step on it.
    events_.reset();
    jb_controller_stop(controller_);
}

jb_controller_snapshot Load::snapshot() const {
    jb_controller_snapshot s;
    jb_controller_get_snapshot(controller_, &s);
    return s;
}

host::JsonObject Load::snapshot_json() const {
    return snapshot_json(settings_.name, snapshot());
}

// Takes the snapshot as an argument so that LoadEvents can format the very record it delivers
// instead of reading a newer one.
host::JsonObject Load::snapshot_json(const std::string &name, const jb_controller_snapshot &snapshot) {
    return host::JsonObject().add_text("name", name).append(host::snapshot_json(snapshot));
}

host::JsonObject Load::outcome_json(const std::string &name, const jb_command_outcome &outcome) {
    return host::JsonObject().add_text("name", name).append(host::outcome_json(outcome));
}

host::JsonObject Load::summary_json() const {
    // One copy for the whole summary, so state, connected and report belong to the same moment.
    const jb_controller_snapshot s = snapshot();
    host::JsonObject object;
    object.add_text("name", settings_.name)
        .add_text("port", settings_.port)
        .add_text("state", jb_controller_connection_state_name(s.state))
        .add_bool("connected", s.connected);
    if (s.has_app_state && s.app_state.has_report)
        object.add_object("report", host::report_json(s.app_state.last_report));
    else
        object.add_null("report");
    host::JsonObject addresses;
    {
        std::lock_guard lock(addresses_mutex_);
        for (const auto &[front_end, address] : front_end_addresses_) addresses.add_text(front_end, address);
    }
    object.add_object("front_ends", addresses);
    return object;
}

void Load::set_front_end_address(std::string front_end, std::string address) {
    std::lock_guard lock(addresses_mutex_);
    front_end_addresses_.emplace_back(std::move(front_end), std::move(address));
}

std::string Load::not_connected_error(const jb_controller_snapshot &s) const {
    // The empty string means connected; queue tests for exactly that.
    if (s.connected) return {};
    return "load " + settings_.name + " is not connected" +
           (s.last_error[0] != '\0' ? std::string(": ") + s.last_error : std::string());
}

Admission Load::queue(const jb_command_request &request) {
    Admission admission;
    // One rule for every front-end: a command queued while the link is down
    // would run whenever it comes back, long after its sender gave up on it.
    // Safe alone waits for the link: it is what the load needs then.
    if (request.kind != JB_CMD_SAFE) {
        admission.error = not_connected_error(snapshot());
        if (!admission.error.empty()) {
            admission.error_kind = JB_ERR_NOT_CONNECTED;
            return admission;
        }
    }
    char error[JB_ERROR_TEXT_SIZE] = "";
    admission.admitted = jb_controller_queue(controller_, &request, &admission.id, &admission.error_kind,
                                             error, sizeof error) == 0;
    if (admission.admitted) return admission;
    admission.error = error;
    // A kind outside the array is counted under JB_ERR_NONE, which keeps the index in range.
    ++refusals_[admission.error_kind < kErrorKinds ? admission.error_kind : jb_error_kind{JB_ERR_NONE}];
    // Only a lease makes the queue answer busy: a procedure holds this load.
    if (admission.error_kind == JB_ERR_BUSY)
        admission.error += " on load " + settings_.name + "; cancel it first (safe is taken)";
    return admission;
}

bool Load::wait(uint64_t id, milliseconds timeout, jb_command_outcome &outcome, WaitStop *stop) {
    // Folds "not yet" (1) and "no longer known" (-1) into false; outcome() tells them apart.
    return events_->wait_command(id, timeout, outcome, stop) == 0;
}

int Load::outcome(uint64_t id, jb_command_outcome &outcome) const {
    return jb_controller_wait_command(controller_, id, 0, &outcome);
}

namespace {

// The device a port names, so that two spellings of one (a by-id link and
// its ttyACM0, ./tty and tty) count as one; a serial: name as given.
std::string device_of(const std::string &port) {
    // Not a path: resolving it would turn it into a name below the working directory.
    if (port.starts_with("serial:")) return port;
    std::error_code error;
    // Follows links and accepts a path whose end does not exist, so an unplugged device can still
    // be compared. If resolving fails, the spelling as given is used.
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(port, error);
    return error ? port : resolved.string();
}

}  // namespace

void check_load_settings(const std::vector<LoadSettings> &settings) {
    if (settings.empty()) host::usage_fail("no load: give PORT, --load NAME=PATH or --config FILE");
    std::vector<std::string> devices;
    // devices[i] belongs to settings[i]; the pairwise comparison below relies on the shared index.
    for (const LoadSettings &s : settings) devices.push_back(device_of(s.port));
    for (std::size_t i = 0; i < settings.size(); ++i) {
        if (std::string e = check_load_name(settings[i].name); !e.empty()) host::usage_fail(e);
        if (settings[i].port.empty()) host::usage_fail("load '" + settings[i].name + "' has no port");
        // Looking only at earlier entries visits each pair once: for i = 2, j is 0 and 1.
        for (std::size_t j = 0; j < i; ++j) {
            if (settings[j].name == settings[i].name)
                host::usage_fail("two loads are called '" + settings[i].name + "'");
            if (devices[j] == devices[i])
                host::usage_fail("loads '" + settings[j].name + "' and '" + settings[i].name +
                                "' share the port " + settings[i].port);
        }
    }
}

Loads::Loads(std::vector<LoadSettings> settings, const PortRoots &roots) {
    // Must come before the loop, which moves the settings away and starts controllers. If a later
    // Load throws, the vector's own destruction stops those already started.
    check_load_settings(settings);
    for (LoadSettings &s : settings) loads_.push_back(std::make_unique<Load>(std::move(s), roots, loop_));
}

Loads::~Loads() {
    // All safe commands first, so the loads are made safe at the same time.
    std::vector<Admission> safe(loads_.size());
    for (std::size_t i = 0; i < loads_.size(); ++i) {
        jb_command_request request{};
        request.kind = JB_CMD_SAFE;
        safe[i] = loads_[i]->queue(request);
    }
    // One deadline shared by all loads: if the first takes 1200 ms of the 3000, the second has
    // 1800 left, so many silent loads do not add up their waits.
    const auto deadline = steady_clock::now() + kSafeAllowance;
    for (std::size_t i = 0; i < loads_.size(); ++i) {
        Load &load = *loads_[i];
        jb_command_outcome outcome{};
        const auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
        // Once the deadline has passed, left is negative and becomes 0; wait still checks once, so
        // an outcome already there is picked up.
        const bool done = safe[i].admitted && load.wait(safe[i].id, std::max(left, milliseconds(0)), outcome);
        if (!done || outcome.result != 0) {
            const jb_controller_snapshot s = load.snapshot();
            // Without any app state the load never answered, so the advice to switch it off is not
            // given.
            if (!s.has_app_state) {
                std::fprintf(stderr, "joulebrake: load %s (%s) never answered (%s); nothing was sent to it\n",
                             load.name().c_str(), load.settings().port.c_str(), s.last_error);
                continue;
            }
            // The reason comes from the step that failed: the refusal, the command's own error,
            // or, when time ran out, the link's last error.
            std::fprintf(stderr,
                         "joulebrake: load %s (%s) could not be made safe (%s); switch it off at its front "
                         "panel\n",
                         load.name().c_str(), load.settings().port.c_str(),
                         !safe[i].admitted ? safe[i].error.c_str()
                         : done            ? outcome.error
                                           : (s.last_error[0] != '\0' ? s.last_error : "no answer"));
        }
    }
    // Each controller's stop sends the safe pair once more to a load that answers.
    loads_.clear();
}

// The pointer stays owned by Loads and is valid until its destructor, since loads_ is filled only
// in the constructor.
Load *Loads::find(std::string_view name) const {
    for (const auto &load : loads_)
        if (load->name() == name) return load.get();
    return nullptr;
}

}  // namespace jb::serve
