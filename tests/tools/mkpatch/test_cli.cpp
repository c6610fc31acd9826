// The tool's argument reader and number parser.
#include "cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every argument the reader returns, with option values taken for the options in
// `withValue`: "-x" an option, "=v" a value, plain text an operand, "!" a missing value.
std::string walk(const std::vector<std::string>& args, const std::vector<std::string>& withValue)
{
    // Index 0 makes the first string an argument; no program name is skipped here.
    ArgumentReader reader(args, 0);
    std::string arg, value, error, out;
    bool isOption;
    while (reader.next(&arg, &isOption)) {
        out += (out.empty() ? "" : " ") + arg;
        // An operand is written as it came and is never compared with the option names, so "-o"
        // after "--" asks for no value.
        if (!isOption) continue;
        for (const std::string& option : withValue) {
            // Options outside the list are not asked for their value. A joined one, as in
            // "--json=1", must then be dropped by the following next(), or it would show up in the
            // walk as an operand.
            if (arg != option) continue;
            // The mark is added to what the reader returned: for "-o=x" the value is "=x", which
            // gives "-o==x". An empty value gives a bare "=", distinct from the "!" of a missing
            // one.
            out += reader.value(arg, &value, &error) ? "=" + value : "!";
        }
    }
    return out;
}

TEST(ArgumentReader, OptionsValuesAndOperands)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string expected;
    };
    // Options that take a value in this table. Others, such as --json and -q, count as flags
    // because walk() does not ask for their value.
    const std::vector<std::string> valued = {"-o", "--level"};
    const Case cases[] = {
        {"nothing", {}, ""},
        {"operands only", {"a", "b"}, "a b"},
        {"separate value", {"-o", "out", "in"}, "-o=out in"},
        {"inline value", {"--level=fast", "in"}, "--level=fast in"},
        {"inline empty value", {"--level=", "in"}, "--level= in"},
        {"value may begin with a dash", {"-o", "-x"}, "-o=-x"},
        {"value missing at the end", {"in", "-o"}, "in -o!"},
        {"flag without value", {"--json", "in"}, "--json in"},
        {"inline value of a flag is not an operand", {"--json=1", "in"}, "--json in"},
        // A short option is one letter: the rest of the argument is its value, as getopt has it.
        {"short option with joined value", {"-oout.exe", "in"}, "-o=out.exe in"},
        {"short option with equals sign", {"-o=x", "in"}, "-o==x in"},
        {"joined value of a short flag is not an operand", {"-qv", "in"}, "-q in"},
        {"lone dash is an operand", {"-", "-o", "x"}, "- -o=x"},
        {"double dash ends options", {"--", "-o", "--level=fast"}, "-o --level=fast"},
        {"second double dash is an operand", {"--", "--"}, "--"},
        {"option after operands", {"in", "out", "--level", "best"}, "in out --level=best"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(walk(c.args, valued), c.expected);
    }
}

TEST(ArgumentReader, MissingValueSaysWhichOption)
{
    const std::vector<std::string> args = {"--size"};
    ArgumentReader reader(args, 0);
    std::string arg, value, error;
    bool isOption;
    // value() concerns the option next() has just returned, so this step must succeed before the
    // call below means anything.
    ASSERT_TRUE(reader.next(&arg, &isOption));
    EXPECT_FALSE(reader.value(arg, &value, &error));
    EXPECT_EQ(error, "option --size needs a value");
}

// A flag's handler is expected to call noValue() right after next(). It refuses text joined to the
// flag, even an empty one as in "--json=", and quotes the whole argument in the message.
TEST(ArgumentReader, JoinedValueOfAFlagIsAUsageError)
{
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string error;
    };
    const Case cases[] = {
        {{"--json"}, true, ""},
        {{"-q"}, true, ""},
        {{"--json=1"}, false, "option --json takes no value ('--json=1')"},
        {{"--json="}, false, "option --json takes no value ('--json=')"},
        {{"-qv"}, false, "option -q takes no value ('-qv')"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        ArgumentReader reader(c.args, 0);
        std::string arg, error;
        bool isOption;
        ASSERT_TRUE(reader.next(&arg, &isOption));
        // An accepted flag must leave the error empty as well, which the comparison after this one
        // checks.
        EXPECT_EQ(reader.noValue(&error), c.ok);
        EXPECT_EQ(error, c.error);
        EXPECT_FALSE(reader.next(&arg, &isOption)) << "the joined value is no operand";
    }
}

