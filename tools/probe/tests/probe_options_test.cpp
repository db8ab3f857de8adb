/*
 * Feeds argument lists to the command line parser and checks what comes back: options and numbered
 * targets when the line is accepted, an exit code and a one-line error when it is refused. The
 * helper parse() adds the program name and makes the call; tables of cases drive the parameterized
 * tests, and a fixture writes real files for --file and deletes them afterwards. Target ids count
 * from 1 in command line order, with a file's targets standing where its option stands. The target
 * line parser, the IPv6 literal test and the help wrapper are also called directly, which lets a
 * test choose the file name or the terminal width.
 */
#include "cli/command_line.h"
#include "domain/exit_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using probe::output_format;
using probe::parse_outcome;

// Takes the list by value because it puts the program name in front. The argv pointers borrow from
// these strings, which live until the parser has returned.
parse_outcome parse(std::vector<std::string> args) {
    args.insert(args.begin(), "sorvane-probe");
    std::vector<const char*> argv;
    // The pointers are collected after the insert, not before: inserting at the front moves the
    // strings, and pointers taken earlier would no longer hold.
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return probe::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

struct expected_target {
    uint32_t id;
    std::string host;
    uint16_t port;
};

// The size is asserted first so that the loop cannot index past the parsed targets. A failed
// ASSERT leaves this helper but not the calling test, which goes on with its other checks.
void expect_targets(const parse_outcome& outcome, const std::vector<expected_target>& expected) {
    ASSERT_EQ(outcome.opts.targets.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(outcome.opts.targets[i].id, expected[i].id) << i;
        EXPECT_EQ(outcome.opts.targets[i].host, expected[i].host) << i;
        EXPECT_EQ(outcome.opts.targets[i].port, expected[i].port) << i;
    }
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits and underscores.
struct good_case {
    const char* name;
    std::vector<std::string> args;
    std::vector<expected_target> targets;
    int rounds;
    output_format format;
    bool progress;
};

class GoodCommandLine : public testing::TestWithParam<good_case> {};

TEST_P(GoodCommandLine, GivesTheOptions) {
    const good_case& c = GetParam();
    parse_outcome outcome = parse(c.args);
    // Stops here when the line was refused, with the parser's error as the message; comparing
    // options after that would just add noise.
    ASSERT_TRUE(outcome.run) << outcome.error;
    EXPECT_EQ(outcome.error, "");
    expect_targets(outcome, c.targets);
    EXPECT_EQ(outcome.opts.rounds, c.rounds);
    EXPECT_EQ(outcome.opts.format, c.format);
    EXPECT_EQ(outcome.opts.progress, c.progress);
}

// The first case fixes the defaults the others lean on: port 7, 10 rounds, table format, progress
// shown. Options may stand before or after the targets and take their value as the next argument
// or after "=". Leading zeros do not mean octal: 007 is 7 and 00080 is 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, GoodCommandLine,
    testing::Values(
        good_case{"defaults", {"127.0.0.2"}, {{1, "127.0.0.2", 7}}, 10, output_format::table, true},
        good_case{"ports_at_both_ends",
                  {"127.0.0.2:1", "localhost:65535"},
                  {{1, "127.0.0.2", 1}, {2, "localhost", 65535}},
                  10,
                  output_format::table,
                  true},
        good_case{"fifteen_characters",
                  {"123456789012345:9"},
                  {{1, "123456789012345", 9}},
                  10,
                  output_format::table,
                  true},
        good_case{"long_name",
                  {"eu-west-1.game.example.com:27015"},
                  {{1, "eu-west-1.game.example.com", 27015}},
                  10,
                  output_format::table,
                  true},
        good_case{"rounds_at_the_top_csv_quiet",
                  {"--rounds", "1000", "--format", "csv", "--no-progress", "127.0.0.2"},
                  {{1, "127.0.0.2", 7}},
                  1000,
                  output_format::csv,
                  false},
        good_case{"rounds_at_the_bottom_json",
                  {"127.0.0.2", "--rounds=1", "--format=json"},
                  {{1, "127.0.0.2", 7}},
                  1,
                  output_format::json,
                  true},
        good_case{"leading_zeros",
                  {"--rounds", "007", "127.0.0.2:00080"},
                  {{1, "127.0.0.2", 80}},
                  7,
                  output_format::table,
                  true},
        // IPv6 literals are kept without their brackets, as the library reads them.
        good_case{"ipv6_forms",
                  {"[::1]:9", "[2001:db8::1]", "::1", "fe80::1%eth0", "[fe80::1%2]:7007",
                   "::ffff:127.0.0.2", "[1:2:3:4:5:6:7:8]:65535", "2001:DB8::A"},
                  {{1, "::1", 9},
                   {2, "2001:db8::1", 7},
                   {3, "::1", 7},
                   {4, "fe80::1%eth0", 7},
                   {5, "fe80::1%2", 7007},
                   {6, "::ffff:127.0.0.2", 7},
                   {7, "1:2:3:4:5:6:7:8", 65535},
                   {8, "2001:DB8::A", 7}},
                  10,
                  output_format::table,
                  true},
        // The last group is no port when the rest is not an address.
        good_case{"bare_ipv6_ending_in_digits",
                  {"2001:db8::", "1:2:3:4:5:6:7:8", "::ffff:192.0.2.1"},
                  {{1, "2001:db8::", 7}, {2, "1:2:3:4:5:6:7:8", 7}, {3, "::ffff:192.0.2.1", 7}},
                  10,
                  output_format::table,
                  true},
        good_case{"repeated_hosts_kept_for_the_library",
                  {"127.0.0.2", "127.0.0.2:9"},
                  {{1, "127.0.0.2", 7}, {2, "127.0.0.2", 9}},
                  10,
                  output_format::table,
                  true}),
    [](const testing::TestParamInfo<good_case>& param) { return std::string(param.param.name); });

// As in the table above, the name ends up in the test's name and must be unique there.
struct bad_case {
    const char* name;
    std::vector<std::string> args;
    std::string message; // a part of the one-line error
};

class BadCommandLine : public testing::TestWithParam<bad_case> {};

// A refusal has to leave the normal output empty, so that the text can go to the error stream
// alone, and its message must hold no line break.
TEST_P(BadCommandLine, ExitsTwoWithOneLine) {
    const bad_case& c = GetParam();
    parse_outcome outcome = parse(c.args);
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.exit_code, probe::EXIT_BAD_INPUT);
    EXPECT_EQ(outcome.output, "");
    EXPECT_NE(outcome.error.find(c.message), std::string::npos) << outcome.error;
    EXPECT_EQ(outcome.error.find('\n'), std::string::npos) << outcome.error;
    EXPECT_LT(outcome.error.size(), 200u) << outcome.error; // quoted text is cut short
}

