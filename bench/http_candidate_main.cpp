// jb_bench_http_candidate NAME: one of the HTTP candidates (floor, httplib,
// microhttpd, beast) on loopback in a process of its own, so that the
// benchmark reads its CPU alone. Prints its port and serves until its
// standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "floor_server.h"
#include "http_candidate.h"
#include "reply_worker.h"

namespace {

// A fixed JSON reply of 1020 bytes, the size of a load's snapshot.
std::string snapshot_body() {
    std::string body =
        R"({"name":"a","state":"connected","device":"/dev/pts/7","remote":true,"mode":"cc","load_on":false,)"
        R"("report":{"voltage_mv":12034,"current_ma":1500,"power_mw":18051,"temperature_c":31,)"
        R"("status":0,"report_time_us":1234567890123},"filler":")";
    body.resize(1020 - 2, 'x');
    return body + "\"}";
}

void serve_until_input_closes(int port) {
    std::printf("%d\n", port);
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
}

}  // namespace

int main(int argc, char **argv) {
    using namespace jb::bench;
    if (argc != 2) {
        std::fprintf(stderr, "usage: jb_bench_http_candidate floor|httplib|microhttpd|beast\n");
        return 2;
    }
    try {
        ReplyWorker commands(R"({"id":1,"ok":true,"error":"","error_kind":"none"})");
        const CandidateRoutes routes{snapshot_body(), commands};
        const std::string name = argv[1];
        if (name == "floor") {
            const FloorServer floor(routes.snapshot, commands);
            serve_until_input_closes(floor.port());
        } else if (name == "httplib") {
            serve_httplib(routes, serve_until_input_closes);
        } else if (name == "microhttpd") {
            serve_microhttpd(routes, serve_until_input_closes);
#if JB_BENCH_BEAST
        } else if (name == "beast") {
            serve_beast(routes, serve_until_input_closes);
#endif
        } else {
            std::fprintf(stderr, "jb_bench_http_candidate: no candidate %s in this build\n", argv[1]);
            return 2;
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "jb_bench_http_candidate: %s\n", e.what());
        return 1;
    }
    return 0;
}
