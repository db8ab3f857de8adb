/*
 * Turns the command line into a checked config, or into an exit status with a message on stderr.
 * The declare functions register the options with CLI11, which stores what the user typed as raw
 * text in one given_options. The read functions then convert that text, check ranges and fill the
 * config, stopping at the first error. Their order matters: the burst needs the rate already read,
 * and the listeners need the global impairments. The --listen grammar has its own parser, which
 * the --metrics address goes through as well. The caller's config is written only when everything
 * has passed.
 */
#include "cli/echo_options.h"
#include "decision/echo_recent.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifndef SORVANE_ECHO_VERSION
// Used when the build defines no version; it is what --version prints after the program name.
#define SORVANE_ECHO_VERSION "unknown"
#endif

namespace echo {

namespace {

// Upper bound in milliseconds, one minute, shared by the global --delay and --jitter and by the
// same settings inside --listen.
constexpr double max_delay_ms = 60000;

// Decimal text only ("12", "0.5"): no signs, exponents, hex, "nan" or
// "inf", so that no spelling can slip past the range check.
bool parse_decimal(const std::string& text, double low, double high, double* value) {
    // Without a dot, substr takes the whole text and the fraction counts as "0". Digits are needed
    // on both sides of a dot, so "5." and ".5" are both refused, while "5" and "0.5" pass.
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "0" : text.substr(dot + 1);
    auto digits = [](const std::string& part) {
        // An empty part fails here, which is how an empty text is refused. The 20 digits are a
        // limit for each side of the dot separately.
        return !part.empty() && part.size() <= 20 &&
               part.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(whole) || !digits(fraction)) {
        return false;
    }
    // strtod reports a range error through errno but does not clear it on success, so an older
    // error would otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    // Both bounds are inclusive. The end check also catches a locale whose decimal mark is not a
    // dot: strtod would stop at the dot of "0.5" and the text is refused instead of being read as
    // 0. The caller's value stays untouched on failure.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed) || parsed < low ||
        parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// Reads a whole number from 0 to high, without going through a double, so all 64 bits are kept.
// The digit check comes first because strtoull itself would take leading spaces and a sign,
// turning "-1" into a huge value. The largest 64-bit number has 20 digits; a larger one of that
// length is caught by errno.
bool parse_whole(const std::string& text, uint64_t high, uint64_t* value) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// Quotes user text for a message and cuts it after 40 characters, so a very long argument does not
// flood the error line.
std::string shown(const std::string& text) {
    return "'" + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + "'";
}

// Writes a number without trailing zeros, so 60000 gives "60000" and 0.5 gives "0.5". The results
// also serve as option defaults that parse_decimal reads back, and it refuses exponents: a default
// must therefore lie in the range where %.15g writes none, from 0.0001 to below 1e15, or be 0.
std::string plain(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Gives back 2, the status parse_options returns for every rejected command line.
int fail(const std::string& message) {
    std::cerr << "sorvane-echo: " << message << "\n";
    return 2;
}

// An option that takes a number, declared once: its name, its place and
// text in --help, the range it is checked against, and the text given (its
// default until the command line gives another).
struct number_option {
    // The entries are filled by position in the declare functions, so a new or moved field means
    // changing each of those lists.
    const char* name;
    const char* type_name;
    std::string help;
    // CLI11 holds a reference to this string and overwrites it while parsing, so the option must
    // stay at its address until parsing is over.
    std::string text;
    // Also the lower end of the range printed in error messages. Where it is 0 itself, 0 is an
    // ordinary value and needs no flag.
    double low; // smallest value other than an allowed 0
    double high;
    bool zero_turns_off; // 0 is allowed and turns a defence off
    // Text for the warning when 0 is chosen; null where 0 deserves none, as with --stats-interval.
    const char* off_warning;
};

// Checks one option's text, whether typed or default, and stores the number only on success.
// Parsing starts from 0 rather than from low so that an allowed 0 gets as far as the second test.
// With low 0.01 and zero_turns_off set, "0" passes, "0.005" parses but is refused, and "0.01"
// passes.
bool read_number(const number_option& option, double* value, std::string* error,
                 std::vector<std::string>* warnings) {
    double parsed = 0;
    bool ok = parse_decimal(option.text, 0, option.high, &parsed) &&
              (parsed >= option.low || (parsed == 0 && option.zero_turns_off));
    if (!ok) {
        // The range text is built from the same fields as the check, so the message follows when a
        // bound is changed.
        char range[96];
        std::snprintf(range, sizeof range, "a number from %.15g to %.15g%s", option.low,
                      option.high, option.zero_turns_off ? ", or 0 to turn it off" : "");
        *error = std::string(option.name) + ": " + shown(option.text) + " is not " + range;
        return false;
    }
    // The value is compared, not the text, so "0.0" warns just like "0".
    if (parsed == 0 && option.off_warning != nullptr) {
        warnings->push_back(std::string(option.name) + " 0: " + option.off_warning);
    }
    *value = parsed;
    return true;
}

} // namespace

namespace {

// "ADDR", "ADDR:PORT", "[IPV6]" or "[IPV6]:PORT" into the address text and
// the port text (empty: none given).
bool split_listen(const std::string& where, std::string* address, std::string* port, bool* has_port,
                  std::string* problem) {
    *has_port = false;
    // Bracketed form: "[::1]:7007" gives the address "::1" and the port "7007", and "[::1]" gives
    // no port.
    if (!where.empty() && where[0] == '[') {
        const size_t close = where.find(']');
        if (close == std::string::npos) {
            *problem = "no ']' after the IPv6 address";
            return false;
        }
        *address = where.substr(1, close - 1);
        // What follows the bracket must be empty or start with a colon; the colon itself is
        // dropped from the port text.
        const std::string rest = where.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            *problem = "text after ']' that is not :PORT";
            return false;
        }
        *has_port = !rest.empty();
        *port = *has_port ? rest.substr(1) : "";
        if (address->find(':') == std::string::npos) {
            *problem = "brackets around what is not an IPv6 address";
            return false;
        }
        return true;
    }
    // Without brackets "::1:7" could be one address or "::1" with port 7, so more than one colon
    // is an error rather than a guess.
    if (std::count(where.begin(), where.end(), ':') > 1) {
        *problem = "an IPv6 address goes in brackets: [ADDR] or [ADDR]:PORT";
        return false;
    }
    const size_t colon = where.find(':');
    *address = where.substr(0, colon);
    *has_port = colon != std::string::npos;
    *port = *has_port ? where.substr(colon + 1) : "";
    return true;
}

// An IPv6 address with an optional %SCOPE: a number, or an interface name
// the socket layer looks up when the listener is opened.
bool parse_listen_address(const std::string& text, ip_address* address, std::string* scope_name) {
    // Cleared first, so an empty name on return means that no interface has to be looked up, also
    // when the caller reuses the string.
    scope_name->clear();
    const size_t percent = text.find('%');
    // A scope belongs to IPv6 alone. Text with no percent sign or no colon goes to parse_ip whole,
    // which decides whether it is an address.
    if (percent == std::string::npos || text.find(':') == std::string::npos) {
        return parse_ip(text, address);
    }
    const std::string scope = text.substr(percent + 1);
    const bool numeric =
        !scope.empty() && scope.find_first_not_of("0123456789") == std::string::npos;
    // A numeric scope stays in the text, so parse_ip receives "fe80::1%2" complete and scope_name
    // stays empty.
    if (numeric) {
        return parse_ip(text, address);
    }
    // An interface name: letters, digits and a few marks, as the systems allow.
    const bool name_ok =
        !scope.empty() && scope.size() < 16 &&
        scope.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-@") == std::string::npos;
    // The scope name is cut off before parsing, as it travels separately in scope_name. Names of 1
    // to 15 characters pass, and an address that counts as IPv4 is refused with one.
    if (!name_ok || !parse_ipv6(text.substr(0, percent), address) || is_ipv4(*address)) {
        return false;
    }
    *scope_name = scope;
    return true;
}

} // namespace

// Reads ADDR[:PORT][,key=value...] in that order: the part before the first comma is the endpoint,
// the rest are settings. All of it goes into a local result, so the caller's listener is unchanged
// when false is returned and error holds the reason.
bool parse_listen(const std::string& text, listener_config* listener, std::string* error) {
    listener_config result;
    size_t comma = text.find(',');
    std::string where = text.substr(0, comma);
    std::string address_text, port_text, problem;
    bool has_port = false;
    if (!split_listen(where, &address_text, &port_text, &has_port, &problem)) {
        *error = "bad address in --listen " + shown(text) + ": " + problem;
        return false;
    }
    if (!parse_listen_address(address_text, &result.local.address, &result.scope_name)) {
        *error = "not an IPv4 or IPv6 address in --listen " + shown(text);
        // The extra note is added only for text without a colon, where a leading zero in a dotted
        // part may be what made the address fail.
        if (address_text.find(':') == std::string::npos && has_leading_zero(address_text)) {
            *error += leading_zero_note;
        }
        return false;
    }
    // Stands unless a port was written. An explicit port 0 replaces it and is accepted here;
    // read_metrics refuses it for its own use.
    result.local.port = default_port;
    if (has_port) {
        uint64_t port = 0;
        if (!parse_whole(port_text, 65535, &port)) {
            *error = "bad port in --listen " + shown(text);
            return false;
        }
        result.local.port = static_cast<uint16_t>(port);
    }
    // Each round handles the item after one comma and moves on to the next; npos after the last
    // item ends the loop.
    while (comma != std::string::npos) {
        size_t next = text.find(',', comma + 1);
        std::string item =
            text.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        comma = next;
        // An item without "=" gets an empty value, which parse_decimal refuses. A trailing comma
        // leaves an empty key, which is reported as an unknown setting.
        size_t equals = item.find('=');
        std::string key = item.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        // The two pointers lead into result: where the number goes, and the flag that records it
        // was given. The checks after the chain are then shared by all keys.
        double* field = nullptr;
        bool* given = nullptr;
        // Limit for the two settings in milliseconds; the two shares lower it to 100 percent.
        double limit = max_delay_ms;
        if (key == "delay") {
            field = &result.imp.delay_ms;
            given = &result.has_delay;
        } else if (key == "jitter") {
            field = &result.imp.jitter_ms;
            given = &result.has_jitter;
        } else if (key == "loss") {
            field = &result.imp.loss_percent;
            given = &result.has_loss;
            limit = 100;
        } else if (key == "duplicate") {
            field = &result.imp.duplicate_percent;
            given = &result.has_duplicate;
            limit = 100;
        } else {
            *error = "unknown setting " + shown(key) + " in --listen " + shown(text) +
                     " (known: delay, jitter, loss, duplicate)";
            return false;
        }
        // The flag is tested first, so a second "delay=" is an error even with the same value. The
        // flag is raised only after a good parse, and fill_impairments later relies on it.
        if (*given || !parse_decimal(value, 0, limit, field)) {
            *error = "bad or repeated " + key + " in --listen " + shown(text);
            return false;
        }
        *given = true;
    }
    *listener = result;
    return true;
}

namespace {

// Group titles are headings in --help; options declared with the same text are listed together.
const char* const budget_group = "Budget (what forged traffic can make it send)";
const char* const loops_group = "Loops (forged datagrams that set two services talking)";
const char* const impairments_group =
    "Impairments (for demos and tests; defaults for every --listen)";

// What the command line gave, as text, before it is checked.
struct given_options {
    // Filled by CLI11 through references, so this struct must neither move nor die between the
    // declare calls and the end of parsing.
    std::vector<std::string> listens;
    std::vector<std::string> allows;
    std::string user;
    bool all_counters = false;
    std::string metrics;
    std::string seed;
    number_option rate, burst, bytes, total_rate, total_bytes, max_size, ipv6_prefix;
    number_option loop_memory, exchange, foreign, drift;
    number_option min_port, stats;
    number_option delay, jitter, loss, duplicate;
    // The options whose presence matters, not only their text.
    CLI::Option* burst_option = nullptr;
    // These pointers are set by the declare functions and belong to the CLI::App, so they are
    // usable only after declaration and while the app lives. Their count tells an option given
    // with empty text from one not given.
    CLI::Option* user_option = nullptr;
    CLI::Option* metrics_option = nullptr;
    CLI::Option* seed_option = nullptr;
};

// "{}" in an option's help stands for its default, the text it starts with.
void add_number(CLI::App* app, number_option* option, const char* group = nullptr) {
    // A copy is changed, so the option's own help keeps its mark. Only the first "{}" is replaced,
    // and a help text without one is used as it is.
    std::string help = option->help;
    const size_t mark = help.find("{}");
    if (mark != std::string::npos) {
        help.replace(mark, 2, option->text);
    }
    // The text is bound as a string, not as a number, so CLI11 accepts whatever is typed and
    // read_number judges it later. Defaults take the same path and must pass the same checks.
    CLI::Option* added =
        app->add_option(option->name, option->text, help)->type_name(option->type_name);
    if (group != nullptr) {
        added->group(group);
    }
}

// Built as text so that the default listener goes through parse_listen like one from the command
// line.
std::string default_listen() {
    return "0.0.0.0:" + std::to_string(default_port);
}

void declare_general(CLI::App* app, given_options* g) {
    app->add_option("--listen", g->listens,
                    "ADDR[:PORT][,delay=MS][,jitter=MS][,loss=PERCENT][,duplicate=PERCENT]; "
                    "repeatable; default " +
                        default_listen() +
                        ". IPv6 in brackets: [::1]:7007, [fe80::1%eth0]:7; [::] is IPv6 only. "
                        "Port 0 picks a free port. Settings after the address impair this "
                        "listener only")
        ->type_name("ADDR[:PORT][,SETTINGS]");
    app->add_option("--allow", g->allows,
                    "answer only sources in this IPv4 or IPv6 CIDR block; repeatable")
        ->type_name("CIDR");
    // The fields must be set before add_number, which reads the name, help and default text at
    // once. Here 0 is below the lower bound and not allowed as an exception, so ports from 1 are
    // accepted.
    g->min_port = {"--min-source-port",
                   "PORT",
                   "drop datagrams from source ports below PORT (default {}); ports 0, 7, 9, 13, "
                   "17, 19, 37, 1900, 3702, 5353, 5683 and 11211 are always dropped",
                   plain(default_min_source_port),
                   1,
                   65535,
                   false,
                   nullptr};
    add_number(app, &g->min_port);
    g->user_option = app->add_option("--user", g->user,
                                     "after binding, switch to this user and its group (POSIX); "
                                     "exit 1 if that fails")
                         ->type_name("NAME");
    // The lower bound is 0.01 s, with 0 let through by zero_turns_off. There is no warning text,
    // because 0 only stops the periodic printing.
    g->stats = {"--stats-interval",
                "S",
                "print the counters every S seconds (0: only on exit, and on SIGHUP)",
                "0",
                0.01,
                86400,
                true,
                nullptr};
    add_number(app, &g->stats);
    app->add_flag("--all-counters", g->all_counters,
                  "print every counter, zeros included (default: received, echoed and the "
                  "counters that are not zero)");
    g->metrics_option = app->add_option("--metrics", g->metrics,
                                        "serve the counters to Prometheus at "
                                        "http://ADDR:PORT/metrics (POSIX; default: off)")
                            ->type_name("ADDR:PORT");
}

void declare_budget(CLI::App* app, given_options* g) {
    g->rate = {"--rate-limit",
               "PPS",
               "echoes per second per source address and port (default {}; 0: none)",
               plain(default_source_rate),
               1,
               1e7,
               true,
               "no per-source datagram limit"};
    add_number(app, &g->rate, budget_group);
    // The default text is empty because the real default depends on the rate, known only after
    // parsing. An empty text would fail read_number, so read_burst must first check that the
    // option was given.
    g->burst = {"--rate-burst",
                "N",
                "echoes a source may get at once before the rate applies (default: a tenth of a "
                "second at the rate, at least 1)",
                "",
                1,
                1e7,
                false,
                nullptr};
    add_number(app, &g->burst, budget_group);
    // add_number does not hand back the option it creates, so it is looked up by name for
    // read_burst to ask its count.
    g->burst_option = app->get_option(g->burst.name);
    g->bytes = {"--byte-limit",
                "BPS",
                "bytes per second per source address and port, IP and UDP headers included "
                "(default {}; 0: none); an address, whatever its ports, gets " +
                    plain(address_byte_share) + " times this",
                plain(default_source_bytes),
                1,
                1e10,
                true,
                "no per-source byte limit"};
    add_number(app, &g->bytes, budget_group);
    g->total_rate = {"--total-rate",
                     "PPS",
                     "echoes per second of the whole process (default {}; 0: none)",
                     plain(default_total_rate),
                     1,
                     1e8,
                     true,
                     "no limit on the datagrams sent in total"};
    add_number(app, &g->total_rate, budget_group);
    // The help shows the default a second time in megabits: bytes times 8, divided by a million,
    // so 1,250,000 bytes per second would read 10.
    g->total_bytes = {"--total-bytes",
                      "BPS",
                      "bytes per second of the whole process (default {}, " +
                          plain(default_total_bytes * 8 / 1e6) + " Mbit/s; 0: none)",
                      plain(default_total_bytes),
                      1,
                      1e11,
                      true,
                      "no limit on the bytes sent in total"};
    add_number(app, &g->total_bytes, budget_group);
    // The lower bound is 0, so --max-size 0 is a real size limit and not a switch that turns the
    // limit off; it gives no warning.
    g->max_size = {"--max-size",
                   "BYTES",
                   "largest datagram echoed, 0 to " +
                       plain(static_cast<double>(largest_udp_payload)) +
                       " bytes (default {}); larger ones are dropped",
                   plain(static_cast<double>(default_max_size)),
                   0,
                   static_cast<double>(largest_udp_payload),
                   false,
                   nullptr};
    add_number(app, &g->max_size, budget_group);
    g->ipv6_prefix = {"--ipv6-prefix",
                      "BITS",
                      "the per-address byte budget counts an IPv6 source by this prefix of its "
                      "address, 1 to 128 (default {}: a host's /64 is one address)",
                      plain(default_ipv6_prefix),
                      1,
                      128,
                      false,
                      nullptr};
    add_number(app, &g->ipv6_prefix, budget_group);
}

void declare_loops(CLI::App* app, given_options* g) {
    // The times and the count in the help come from the constants, converted from microseconds to
    // seconds, so the text follows when they change.
    g->loop_memory = {"--loop-memory",
                      "S",
                      "seconds an echo is remembered, to recognise it coming back (default {}; "
                      "0: none); the same bytes back within " +
                          plain(static_cast<double>(recent_near_us) / 1e6) +
                          " s are never answered, later ones " +
                          plain(static_cast<double>(recent_far_returns)) +
                          " times in a row, then not until the memory has passed",
                      plain(default_loop_memory_s),
                      0.001,
                      60,
                      true,
                      "no memory of the echoes sent: a loop with another echo service "
                      "ends only by --exchange-limit"};
    add_number(app, &g->loop_memory, loops_group);
    g->exchange = {"--exchange-limit",
                   "S",
                   "seconds a source (address and port) is answered while it sends without a " +
                       plain(exchange_pause_s) +
                       " s pause (default {}; 0: no limit); then it is not answered for " +
                       plain(exchange_pause_s) + " s",
                   plain(default_exchange_limit_s),
                   0.1,
                   86400,
                   true,
                   "exchanges of any length: a loop with a service that alters what it "
                   "echoes goes on for ever"};
    add_number(app, &g->exchange, loops_group);
    // The upper bound of 1e9 keeps the value within the 32-bit foreign_limit it is cast to in
    // read_numbers.
    g->foreign = {"--foreign-limit",
                  "N",
                  "echoes a source (address and port) gets of datagrams that are not sorvane "
                  "probes (default {}; 0: no limit); then none until " +
                      plain(foreign_quiet_s) + " s have passed since the last one answered",
                  plain(default_foreign_limit),
                  1,
                  1e9,
                  true,
                  "datagrams other than sorvane probes answered without a count: a loop "
                  "with a service that alters what it echoes ends only by "
                  "--exchange-limit"};
    add_number(app, &g->foreign, loops_group);
    g->drift = {"--stamp-drift",
                "S",
                "seconds a probe's stamp may drift from one of its stream's clocks (source "
                "and listener; each begun by a probe) (default {}; 0: no check); one that "
                "falls behind a clock by more is not answered; a clock no probe agreed with "
                "for " +
                    plain(stamp_quiet_s) + " s is forgotten",
                plain(default_stamp_drift_s),
                0.001,
                1000,
                true,
                "probes' stamps not checked: a loop with a service that rewrites a "
                "probe's stamp ends only by --exchange-limit"};
    add_number(app, &g->drift, loops_group);
}

void declare_impairments(CLI::App* app, given_options* g) {
    // The four impairments start at 0 and have 0 as lower bound, so leaving one out and giving 0
    // come to the same thing, without a warning.
    g->delay = {"--delay", "MS",   "IMPAIRMENT: hold each echo MS milliseconds",
                "0",       0,      max_delay_ms,
                false,     nullptr};
    add_number(app, &g->delay, impairments_group);
    g->jitter = {
        "--jitter", "MS",   "IMPAIRMENT: add a uniform -MS..+MS to the delay (never below 0)",
        "0",        0,      max_delay_ms,
        false,      nullptr};
    add_number(app, &g->jitter, impairments_group);
    g->loss = {"--loss", "PERCENT", "IMPAIRMENT: drop this share of datagrams", "0", 0, 100,
               false,    nullptr};
    add_number(app, &g->loss, impairments_group);
    g->duplicate = {"--duplicate", "PERCENT", "IMPAIRMENT: echo this share of datagrams twice",
                    "0",           0,         100,
                    false,         nullptr};
    add_number(app, &g->duplicate, impairments_group);
    // Plain text instead of a number_option: a seed may use all 64 bits, and a double would lose
    // digits above 2^53.
    g->seed_option = app->add_option("--seed", g->seed, "seed of the impairments' random draws")
                         ->group(impairments_group)
                         ->type_name("N");
}

// The number options into the settings; the whole numbers among them
// checked as such.
bool read_numbers(const given_options& g, config* result, impairment* defaults,
                  std::string* error) {
    // Settings stored as integers are first read as doubles here, so a fraction can be reported
    // before a cast would drop it.
    double max_size = 0, min_port = 0, foreign = 0, ipv6_prefix = 0;
    // Pairs each option with the place its number goes. --rate-burst is left out because
    // read_burst needs the finished rate. A number_option added to given_options is neither
    // checked nor used until it is listed here or read separately.
    const std::pair<const number_option*, double*> numbers[] = {
        {&g.rate, &result->budget.source_datagrams_per_s},
        {&g.bytes, &result->budget.source_bytes_per_s},
        {&g.total_rate, &result->budget.total_datagrams_per_s},
        {&g.total_bytes, &result->budget.total_bytes_per_s},
        {&g.max_size, &max_size},
        {&g.ipv6_prefix, &ipv6_prefix},
        {&g.min_port, &min_port},
        {&g.stats, &result->stats_interval_s},
        {&g.loop_memory, &result->loop_memory_s},
        {&g.exchange, &result->exchange_limit_s},
        {&g.foreign, &foreign},
        {&g.drift, &result->stamp_drift_s},
        {&g.delay, &defaults->delay_ms},
        {&g.jitter, &defaults->jitter_ms},
        {&g.loss, &defaults->loss_percent},
        {&g.duplicate, &defaults->duplicate_percent},
    };
    // The table order decides which error is reported first and the order of the warnings.
    for (const auto& number : numbers) {
        if (!read_number(*number.first, number.second, error, &result->warnings)) {
            return false;
        }
    }
    // A value such as "1.5" passes the range check, so whole numbers need this test of their own;
    // "12.0" is accepted.
    if (std::floor(max_size) != max_size || std::floor(min_port) != min_port) {
        *error = std::string(g.max_size.name) + " and " + g.min_port.name + " take whole numbers";
        return false;
    }
    if (std::floor(ipv6_prefix) != ipv6_prefix) {
        *error = std::string(g.ipv6_prefix.name) + ": " + shown(g.ipv6_prefix.text) +
                 " is not a whole number";
        return false;
    }
    // The range check has already held the value to 1 to 128, so the cast loses nothing.
    result->budget.ipv6_prefix_bits = static_cast<unsigned>(ipv6_prefix);
    if (std::floor(foreign) != foreign) {
        *error =
            std::string(g.foreign.name) + ": " + shown(g.foreign.text) + " is not a whole number";
        return false;
    }
    result->foreign_limit = static_cast<uint32_t>(foreign);
    result->max_size = static_cast<size_t>(max_size);
    result->min_source_port = static_cast<uint16_t>(min_port);
    // A lower port is allowed but noted; the warning repeats the text as the user typed it.
    if (result->min_source_port < default_min_source_port) {
        result->warnings.push_back(std::string(g.min_port.name) + " " + g.min_port.text +
                                   ": answering service ports below " +
                                   plain(default_min_source_port) +
                                   ", where services that reply to anything may live");
    }
    // Must come after max_size is set, since the budget's largest datagram is derived from it.
    result->budget.largest_datagram_bytes = wire_bytes(result->max_size);
    return true;
}

// Needs the source rate, so it runs after read_numbers. Without --rate-burst the burst is computed
// from that rate.
bool read_burst(const given_options& g, config* result, std::string* error) {
    budget_limits& budget = result->budget;
    if (g.burst_option->count() == 0) {
        budget.source_datagram_burst = default_burst(budget.source_datagrams_per_s);
        return true;
    }
    if (!read_number(g.burst, &budget.source_datagram_burst, error, &result->warnings)) {
        return false;
    }
    // A burst of many seconds at the rate would be the limit turned off.
    const double rate = budget.source_datagrams_per_s;
    // With a rate of 50 a burst of 50 passes and 60 is refused. A rate of 0 means no limit, so
    // there is nothing to compare with and any burst in range passes.
    if (rate > 0 && budget.source_datagram_burst > rate) {
        *error = std::string(g.burst.name) + ": at most one second at " + g.rate.name + " (" +
                 g.rate.text + ")";
        return false;
    }
    return true;
}

// Without --seed the config keeps what default_config put there; seed_given is set only for a seed
// that parsed, and 0 is a seed like any other.
bool read_seed(const given_options& g, config* result, std::string* error) {
    if (g.seed_option->count() == 0) {
        return true;
    }
    if (!parse_whole(g.seed, UINT64_MAX, &result->seed)) {
        *error =
            g.seed_option->get_name() + ": " + shown(g.seed) + " is not a whole number below 2^64";
        return false;
    }
    result->seed_given = true;
    return true;
}

bool read_metrics(const given_options& g, config* result, std::string* error) {
    if (g.metrics_option->count() == 0) {
        return true;
    }
    listener_config where;
    const std::string& text = g.metrics;
    // The address goes through the --listen parser, which accepts more than is wanted here, so
    // settings after a comma, port 0 and interface names are refused separately. The parser's own
    // error text is replaced by the one below.
    if (text.rfind(':') == std::string::npos || text.find(',') != std::string::npos ||
        !parse_listen(text, &where, error) || where.local.port == 0 || !where.scope_name.empty()) {
        *error = g.metrics_option->get_name() + ": " + shown(text) +
                 " is not ADDR:PORT (a dotted IPv4 address or [IPv6] and a port from 1)";
        return false;
    }
    result->metrics = where.local;
    return true;
}

bool read_user(const given_options& g, config* result, std::string* error) {
    // An empty name in the config means that no user was asked for. An explicit empty --user would
    // look the same, so it is an error.
    if (g.user_option->count() > 0 && g.user.empty()) {
        *error = g.user_option->get_name() + ": empty user name";
        return false;
    }
    result->user = g.user;
    return true;
}

// Impairments a --listen does not name come from the global options.
void fill_impairments(const impairment& defaults, listener_config* listener) {
    // The flag is tested, not the value, so "delay=0" in a --listen keeps that listener at 0 even
    // with --delay 50, while a listener that names no delay gets 50.
    if (!listener->has_delay) {
        listener->imp.delay_ms = defaults.delay_ms;
    }
    if (!listener->has_jitter) {
        listener->imp.jitter_ms = defaults.jitter_ms;
    }
    if (!listener->has_loss) {
        listener->imp.loss_percent = defaults.loss_percent;
    }
    if (!listener->has_duplicate) {
        listener->imp.duplicate_percent = defaults.duplicate_percent;
    }
}

bool read_listeners(const given_options& g, const impairment& defaults, config* result,
                    std::string* error) {
    std::vector<std::string> listens = g.listens;
    // The default applies only when no --listen was given; one given listener replaces it.
    if (listens.empty()) {
        listens.push_back(default_listen());
    }
    for (const std::string& text : listens) {
        listener_config listener;
        if (!parse_listen(text, &listener, error)) {
            return false;
        }
        fill_impairments(defaults, &listener);
        // Compares with the listeners accepted so far. Interface names are compared too, as the
        // same link-local address on two interfaces is two endpoints. Port 0 may repeat, since
        // each such listener gets a free port of its own.
        for (const listener_config& earlier : result->listeners) {
            if (earlier.local == listener.local && earlier.scope_name == listener.scope_name &&
                listener.local.port != 0) {
                *error = format_endpoint(listener.local) + " is given twice";
                return false;
            }
        }
        result->listeners.push_back(listener);
    }
    return true;
}

bool read_allows(const given_options& g, config* result, std::string* error) {
    for (const std::string& text : g.allows) {
        cidr block;
        // parse_cidr supplies the reason, and the option's name is put in front of it.
        if (!parse_cidr(text, &block, error)) {
            *error = "--allow: " + *error;
            return false;
        }
        result->allow.push_back(block);
    }
    return true;
}

} // namespace

// Returns -1 when the program should go on, and only then is *out written. Any other result is an
// exit status: that of --help or --version, or 2 for a rejected command line.
int parse_options(const std::vector<std::string>& args, config* out) {
    CLI::App app{"sorvane-echo: UDP echo responder. Sends every datagram back unchanged to the "
                 "address and port it came from, from the address it was sent to, within a "
                 "budget per source and for the whole process."};
    app.name("sorvane-echo");
    app.set_version_flag("--version", std::string("sorvane-echo ") + SORVANE_ECHO_VERSION);
    // Declared in the same scope as the app because each refers to the other: the app writes into
    // these strings, and the struct keeps pointers to the app's options.
    given_options given;
    declare_general(&app, &given);
    declare_budget(&app, &given);
    declare_loops(&app, &given);
    declare_impairments(&app, &given);

    // CLI11 consumes a vector of arguments from its back, so it takes them
    // in reverse order; argv order is restored by reversing here.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version by throwing too, with exit code 0; app.exit prints
        // the text they ask for.
        if (e.get_exit_code() == 0) {
            return app.exit(e); // --help, --version
        }
        // Only the first line of CLI11's message is kept, so the error stays on one line, and fail
        // replaces CLI11's own exit codes with 2.
        std::string message = e.what();
        message = message.substr(0, message.find('\n'));
        return fail(message + " (see --help)");
    }

    config result = default_config();
    result.all_counters = given.all_counters;
    impairment defaults;
    std::string error;
    // The && chain stops at the first failure, so error holds one message. read_numbers must stay
    // first: it fills the rate for read_burst and the impairment defaults for read_listeners.
    const bool ok = read_numbers(given, &result, &defaults, &error) &&
                    read_burst(given, &result, &error) && read_seed(given, &result, &error) &&
                    read_metrics(given, &result, &error) && read_user(given, &result, &error) &&
                    read_listeners(given, defaults, &result, &error) &&
                    read_allows(given, &result, &error);
    if (!ok) {
        return fail(error);
    }
    *out = result;
    return -1;
}

} // namespace echo
