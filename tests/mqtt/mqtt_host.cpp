// A server with the MQTT front-end alone, for the MQTT tests: controllers for
// the loads given as --load NAME=PATH, the front-end over them, and on
// SIGINT or SIGTERM offline published and every load made safe.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "failure.h"
#include "joulebrake/controller.h"
#include "mqtt_command_line.h"
#include "mqtt_front_end.h"
#include "stop_signals.h"
#include "units.h"

namespace {

// Owns the strings that the controller settings and the front-end's load list are built from, so
// it has to stay in place while they are used.
struct Controller {
    std::string name, port;
    jb_controller *controller = nullptr;
};

}  // namespace

// Options are parsed first, then one controller is started for each load, then the optional
// front-end is put over them. The main thread only waits. Shutdown goes the other way round:
// front-end first, controllers last.
int main(int argc, char **argv) {
    using namespace jb::serve::mqtt;
    CLI::App app{"MQTT front-end over simulated loads", "joulebrake-mqtt-host"};
    Options options;
    std::vector<std::string> load_specs;
    int32_t open_delay_ms = 0;
    std::string poll_interval = "0.5";
    app.add_option("--load", load_specs, "NAME=PATH")->required();
    app.add_option("--poll-interval", poll_interval);
    app.add_option("--open-delay", open_delay_ms);
    add_mqtt_options(app, options);
    // On a parse error or a help request this macro returns from main, so nothing below it has
    // been started.
    CLI11_PARSE(app, argc, argv);

    try {
        // Made before any controller starts, so a stop request during start-up is still seen at
        // the first check of the wait loop.
        jb::cli::StopSignals signals;
        std::optional<Settings> settings;
        if (!options.url.empty()) settings = settle(options);
        const jb::cli::ParsedValue interval = jb::cli::parse_milli(poll_interval, jb::cli::Quantity::time);
        if (!interval.error.empty()) jb::cli::usage_fail("--poll-interval: " + interval.error);
        const auto poll_interval_ms = static_cast<int32_t>(interval.milli);
        std::vector<Controller> controllers;
        // All specs are stored before the next loop starts anything. That loop takes c_str()
        // pointers into the elements, and a later push_back could move them.
        for (const std::string &spec : load_specs) {
            // Only the first equals sign splits, so "a=/tmp/x=1" gives the name "a" and the path
            // "/tmp/x=1".
            const std::size_t eq = spec.find('=');
            if (eq == std::string::npos) jb::cli::usage_fail("--load NAME=PATH");
            controllers.push_back({spec.substr(0, eq), spec.substr(eq + 1)});
        }
        std::vector<LoadRef> loads;
        for (Controller &c : controllers) {
            jb_controller_config config;
            // Goes before the assignments, which then replace single fields of an initialised
            // record.
            jb_controller_config_init(&config);
            config.port_path = c.port.c_str();
            config.open_delay_ms = open_delay_ms;
            config.poll_interval_ms = poll_interval_ms;
            config.reconnect_delay_ms = 500;
            config.queue_capacity = 256;
            config.outcome_capacity = 1024;
            if (jb_controller_start(&c.controller, &config) != 0) jb::cli::fail("cannot start " + c.name);
            loads.push_back({c.name, c.controller, c.port, poll_interval_ms});
        }
        std::mutex fatal_mutex;
        std::string fatal;
        std::atomic<bool> failed{false};
        Hooks hooks;
        // Text and newline are joined first, so a line goes out in one piece even when several
        // threads log.
        hooks.log = [](const std::string &line) { std::cerr << line + "\n" << std::flush; };
        hooks.fatal = [&](const std::string &reason) {
            // The reason is stored before the flag is raised, so whoever sees the flag finds the
            // text complete. The flag is atomic, which lets the wait loop read it without the
            // lock.
            std::lock_guard lock(fatal_mutex);
            fatal = reason;
            failed = true;
        };
        int status = 0;
        {
            // Without --mqtt the loads run alone, for what they cost by themselves.
            std::unique_ptr<MqttFrontEnd> front_end;
            if (settings) front_end = std::make_unique<MqttFrontEnd>(*settings, std::move(loads), hooks);
            // Printed once everything is up, and flushed by endl so that a process reading the
            // pipe sees it at once.
            std::cout << "serving" << std::endl;
            while (signals.received() == 0 && !failed)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Stopping comes before the check of the flag, so a failure reported during the stop
            // still sets the exit status.
            if (front_end) front_end->stop();
            if (failed) {
                std::lock_guard lock(fatal_mutex);
                std::cerr << "joulebrake: " << fatal << "\n";
                status = 1;
            }
        }
        // The inner block has destroyed the front-end by now. It was given these controller
        // pointers, so they must not be stopped while it lives.
        for (Controller &c : controllers) jb_controller_stop(c.controller);
        return status;
    } catch (const jb::cli::Failure &failure) {
        std::cerr << "joulebrake: " << failure.what() << "\n";
        return failure.status();
    }
}
