// Pure text forms of the session: ports, numbers, events, connection texts, envelopes, parameter values,
// supervisor commands and server replies.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <locale.h>
#include <unistd.h>

#include "session/core/events.hpp"
#include "session/core/param_ids.hpp"
#include "session/core/parameter_value.hpp"
#include "session/core/quantum_envelope.hpp"
#include "session/core/server_reply.hpp"
#include "session/core/server_shell_ops.hpp"
#include "session/core/vyr_state.hpp"

using namespace session;
using kelvo::Value;

namespace {

// The id is set first because with_value consumes the frame under construction and returns the
// finished one.
kelvo::Frame frame_of(kelvo::Scope scope, std::uint32_t id, Value v) {
    auto f = kelvo::Frame::make(scope);
    f.set_param_id(id);
    return std::move(f).with_value(std::move(v));
}

// A view of a literal leaves out its closing zero, so the bytes are just the visible text.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A changed envelope header with its header check made right again.
void reseal(std::vector<std::uint8_t>& env) {
    // The check covers bytes 0 to 18 and is stored low byte first in 19 and 20. Without this step
    // a changed header would be refused for its check, and the rule under test would not be
    // reached.
    auto crc = crc16_arc(std::span(env).first(19));
    env[19] = static_cast<std::uint8_t>(crc);
    env[20] = static_cast<std::uint8_t>(crc >> 8);
}

}  // namespace

// Blanks around the number are dropped, Unicode ones (U+00A0, U+3000) included, and a leading plus
// is allowed. Port 0 is kept as a valid number. Text that is no number from 0 to 65535 gives the
// default 18000, also when it is too long for 64 bits.
TEST(Texts, PortTexts) {
    struct Case {
        const char* text;
        std::uint16_t port;
    } cases[] = {{" 18001 ", 18001}, {"+80", 80}, {"", 18000}, {"abc", 18000}, {"-1", 18000}, {"70000", 18000},
                 {"0", 0},           {"+", 18000}, {"65535", 65535}, {"65536", 18000}, {"\u00a0443\u3000", 443},
                 {"1 2", 18000},     {"99999999999999999999", 18000}};
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.port) << c.text;
}

namespace {

struct NumberCase {
    double x;
    const char* text;
};
// Six significant digits, as printf's %g gives: 4321.5678 becomes 4321.57. The exponent form
// starts when rounding reaches seven digits (999999.5 becomes 1e+06) or the value falls below
// 0.0001. Two cases differ from printf: negative zero loses its sign and not-a-number is written
// "NaN".
const NumberCase kNumbers[] = {{1, "1"},
                               {0.5, "0.5"},
                               {4321.5678, "4321.57"},
                               {654321.7, "654322"},
                               {100000, "100000"},
                               {7654321, "7.65432e+06"},
                               {999999.5, "1e+06"},
                               {0.0001, "0.0001"},
                               {0.00004321, "4.321e-05"},
                               {0.00001, "1e-05"},
                               {1e100, "1e+100"},
                               {-2.75, "-2.75"},
                               {static_cast<double>(0.1f), "0.1"},
                               {-0.0, "0"},
                               {0.0, "0"},
                               {std::numeric_limits<double>::quiet_NaN(), "NaN"},
                               {std::numeric_limits<double>::infinity(), "inf"},
                               {-std::numeric_limits<double>::infinity(), "-inf"}};

// A locale of a desktop (`name`, such as "de_DE"), built into a private folder: the machine may have none
// installed. Once loaded it needs its files no more. Null when it cannot be had here.
locale_t desktop_locale(const char* name) {
    const std::string full = std::string(name) + ".UTF-8";
    // The process id keeps test programs that run at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("qm-locale-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto cmd = "localedef -i " + std::string(name) + " -f UTF-8 '" + (dir / full).string() + "' >/dev/null 2>&1";
    locale_t loc = nullptr;
    // A missing localedef or a missing locale source makes the command fail; loc then stays null
    // and the caller can skip its test.
    if (std::system(cmd.c_str()) == 0) {
        // LOCPATH makes glibc look for locales in this folder, so newlocale finds the one just
        // built.
        setenv("LOCPATH", dir.c_str(), 1);
        loc = newlocale(LC_ALL_MASK, full.c_str(), nullptr);
    }
    std::filesystem::remove_all(dir);
    // The caller owns the locale and has to free it.
    return loc;
}

// Runs `check` with the calling thread in the desktop locale `name`; false when it cannot be had.
template <class F>
bool in_desktop_locale(const char* name, F check) {
    locale_t loc = desktop_locale(name);
    if (!loc) return false;
    // uselocale changes the calling thread alone and returns what was in force before. An ASSERT
    // that fails inside `check` leaves just that callable, so the two lines after it still run.
    locale_t before = uselocale(loc);
    check();
    // The old locale goes back first, because freeing one that is still in use is undefined.
    uselocale(before);
    freelocale(loc);
    return true;
}

}  // namespace

