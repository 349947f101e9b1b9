// jb_bench_sim_host N: serves N simulated loads, each on its own
// pseudo-terminal, from one process, so that a benchmark can measure its
// controllers without the simulators' work in its own CPU time. Prints the N
// paths, one a line, and serves until its standard input closes or SIGTERM.
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <vector>

#include "simulator.h"

int main(int argc, char **argv) {
    const int count = argc == 2 ? std::atoi(argv[1]) : 0;
    if (count <= 0) {
        std::cerr << "usage: jb_bench_sim_host N\n";
        return 2;
    }
    try {
        std::vector<std::unique_ptr<jb::sim::Simulator>> simulators;
        for (int i = 0; i < count; ++i) simulators.push_back(std::make_unique<jb::sim::Simulator>());
        for (const auto &simulator : simulators) std::cout << simulator->path() << '\n';
        std::cout.flush();
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
    } catch (const std::exception &e) {
        std::cerr << "jb_bench_sim_host: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
