// `joulebrake serve` as a separate process on simulated loads in this
// process, and an HTTP client that holds its access token.
#ifndef JOULEBRAKE_TESTS_SERVE_SERVER_FIXTURE_H
#define JOULEBRAKE_TESTS_SERVE_SERVER_FIXTURE_H

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "run_process.h"
#include "simulator.h"
#include "temp_dir.h"
#include "wait_until.h"
#include "wire.h"

namespace jb::test {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline const std::string kTool = JB_TOOL_PATH;

// The fixture's simulators replaced by ones of the given source, on the same paths.
inline void replace_sims(std::vector<std::unique_ptr<sim::Simulator>> &sims, const sim::SourceModel &source) {
    for (auto &sim : sims) {
        const std::string path = sim->path();
        sim.reset();  // its link goes before the next takes the path
        sim::Options options;
        options.link_path = path;
        options.source = source;
        sim = std::make_unique<sim::Simulator>(options);
    }
}

class ServerTest : public ::testing::Test {
protected:
    // Two loads, left and right, each on a simulator of its own.
    ServerTest() {
        for (const char *name : {"left", "right"}) {
            sim::Options options;
            options.link_path = dir_.file(std::string("tty-") + name);
            sims_.push_back(std::make_unique<sim::Simulator>(options));
            loads_.insert(loads_.end(), {"--load", std::string(name) + "=" + sims_.back()->path()});
        }
    }
    ~ServerTest() override {
        if (server_) server_->signal(SIGKILL);
    }

    sim::Simulator &left() { return *sims_[0]; }
    sim::Simulator &right() { return *sims_[1]; }

    // Arguments for the loads (both, unless a test set loads_ otherwise),
    // polled every 20 ms, on a free port.
    std::vector<std::string> arguments(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {kTool, "--open-delay", "0", "serve"};
        args.insert(args.end(), loads_.begin(), loads_.end());
        args.insert(args.end(), {"--poll-interval", "20ms", "--listen", "127.0.0.1:0", "--db", db_path_,
                                 "--socket", socket_path()});
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Starts the server and waits until it prints its address and, unless
    // told otherwise, every load is connected and reporting. token_ may be
    // set before, for a token file.
    void start(std::vector<std::string> extra = {}, bool loads_connected = true) {
        server_ = std::make_unique<Process>(arguments(std::move(extra)), std::vector<std::string>{});
        const std::regex address(R"(http://127\.0\.0\.1:(\d+)/( \(the address with its access token: (.+)\))?)");
        std::smatch match;
        std::string out;  // the match points into it
        ASSERT_TRUE(wait_until([&] {
            out = server_->out();
            return std::regex_search(out, match, address);
        })) << server_->err();
        port_ = std::stoi(match[1].str());
        if (match[3].matched) {
            // A fresh token never reaches the terminal: it is in a file of this user alone.
            const std::string url_file = match[3].str();
            EXPECT_EQ(out.find("token="), std::string::npos) << out;
            struct stat info {};
            ASSERT_EQ(::stat(url_file.c_str(), &info), 0) << url_file;
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            std::ifstream in(url_file);
            std::string url;
            std::getline(in, url);
            const std::size_t at = url.find("?token=");
            ASSERT_NE(at, std::string::npos) << url;
            token_ = url.substr(at + 7);
        }
        ASSERT_TRUE(wait_until([&] {
            const Json loads = get_json("/api/loads");
            if (!loads.contains("loads")) return false;
            if (!loads_connected) return true;
            for (const Json &load : loads["loads"])
                if (!load["connected"].get<bool>() || load["report"].is_null()) return false;
            return true;
        })) << server_->err();
    }

    // The local socket for the tool, in the test's own directory.
    std::string socket_path() const { return dir_.file("serve.sock"); }

    std::unique_ptr<httplib::Client> client(bool with_token = true) const {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
        c->set_read_timeout(10, 0);
        c->set_connection_timeout(5, 0);
        if (with_token) c->set_default_headers({{"Authorization", "Bearer " + token_}});
        return c;
    }

    Json get_json(const std::string &path) const {
        const httplib::Result r = client()->Get(path);
        if (!r || r->status != 200) return Json();
        return Json::parse(r->body, nullptr, false);
    }

    httplib::Result post(const std::string &path, const std::string &body) const {
        return client()->Post(path, body, "application/json");
    }

    // Waits until the load has run command id, as its snapshot says.
    bool completed(const std::string &load, uint64_t id) const {
        return wait_until([&] {
            const Json s = get_json("/api/loads/" + load);
            return s.is_object() && s["counters"]["last_completed_id"].get<uint64_t>() >= id;
        });
    }

    TempDir dir_;
    std::string db_path_ = dir_.file("history.db");
    std::vector<std::unique_ptr<sim::Simulator>> sims_;
    std::vector<std::string> loads_;  // --load NAME=PATH, ...
    std::unique_ptr<Process> server_;
    int port_ = 0;
    std::string token_;
};

}  // namespace jb::test

#endif