TEST(Texts, FormatNumber) {
    for (const auto& c : kNumbers) EXPECT_EQ(format_number(c.x), c.text) << c.x;
}

TEST(Texts, FormatNumberIgnoresTheProcessLocale) {
    // The toolkit sets the process's locale from the environment; a German desktop must still see points.
    bool ran = in_desktop_locale("de_DE", [] {
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        // Without this the test could pass with the locale not active, and so prove nothing.
        EXPECT_STREQ(probe, "1,5");  // the locale is in effect
        for (const auto& c : kNumbers) EXPECT_EQ(format_number(c.x), c.text) << c.x;
    });
    if (!ran) GTEST_SKIP() << "no German locale can be built here";
}

TEST(Texts, EveryServiceIdEitherStaysQuietOrBecomesItsEvent) {
    // The server's own services that give no event when nobody took their reply.
    std::set<std::uint32_t> quiet;
    // The two ranges hold 5 and 11 ids and the two single ones make 18. Id 1010006 lies between
    // the ranges and is left out on purpose of the list: it has to give an event.
    for (std::uint32_t id = 1010001; id <= 1010005; ++id) quiet.insert(id);
    for (std::uint32_t id = 1010007; id <= 1010017; ++id) quiet.insert(id);
    quiet.insert(1010024);
    quiet.insert(1010032);
    ASSERT_EQ(quiet.size(), 18u);
    auto quantum = QuantumEnvelope::build(bytes_of("plug"));
    for (std::uint32_t id = 1010001; id <= 1010033; ++id) {
        // The quantum id needs a Binary with a valid envelope to give its event; the others all
        // get the same Int, whose text is "-7".
        Value v = id == param::QueryQuantum ? Value(Value::Binary{quantum}) : Value(Value::Int{-7});
        auto ev = frame_event(frame_of(kelvo::Scope::Response, id, v));
        if (quiet.contains(id)) {
            EXPECT_FALSE(ev) << id;
            continue;
        }
        ASSERT_TRUE(ev) << id;
        // The three kinds of event carry different fields: a message has "data", a quantum event
        // has "message", and a parameter event has the id as text, the value and the scope.
        if (id == param::QueryMessage) {
            EXPECT_EQ(ev->name, kEventMessage);
            EXPECT_EQ(ev->payload, (nlohmann::json{{"data", "-7"}}));
        } else if (id == param::QueryQuantum) {
            EXPECT_EQ(ev->name, kEventQuantum);
            EXPECT_EQ(ev->payload, (nlohmann::json{{"message", "plug"}}));
        } else {
            EXPECT_EQ(ev->name, kEventParameter) << id;
            EXPECT_EQ(ev->payload, (nlohmann::json{
                                       {"ParameterID", std::to_string(id)}, {"value", "-7"}, {"frameScope", "Response"}}))
                << id;
        }
    }
    // Ids beyond the mask's reach are parameters (the unsigned offset wraps for smaller ones).
    EXPECT_EQ(frame_event(frame_of(kelvo::Scope::Write, 5, Value::Int{1}))->name, kEventParameter);
    // One past the last id of the loop above.
    EXPECT_EQ(frame_event(frame_of(kelvo::Scope::Write, 1010034, Value::Int{1}))->name, kEventParameter);
}

TEST(Texts, QuantumFramesWithoutAValidEnvelopeStayQuiet) {
    EXPECT_FALSE(frame_event(frame_of(kelvo::Scope::Write, param::QueryQuantum, Value::String{"hi"})));
    auto env = QuantumEnvelope::build(bytes_of("hi"));
    // The last byte belongs to the payload's check, so one flipped bit there breaks the envelope
    // while its header stays valid.
    env.back() ^= 1;
    EXPECT_FALSE(frame_event(frame_of(kelvo::Scope::Write, param::QueryQuantum, Value::Binary{env})));
}