// An empty result means no suggestion. Being close is not enough for short names: "-x" is one
// letter away from "-o", "-q" and "-h", and still gets none.
TEST(NearestName, SuggestsOnlyWhatIsNear)
{
    // Long and short options stand in one list, as one search goes over both. "--prog" can be
    // completed because a single name here begins with it; a second such name would make that row
    // ambiguous.
    const std::vector<std::string> options = {"--output", "--member", "--arch", "--launcher",
                                              "--setup", "--level", "--threads", "--progress",
                                              "--quiet", "--help", "-o", "-q", "-h"};
    struct Case {
        const char* given;
        const char* nearest;
    };
    const Case cases[] = {
        {"--levle", "--level"},      // two letters swapped
        {"--lvel", "--level"},       // one missing
        {"--leveel", "--level"},     // one extra
        {"--lebel", "--level"},      // one wrong
        {"-level", "--level"},       // a dash short
        {"--thread", "--threads"},
        {"--prog", "--progress"},    // a unique prefix
        {"--outptu", "--output"},
        {"--membre", "--member"},
        {"--arc", "--arch"},
        {"--xyzzy", ""},             // nothing near
        {"--lv", ""},                // too short to guess from
        {"--se", ""},                // a prefix of two letters is no guess
        {"-x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(nearestName(c.given, options), c.nearest);
    }
    // Names without dashes go through the same search. "unpak" lacks one letter of "unpack" but is
    // three edits from "pack", so the closer name has to win.
    const std::vector<std::string> commands = {"build", "list", "verify", "extract", "pack", "unpack"};
    EXPECT_EQ(nearestName("biuld", commands), "build");
    EXPECT_EQ(nearestName("extact", commands), "extract");
    EXPECT_EQ(nearestName("unpak", commands), "unpack");
    EXPECT_EQ(nearestName("install", commands), "");
}

TEST(ArgumentReader, StartsAtTheCommandsFirstArgument)
{
    const std::vector<std::string> args = {"mkpatch", "pack", "in"};
    // Index 2 steps over the program name and the command. Starting at 1 would return "pack" as
    // the first operand.
    ArgumentReader reader(args, 2);
    std::string arg;
    bool isOption;
    ASSERT_TRUE(reader.next(&arg, &isOption));
    EXPECT_EQ(arg, "in");
    EXPECT_FALSE(isOption);
    EXPECT_FALSE(reader.next(&arg, &isOption));
}

TEST(ParseSize, Table)
{
    struct Case {
        const char* text;
        // The largest value accepted, itself included: with a limit of 10, "10" passes and "11" is
        // refused.
        uint64_t limit;
        bool ok;
        // Compared for accepted texts; the 0 in a refused row is a filler.
        uint64_t value;
    };
    const Case cases[] = {
        {"0", 10, true, 0},
        {"10", 10, true, 10},
        {"11", 10, false, 0},
        {"4294967295", 0xFFFFFFFFu, true, 0xFFFFFFFFu},
        {"4294967296", 0xFFFFFFFFu, false, 0},
        {"007", 10, true, 7},
        {"", 10, false, 0},
        {"-1", 10, false, 0},
        {"+1", 10, false, 0},
        {" 1", 10, false, 0},
        {"1 ", 10, false, 0},
        {"12k", 100000, false, 0},
        {"0x10", 100, false, 0},
        {"1.5", 10, false, 0},
        // 19 digits still fit in 64 bits; 20 could wrap, and are refused unread.
        {"9999999999999999999", UINT64_MAX, true, 9999999999999999999ull},
        {"18446744073709551615", UINT64_MAX, false, 0},
        {"99999999999999999999", UINT64_MAX, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value that no accepted row yields, so a success that forgets to store its result is
        // noticed, and so is a refusal that stores one.
        uint64_t value = 12345;
        EXPECT_EQ(parseSize(c.text, c.limit, &value), c.ok);
        EXPECT_EQ(value, c.ok ? c.value : 12345u) << "a refused text leaves the result alone";
    }
}

TEST(ParseLevel, Names)
{
    // Starts at Best, so that the first call has to change it to Fast for the test to pass.
    PackLevel level = PackLevel::Best;
    EXPECT_TRUE(parseLevel("fast", &level));
    EXPECT_EQ(level, PackLevel::Fast);
    EXPECT_TRUE(parseLevel("best", &level));
    EXPECT_EQ(level, PackLevel::Best);
    // Names are matched with their case, and an empty text is no name. The level must still be the
    // one set by the last accepted call.
    EXPECT_FALSE(parseLevel("Best", &level));
    EXPECT_FALSE(parseLevel("", &level));
    EXPECT_EQ(level, PackLevel::Best);
}

// Groups are counted from the right, so the first may be short: 1234567 has a single digit before
// its first comma. 999 is the last value without one, and the largest 64-bit value has 20 digits
// and six commas.
TEST(WithSeparators, Groups)
{
    EXPECT_EQ(withSeparators(0), "0");
    EXPECT_EQ(withSeparators(999), "999");
    EXPECT_EQ(withSeparators(1000), "1,000");
    EXPECT_EQ(withSeparators(1234567), "1,234,567");
    EXPECT_EQ(withSeparators(UINT64_MAX), "18,446,744,073,709,551,615");
}

}  // namespace
