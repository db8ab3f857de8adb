/*
 * Carries jobs and results over the pipes between the exporter and a worker, and runs the worker's
 * side. A job is a head followed by fixed-size endpoint records; a result is a head, the reports,
 * then the number of outcome lists and each list behind its own count. A reader must take the
 * parts in exactly the order its writer sends them. After a false return the place in the pipe is
 * unknown, so neither side reads on: the worker leaves its loop and the exporter ends the worker.
 */
#include "exporter/worker.h"

#include "domain/ipv6_text.h"
#include "measurement/resolve.h"
#include "platform/os.h"

#include <sorvane.h>

#include <algorithm>
#include <cstring>

namespace probe {

namespace {

// Marks each block, so that a stray byte is never read as a count.
constexpr uint32_t job_mark = 0x534A4F42u;    // "SJOB"
constexpr uint32_t result_mark = 0x53524553u; // "SRES"
// More endpoints than an exporter's request may name (2000), with room for
// a shared run of many.
constexpr uint32_t most_endpoints = 1u << 20;

struct job_head {
    uint32_t mark;
    int32_t rounds;
    uint32_t kernel_stamps;
    uint32_t count;
};

struct result_head {
    uint32_t mark;
    int32_t rounds;
    int32_t status;
    uint32_t reports;
    sorvane_measurement entry; // its reports pointer null
};

// A probe's outcomes are at most its first reply and a few copies; beyond
// this many a count is not a result of the entry.
uint64_t most_outcomes(int rounds) {
    // For 10 rounds this allows 10 x 5 x 64 + 64 = 3,264 outcomes. Widening before the
    // multiplication keeps the product from overflowing an int.
    return static_cast<uint64_t>(rounds) * 5 * 64 + 64;
}

} // namespace

// Worker and exporter both build this list from the same endpoints, so an id means the same
// endpoint on either side. The size is read before the push, which makes the first id 1.
std::vector<listed_target> listed_endpoints(const std::vector<endpoint>& endpoints) {
    std::vector<listed_target> listed;
    listed.reserve(endpoints.size());
    for (const endpoint& key : endpoints) {
        listed_target target;
        target.id = static_cast<uint32_t>(listed.size() + 1);
        target.host = endpoint_address_text(key);
        target.port = key.port;
        listed.push_back(target);
    }
    return listed;
}

namespace {

// One endpoint of a job as it goes through the pipe.
struct job_endpoint {
    uint16_t family; // SORVANE_FAMILY_IPV4 or SORVANE_FAMILY_IPV6
    uint16_t port;
    uint8_t address[16];
    uint8_t zone_length;
    char zone[max_zone_length];
};

job_endpoint on_the_wire(const endpoint& key) {
    // Zeroed first, so that the bytes after a short zone are set. The zone has no terminator;
    // zone_length alone says where it ends.
    job_endpoint wire = {};
    wire.family = key.ipv6 ? SORVANE_FAMILY_IPV6 : SORVANE_FAMILY_IPV4;
    wire.port = key.port;
    std::memcpy(wire.address, key.address.data(), sizeof wire.address);
    wire.zone_length = static_cast<uint8_t>(std::min(key.zone.size(), sizeof wire.zone));
    std::memcpy(wire.zone, key.zone.data(), wire.zone_length);
    return wire;
}

// False for anything but what on_the_wire writes of a sound endpoint.
bool from_the_wire(const job_endpoint& wire, endpoint* key) {
    if (wire.family != SORVANE_FAMILY_IPV4 && wire.family != SORVANE_FAMILY_IPV6) {
        return false;
    }
    // Must come before the string below is built from this length, which could otherwise read past
    // the array.
    if (wire.zone_length > sizeof wire.zone) {
        return false;
    }
    *key = endpoint();
    key->ipv6 = wire.family == SORVANE_FAMILY_IPV6;
    key->port = wire.port;
    std::memcpy(key->address.data(), wire.address, sizeof wire.address);
    std::string zone(wire.zone, wire.zone_length);
    if (!key->ipv6) {
        return zone.empty() && std::all_of(key->address.begin() + 4, key->address.end(),
                                           [](uint8_t byte) { return byte == 0; });
    }
    // The zone is read as an address text reads it, so that only a sound one passes.
    ipv6_bytes read;
    std::string read_zone;
    // With the zone eth0 the text ends in %eth0 and must parse back to eth0; a zone that comes
    // back different, or does not parse, is refused. The address bytes parsed along with it are
    // dropped, since key->address already holds them.
    std::string text = ipv6_text(key->address) + (zone.empty() ? "" : "%" + zone);
    if (!parse_ipv6_text(text, &read, &read_zone) || read_zone != zone) {
        return false;
    }
    key->zone = zone;
    return true;
}

} // namespace

bool write_job(int fd, const worker_job& job) {
    job_head head = {job_mark, job.rounds, job.timestamps == timestamp_source::kernel ? 1u : 0u,
                     static_cast<uint32_t>(job.endpoints.size())};
    std::vector<job_endpoint> wire;
    wire.reserve(job.endpoints.size());
    for (const endpoint& key : job.endpoints) {
        wire.push_back(on_the_wire(key));
    }
    return write_all(fd, &head, sizeof head) &&
           write_all(fd, wire.data(), wire.size() * sizeof(job_endpoint));
}

// On false the job may be half filled and must not be used.
bool read_job(int fd, worker_job* job) {
    job_head head = {};
    // The count is bounded before the vector is sized by it, so a broken head cannot ask for a
    // huge allocation.
    if (!read_all(fd, &head, sizeof head) || head.mark != job_mark || head.count > most_endpoints ||
        head.rounds < 1 || head.rounds > SORVANE_MAX_ROUNDS) {
        return false;
    }
    job->rounds = head.rounds;
    job->timestamps = head.kernel_stamps != 0 ? timestamp_source::kernel : timestamp_source::user;
    std::vector<job_endpoint> wire(head.count);
    if (!read_all(fd, wire.data(), wire.size() * sizeof(job_endpoint))) {
        return false;
    }
    job->endpoints.resize(head.count);
    for (size_t i = 0; i < wire.size(); ++i) {
        if (!from_the_wire(wire[i], &job->endpoints[i])) {
            return false;
        }
    }
    return true;
}

bool write_entry_result(int fd, const entry_result& made) {
    result_head head = {};
    head.mark = result_mark;
    head.rounds = made.rounds;
    head.status = made.status;
    head.reports = static_cast<uint32_t>(made.reports.size());
    head.entry = made.entry;
    // A pointer of the worker means nothing in the exporter; the reports follow as a block of
    // their own.
    head.entry.reports = nullptr;
    if (!write_all(fd, &head, sizeof head) ||
        !write_all(fd, made.reports.data(), made.reports.size() * sizeof(sorvane_target_report))) {
        return false;
    }
    uint32_t lists = static_cast<uint32_t>(made.outcomes.size());
    if (!write_all(fd, &lists, sizeof lists)) {
        return false;
    }
    for (const std::vector<probe_outcome>& outcomes : made.outcomes) {
        uint32_t count = static_cast<uint32_t>(outcomes.size());
        if (!write_all(fd, &count, sizeof count) ||
            !write_all(fd, outcomes.data(), outcomes.size() * sizeof(probe_outcome))) {
            return false;
        }
    }
    return true;
}

bool read_entry_result(int fd, const worker_job& job, entry_result* made) {
    result_head head = {};
    // Equal rounds tie the result to the job it answers. The bound on reports grows with the job:
    // three endpoints allow at most six.
    if (!read_all(fd, &head, sizeof head) || head.mark != result_mark ||
        head.reports > 2 * job.endpoints.size() || head.rounds != job.rounds) {
        return false;
    }
    made->rounds = head.rounds;
    made->status = head.status;
    // The reports pointer in this copy is null; the records are in made->reports.
    made->entry = head.entry;
    made->reports.resize(head.reports);
    uint32_t lists = 0;
    if (!read_all(fd, made->reports.data(), head.reports * sizeof(sorvane_target_report)) ||
        !read_all(fd, &lists, sizeof lists) || lists > 2 * job.endpoints.size()) {
        return false;
    }
    made->outcomes.resize(lists);
    for (std::vector<probe_outcome>& outcomes : made->outcomes) {
        uint32_t count = 0;
        if (!read_all(fd, &count, sizeof count) || count > most_outcomes(job.rounds)) {
            return false;
        }
        outcomes.resize(count);
        if (!read_all(fd, outcomes.data(), count * sizeof(probe_outcome))) {
            return false;
        }
    }
    return true;
}

// Each job read is answered by one result before the next is read. A closed pipe and a malformed
// job both end the loop with status 0; status 1 means a result could not be written.
int run_worker() {
    int input = -1;
    int output = -1;
    become_child(&input, &output);
    worker_job job;
    while (read_job(input, &job)) {
        entry_result made =
            call_entry(listed_endpoints(job.endpoints), job.rounds, nullptr, false, job.timestamps);
        if (!write_entry_result(output, made)) {
            return 1;
        }
    }
    return 0;
}

} // namespace probe