TEST(Texts, ParameterEventValuesAndScopes) {
    // Numbers take the six-digit form of format_number. Binary and Unknown give an empty text
    // here, unlike value_text, which decodes the one and writes "<unknown>" for the other.
    struct Case {
        Value v;
        const char* text;
    } cases[] = {{Value::Float{0.1f}, "0.1"},
                 {Value::Double{7654321.0}, "7.65432e+06"},
                 {Value::Bool{true}, "true"},
                 {Value::UInt{4000000000u}, "4000000000"},
                 {Value::String{"a b"}, "a b"},
                 {Value::Binary{{1, 2}}, ""},
                 {Value::Unknown{}, ""},
                 {Value::Char{'A'}, "A"}};
    for (const auto& c : cases)
        EXPECT_EQ(parameter_event(frame_of(kelvo::Scope::Write, 42, c.v))["value"], c.text) << c.v.debug_text();
    // The position in this list is the scope's number on the wire, 0 to 3.
    const char* scopes[] = {"Read", "Write", "Response", "Physical"};
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(parameter_event(frame_of(static_cast<kelvo::Scope>(s), 42, Value::Int{1}))["frameScope"], scopes[s]);
    // Scope nibbles 4 to 15 read as Read.
    auto f = frame_of(kelvo::Scope::Read, 42, Value::Int{1});
    auto raw = std::move(f).into_bytes();
    // The scope sits in the low four bits of byte 0; the high four are kept as they were.
    raw[0] = static_cast<std::uint8_t>((raw[0] & 0xF0) | 9);
    // Byte 8 is the header's checksum. It has to match the changed byte 0, or the frame would be
    // refused before its scope is read.
    raw[8] = kelvo::checksum(raw);
    kelvo::Header h;
    std::copy_n(raw.begin(), 9, h.begin());
    auto back = kelvo::Frame::from_header(h);
    ASSERT_TRUE(back);
    EXPECT_EQ(parameter_event(*back)["frameScope"], "Read");
}

// An authentication failure loses its detail and an I/O error becomes a fixed sentence, so the
// page sees neither the server's wording nor the system's. The other reasons are passed on
// unchanged behind "Connection State ".
TEST(Texts, ConnectionTexts) {
    EXPECT_EQ(connection_text("Authentication failed: bad password"), "Connection State Authentication Failed");
    EXPECT_EQ(connection_text("I/O error: Connection refused (os error 111)"), "Can Not Reach The Host");
    EXPECT_EQ(connection_text("stream error"), "Connection State stream error");
    EXPECT_EQ(connection_text("keepalive timeout"), "Connection State keepalive timeout");
    EXPECT_EQ(connection_text("Disconnected: actor shut down"), "Connection State Disconnected: actor shut down");
}

TEST(Texts, EnvelopeVectors) {
    // 0xBB3D is the published check value of CRC-16/ARC for the digits 1 to 9.
    EXPECT_EQ(crc16_arc(bytes_of("123456789")), 0xBB3D);
    // Byte 12 is 1, bytes 15 to 18 hold the payload length low byte first (2), and 19 and 20 the
    // header check, 0x7811. Then come "hi" and its own check, 0xEEEF, low byte first again: 21 + 2
    // + 2 = 25 bytes.
    std::vector<std::uint8_t> hi{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0x11, 0x78, 0x68, 0x69, 0xEF, 0xEE};
    EXPECT_EQ(QuantumEnvelope::build(bytes_of("hi")), hi);
    EXPECT_EQ(QuantumEnvelope::parse(hi), "hi");
    // With no payload there is no payload check either, so the envelope ends after 21 bytes. It
    // can be built, but parse refuses it.
    std::vector<std::uint8_t> empty{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x10, 0xC0};
    EXPECT_EQ(QuantumEnvelope::build({}), empty);
    EXPECT_FALSE(QuantumEnvelope::parse(empty));  // length 0

    std::vector<std::uint8_t> nul{'a', 'b', 0, 'c', 'd'};
    // All five bytes are carried, but the text read back ends at the zero byte.
    EXPECT_EQ(QuantumEnvelope::parse(QuantumEnvelope::build(nul)), "ab");
    auto longer = hi;
    longer.push_back(0x55);
    // The length field decides where the payload ends, so bytes after its check are ignored.
    EXPECT_EQ(QuantumEnvelope::parse(longer), "hi");
    // One byte short cuts the payload's check; 20 bytes do not even hold the header with its
    // check.
    EXPECT_FALSE(QuantumEnvelope::parse(std::span(hi).first(hi.size() - 1)));
    EXPECT_FALSE(QuantumEnvelope::parse(std::span(hi).first(20)));

    // Marker and reserved bytes 0 to 11 are not looked at.
    auto odd = hi;
    odd[0] = 9;
    // build writes 1 here, but parse takes another value as well.
    odd[12] = 7;
    reseal(odd);
    EXPECT_EQ(QuantumEnvelope::parse(odd), "hi");

    auto bad_header = hi;
    // Not resealed, so the header check itself is what fails.
    bad_header[19] ^= 1;
    EXPECT_FALSE(QuantumEnvelope::parse(bad_header));
    auto reserved = hi;
    reserved[13] = 1;
    // With the check made right again, the refusal can come from reserved byte 13 alone.
    reseal(reserved);
    EXPECT_FALSE(QuantumEnvelope::parse(reserved));
    auto bad_payload = hi;
    // Turns the "i" into "h". The header check does not cover the payload, so the payload's own
    // check has to catch this.
    bad_payload[22] ^= 1;
    EXPECT_FALSE(QuantumEnvelope::parse(bad_payload));

    // A length beyond the buffer, with a valid header check.
    auto huge = hi;
    // This is the highest byte of the length, which becomes 0xFF000002, about 4.3 thousand
    // million, in a buffer of 25 bytes.
    huge[18] = 0xFF;
    reseal(huge);
    EXPECT_FALSE(QuantumEnvelope::parse(huge));

    std::vector<std::uint8_t> invalid{'a', 0xFF, 'b'};
    // A byte that is not valid UTF-8 becomes U+FFFD, three bytes long. The literal is in two parts
    // because "b" is a hex digit and would otherwise be read as part of the \xBD escape.
    EXPECT_EQ(QuantumEnvelope::parse(QuantumEnvelope::build(invalid)), "a\xEF\xBF\xBD" "b");
}