// Limits are tried one step outside: port 0 and 65536, rounds 0 and 1001, a host of 254
// characters. 4294967297 is 2^32 + 1, which would turn into a valid 1 if it were cut to 32 bits.
// "::1:7" is refused because it is both a full address and an address with a port; "::1:99999" is
// neither, as 99999 is too long for a group and too large for a port, so it gets the general
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadCommandLine,
    testing::Values(
        bad_case{"no_targets", {}, "no targets"},
        bad_case{"only_options", {"--rounds", "3", "--format", "csv"}, "no targets"},
        bad_case{"host_of_254",
                 {"127.0.0.2", std::string(254, 'a') + ":7"},
                 "host '" + std::string(60, 'a') +
                     "...' is 254 characters long; a host name has at most 253"},
        bad_case{"empty_host", {":7"}, "has no host"},
        bad_case{"empty_argument", {""}, "has no host"},
        bad_case{"port_zero", {"127.0.0.2:0"}, "port must be a number from 1 to 65535"},
        bad_case{"port_65536", {"127.0.0.2:65536"}, "port must be a number from 1 to 65535"},
        bad_case{"port_huge", {"127.0.0.2:99999999999999999999"}, "port must be a number"},
        bad_case{"port_negative", {"127.0.0.2:-1"}, "port must be a number"},
        bad_case{"port_text", {"127.0.0.2:echo"}, "port must be a number"},
        bad_case{"port_empty", {"127.0.0.2:"}, "port must be a number"},
        bad_case{"port_with_sign", {"127.0.0.2:+7"}, "port must be a number"},
        bad_case{"two_colons", {"127.0.0.2:7:7"}, "more than one ':'"},
        bad_case{"bracket_not_closed", {"[::1"}, "'[::1' has '[' without ']'; write [ADDR]:PORT"},
        bad_case{"bracket_not_closed_with_port", {"[::1:7"}, "has '[' without ']'"},
        bad_case{"bare_address_or_port",
                 {"::1:7"},
                 "'::1:7' reads two ways: write [::1]:7 for port 7 of ::1, or [::1:7] for the "
                 "address"},
        bad_case{"bare_address_or_long_port",
                 {"2001:db8::1:7007"},
                 "write [2001:db8::1]:7007 for port 7007 of 2001:db8::1, or [2001:db8::1:7007]"},
        bad_case{"bare_ipv6_bad_group",
                 {"::1:99999"},
                 "has more than one ':'; an IPv6 address is "
                 "written ADDR or [ADDR]:PORT"},
        bad_case{"bracketed_port_zero", {"[::1]:0"}, "'[::1]:0': port must be a number"},
        bad_case{"bracketed_port_empty", {"[::1]:"}, "'[::1]:': port must be a number"},
        bad_case{"bracketed_port_huge", {"[::1]:65536"}, "port must be a number"},
        bad_case{"text_after_bracket", {"[::1]7"}, "after ']' comes :PORT or nothing"},
        bad_case{"empty_brackets", {"[]:7"}, "brackets hold an IPv6 address"},
        bad_case{"ipv4_in_brackets", {"[127.0.0.2]:7"}, "brackets hold an IPv6 address"},
        bad_case{"zone_with_blank_text", {"[fe80::1%]:7"}, "brackets hold an IPv6 address"},
        bad_case{"zone_with_slash", {"fe80::1%a/b"}, "more than one ':'"},
        bad_case{"ipv4_and_ipv6_only", {"-4", "-6", "127.0.0.2"}, "excludes"},
        bad_case{"family_and_letter", {"--family", "both", "-6", "127.0.0.2"}, "excludes"},
        bad_case{"family_unknown", {"--family", "5", "127.0.0.2"}, "--family"},
        bad_case{"family_with_serve", {"--serve", "0", "-6"}, "a /probe request names its own"},
        bad_case{"brackets_around_a_name", {"[localhost]:7"}, "brackets hold an IPv6 address"},
        // Text in brackets is a target, never a list the parser splits up.
        bad_case{"brackets_around_a_target", {"[127.0.0.2]"}, "'[127.0.0.2]': brackets hold"},
        bad_case{"bracketed_list", {"[127.0.0.2,127.0.0.3:9]"}, "target '[127.0.0.2,127.0.0.3:9]'"},
        bad_case{"control_character", {"127.0.0.2\t"}, "target '127.0.0.2\\x09': a host is"},
        bad_case{"comma_in_host", {"a,b"}, "printable"},
        bad_case{"rounds_zero", {"--rounds", "0", "127.0.0.2"}, "from 1 to 1000, not '0'"},
        bad_case{"rounds_1001", {"--rounds", "1001", "127.0.0.2"}, "not '1001'"},
        bad_case{"rounds_negative", {"--rounds=-5", "127.0.0.2"}, "not '-5'"},
        bad_case{"rounds_fraction", {"--rounds", "2.5", "127.0.0.2"}, "not '2.5'"},
        bad_case{"rounds_overflow", {"--rounds", "4294967297", "127.0.0.2"}, "not '4294967297'"},
        bad_case{"rounds_missing_value", {"127.0.0.2", "--rounds"}, "--rounds"},
        bad_case{"format_unknown", {"--format", "xml", "127.0.0.2"}, "--format"},
        bad_case{"unknown_option", {"--colour", "127.0.0.2"}, "--colour"},
        bad_case{"file_missing",
                 {"--file", "/nonexistent/targets.txt"},
                 "cannot read target file '/nonexistent/targets.txt'"},
        bad_case{"file_without_name", {"127.0.0.2", "--file"}, "--file"}),
    [](const testing::TestParamInfo<bad_case>& param) { return std::string(param.param.name); });

