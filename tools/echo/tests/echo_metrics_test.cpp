// The metrics endpoint's answers to request heads, and its text.
#include "engine/echo_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace echo;

namespace {

int status_of(const std::string& answer) {
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::stoi(answer.substr(9, 3)) : 0;
}

TEST(EchoMetrics, OnlyAGetOfMetricsIsAnsweredAndTheBodyOnlyThen) {
    const struct {
        const char* head;
        int status;
    } rows[] = {
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"GET /metrics?x=1 HTTP/1.0\r\n\r\n", 200},
        {"HEAD /metrics HTTP/1.1\r\n\r\n", 405},
        {"POST /metrics HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 405},
        {"get /metrics HTTP/1.1\r\n\r\n", 405},
        {"GET / HTTP/1.1\r\n\r\n", 404},
        {"GET /metricsx HTTP/1.1\r\n\r\n", 404},
        {"GET /metrics HTTP/1.1\nHost: x\n\n", 400},
        {"GET /metrics HTTP/1.1\r\nX: 1\nY: 2\r\n\r\n", 400},
        {"GET /metrics\r\n\r\n", 400},
        {"GET /metrics FTP/1.1\r\n\r\n", 400},
        {"\r\n\r\n", 400},
    };
    for (const auto& row : rows) {
        int bodies = 0;
        const std::string answer = metrics_answer(row.head, [&bodies] {
            ++bodies;
            return std::string("m 1\n");
        });
        EXPECT_EQ(status_of(answer), row.status) << row.head;
        EXPECT_EQ(bodies, row.status == 200 ? 1 : 0) << row.head;
        EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << row.head;
        const size_t end = answer.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos);
        const size_t length = answer.find("Content-Length: ");
        ASSERT_NE(length, std::string::npos);
        EXPECT_EQ(std::stoul(answer.substr(length + 16)), answer.size() - end - 4) << row.head;
    }
}

TEST(EchoMetrics, EveryCounterOfEachListenerAndTheTotalsAppear) {
    counters a, b;
    a.received = 5;
    a.echoed = 3;
    a.dropped_by(drop_reason::stamp_drift) = 2;
    b.received = 7;
    b.dropped_by(drop_reason::foreign_limit) = 1;
    const std::string text =
        metrics_text({endpoint{0x7F000002u, 7007}, endpoint{0x7F000003u, 7}}, {a, b});
    for (const char* line : {
             "sorvane_echo_received_total{listener=\"127.0.0.2:7007\"} 5\n",
             "sorvane_echo_received_total{listener=\"127.0.0.3:7\"} 7\n",
             "sorvane_echo_received_total{listener=\"total\"} 12\n",
             "sorvane_echo_echoed_bytes_total{listener=\"total\"} 0\n",
             "sorvane_echo_dropped_total{listener=\"127.0.0.2:7007\",reason=\"stamp-drift\"} 2\n",
             "sorvane_echo_dropped_total{listener=\"total\",reason=\"foreign-limit\"} 1\n",
             "sorvane_echo_dropped_total{listener=\"total\",reason=\"too-large\"} 0\n",
             "# TYPE sorvane_echo_dropped_total counter\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // Each counter that is not a drop once per listener and once in all, each drop reason too.
    size_t fields = 0;
    counter_fields(&fields);
    size_t samples = 0;
    for (size_t at = 0; (at = text.find("} ", at)) != std::string::npos; ++at) {
        ++samples;
    }
    EXPECT_EQ(samples, (fields + drop_reason_count) * 3);
}

} // namespace