// Type names match in any case, and a name that is not known, such as "integer" or "", sends the
// text unchanged as a String. For a bool, "true", "True" and "1" are true while other words,
// "TRUE" among them, are false rather than an error. A "char" is a number sent as a Byte. Floating
// values too large for their type become infinity and ones too small become zero.
TEST(Texts, ParameterValues) {
    struct Case {
        const char* type;
        const char* text;
        Value value;
    } ok[] = {{"BOOLEAN", "TRUE", Value::Bool{false}},
              {"bool", "yes", Value::Bool{false}},
              {"bool", "True", Value::Bool{true}},
              {"Bool", "1", Value::Bool{true}},
              {"boolean", "true", Value::Bool{true}},
              {"byte", "255", Value::Byte{255}},
              {"char", "+65", Value::Byte{65}},
              {"short", "-32768", Value::Short{-32768}},
              {"ushort", "65535", Value::UShort{65535}},
              {"int", "-2147483648", Value::Int{std::numeric_limits<std::int32_t>::min()}},
              {"uint", "4294967295", Value::UInt{4294967295u}},
              {"long", "+12", Value::Long{12}},
              {"ulong", "007", Value::ULong{7}},
              {"float", "1e39", Value::Float{std::numeric_limits<float>::infinity()}},
              {"float", ".5", Value::Float{0.5f}},
              {"double", "5.", Value::Double{5.0}},
              {"double", "-INF", Value::Double{-std::numeric_limits<double>::infinity()}},
              {"double", "Infinity", Value::Double{std::numeric_limits<double>::infinity()}},
              {"double", "1e-400", Value::Double{0.0}},
              {"double", "2.5E+2", Value::Double{250.0}},
              {"", "x y", Value::String{"x y"}},
              {"integer", "12", Value::String{"12"}},
              {"Text", " t ", Value::String{" t "}}};
    for (const auto& c : ok) {
        auto r = parse_parameter_value(c.type, c.text);
        ASSERT_TRUE(r) << c.type << " " << c.text << ": " << r.error();
        EXPECT_EQ(*r, c.value) << c.type << " " << c.text;
    }
    // Kept out of the table because NaN is not equal to itself, so EXPECT_EQ could not match it.
    auto nan = parse_parameter_value("float", "nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(nan->get<Value::Float>()->v));

    // What is refused: a letter for a char, values one past their range, a minus on an unsigned
    // type even for zero, blanks, hex forms, a decimal comma and unfinished numbers. A ulong ends
    // at 32 bits, so 4294967296 is too large for it.
    struct Bad {
        const char* type;
        const char* text;
    } bad[] = {{"Char", "A"}, {"byte", "256"},   {"byte", "-0"},   {"uint", "-1"},   {"int", " 1"},  {"int", "2147483648"},
               {"short", "1.0"}, {"ushort", "0x10"}, {"int", ""},   {"int", "+"},     {"float", "."},  {"float", "1e"},
               {"double", "1,5"}, {"double", "nan(1)"}, {"double", "0x1p3"}, {"float", " 1"}, {"ulong", "4294967296"}};
    for (const auto& c : bad) EXPECT_FALSE(parse_parameter_value(c.type, c.text)) << c.type << " " << c.text;
    // The message repeats the type as the caller wrote it, capital included.
    EXPECT_EQ(parse_parameter_value("Int", "12x").error(), "sendParameterValue: value \"12x\" is not a valid Int");
    EXPECT_EQ(parse_parameter_value("Char", "A").error(), "sendParameterValue: value \"A\" is not a valid Char");
    // Quotes, backslashes and line breaks in the value are escaped, which keeps the message on one
    // line.
    EXPECT_EQ(parse_parameter_value("int", "a\"\\\n").error(),
              "sendParameterValue: value \"a\\\"\\\\\\n\" is not a valid int");
}

TEST(Texts, ParameterValuesIgnoreTheProcessLocale) {
    // Turkish lowers "I" to a dotless i; German writes a decimal comma. Neither may change what is sent.
    struct Case {
        const char* type;
        const char* text;
        Value value;
    } cases[] = {{"double", "Infinity", Value::Double{std::numeric_limits<double>::infinity()}},
                 {"float", "-INF", Value::Float{-std::numeric_limits<float>::infinity()}},
                 {"DOUBLE", "2.5", Value::Double{2.5}},
                 {"FLOAT", "1e3", Value::Float{1000.0f}}};
    for (const char* name : {"tr_TR", "de_DE"}) {
        bool ran = in_desktop_locale(name, [&] {
            for (const auto& c : cases) {
                auto r = parse_parameter_value(c.type, c.text);
                // A failure here leaves the lambda, not the test, so the thread's former locale is
                // put back in either case.
                ASSERT_TRUE(r) << name << " " << c.type << " " << c.text << ": " << r.error();
                EXPECT_EQ(*r, c.value) << name << " " << c.type << " " << c.text;
            }
            // The comma must stay refused under German too, where the C library's own number
            // reading would accept it.
            EXPECT_FALSE(parse_parameter_value("double", "1,5")) << name;
        });
        if (!ran) GTEST_SKIP() << "no " << name << " locale can be built here";
    }
}

// Unlike send_parameter_value, which accepts " 42 " as a uid, this takes no blanks. A leading plus
// is fine, and a number past 32 bits is refused, not wrapped.
TEST(Texts, Uids) {
    EXPECT_EQ(parse_u32("42"), 42u);
    EXPECT_EQ(parse_u32("+4294967295"), 4294967295u);
    for (const char* bad : {"", "-1", "4294967296", " 42", "4 2", "+", "0x1"}) EXPECT_FALSE(parse_u32(bad)) << bad;
}

// The line is trimmed, and one that starts with a dash gets the guardian's path in front. If such
// a line has text after its first bar, that text becomes a second command: "-a | b | c" adds "b |
// c". The first command still keeps the whole line. Lines without the dash stay single, bars
// included, and a blank line gives one empty command.
TEST(Texts, GuardianCommands) {
    using V = std::vector<std::string>;
    struct Case {
        const char* line;
        V commands;
    } cases[] = {{"  -start mono  ", {"/quorvel/bin/quorvel_guardian -start mono"}},
                 {"ls /tmp", {"ls /tmp"}},
                 {"   ", {""}},
                 {"", {""}},
                 {"-x |", {"/quorvel/bin/quorvel_guardian -x |"}},
                 {"-a | b | c", {"/quorvel/bin/quorvel_guardian -a | b | c", "b | c"}},
                 {"-stop mono | kill $(pidof mono)",
                  {"/quorvel/bin/quorvel_guardian -stop mono | kill $(pidof mono)", "kill $(pidof mono)"}},
                 {"ls | wc", {"ls | wc"}}};
    for (const auto& c : cases) EXPECT_EQ(guardian_commands(c.line), c.commands) << c.line;
}

// The info text is found in proper JSON, in JSON spoilt by a raw line break, and in loose text
// around an "info":"..." pair. When info is absent, not a string or not closed by a quote, the
// whole reply comes back, so the caller has something to show in each case.
TEST(Texts, ReplyInfo) {
    struct Case {
        std::string reply;
        std::string info;
    } cases[] = {{R"({"err":"0","info":"done"})", "done"},
                 {"{\"err\":\"0\",\"info\":\"a\nb\"}", "a\nb"},
                 {R"({"info":"x\"y"})", "x\"y"},
                 {R"(oops "info":"partial" more)", "partial"},
                 {"plain text", "plain text"},
                 {R"({"info":5})", R"({"info":5})"},
                 {R"({"err":"1"})", R"({"err":"1"})"},
                 {R"("info":"unterminated)", R"("info":"unterminated)"},
                 {R"(["info"])", R"(["info"])"}};
    for (const auto& c : cases) EXPECT_EQ(reply_info(c.reply), c.info) << c.reply;
}