// A bracketed argument is refused before the parser can read it as a list,
// unless it is the value of an option: every option that takes one, and no
// flag, lets the argument after it through.
TEST(BracketedArgument, IsAValueAfterEveryOptionThatTakesOneAndATargetAfterAFlag) {
    // Only the bracket error is ruled out here. The line may still be refused for another reason,
    // since "[x]" is no number of rounds, for instance. An option that takes a value and is added
    // to the parser belongs in this list.
    for (const char* option : {"--file", "--rounds", "--timestamps", "--family", "--format",
                               "--serve", "--watch", "--allow-target", "--max-run-seconds",
                               "--rtt-buckets", "--run-workers", "--samples", "--plot"}) {
        parse_outcome outcome = parse({option, "[x]", "127.0.0.2"});
        EXPECT_EQ(outcome.error.find("target '[x]'"), std::string::npos)
            << option << ": " << outcome.error;
    }
    // A flag takes no value, so the bracketed text after it is a target and must be refused as
    // one. The error has to quote it whole, brackets included.
    for (const char* flag : {"-4", "-6", "--no-progress", "--all-figures", "--strips", "--wide"}) {
        parse_outcome outcome = parse({flag, "[127.0.0.2]"});
        EXPECT_FALSE(outcome.run) << flag;
        EXPECT_NE(outcome.error.find("target '[127.0.0.2]': brackets hold"), std::string::npos)
            << flag << ": " << outcome.error;
    }
}

