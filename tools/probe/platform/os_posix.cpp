/*
 * Implements the operating system layer with POSIX and Linux calls: name look-ups through
 * getaddrinfo, the descriptor limit, child processes and block transfers over pipes.
 * start_own_child makes two pipes and has spawn_child put their far ends on the child's standard
 * streams; the parent keeps the near ends in child_process until end_child. In the child,
 * become_child hands the work its two descriptors. write_all and read_all then move whole blocks,
 * and wait_readable tells which pipes have something to read.
 */
#include "platform/os.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

// POSIX has programs declare this themselves; it is passed on so that the child gets the parent's
// environment.
extern char** environ;

namespace probe {

void* alloc_target_block(size_t size) {
    return std::malloc(size);
}

void release_target_block(void* block) {
    std::free(block);
}

// The first address of `family` the name has, into *found (its IPv4
// address, or its IPv6 one and zone).
static bool look_up(const std::string& host, int family, host_address* found) {
    addrinfo hints = {};
    hints.ai_family = family;
    // Naming one socket type keeps getaddrinfo from listing each address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* entries = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &entries) != 0) {
        return false;
    }
    bool ok = false;
    // The loop ends at the first usable entry, so the resolver's own order decides which address
    // is measured.
    for (const addrinfo* entry = entries; entry != nullptr && !ok; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET6 && family == AF_INET6 &&
            entry->ai_addrlen >= sizeof(sockaddr_in6)) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            std::memcpy(found->address6.data(), &in6->sin6_addr, 16);
            // The zone is the interface index as text: scope 2 becomes "2", and 0 means that the
            // address has no zone.
            found->zone = in6->sin6_scope_id != 0 ? std::to_string(in6->sin6_scope_id) : "";
            ok = true;
        } else if (entry->ai_family == AF_INET && family == AF_INET &&
                   entry->ai_addrlen >= sizeof(sockaddr_in)) {
            std::memcpy(&found->address,
                        &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr, 4);
            ok = true;
        }
    }
    freeaddrinfo(entries);
    return ok;
}

// Tries the IPv4 name look-up, then the dotted-decimal text, then IPv6; asking for ipv6 skips the
// first two. With ipv4 the IPv6 look-up still runs, but only its success is kept, as ipv6_only.
static host_address look_up_host(const std::string& host, look_up_family family) {
    host_address result;
    if (family != look_up_family::ipv6) {
        if (look_up(host, AF_INET, &result)) {
            return result;
        }
        result.address = parse_ipv4_text(host);
        if (result.address != address_none ||
            host.find_first_not_of("0123456789.") == std::string::npos) {
            return result;
        }
    }
    host_address ipv6;
    bool found = look_up(host, AF_INET6, &ipv6);
    if (family == look_up_family::ipv4) {
        result.ipv6_only = found;
        return result;
    }
    // After a failed look-up this is still a default host_address, with address_none and no IPv6,
    // which means not resolved.
    ipv6.has_ipv6 = found;
    return ipv6;
}

std::vector<host_address> look_up_hosts(const std::vector<std::string>& hosts,
                                        look_up_family family) {
    std::vector<host_address> addresses;
    addresses.reserve(hosts.size());
    for (const std::string& host : hosts) {
        addresses.push_back(look_up_host(host, family));
    }
    return addresses;
}

uint32_t parse_ipv4_text(const std::string& text) {
    return inet_addr(text.c_str());
}

long open_file_limit() {
    rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    return static_cast<long>(limit.rlim_cur);
}

void raise_open_file_limit(long wanted) {
    rlimit limit = {};
    // The limit is only ever raised: a soft limit already at or above `wanted` stays.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur >= static_cast<rlim_t>(wanted)) {
        return;
    }
    // A process may lift its soft limit up to the hard one without privileges. Wanting 4096 under
    // a hard limit of 1024 gives 1024.
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY
                         ? static_cast<rlim_t>(wanted)
                         : std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
    // A refusal is not reported; open_file_limit() tells what limit is in force afterwards.
    setrlimit(RLIMIT_NOFILE, &limit);
}