// No output means the server reported a failure: an err that is not the string "0" (the number 0
// and null count as failures) or an info that is no string. Replies with neither field are
// returned whole. In loose text an info without its closing quote runs to the end, where
// reply_info would give the whole reply.
TEST(Texts, ShellOutput) {
    struct Case {
        std::string reply;
        std::optional<std::string> out;
    } cases[] = {{"plain\n", "plain\n"},
                 {R"({"err":"0","info":"a"})", "a"},
                 {R"({"err":"1","info":"a"})", std::nullopt},
                 {R"({"err":0,"info":"a"})", std::nullopt},
                 {R"({"err":null,"info":"a"})", std::nullopt},
                 {R"({"info":5})", std::nullopt},
                 {R"({"other":1})", R"({"other":1})"},
                 {R"([1,2])", R"([1,2])"},
                 {"{}", "{}"},
                 {"{\"err\":\"0\",\"info\":\"a\nb\"}", "a\nb"},
                 {R"(x "err":"0" "info":"abc"})", "abc"},
                 {R"(x "err":"2" "info":"abc"})", std::nullopt},
                 {R"(x "err":"0)", R"(x "err":"0)"},
                 {R"(x "info":"abc)", "abc"},
                 {R"(x "info":")", ""},
                 // Deeper than the JSON reader's bound: read as plain text.
                 {std::string(5000, '[') + std::string(5000, ']'), std::string(5000, '[') + std::string(5000, ']')}};
    for (const auto& c : cases) EXPECT_EQ(shell_output(c.reply), c.out) << c.reply.substr(0, 80);
}

