#include "measure/resolve.h"

#include "engine/cancel.h"
#include "measure/host_text.h"
#include "measure/hosts_file.h"
#include "platform/platform.h"
#include "sorvane.h"

#include <atomic>
#include <new>
#include <string>
#include <unordered_map>

namespace {

// The system's look-ups of one call, shared with the thread that makes them.
// The thread may outlive the call (a look-up cannot be interrupted), so the
// job holds copies of the names, and whichever of the two lets go last frees
// it.
struct lookup_job {
    std::vector<std::string> names;
    bool from_file = false; // names looked up in hosts_file, not through the system
    std::string hosts_file;
    // Taken from the platform table when the job starts: a thread that
    // outlives the call reads nothing that is shared.
    int (*lookup_name)(const char*, uint32_t*, int*) = nullptr;
    int (*lookup_name_ipv6)(const char*, plat_address*) = nullptr;
    uint32_t family = SORVANE_RESOLVE_DEFAULT;
    std::vector<host_lookup> results;
    std::atomic<uint32_t> done{0};      // results[0 .. done) are final
    std::atomic<bool> abandoned{false}; // the call has returned: stop early
    std::atomic<int> holders{2};
};

void let_go(lookup_job* job) {
    if (job->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete job;
    }
}

// A hosts file is read on the thread as well: it may be a pipe, or on a
// disk that does not answer.
void look_up_in_file(lookup_job* job) {
    try {
        hosts_table table = read_hosts_file(job->hosts_file.c_str());
        for (size_t i = 0; i < job->names.size(); ++i) {
            auto found = table.find(lower_case(job->names[i].c_str()));
            if (found != table.end()) {
                job->results[i] = found->second;
            }
        }
    } catch (...) {
        // Out of memory: the names read as not found.
    }
    job->done.store(static_cast<uint32_t>(job->names.size()), std::memory_order_release);
}

// One name through the system, for the families the job asks for.
void look_up_name(const lookup_job& job, const char* name, host_lookup* result) {
    int ipv6_only = 0;
    if (job.family != SORVANE_RESOLVE_IPV6) {
        result->found = job.lookup_name(name, &result->address, &ipv6_only) == 1;
        result->ipv6_only = !result->found && ipv6_only != 0;
    }
    bool wants_ipv6 = job.family == SORVANE_RESOLVE_IPV6 || job.family == SORVANE_RESOLVE_BOTH ||
                      (job.family == SORVANE_RESOLVE_DEFAULT && result->ipv6_only);
    if (wants_ipv6) {
        result->found_ipv6 = job.lookup_name_ipv6(name, &result->address6) == 1;
    }
}

plat_thread_code PLAT_THREAD_ROUTINE look_up_names(void* argument) {
    auto* job = static_cast<lookup_job*>(argument);
    if (job->from_file) {
        look_up_in_file(job);
        let_go(job);
        return 0;
    }
    for (size_t i = 0; i < job->names.size(); ++i) {
        if (job->abandoned.load(std::memory_order_acquire)) {
            break;
        }
        look_up_name(*job, job->names[i].c_str(), &job->results[i]);
        job->done.store(static_cast<uint32_t>(i + 1), std::memory_order_release);
    }
    let_go(job);
    return 0;
}

double elapsed_ms(int64_t since) {
    return static_cast<double>(g_platform.counter_ticks() - since) * 1000.0 /
           static_cast<double>(g_platform.counter_frequency());
}

// Looks the names up on a thread (in the hosts file, or through the system)
// and waits for it within the bound; names it has not answered by then read
// unfinished.
std::vector<host_lookup> look_up_bounded(const std::vector<std::string>& names,
                                         const resolve_request& request, bool* cancelled) {
    std::vector<host_lookup> results(names.size());
    for (host_lookup& result : results) {
        result.finished = false;
    }
    if (names.empty()) {
        return results;
    }
    auto* job = new lookup_job();
    job->names = names;
    job->from_file = request.hosts_file != nullptr;
    job->hosts_file = job->from_file ? request.hosts_file : "";
    job->lookup_name = g_platform.lookup_name;
    job->lookup_name_ipv6 = g_platform.lookup_name_ipv6;
    job->family = request.family;
    job->results.resize(names.size());
    plat_thread thread = g_platform.thread_start(look_up_names, job);
    if (thread == nullptr) {
        delete job; // never looked up: every name reads unfinished
        return results;
    }
    g_platform.thread_detach(thread);
    uint32_t bound_ms =
        request.timeout_ms != 0 ? request.timeout_ms : uint32_t{SORVANE_DEFAULT_RESOLVE_MS};
    int64_t start = g_platform.counter_ticks();
    while (job->done.load(std::memory_order_acquire) < names.size()) {
        if (cancel_requested(request.cancel)) {
            *cancelled = true;
            break;
        }
        double left_ms = bound_ms - elapsed_ms(start);
        if (left_ms <= 0) {
            break;
        }
        g_platform.sleep_ms(left_ms < 2 ? 1 : 2);
    }
    job->abandoned.store(true, std::memory_order_release);
    uint32_t done = job->done.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < done; ++i) {
        results[i] = job->results[i];
        results[i].finished = true;
        // A hosts file's IPv6 entry is read here, through the platform the
        // call uses, not on the thread.
        if (!results[i].found_ipv6 && !results[i].ipv6_text.empty()) {
            results[i].found_ipv6 =
                parse_ipv6_literal(results[i].ipv6_text.c_str(), &results[i].address6);
        }
    }
    let_go(job);
    return results;
}

} // namespace