TEST(HelpAndVersion, PrintAndExitZero) {
    for (const char* flag : {"--help", "-h", "--version"}) {
        // A target follows the flag, and there must still be no run: the text is printed and the
        // exit code is 0.
        parse_outcome outcome = parse({flag, "1234567890123456789"});
        EXPECT_FALSE(outcome.run) << flag;
        EXPECT_EQ(outcome.exit_code, 0) << flag;
        EXPECT_EQ(outcome.error, "") << flag;
        EXPECT_FALSE(outcome.output.empty()) << flag;
    }
    // The version output is compared whole, with its line end, so any extra line would fail.
    EXPECT_EQ(parse({"--version"}).output,
              std::string("sorvane-probe ") + SORVANE_PROBE_VERSION + "\n");
    EXPECT_NE(parse({"--help"}).output.find("--no-progress"), std::string::npos);
}

// Target files written next to the test binary, removed afterwards.
class TargetFile : public testing::Test {
  protected:
    // Returns the path for use with --file and notes it for removal. Binary mode keeps the line
    // ends as written, which the \r\n cases depend on. The stream is a temporary, so the file is
    // closed and complete when the statement ends, before the parser opens it.
    std::string write(const std::string& name, const std::string& text) {
        std::string path = testing::TempDir() + "probe_options_" + name;
        std::ofstream(path, std::ios::binary) << text;
        paths_.push_back(path);
        return path;
    }
    // The framework calls this after a failed ASSERT too, so the files go away whichever way a
    // test ends.
    void TearDown() override {
        for (const std::string& path : paths_) {
            std::remove(path.c_str());
        }
    }

  private:
    std::vector<std::string> paths_;
};

TEST_F(TargetFile, CommentsBlanksAndLineEndsAreIgnored) {
    // Mixes \r\n and \n, blanks and a tab around targets, a comment behind a target and one that
    // is indented. The last line has no line end and must still count.
    std::string path = write("mixed.txt", "# endpoints\r\n"
                                          "\r\n"
                                          "  127.0.0.2:7000  \r\n"
                                          "\t127.0.0.3 # the default port\n"
                                          "   # indented comment\n"
                                          "127.0.0.4:9");
    parse_outcome outcome = parse({"--file", path});
    ASSERT_TRUE(outcome.run) << outcome.error;
    expect_targets(outcome, {{1, "127.0.0.2", 7000}, {2, "127.0.0.3", 7}, {3, "127.0.0.4", 9}});
}

// Windows editors (Notepad's "UTF-8 with BOM", PowerShell) start a file
// with a byte order mark; it is not part of the first target.
TEST_F(TargetFile, AByteOrderMarkAtTheStartIsSkipped) {
    // The literal is split after \xBF on purpose: a hexadecimal escape takes in as many digits as
    // follow, so "\xBF127" would be read as one oversized character.
    std::string path = write("bom.txt", "\xEF\xBB\xBF"
                                        "127.0.0.2:7000\r\n127.0.0.3\r\n");
    parse_outcome outcome = parse({"--file", path});
    ASSERT_TRUE(outcome.run) << outcome.error;
    expect_targets(outcome, {{1, "127.0.0.2", 7000}, {2, "127.0.0.3", 7}});
}

