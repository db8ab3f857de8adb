/*
 * Turns the command line into one checked configuration, or into a message and an exit code.
 * parse_options() starts from default_config() and lets CLI11 collect the numeric options as text,
 * which read_number() then parses, so that accepted spellings, ranges and error wording are
 * decided here and not by the library. Checks that depend on other options follow the single
 * values: the burst needs the final rate, and a listener needs the process-wide impairments to
 * fill what its own text left out. parse_listen() serves both --listen and --metrics. Results
 * gather in a local copy that reaches the caller only once everything has passed.
 */
#include "echo_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifndef SORVANE_ECHO_VERSION
// A build that defines this must include the quotes: the value is appended to a std::string below.
#define SORVANE_ECHO_VERSION "unknown"
#endif

namespace echo {

namespace {

// One minute. It bounds --delay and --jitter as well as the same settings inside a --listen, so
// neither way can exceed the other.
constexpr double max_delay_ms = 60000;

// Decimal text only ("12", "0.5"): no signs, exponents, hex, "nan" or
// "inf", so that no spelling can slip past the range check.
bool parse_decimal(const std::string& text, double low, double high, double* value) {
    // Both sides of the first dot need digits. "12" has no dot and gets the fraction "0"; "0.5"
    // splits into "0" and "5"; ".5" and "5." each leave an empty part and fail. In "1.2.3" the
    // fraction is "2.3", whose dot is not a digit, so it fails too.
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "0" : text.substr(dot + 1);
    auto digits = [](const std::string& part) {
        // This test has to come before strtod(), which by itself would accept leading spaces,
        // "1e3" and "0x10".
        return !part.empty() && part.size() <= 20 &&
               part.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(whole) || !digits(fraction)) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    double parsed = std::strtod(text.c_str(), &end);
    // Checking `end` also covers a locale whose decimal mark is a comma: strtod() would stop at
    // the dot, and "0.5" would otherwise be taken for 0. Both limits are inclusive, and *value is
    // left alone on failure.
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed) || parsed < low ||
        parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// The counterpart of parse_decimal() for integers that a double could not hold exactly, such as a
// 64-bit seed. The 20 digits allowed are just enough for 18446744073709551615, the largest
// uint64_t; leading zeros count towards them.
bool parse_whole(const std::string& text, uint64_t high, uint64_t* value) {
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    // strtoull() sets errno on overflow but never clears it, so a leftover value would fail a good
    // number. The check is needed: 99999999999999999999 has 20 digits and comes back as the
    // largest value, which passes `parsed > high` when high is UINT64_MAX.
    errno = 0;
    char* end = nullptr;
    unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end != text.c_str() + text.size() || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// Quotes user input for an error message and cuts it after 40 characters, so that a very long
// argument cannot bury the message.
std::string shown(const std::string& text) {
    return "'" + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + "'";
}

// Writes a default in a form parse_decimal() accepts. The precision matters: 12500000 printed with
// a bare %g would be "1.25e+07", whose exponent is refused, while %.15g gives "12500000".
std::string plain(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// Returns the exit code for a bad command line, so a caller can report and leave in one statement.
int fail(const std::string& message) {
    std::cerr << "sorvane-echo: " << message << "\n";
    return 2;
}

// A number option: given as text, checked here.
struct number_option {
    // The option as the user types it; it begins the errors and warnings read_number() builds.
    const char* name;
    std::string text;
    double low; // smallest value other than an allowed 0
    double high;
    bool zero_turns_off; // 0 is allowed and turns a defence off
    // Completes the warning "NAME 0: ..."; null where a 0 deserves no warning or is not accepted.
    const char* off_warning;
};

// Checks one option's text and stores its value; on failure only *error is written. Turning a
// defence off is valid input, so it adds to *warnings and still succeeds.
bool read_number(const number_option& option, double* value, std::string* error,
                 std::vector<std::string>* warnings) {
    double parsed = 0;
    // Parsing starts at 0 and not at option.low, so that an allowed 0 gets as far as the second
    // test, which then closes the gap between 0 and low. With low 0.01 and zero_turns_off set, "0"
    // and "0.01" pass and "0.005" is refused.
    bool ok = parse_decimal(option.text, 0, option.high, &parsed) &&
              (parsed >= option.low || (parsed == 0 && option.zero_turns_off));
    if (!ok) {
        char range[96];
        std::snprintf(range, sizeof range, "a number from %.15g to %.15g%s", option.low,
                      option.high, option.zero_turns_off ? ", or 0 to turn it off" : "");
        *error = std::string(option.name) + ": " + shown(option.text) + " is not " + range;
        return false;
    }
    // The parsed number is compared, not the text, so "0.0" warns just like "0".
    if (parsed == 0 && option.off_warning != nullptr) {
        warnings->push_back(std::string(option.name) + " 0: " + option.off_warning);
    }
    *value = parsed;
    return true;
}

} // namespace

// Reads ADDR[:PORT] followed by any number of ,key=value settings. Work is done on `result`, so
// *listener stays untouched on failure. The has_ flags record which settings were written out,
// which lets parse_options() tell an explicit 0 from a setting left out.
bool parse_listen(const std::string& text, listener_config* listener, std::string* error) {
    listener_config result;
    // Without a comma this is npos: substr() then takes the whole text as the address part, and
    // the settings loop does not run. The colon below works the same way.
    size_t comma = text.find(',');
    std::string where = text.substr(0, comma);
    size_t colon = where.find(':');
    if (!parse_ipv4(where.substr(0, colon), &result.local.address)) {
        *error = "not an IPv4 address in --listen " + shown(text);
        if (has_leading_zero(where.substr(0, colon))) {
            *error += leading_zero_note;
        }
        return false;
    }
    // Stands only when there is no colon. "ADDR:" with nothing after it is an error, as
    // parse_whole() refuses empty text.
    result.local.port = default_port;
    if (colon != std::string::npos) {
        uint64_t port = 0;
        // The limit of 65535 makes the cast below lossless. Port 0 passes here, since for a
        // listener it asks for a free port.
        if (!parse_whole(where.substr(colon + 1), 65535, &port)) {
            *error = "bad port in --listen " + shown(text);
            return false;
        }
        result.local.port = static_cast<uint16_t>(port);
    }
    // `comma` is the position of the comma before the current item. In "A:7,delay=5,loss=1" it is
    // 3 and the next one is at 11, so the item is the 11 - 3 - 1 = 7 characters "delay=5". The
    // last item finds no further comma, which ends the loop. A trailing comma leaves an empty
    // item, refused below as an unknown setting.
    while (comma != std::string::npos) {
        size_t next = text.find(',', comma + 1);
        std::string item =
            text.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        comma = next;
        size_t equals = item.find('=');
        // Without an equals sign the key is the whole item and the value is empty, so "loss" alone
        // is refused as a bad value and not read as 0.
        std::string key = item.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        double* field = nullptr;
        bool* given = nullptr;
        // Fits the two settings in milliseconds; the two percentages lower it to 100.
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
        // A setting given twice is an error, so the later one never silently wins. `field` points
        // into the local result, hence nothing reaches the caller from a text that fails here.
        if (*given || !parse_decimal(value, 0, limit, field)) {
            *error = "bad or repeated " + key + " in --listen " + shown(text);
            return false;
        }
        *given = true;
    }
    *listener = result;
    return true;
}

// The settings that hold before any option is read. The burst is a tenth of a second at the rate,
// 200 for a rate of 2000, the same rule parse_options() applies when --rate-burst is absent;
// change both together.
config default_config() {
    config c;
    c.budget.source_datagrams_per_s = default_source_rate;
    c.budget.source_datagram_burst = default_source_rate / 10;
    c.budget.source_bytes_per_s = default_source_bytes;
    c.budget.total_datagrams_per_s = default_total_rate;
    c.budget.total_bytes_per_s = default_total_bytes;
    c.budget.max_sources = default_max_sources;
    c.budget.largest_datagram_bytes = wire_bytes(default_max_size);
    c.loop_memory_s = default_loop_memory_s;
    c.exchange_limit_s = default_exchange_limit_s;
    c.foreign_limit = default_foreign_limit;
    c.stamp_drift_s = default_stamp_drift_s;
    return c;
}

// Returns -1 when the program should go on, 0 after --help or --version, and 2 for a bad command
// line; *out is written only with -1. `args` must not include the program name, which CLI11 would
// take for a stray argument.
int parse_options(const std::vector<std::string>& args, config* out) {
    CLI::App app{"sorvane-echo: UDP echo responder. Sends every datagram back unchanged to the "
                 "address and port it came from, from the address it was sent to, within a "
                 "budget per source and for the whole process."};
    app.name("sorvane-echo");
    app.set_version_flag("--version", std::string("sorvane-echo ") + SORVANE_ECHO_VERSION);

    // --user and --all-counters are stored straight into this copy by CLI11; the other options
    // pass through text variables and are checked after parsing.
    config result = default_config();
    std::vector<std::string> listens;
    std::vector<std::string> allows;
    // The second member is the default as text. An option that is not given therefore goes through
    // the same read_number() check as a typed one, and CLI11 simply overwrites the text when it is
    // given.
    number_option rate{"--rate-limit", plain(default_source_rate),    1, 1e7,
                       true,           "no per-source datagram limit"};
    // Has no default text because its default depends on the rate; it is read only if the option
    // was given.
    number_option burst{"--rate-burst", "", 1, 1e7, false, nullptr};
    number_option bytes{"--byte-limit", plain(default_source_bytes), 1, 1e10,
                        true,           "no per-source byte limit"};
    number_option total_rate{"--total-rate",
                             plain(default_total_rate),
                             1,
                             1e8,
                             true,
                             "no limit on the datagrams sent in total"};
    number_option total_bytes{"--total-bytes",
                              plain(default_total_bytes),
                              1,
                              1e11,
                              true,
                              "no limit on the bytes sent in total"};
    // Here 0 is an ordinary value, the low end of the range, and does not switch anything off: it
    // leaves only empty datagrams to be echoed.
    number_option max_size{"--max-size",
                           plain(static_cast<double>(default_max_size)),
                           0,
                           static_cast<double>(largest_udp_payload),
                           false,
                           nullptr};
    number_option min_port{
        "--min-source-port", plain(default_min_source_port), 1, 65535, false, nullptr};
    number_option stats{"--stats-interval", "0", 0.01, 86400, true, nullptr};
    number_option loop_memory{"--loop-memory",
                              plain(default_loop_memory_s),
                              0.001,
                              60,
                              true,
                              "no memory of the echoes sent: a loop with another echo service "
                              "ends only by --exchange-limit"};
    number_option exchange{"--exchange-limit",
                           plain(default_exchange_limit_s),
                           0.1,
                           86400,
                           true,
                           "exchanges of any length: a loop with a service that alters what it "
                           "echoes goes on for ever"};
    number_option foreign{"--foreign-limit",
                          plain(default_foreign_limit),
                          1,
                          1e9,
                          true,
                          "datagrams other than sorvane probes answered without a count: a loop "
                          "with a service that alters what it echoes ends only by "
                          "--exchange-limit"};
    number_option drift{"--stamp-drift",
                        plain(default_stamp_drift_s),
                        0.001,
                        1000,
                        true,
                        "probes' stamps not checked: a loop with a service that rewrites a "
                        "probe's stamp ends only by --exchange-limit"};
    number_option delay{"--delay", "0", 0, max_delay_ms, false, nullptr};
    number_option jitter{"--jitter", "0", 0, max_delay_ms, false, nullptr};
    number_option loss{"--loss", "0", 0, 100, false, nullptr};
    number_option duplicate{"--duplicate", "0", 0, 100, false, nullptr};
    std::string seed_text;

    // The value holds commas of its own. CLI11 splits at them only if told to with a delimiter, so
    // the address and its settings arrive at parse_listen() in one piece.
    app.add_option("--listen", listens,
                   "ADDR[:PORT][,delay=MS][,jitter=MS][,loss=PERCENT][,duplicate=PERCENT]; "
                   "repeatable; default 0.0.0.0:7. Port 0 picks a free port. Settings after the "
                   "address impair this listener only")
        ->type_name("ADDR[:PORT][,SETTINGS]");
    app.add_option("--allow", allows, "answer only sources in this IPv4 CIDR block; repeatable")
        ->type_name("CIDR");
    // Options given the same group text appear under one heading in --help.
    auto* budget = "Budget (what forged traffic can make it send)";
    app.add_option("--rate-limit", rate.text,
                   "echoes per second per source address and port (default 2000; 0: none)")
        ->group(budget)
        ->type_name("PPS");
    app.add_option("--rate-burst", burst.text,
                   "echoes a source may get at once before the rate applies (default: a tenth "
                   "of a second at the rate, at least 1)")
        ->group(budget)
        ->type_name("N");
    app.add_option("--byte-limit", bytes.text,
                   "bytes per second per source address and port, IP and UDP headers included "
                   "(default 262144; 0: none); an address, whatever its ports, gets 4 times this")
        ->group(budget)
        ->type_name("BPS");
    app.add_option("--total-rate", total_rate.text,
                   "echoes per second of the whole process (default 50000; 0: none)")
        ->group(budget)
        ->type_name("PPS");
    app.add_option("--total-bytes", total_bytes.text,
                   "bytes per second of the whole process (default 12500000, 100 Mbit/s; 0: none)")
        ->group(budget)
        ->type_name("BPS");
    app.add_option("--max-size", max_size.text,
                   "largest datagram echoed, 0 to 65507 bytes (default 1472); larger ones are "
                   "dropped")
        ->group(budget)
        ->type_name("BYTES");
    auto* loops = "Loops (forged datagrams that set two services talking)";
    app.add_option("--loop-memory", loop_memory.text,
                   "seconds an echo is remembered, to recognise it coming back (default 2.5; "
                   "0: none); the same bytes back within 0.25 s are never answered, later "
                   "ones 9 times in a row, then not until the memory has passed")
        ->group(loops)
        ->type_name("S");
    app.add_option("--exchange-limit", exchange.text,
                   "seconds a source (address and port) is answered while it sends without a "
                   "5 s pause (default 300; 0: no limit); then it is not answered for 5 s")
        ->group(loops)
        ->type_name("S");
    app.add_option("--foreign-limit", foreign.text,
                   "echoes a source (address and port) gets of datagrams that are not sorvane "
                   "probes (default 16; 0: no limit); then none until 60 s have passed since "
                   "the last one answered")
        ->group(loops)
        ->type_name("N");
    app.add_option("--stamp-drift", drift.text,
                   "seconds a probe's stamp may drift from one of its stream's clocks (source "
                   "and listener; each begun by a probe) (default 2; 0: no check); one that "
                   "falls behind a clock by more is not answered; a clock no probe agreed with "
                   "for 1 s is forgotten")
        ->group(loops)
        ->type_name("S");
    app.add_option("--min-source-port", min_port.text,
                   "drop datagrams from source ports below PORT (default 1024); ports 0, 7, 9, "
                   "13, 17, 19, 37, 1900, 3702, 5353, 5683 and 11211 are always dropped")
        ->type_name("PORT");
    app.add_option("--user", result.user,
                   "after binding, switch to this user and its group (POSIX); exit 1 if that "
                   "fails")
        ->type_name("NAME");
    app.add_option("--stats-interval", stats.text,
                   "print the counters every S seconds (0: only on exit, and on SIGHUP)")
        ->type_name("S");
    app.add_flag("--all-counters", result.all_counters,
                 "print every counter, zeros included (default: received, echoed and the "
                 "counters that are not zero)");
    std::string metrics_text;
    app.add_option("--metrics", metrics_text,
                   "serve the counters to Prometheus at http://ADDR:PORT/metrics (POSIX; "
                   "default: off)")
        ->type_name("ADDR:PORT");
    auto* impairments = "Impairments (for demos and tests; defaults for every --listen)";
    app.add_option("--delay", delay.text, "IMPAIRMENT: hold each echo MS milliseconds")
        ->group(impairments)
        ->type_name("MS");
    app.add_option("--jitter", jitter.text,
                   "IMPAIRMENT: add a uniform -MS..+MS to the delay (never below 0)")
        ->group(impairments)
        ->type_name("MS");
    app.add_option("--loss", loss.text, "IMPAIRMENT: drop this share of datagrams")
        ->group(impairments)
        ->type_name("PERCENT");
    app.add_option("--duplicate", duplicate.text, "IMPAIRMENT: echo this share of datagrams twice")
        ->group(impairments)
        ->type_name("PERCENT");
    app.add_option("--seed", seed_text, "seed of the impairments' random draws")
        ->group(impairments)
        ->type_name("N");

    // CLI11 consumes a vector of arguments from its back, so it takes them
    // in reverse order; argv order is restored by reversing here.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for --help and --version; exit code 0 sets these apart from real
        // errors, and app.exit() prints their text.
        if (e.get_exit_code() == 0) {
            return app.exit(e); // --help, --version
        }
        std::string message = e.what();
        // Keeps the first line only, so that the hint is added to the same line; without a
        // newline, npos keeps the whole message.
        message = message.substr(0, message.find('\n'));
        return fail(message + " (see --help)");
    }

    std::string error;
    // Impairments from the process-wide options. They are held apart from `result` because they
    // apply to a listener only where its own text gave no value.
    impairment defaults;
    double max_size_value = 0, min_port_value = 0, foreign_value = 0;
    // Pairs each option with the place its value goes. Values that end up as integers stop in a
    // local double first, to be checked for fractions. The order decides which of several bad
    // options is reported and how warnings are listed. --rate-burst is left out since it needs the
    // final rate.
    const std::pair<const number_option*, double*> numbers[] = {
        {&rate, &result.budget.source_datagrams_per_s},
        {&bytes, &result.budget.source_bytes_per_s},
        {&total_rate, &result.budget.total_datagrams_per_s},
        {&total_bytes, &result.budget.total_bytes_per_s},
        {&max_size, &max_size_value},
        {&min_port, &min_port_value},
        {&stats, &result.stats_interval_s},
        {&loop_memory, &result.loop_memory_s},
        {&exchange, &result.exchange_limit_s},
        {&foreign, &foreign_value},
        {&drift, &result.stamp_drift_s},
        {&delay, &defaults.delay_ms},
        {&jitter, &defaults.jitter_ms},
        {&loss, &defaults.loss_percent},
        {&duplicate, &defaults.duplicate_percent},
    };
    for (const auto& number : numbers) {
        if (!read_number(*number.first, number.second, &error, &result.warnings)) {
            return fail(error);
        }
    }
    // parse_decimal() lets fractions through, so they are caught here and not cut off by the casts
    // below: "1472.0" passes, "1472.5" does not.
    if (std::floor(max_size_value) != max_size_value ||
        std::floor(min_port_value) != min_port_value) {
        return fail("--max-size and --min-source-port take whole numbers");
    }
    if (std::floor(foreign_value) != foreign_value) {
        return fail("--foreign-limit: " + shown(foreign.text) + " is not a whole number");
    }
    // The ranges already checked make these casts lossless: the foreign limit is at most 1e9,
    // below 2^32, and the port at most 65535.
    result.foreign_limit = static_cast<uint32_t>(foreign_value);
    result.max_size = static_cast<size_t>(max_size_value);
    result.min_source_port = static_cast<uint16_t>(min_port_value);
    // A lower threshold is accepted but announced. Raising it gives no warning.
    if (result.min_source_port < default_min_source_port) {
        result.warnings.push_back("--min-source-port " + min_port.text +
                                  ": answering service ports below 1024, where services that "
                                  "reply to anything may live");
    }
    // default_config() derived this from the default size; it has to follow a changed --max-size,
    // or the budget would be told of the wrong largest datagram.
    result.budget.largest_datagram_bytes = wire_bytes(result.max_size);
    if (app.count("--rate-burst") > 0) {
        if (!read_number(burst, &result.budget.source_datagram_burst, &error, &result.warnings)) {
            return fail(error);
        }
        // A burst of many seconds at the rate would be the limit turned off.
        double rate_value = result.budget.source_datagrams_per_s;
        // At a rate of 500 a burst of 500 is the most accepted. With the rate limit off (0) there
        // is nothing to compare against, so any burst in its own range passes.
        if (rate_value > 0 && result.budget.source_datagram_burst > rate_value) {
            return fail("--rate-burst: at most one second at --rate-limit (" + rate.text + ")");
        }
    } else {
        // A rate of 2000 gives 200, while a rate of 5 would give 0.5 and is raised to 1, as is a
        // rate of 0. The literal is 1.0 because std::max() needs both arguments of the same type.
        result.budget.source_datagram_burst =
            std::max(1.0, result.budget.source_datagrams_per_s / 10);
    }
    if (app.count("--seed") > 0) {
        // The upper limit cannot be exceeded by a uint64_t, so 2^64 and above are caught by the
        // overflow check inside parse_whole().
        if (!parse_whole(seed_text, UINT64_MAX, &result.seed)) {
            return fail("--seed: " + shown(seed_text) + " is not a whole number below 2^64");
        }
        // Lets `--seed 0` be told from no seed at all.
        result.seed_given = true;
    }
    if (app.count("--metrics") > 0) {
        listener_config where;
        const size_t colon = metrics_text.rfind(':');
        // parse_listen() does the parsing but accepts more than fits here, hence the extra
        // conditions: without a colon it would fill in the default listening port, after a comma
        // it would take impairments, and it allows port 0. With two colons it splits at the first
        // and then refuses the port text. Its own error speaks of --listen, so it is replaced by
        // the message below.
        if (colon == std::string::npos || metrics_text.find(',') != std::string::npos ||
            !parse_listen(metrics_text, &where, &error) || where.local.port == 0) {
            return fail("--metrics: " + shown(metrics_text) +
                        " is not ADDR:PORT (a dotted IPv4 address and a port from 1)");
        }
        result.metrics = where.local;
    }
    // Catches, for instance, a shell variable that expanded to nothing, before the empty name is
    // passed on as a user.
    if (app.count("--user") > 0 && result.user.empty()) {
        return fail("--user: empty user name");
    }

    // Added as text so that the default listener takes the same path as a typed one and picks up
    // --delay, --loss and the others.
    if (listens.empty()) {
        listens.push_back("0.0.0.0:7");
    }
    for (const std::string& text : listens) {
        listener_config listener;
        if (!parse_listen(text, &listener, &error)) {
            return fail(error);
        }
        // The flag decides, not the value: with `--delay 50`, a listener that says delay=0 keeps 0
        // and one that does not mention a delay gets 50.
        if (!listener.has_delay) {
            listener.imp.delay_ms = defaults.delay_ms;
        }
        if (!listener.has_jitter) {
            listener.imp.jitter_ms = defaults.jitter_ms;
        }
        if (!listener.has_loss) {
            listener.imp.loss_percent = defaults.loss_percent;
        }
        if (!listener.has_duplicate) {
            listener.imp.duplicate_percent = defaults.duplicate_percent;
        }
        // Compared after parsing, so an address without a port and the same address with the
        // default port written out count as the same. Port 0 may repeat, because each such
        // listener asks for a free port of its own.
        for (const listener_config& earlier : result.listeners) {
            if (earlier.local == listener.local && listener.local.port != 0) {
                return fail(format_endpoint(listener.local) + " is given twice");
            }
        }
        result.listeners.push_back(listener);
    }
    // The first bad block ends the run, so a mistyped entry is never just left out of the list.
    for (const std::string& text : allows) {
        cidr block;
        if (!parse_cidr(text, &block, &error)) {
            return fail("--allow: " + error);
        }
        result.allow.push_back(block);
    }
    *out = result;
    return -1;
}

} // namespace echo