namespace {

// Setting the descriptor to -1 makes a second call harmless, so a number the system has since
// reused is not closed.
void close_if_open(int* fd) {
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// The spawn's settings: both pipes onto the standard streams, every other
// descriptor closed, no blocked signal (the exporter blocks its stop
// signals in every thread).
bool spawn_child(const char* argument, int input, int output, pid_t* pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // File actions run in the order they are added. Both pipe ends must be copied onto the
    // standard streams before the closing step below removes the originals.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so a parent that ignores SIGPIPE would pass
    // that on; the child starts with the default action.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char name[] = "sorvane-probe";
    // argv needs writable strings, so the argument is copied; the copy must live until posix_spawn
    // returns.
    std::string given = argument;
    char* argv[] = {name, &given[0], nullptr};
    // The executable's own path names the child as the program in process
    // lists; /proc/self/exe when the file has gone since it started.
    char path[4096] = "/proc/self/exe";
    // readlink does not terminate the text, hence the byte kept free for it. A failure gives -1,
    // which leaves an empty path for the check below to replace.
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    if (length <= 0 || access(path, X_OK) != 0) {
        std::strcpy(path, "/proc/self/exe");
    }
    int failed = posix_spawn(pid, path, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns its error instead of setting errno. It is stored after the clean-up
    // calls so that they cannot overwrite what start_own_child reads.
    errno = failed;
    return failed == 0;
}

} // namespace

bool start_own_child(const char* argument, child_process* out, std::string* error) {
    int to_child[2] = {-1, -1};
    int from_child[2] = {-1, -1};
    pid_t pid = -1;
    // The chain stops at the first failure, leaving errno from that step and -1 in any pipe not
    // yet made. O_CLOEXEC keeps these descriptors out of other programs started meanwhile.
    bool started = pipe2(to_child, O_CLOEXEC) == 0 && pipe2(from_child, O_CLOEXEC) == 0 &&
                   spawn_child(argument, to_child[0], from_child[1], &pid);
    // Saved at once, because the closes below may change errno.
    int reason = errno;
    // The child has its own copies of these ends. If the parent kept the write end of from_child,
    // it would never see end of file when the child exits.
    close_if_open(&to_child[0]);
    close_if_open(&from_child[1]);
    if (!started) {
        close_if_open(&to_child[1]);
        close_if_open(&from_child[0]);
        *error = std::strerror(reason);
        return false;
    }
    out->id = pid;
    out->to_child = to_child[1];
    out->from_child = from_child[0];
    return true;
}

void end_child(child_process* child) {
    // The check matters: kill() with -1 would signal every process the user may reach.
    if (child->id > 0) {
        kill(static_cast<pid_t>(child->id), SIGKILL);
        // Collecting the exit status keeps a zombie from staying behind; a wait interrupted by a
        // signal is repeated.
        while (waitpid(static_cast<pid_t>(child->id), nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    child->id = -1;
    close_if_open(&child->to_child);
    close_if_open(&child->from_child);
}

void become_child(int* input, int* output) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::signal(SIGINT, SIG_IGN);
    *input = STDIN_FILENO;
    *output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Must follow the copy above: dup2 closes the pipe on standard output, and the duplicate,
    // numbered 3 or higher, is then the only way to it.
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

bool write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t written = write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        // A pipe may take only part of the block, so the next round goes on from the first
        // unwritten byte.
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

bool read_all(int fd, void* data, size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        ssize_t got = read(fd, bytes, size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file. A block cut short also gives false, with the bytes read so far
        // already in `data`.
        if (got <= 0) {
            return false;
        }
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

std::vector<size_t> wait_readable(const std::vector<int>& fds, int timeout_ms) {
    std::vector<pollfd> entries;
    entries.reserve(fds.size());
    for (int fd : fds) {
        entries.push_back(pollfd{fd, POLLIN, 0});
    }
    std::vector<size_t> ready;
    // An error or an interrupting signal gives an empty list, just like a timeout. A negative
    // timeout waits without limit.
    if (poll(entries.data(), entries.size(), timeout_ms) > 0) {
        for (size_t i = 0; i < entries.size(); ++i) {
            // Any event counts, not only POLLIN: a hang-up must be reported too, so that the
            // caller reads and finds the end.
            if (entries[i].revents != 0) {
                ready.push_back(i);
            }
        }
    }
    return ready;
}

bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) == 1;
}

int stderr_columns() {
    winsize size = {};
    // A terminal may report 0 columns when its size was never set, which counts as unknown.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

} // namespace probe
