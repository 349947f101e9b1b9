// Translation only: the listeners do the protocol, the loads the rest. A
// listener stops (its clients closed, nothing sent) before the loads are
// made safe and stop.
#include "scpi_front_end.h"

#include <cstdio>
#include <memory>

#include "failure.h"
#include "listener.h"

namespace jb::serve::scpi {
namespace {

using ::jb::scpi::AllowList;
using ::jb::scpi::ListenAddress;
using ::jb::scpi::Listener;

// An int, like next_port, so that the count can step to 65536 and be seen as past the end.
constexpr int kLastPort = 65535;

// The dereference at the end relies on usage_fail not returning. The what text names the option at
// fault in the message.
ListenAddress parse_or_fail(const std::string &text, const std::string &what) {
    std::string error;
    const std::optional<ListenAddress> address = ::jb::scpi::parse_listen_address(text, error);
    if (!address) host::usage_fail(what + ": " + error);
    return *address;
}

// The running listeners; destroying it stops them, the last started first.
struct RunningListeners {
    // Ends the listeners' waits for outcomes when they stop; outlives them.
    std::unique_ptr<WaitStop> waits = std::make_unique<WaitStop>();
    std::vector<std::unique_ptr<Listener>> listeners;
    // The loop fixes the order, which the vector's own destructor does not promise. Each pop_back
    // runs a Listener's destructor, which joins its threads before the next one goes.
    ~RunningListeners() {
        while (!listeners.empty()) listeners.pop_back();
    }
};

}  // namespace

std::vector<PlannedListener> plan_listeners(const ServeOptions &options, AllowList &allow) {
    const ScpiSettings &scpi = options.scpi;
    for (const std::string &list : scpi.allow) {
        std::string error;
        if (!allow.add(list, error)) host::usage_fail("--scpi-allow: " + error);
    }
    // Runs parallel to options.loads: the same index means the same load.
    std::vector<std::optional<ListenAddress>> named(options.loads.size());
    std::optional<ListenAddress> rest;
    // Shared by the unnamed --scpi and --scpi-base-port, so giving both is refused just as giving
    // either address twice.
    const auto set_rest = [&rest](const ListenAddress &address, const std::string &what) {
        if (rest)
            host::usage_fail(what +
                            ": only one SCPI address without a load's name (NAME=ADDR:PORT names one)");
        rest = address;
    };
    for (const std::string &entry : scpi.listen) {
        const std::string what = "--scpi '" + entry + "'";
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            set_rest(parse_or_fail(entry, "--scpi"), what);
            continue;
        }
        const std::string name = entry.substr(0, eq);
        std::size_t index = 0;
        while (index < options.loads.size() && options.loads[index].name != name) ++index;
        // The search stopping at the size means that no name matched; going on would index past
        // the end of named.
        if (index == options.loads.size()) host::usage_fail(what + ": no load is called '" + name + "'");
        if (named[index]) host::usage_fail(what + ": load '" + name + "' has a SCPI address already");
        named[index] = parse_or_fail(entry.substr(eq + 1), what);
    }
    // Takes the same path as a written address, so the parser's port range applies and the host is
    // loopback.
    if (scpi.base_port)
        set_rest(parse_or_fail("127.0.0.1:" + std::to_string(*scpi.base_port), "--scpi-base-port"),
                 "--scpi-base-port");

    std::vector<PlannedListener> plan;
    int next_port = rest ? rest->port : 0;
    for (std::size_t i = 0; i < options.loads.size(); ++i) {
        std::optional<ListenAddress> address = named[i];
        if (!address && rest) {
            // Tested only when a load needs a port, so that 65535 can still be given to the last
            // one.
            if (next_port > kLastPort)
                host::usage_fail("SCPI: no port left for load '" + options.loads[i].name + "' after 65535");
            address = *rest;
            address->port = static_cast<uint16_t>(next_port);
            // Port 0 is not counted up: each load then asks for any free port of its own.
            if (next_port != 0) ++next_port;
        }
        if (!address) continue;
        if (!::jb::scpi::is_loopback(address->host) && allow.empty())
            host::usage_fail("SCPI on " + address->text() +
                            " needs --scpi-allow: a SCPI socket has no authentication, so the peers that may "
                            "reach a load off this host must be named");
        plan.push_back({options.loads[i].name, *address});
    }
    return plan;
}

// Runs the planning for its errors alone and drops the result, so bad options show up without a
// socket being opened.
void check(const ServeOptions &options) {
    AllowList allow;
    plan_listeners(options, allow);
}

// Plans again from the same options, then starts a listener per entry. The result owns the
// listeners, so they run until it is released; it is null if no load has a SCPI address. The
// callbacks keep plain pointers to the loads, which must therefore outlive it.
RunningFrontEnd start(ServeContext &context) {
    AllowList allow;
    const std::vector<PlannedListener> plan = plan_listeners(context.options, allow);
    if (plan.empty()) return nullptr;
    auto running = std::make_shared<RunningListeners>();
    for (const PlannedListener &planned : plan) {
        Load *load = context.loads.find(planned.load);
        if (load == nullptr) host::fail("SCPI: no load '" + planned.load + "'");
        Listener::Options options;
        options.address = planned.address;
        options.allow = allow;
        // Through the load's admission, as every front-end's commands: while a
        // procedure runs it refuses all but safe (*RST).
        options.instrument.admit = [load](const jb_command_request &request, uint64_t &id,
                                          jb_error_kind &kind, std::string &refusal) {
            const Admission admission = load->queue(request);
            id = admission.id;
            kind = admission.error_kind;
            refusal = admission.error;
            return admission.admitted;
        };
        // Gives 0 and fills outcome when the wait succeeds. Otherwise outcome is left untouched,
        // and a second look at the load tells -1, when its answer is negative, from 1.
        options.instrument.wait = [load, stop = running->waits.get()](uint64_t id, std::chrono::milliseconds timeout,
                                                                     jb_command_outcome &outcome) {
            jb_command_outcome got{};
            if (load->wait(id, timeout, got, stop)) {
                outcome = got;
                return 0;
            }
            return load->outcome(id, got) < 0 ? -1 : 1;
        };
        // One WaitStop serves all the listeners, so a request made through one reaches the waits
        // of the others too; they are torn down together.
        options.instrument.stop = [stop = running->waits.get()] { stop->request(); };
        std::string error;
        std::unique_ptr<Listener> listener = Listener::start(load->controller(), options, error);
        if (!listener) host::fail("SCPI for load '" + planned.load + "': " + error);
        // Asked of the listener and not taken from the plan, which may still say port 0 where the
        // listener knows the real one.
        const std::string resource = listener->address().visa_resource();
        std::printf("scpi %s: %s\n", planned.load.c_str(), resource.c_str());
        load->set_front_end_address("scpi", resource);
        // Ownership has to move out of the loop: a listener left in the local pointer would stop
        // at the end of this pass.
        running->listeners.push_back(std::move(listener));
    }
    // Output to a pipe or file is buffered in blocks, so without this a program waiting for the
    // addresses might not see them yet.
    std::fflush(stdout);
    return running;
}

}  // namespace jb::serve::scpi