TEST(Texts, JsonStringField) {
    EXPECT_EQ(json_string_field(R"({"err":"0","info":"x"})", "info"), "x");
    EXPECT_EQ(json_string_field(R"({"info":"a\"b"})", "info"), "a\\");
    EXPECT_FALSE(json_string_field(R"({"err":0})", "err"));
    EXPECT_FALSE(json_string_field(R"({"err": "0"})", "err"));
    EXPECT_FALSE(json_string_field(R"({"err":"0)", "err"));
}

// The flags are sorvan, then mono. LOGIC_CHECKED has to be there as a word of its own, in any
// place among the lines; without it there is no result, which differs from a result with both
// flags false.
TEST(Texts, LogicReplies) {
    EXPECT_EQ(parse_logic_reply("LOGIC_MONO\r\nLOGIC_CHECKED\r\n"), (LogicProcs{false, true}));
    EXPECT_EQ(parse_logic_reply("LOGIC_CHECKED\nLOGIC_SORVAN"), (LogicProcs{true, false}));
    EXPECT_EQ(parse_logic_reply("  LOGIC_CHECKED  "), (LogicProcs{false, false}));
    EXPECT_FALSE(parse_logic_reply("LOGIC_SORVAN"));
    EXPECT_FALSE(parse_logic_reply(""));
    EXPECT_FALSE(parse_logic_reply("LOGIC_CHECKEDX"));
    EXPECT_EQ((LogicProcs{true, false}).debug_text(), "LogicProcs { sorvan: true, mono: false }");
}

TEST(Texts, ValueText) {
    EXPECT_EQ(value_text(Value::String{"a\"b"}), "a\"b");
    // Binary is read as UTF-8 text, with U+FFFD in place of the invalid byte 0xFF.
    EXPECT_EQ(value_text(Value::Binary{{'o', 'k', 0xFF}}), "ok\xEF\xBF\xBD");
    EXPECT_EQ(value_text(Value::Float{0.1f}), "0.1");
    EXPECT_EQ(value_text(Value::Double{1e20}), kelvo::Value(Value::Double{1e20}).to_text());
    EXPECT_EQ(value_text(Value::Unknown{}), "<unknown>");
    EXPECT_EQ(value_text(Value::Bool{false}), "false");
}
