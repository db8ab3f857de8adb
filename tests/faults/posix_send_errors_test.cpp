// The POSIX send's translation of sendto's errors, through a link-time wrap
// of sendto (this executable links with -Wl,--wrap=sendto, so the platform
// layer's call lands in __wrap_sendto below). A transient error must leave
// the target usable ("timed out": the sender moves on to the next probe); any
// other error must drop it ("failed"), or the run would keep sending to a
// target that can never be reached.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <sys/socket.h>

namespace {

// The error the next sendto fails with; 0 makes it succeed.
int g_send_error = 0;
int g_sendto_calls = 0;

} // namespace

extern "C" ssize_t __wrap_sendto(int, const void*, size_t size, int, const sockaddr*, socklen_t) {
    ++g_sendto_calls;
    if (g_send_error == 0) {
        // A success says nothing through errno, whatever it holds.
        errno = EINVAL;
        return static_cast<ssize_t>(size);
    }
    errno = g_send_error;
    return -1;
}

namespace {

struct send_case {
    const char* name;
    int error; // 0: sendto succeeds
    plat_send_result expected;
};

void PrintTo(const send_case& c, std::ostream* out) {
    *out << c.name;
}

class PosixSendErrors : public ::testing::TestWithParam<send_case> {};

TEST_P(PosixSendErrors, MapToTheSendResult) {
    const send_case& c = GetParam();
    g_send_error = c.error;
    g_sendto_calls = 0;
    const uint8_t datagram[8] = {0x46, 0x18, 0, 0, 1, 2, 3, 4};
    ipv4_socket_address destination = {};
    destination.family = PLAT_AF_INET;
    destination.port = plat_htons(7);
    destination.address = plat_htonl(0x7F000002);

    plat_send_result result =
        platform_defaults().udp_send(12345, datagram, sizeof(datagram), &destination);

    EXPECT_EQ(g_sendto_calls, 1);
    EXPECT_EQ(result, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Errno, PosixSendErrors,
                         ::testing::Values(send_case{"EAGAIN", EAGAIN, PLAT_SEND_TIMED_OUT},
                                           send_case{"EWOULDBLOCK", EWOULDBLOCK,
                                                     PLAT_SEND_TIMED_OUT},
                                           send_case{"EINTR", EINTR, PLAT_SEND_TIMED_OUT},
                                           send_case{"ETIMEDOUT", ETIMEDOUT, PLAT_SEND_TIMED_OUT},
                                           send_case{"EINVAL", EINVAL, PLAT_SEND_FAILED},
                                           send_case{"EACCES", EACCES, PLAT_SEND_FAILED},
                                           send_case{"ENETUNREACH", ENETUNREACH, PLAT_SEND_FAILED},
                                           send_case{"Success", 0, PLAT_SEND_OK}),
                         [](const ::testing::TestParamInfo<send_case>& row_info) {
                             return std::string(row_info.param.name);
                         });

} // namespace