TEST_F(TargetFile, IdsFollowTheCommandLineOrder) {
    std::string first = write("first.txt", "127.0.0.3\n127.0.0.4\n");
    std::string second = write("second.txt", "127.0.0.6\n");
    // Uses both spellings of --file with plain targets before, between and after. Ids run on
    // through the files: first.txt supplies 2 and 3, so the next plain target is 4.
    parse_outcome outcome =
        parse({"127.0.0.2", "--file", first, "127.0.0.5", "--file=" + second, "127.0.0.7"});
    ASSERT_TRUE(outcome.run) << outcome.error;
    expect_targets(outcome, {{1, "127.0.0.2", 7},
                             {2, "127.0.0.3", 7},
                             {3, "127.0.0.4", 7},
                             {4, "127.0.0.5", 7},
                             {5, "127.0.0.6", 7},
                             {6, "127.0.0.7", 7}});
}

TEST_F(TargetFile, OnlyCommentsMeansNoTargets) {
    // A readable file without a target is no file error; the result is the same "no targets" as
    // for a command line that names none.
    std::string path = write("empty.txt", "# nothing\n\n  \n");
    parse_outcome outcome = parse({"--file", path});
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.exit_code, probe::EXIT_BAD_INPUT);
    EXPECT_NE(outcome.error.find("no targets"), std::string::npos) << outcome.error;
}

TEST_F(TargetFile, ABadLineNamesFileAndLine) {
    std::string path = write("bad.txt", "127.0.0.2\n# fine so far\n127.0.0.3:0\n");
    parse_outcome outcome = parse({"127.0.0.9", "--file", path});
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.exit_code, probe::EXIT_BAD_INPUT);
    EXPECT_EQ(outcome.error,
              path + ":3: target '127.0.0.3:0': port must be a number from 1 to 65535");
}

// Calls the line parser on text in memory, with "f" as the file name that the messages must start
// with.
TEST(TargetLines, RejectsWhatDoesNotFitOneTarget) {
    struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"127.0.0.2 127.0.0.3\n", "f:1: one target a line, found '127.0.0.2 127.0.0.3'"},
        {"\n\n" + std::string(4097, 'a') + "\n", "f:3: line is longer than 4096 bytes"},
        {"127.0.0.2\n::1:7\n", "f:2: target '::1:7' reads two ways"},
        {"[::1\n", "f:1: target '[::1' has '[' without ']'"},
        {"127.0.0.2:\n", "f:1: target '127.0.0.2:': port must be"},
    };
    // Targets and error are new for every case, so nothing left by one can make the next one pass.
    // The expected text needs to match the start of the message only. In the second case the two
    // empty lines are counted, which puts the long line at 3.
    for (const auto& c : cases) {
        std::vector<probe::listed_target> targets;
        std::string error;
        EXPECT_FALSE(probe::parse_target_lines(c.text, "f", &targets, &error)) << c.error;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    }
}

TEST(TargetLines, LimitsOfSizeAndCount) {
    std::string many;
    // Ports run from 1 to 65535 and then start again at 1, so the list holds repeated endpoints;
    // they count towards the limit like any others and are kept.
    for (size_t i = 0; i < probe::max_targets; ++i) {
        many += "127.0.0.2:" + std::to_string(1 + i % 65535) + "\n";
    }
    std::vector<probe::listed_target> targets;
    std::string error;
    EXPECT_TRUE(probe::parse_target_lines(many, "f", &targets, &error)) << error;
    EXPECT_EQ(targets.size(), probe::max_targets);
    // Starts the second call from an empty list, so that the one extra line, number 100001, is
    // what goes over the limit.
    targets.clear();
    EXPECT_FALSE(probe::parse_target_lines(many + "127.0.0.3\n", "f", &targets, &error));
    EXPECT_EQ(error, "f:100001: more than 100000 targets");

    // Line ends alone hold no target and no long line, which leaves the size as the one limit
    // broken. The message names the file without a line number because the fault lies in no single
    // line.
    std::string huge(probe::max_file_bytes + 1, '\n');
    EXPECT_FALSE(probe::parse_target_lines(huge, "f", &targets, &error));
    EXPECT_EQ(error, "f is larger than 4 MiB; split it");
}

