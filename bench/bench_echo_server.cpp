// A stand-alone echo for the benchmark scripts.
//
//   bench_echo_server ADDRESS PORT SECONDS
//
// ADDRESS 0.0.0.0 answers on every local address from the address probed
// (Linux). PORT 0 lets the system choose; the port is printed on stdout.
// Exits after SECONDS.
#include "bench_echo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_echo_server ADDRESS PORT SECONDS\n");
        return 2;
    }
    bench_echo echo;
    auto wanted = static_cast<uint16_t>(std::atoi(argv[2]));
    uint16_t port = std::strcmp(argv[1], "0.0.0.0") == 0 ? echo.listen_any(wanted)
                                                         : echo.listen_on({argv[1]}, wanted);
    if (port == 0) {
        std::fprintf(stderr, "cannot bind %s:%s\n", argv[1], argv[2]);
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(port));
    std::fflush(stdout);
    echo.start();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[3])));
    echo.stop();
    return 0;
}