bool parse_ipv6_literal(const char* text, plat_address* address) {
    std::string literal(text);
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') {
        literal = literal.substr(1, literal.size() - 2);
    }
    plat_address read = {};
    if (g_platform.parse_ipv6(literal.c_str(), &read) != 1 || read.family != PLAT_AF_INET6) {
        return false;
    }
    *address = read;
    return true;
}

std::vector<host_lookup> resolve_hosts(const std::vector<const char*>& texts,
                                       const resolve_request& request, bool* cancelled) {
    *cancelled = false;
    std::vector<host_lookup> resolved(texts.size());
    // Each distinct name once: a name that does not resolve can take seconds.
    std::unordered_map<std::string, size_t> name_index;
    std::vector<std::string> names;
    std::vector<size_t> name_of(texts.size(), SIZE_MAX);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] == nullptr) {
            continue;
        }
        if (parse_dotted_quad(texts[i], &resolved[i].address)) {
            resolved[i].found = true;
            resolved[i].literal = true;
            continue;
        }
        if (looks_like_ipv6(texts[i])) {
            resolved[i].literal = true;
            resolved[i].found_ipv6 = parse_ipv6_literal(texts[i], &resolved[i].address6);
            continue;
        }
        auto inserted = name_index.emplace(texts[i], names.size());
        if (inserted.second) {
            names.push_back(texts[i]);
        }
        name_of[i] = inserted.first->second;
    }

    std::vector<host_lookup> answers = look_up_bounded(names, request, cancelled);
    if (!*cancelled) {
        for (host_lookup& answer : answers) {
            answer.finished = true; // past the bound a name counts as unresolved
        }
    }
    for (size_t i = 0; i < names.size(); ++i) {
        host_lookup& answer = answers[i];
        if (answer.finished && !answer.found && request.family != SORVANE_RESOLVE_IPV6) {
            uint32_t address = g_platform.parse_address(names[i].c_str());
            if (address != PLAT_ADDRESS_NONE) {
                answer.found = true;
                answer.ipv6_only = false;
                answer.address = address;
            }
        }
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        if (name_of[i] != SIZE_MAX) {
            resolved[i] = answers[name_of[i]];
        }
    }
    return resolved;
}