TEST_F(TargetFile, ReadLineByLineWithinTheLimits) {
    struct {
        const char* name;
        std::string text;
        std::string error; // empty: accepted
    } cases[] = {
        {"last_line_unterminated", "127.0.0.2\n127.0.0.3", ""},
        {"line_at_the_limit", std::string(4096 - 9, ' ') + "127.0.0.2\n", ""},
        {"line_over_the_limit", "127.0.0.2\n" + std::string(4097, ' ') + "\n",
         ":2: line is longer than 4096 bytes"},
        {"no_line_end_at_all", std::string(probe::max_file_bytes + 10, '\0'),
         ":1: line is longer than 4096 bytes"},
        {"too_large", std::string(probe::max_file_bytes + 1, '\n'),
         " is larger than 4 MiB; split it"},
    };
    for (const auto& c : cases) {
        std::string path = write(c.name, c.text);
        parse_outcome outcome = parse({"--file", path});
        // An empty error stands for an accepted file. Otherwise the message must be the path
        // followed by exactly this text.
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.run) << c.name << ": " << outcome.error;
        } else {
            EXPECT_FALSE(outcome.run) << c.name;
            EXPECT_EQ(outcome.error, path + c.error) << c.name;
        }
    }
}

// Covers the letters, the words in both spellings, a flag placed after its target, and the value
// that applies when no family is named. Literal addresses may be mixed in with "both", and --watch
// goes together with a family.
TEST(Family, LettersAndWordsChooseWhichAddressesOfANameAreMeasured) {
    struct {
        std::vector<std::string> args;
        probe::family_choice family;
    } cases[] = {
        {{"127.0.0.2"}, probe::family_choice::by_default},
        {{"-4", "127.0.0.2"}, probe::family_choice::ipv4},
        {{"127.0.0.2", "-6"}, probe::family_choice::ipv6},
        {{"--family", "4", "127.0.0.2"}, probe::family_choice::ipv4},
        {{"--family=6", "127.0.0.2"}, probe::family_choice::ipv6},
        {{"--family", "both", "[::1]:7", "127.0.0.2"}, probe::family_choice::both},
        {{"--watch", "1", "-6", "::1"}, probe::family_choice::ipv6},
    };
    for (const auto& c : cases) {
        parse_outcome outcome = parse(c.args);
        // The first argument labels the case. A refused line ends the whole test here, so later
        // cases are not tried.
        ASSERT_TRUE(outcome.run) << c.args[0] << ": " << outcome.error;
        EXPECT_EQ(outcome.opts.family, c.family) << c.args[0];
    }
}

TEST(Ipv6Literal, ToldApartFromNamesAndPorts) {
    // Covers the shortest form, a full eight groups without "::", a zone after "%", and an IPv4
    // tail in place of the last two groups.
    for (const char* text : {"::", "::1", "2001:db8::1", "1:2:3:4:5:6:7:8", "fe80::1%eth0",
                             "::ffff:192.0.2.1", "64:ff9b::192.0.2.1"}) {
        EXPECT_TRUE(probe::is_ipv6_literal(text)) << text;
    }
    // Near misses, one rule at a time: nine groups, two "::", a group of five digits, a lone colon
    // at the end, an empty zone or one of 33 characters, and an IPv4 part that is too short, above
    // 255, zero-padded or not at the end. Brackets belong to the target syntax and not to the
    // address. The explicit vector of strings is needed because one entry is put together at run
    // time.
    for (const std::string& text : std::vector<std::string>{"",
                                                            ":",
                                                            "1:2",
                                                            "127.0.0.2:7",
                                                            "127.0.0.2:7:7",
                                                            "1:2:3:4:5:6:7:8:9",
                                                            "1::2::3",
                                                            "12345::1",
                                                            "::1%",
                                                            "localhost",
                                                            ":::1",
                                                            "1:2:3:4:5:6:7:",
                                                            "::1.2.3",
                                                            "::256.1.1.1",
                                                            "1.2.3.4::",
                                                            "::01.2.3.4",
                                                            "fe80::1%eth 0",
                                                            "fe80::1%" + std::string(33, 'a'),
                                                            "[::1]",
                                                            "::1]",
                                                            "1:2:3:4:5:6:7::8:9",
                                                            "::1.2.3.4:5"}) {
        EXPECT_FALSE(probe::is_ipv6_literal(text)) << text;
    }
}

} // namespace

