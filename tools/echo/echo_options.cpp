#include "echo_options.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>

namespace echo {

namespace {

bool parse_number(const std::string& text, double limit, double* value) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    double parsed = std::strtod(text.c_str(), &end);
    if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(parsed) ||
        parsed > limit) {
        return false;
    }
    *value = parsed;
    return true;
}

constexpr double max_delay_ms = 60000;

} // namespace

bool parse_listen(const std::string& text, listen_spec* listener, std::string* error) {
    listen_spec result;
    size_t comma = text.find(',');
    std::string where = text.substr(0, comma);
    size_t colon = where.find(':');
    if (!parse_ipv4(where.substr(0, colon), &result.local.address)) {
        *error = "not an IPv4 address in --listen " + text;
        return false;
    }
    result.local.port = default_port;
    if (colon != std::string::npos) {
        std::string port = where.substr(colon + 1);
        double value = 0;
        if (port.find('.') != std::string::npos || !parse_number(port, 65535, &value)) {
            *error = "bad port in --listen " + text;
            return false;
        }
        result.local.port = static_cast<uint16_t>(value);
    }
    while (comma != std::string::npos) {
        size_t next = text.find(',', comma + 1);
        std::string item =
            text.substr(comma + 1, next == std::string::npos ? next : next - comma - 1);
        comma = next;
        size_t equals = item.find('=');
        std::string key = item.substr(0, equals);
        std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
        double* field = nullptr;
        bool* given = nullptr;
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
            *error = "unknown setting '" + key + "' in --listen " + text +
                     " (known: delay, jitter, loss, duplicate)";
            return false;
        }
        if (*given || !parse_number(value, limit, field)) {
            *error = "bad or repeated " + key + " in --listen " + text;
            return false;
        }
        *given = true;
    }
    *listener = result;
    return true;
}

int parse_options(const std::vector<std::string>& args, config* out) {
    CLI::App app{"sorvane-echo: UDP echo responder. Sends every datagram back unchanged to the "
                 "address and port it came from, from the address it was sent to."};
    app.name("sorvane-echo");

    std::vector<std::string> listens;
    std::vector<std::string> allows;
    impairment defaults;
    config result;
    double burst = 0;
    app.add_option("--listen", listens,
                   "ADDR[:PORT][,delay=MS][,jitter=MS][,loss=PERCENT][,duplicate=PERCENT]; "
                   "repeatable; default 0.0.0.0:7. Port 0 picks a free port. Settings after the "
                   "address impair this listener only")
        ->type_name("ADDR[:PORT][,SETTINGS]");
    app.add_option("--allow", allows, "answer only sources in this IPv4 CIDR block; repeatable")
        ->type_name("CIDR");
    app.add_option("--rate-limit", result.rate_pps,
                   "echoes per second per source address; 0 turns the limit off")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 1e9))
        ->type_name("PPS");
    app.add_option("--rate-burst", burst,
                   "echoes a source may get at once before the rate applies (default: a tenth "
                   "of a second at the rate, at least 1)")
        ->check(CLI::Range(1.0, 1e9))
        ->type_name("N");
    app.add_option("--stats-interval", result.stats_interval_s,
                   "print the counters every S seconds (0: only on exit)")
        ->check(CLI::Range(0.0, 86400.0))
        ->type_name("S");
    auto* impairments = "Impairments (for demos and tests; defaults for every --listen)";
    app.add_option("--delay", defaults.delay_ms, "IMPAIRMENT: hold each echo MS milliseconds")
        ->group(impairments)
        ->check(CLI::Range(0.0, max_delay_ms))
        ->type_name("MS");
    app.add_option("--jitter", defaults.jitter_ms,
                   "IMPAIRMENT: add a uniform -MS..+MS to the delay (never below 0)")
        ->group(impairments)
        ->check(CLI::Range(0.0, max_delay_ms))
        ->type_name("MS");
    app.add_option("--loss", defaults.loss_percent, "IMPAIRMENT: drop this share of datagrams")
        ->group(impairments)
        ->check(CLI::Range(0.0, 100.0))
        ->type_name("PERCENT");
    app.add_option("--duplicate", defaults.duplicate_percent,
                   "IMPAIRMENT: echo this share of datagrams twice")
        ->group(impairments)
        ->check(CLI::Range(0.0, 100.0))
        ->type_name("PERCENT");
    app.add_option("--seed", result.seed, "seed of the impairments' random draws")
        ->group(impairments)
        ->type_name("N");

    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    result.seed_given = app.count("--seed") > 0;

    if (listens.empty()) {
        listens.push_back("0.0.0.0:7");
    }
    for (const std::string& text : listens) {
        listen_spec listener;
        std::string error;
        if (!parse_listen(text, &listener, &error)) {
            std::cerr << "sorvane-echo: " << error << "\n";
            return 2;
        }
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
        for (const listen_spec& earlier : result.listeners) {
            if (earlier.local == listener.local && listener.local.port != 0) {
                std::cerr << "sorvane-echo: " << format_endpoint(listener.local)
                          << " is given twice\n";
                return 2;
            }
        }
        result.listeners.push_back(listener);
    }
    for (const std::string& text : allows) {
        cidr block;
        std::string error;
        if (!parse_cidr(text, &block, &error)) {
            std::cerr << "sorvane-echo: --allow: " << error << "\n";
            return 2;
        }
        result.allow.push_back(block);
    }
    result.rate_burst = app.count("--rate-burst") > 0 ? burst : std::max(1.0, result.rate_pps / 10);
    *out = result;
    return -1;
}

} // namespace echo