// --help fits the terminal: every line within the width unless one word is
// wider, the words as before, an option's description continued under its
// start and other text under its first character.
TEST(WrapHelp, FitsTheWidthAndKeepsTheWords) {
    // The text has a short line, an option whose description starts after 30 characters, an option
    // name longer than that column, and a paragraph ending in a word of 59 characters.
    std::string text = "Usage: sorvane-probe [OPTIONS] [targets...]\n"
                       "  --rounds N=10               Rounds of 5 probes per target, 1 to 1000, "
                       "and a few words more to wrap\n"
                       "  --a-very-long-option-name-indeed VALUE  described\n"
                       "A footer paragraph that runs on for longer than any terminal of forty "
                       "columns and has-a-word-that-is-longer-than-forty-columns-all-by-itself.\n";
    // Splits at blanks and line breaks alike, so equal results mean the same words in the same
    // order however the lines were broken.
    auto words = [](const std::string& t) {
        std::istringstream in(t);
        std::vector<std::string> out;
        for (std::string w; in >> w;) {
            out.push_back(w);
        }
        return out;
    };
    // 40 is narrower than the 59-character word, which then has to stand alone on its line; the
    // one_word exception is there for it.
    for (int columns : {40, 60, 80}) {
        std::string wrapped = probe::wrap_help(text, columns);
        SCOPED_TRACE(wrapped);
        EXPECT_EQ(words(wrapped), words(text));
        std::istringstream lines(wrapped);
        for (std::string line; std::getline(lines, line);) {
            bool one_word = words(line).size() == 1;
            EXPECT_TRUE(line.size() <= static_cast<size_t>(columns) || one_word) << line;
            // For an empty line find_last_not_of() gives npos, and adding 1 wraps to 0, which
            // equals the size. A line of nothing but blanks also gives 0 but has a size above it,
            // so it fails.
            EXPECT_EQ(line.find_last_not_of(' ') + 1, line.size()) << "trailing blanks";
        }
    }
    std::string wrapped = probe::wrap_help(text, 60);
    // The continuation is indented by 30 blanks. With the 26 characters of "1 to 1000, and a few
    // words" that makes 56, and " more" would bring it to 61, one over the width.
    EXPECT_NE(
        wrapped.find("1 to 1000, and a few words\n                              more to wrap"),
        std::string::npos)
        << wrapped;
    // The first line of the paragraph is exactly 60 characters, so a line may fill the width
    // completely. The long word does not fit behind "and" and moves down whole, without being
    // split.
    EXPECT_NE(wrapped.find("than any terminal\nof forty columns and\nhas-a-word"),
              std::string::npos)
        << wrapped;
    EXPECT_EQ(probe::wrap_help(text, 0), text) << "0: no limit";
}

// Here the width goes in as the third argument of the parser, which shows that it reaches the
// wrapping of the real help text.
TEST(WrapHelp, HelpOutputFollowsTheWidthGiven) {
    std::vector<const char*> argv = {"sorvane-probe", "--help"};
    for (int columns : {60, 80, 120}) {
        probe::parse_outcome outcome =
            probe::parse_command_line(static_cast<int>(argv.size()), argv.data(), columns);
        std::istringstream lines(outcome.output);
        size_t widest = 0;
        for (std::string line; std::getline(lines, line);) {
            widest = std::max(widest, line.size());
        }
        EXPECT_LE(widest, static_cast<size_t>(columns));
        // With 60 columns the widest line must have 49 to 60 characters. The lower bound catches
        // help that is wrapped to a fixed narrow width and ignores the one given.
        EXPECT_GT(widest, static_cast<size_t>(columns) - 12) << "the room is used";
        // The option's name must come through in one piece at every width tried.
        EXPECT_NE(outcome.output.find("--wide"), std::string::npos);
    }
}
