// The Call reader, the reply envelope and its escaping, routing and the checks every call passes.
#include <random>

#include "bridge/calls/bridge_text.hpp"
#include "bridge/calls/call_parser.hpp"
#include "bridge/calls/call_paths.hpp"
#include "bridge/calls/reply_writer.hpp"
#include "bridge/calls/sync_scheme.hpp"
#include "call_fixture.hpp"
#include "support/bounded.hpp"

namespace calls_test {
namespace {

// Joins n copies of a piece. The callers append one last element without a comma, so n copies of
// an element make n + 1 values, such as 4001 in the test below.
std::string repeated(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// A call may be an object with `op` and `args` or an array of the two in that order. Leaving out
// `args` gives an empty array, and an unknown member such as `extra` is skipped, even when it
// holds an `op` of its own.
TEST(CallParser, AcceptedForms) {
    struct Case { std::string body, op; size_t nargs; };
    const Case cases[] = {
        {R"({"op":"instanceIndex"})", "instanceIndex", 0},
        {R"( {"args":[1,"x"],"op":"readFile","extra":{"op":1}} )", "readFile", 2},
        {R"(["getTempPath"])", "getTempPath", 0},
        {"[\"readFile\",[\"a\"]]\r\n\t ", "readFile", 1},
        {R"({"op":"x","args":[{"k":1,"k":2}]})", "x", 1},  // a repeat inside args is no concern of Call
        {R"(["x",[)" + repeated(R"("",)", 4000) + R"(""]])", "x", 4001},  // many short values in a small call
        {R"(["x",[)" + repeated(R"("assets/icons/ab.svg",)", 20000) + R"(""]])", "x", 20001},
    };
    // The last two bodies stay within the bound on values because it grows with the body: 20001
    // strings pass in about 440,000 bytes, while RefusedForms has 10001 empty strings refused in
    // 30,010 bytes.
    for (const auto& c : cases) {
        auto r = bridge::parse_call(c.body);
        // ASSERT rather than EXPECT, since the lines below read through `r`, which holds no call
        // after a failure.
        ASSERT_TRUE(r) << c.body << " -> " << r.error();
        EXPECT_EQ(r->op, c.op);
        EXPECT_TRUE(r->args.is_array());
        EXPECT_EQ(r->args.size(), c.nargs);
    }
}

// Each needle is only a part of the expected message, so the wording around it may change. The
// bodies with a NUL are built by adding the character to a std::string, because a plain literal
// would end at it.
TEST(CallParser, RefusedForms) {
    struct Case { std::string body, needle; };
    const Case cases[] = {
        {"", "unexpected end of input"},
        {"[]", "struct Call with 2 elements"},
        {R"(["a",[],3])", "invalid length 3"},
        {R"({"op":"a","op":"b"})", "duplicate field `op`"},
        {R"({"op":"a","args":[],"args":[]})", "duplicate field `args`"},
        {R"({"x":1,"op":"a","x":2})", "duplicate field `x`"},
        {R"({"op":5})", "expected a string"},
        {R"({"args":[]})", "missing field `op`"},
        {R"({"op":"a","args":{}})", "expected a sequence"},
        {R"({"op":"a"} x)", "parse error"},
        {R"(["writeFileAbsolute",["/p","secret)", "parse error"},
        {R"("readFile")", "expected struct Call"},
        {"\xEF\xBB\xBF{\"op\":\"a\"}", "expected value"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit"},
        // The JSON reader stops at a NUL: what follows must not pass unseen.
        {std::string(R"({"op":"MD5string","args":["a"]})") + '\0' + "garbage", "NUL byte"},
        {std::string(R"(["MD5string",["a"]])") + '\0', "NUL byte"},
        // The number of values is bounded by the body's size (strings on the quick path, numbers on the full).
        {R"(["x",[)" + repeated(R"("",)", 10000) + R"(""]])", "too many values"},
        {R"(["x",[)" + repeated("1,", 10000) + "1]]", "too many values"},
        {R"(["x",[)" + repeated("{},", 10000) + "{}]]", "too many values"},
    };
    // Both checks on the message run for each case. Only the unfinished writeFileAbsolute body
    // contains "secret", so that case shows that a parse error does not repeat the arguments it
    // stumbled over.
    for (const auto& c : cases) {
        auto r = bridge::parse_call(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_NE(r.error().find(c.needle), std::string::npos) << c.body << " -> " << r.error();
        EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
    }
}

// A body of tiny strings costs far more memory per byte than any other; refused within a small multiple.
TEST(CallParser, MemoryStaysWithinASmallMultipleOfTheBody) {
    // 64 MiB of body against a limit of 8 * 64 = 512 MiB. At three bytes per element the body
    // holds about 22 million empty strings, so storing them one by one before counting would
    // exceed the limit.
    const size_t body_size = size_t{64} << 20;
    EXPECT_TRUE(test_support::within_address_space(8 * body_size, [&] {
        std::string body = R"(["writeFile",[)";
        // The loop passes body_size by at most two bytes and the closing text adds four, so 16
        // spare bytes are enough. Without the reservation the string would regrow by copying, and
        // the test's own body would use up part of the limit.
        body.reserve(body_size + 16);
        while (body.size() < body_size) body += R"("",)";
        body += R"(""]])";
        auto r = bridge::parse_call(body);
        // A refusal for another reason also counts as a failure: the bound on values has to be
        // what stops the call.
        return !r && r.error().starts_with("too many values");
    }));
}

// The quick reader may decline a body, and that is no fault. What it does accept, the full reader
// must accept too, with the same op and arguments. A new shape for the quick reader needs a body
// here.
TEST(CallParser, QuickReaderAgreesWithTheFullOne) {
    std::vector<std::string> bodies = {
        R"(["readFile",["a.txt"]])", R"( { "args" : [ "x" , "y" ] , "op" : "w" } )", R"(["holdProject"])",
        R"({"op":"e\u00e9\ud83d\ude00\n\"\\\/\b\f\r\t","args":["\u0000x"]})", "[\"op\",[\"\xC3\xA9\"]]",
        R"(["op",[]])", R"({"op":"a","args":[]})",
        // Left to the full reader (faults or shapes the quick one does not take):
        R"(["op",[1]])", R"({"op":"a","extra":1})", R"({"op":"a","op":"b"})", R"(["a","b"])", R"([])",
        R"(["a\ud800"])", R"(["a\udc00"])", R"(["a\x"])", "[\"a\x01\"]", "[\"\xFF\"]", "[\"\xED\xA0\x80\"]",
        R"(["a"] x)", R"(["a")", R"({"args":["a"]})", "\xEF\xBB\xBF[\"a\"]", R"(["op",["a",]])",
    };
    // The fixed seed gives the same 300 bodies on each run, so a failure can be repeated.
    std::mt19937 rng(1);
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\x01", "\xC3\xA9", "\xF0\x9F\x98\x80", "/", "\x7f", " "};
    for (int i = 0; i < 300; ++i) {
        std::string text;
        for (int k = 0; k < 12; ++k) text += pieces[rng() % pieces.size()];
        // The JSON library turns a braced list into an object only if its elements are all pairs
        // that start with a string. The odd rounds therefore give the array form
        // `["op",[text,"x"]]`, and the even ones an object, whose sorted keys put `args` before
        // `op`.
        json body = i % 2 ? json{"op", {text, "x"}} : json{{"args", {text}}, {"op", text}};
        bodies.push_back(body.dump(-1, ' ', i % 3 == 0));
    }
    size_t quick = 0;
    for (const auto& b : bodies) {
        auto full = bridge::parse_call_full(b);
        auto fast = bridge::parse_call_fast(b);
        if (!fast) continue;
        ++quick;
        ASSERT_TRUE(full) << b << " -> " << full.error();
        EXPECT_EQ(fast->op, full->op) << b;
        EXPECT_EQ(fast->args, full->args) << b;
    }
    // Guards the `continue` above: a quick reader that declined everything would otherwise pass
    // without one comparison. Seven of the fixed bodies and the 300 generated ones are meant for
    // it.
    EXPECT_GE(quick, 300u);
}

// The JSON library's ASCII-only dump is the reference. The string under test sits in an array with
// a number, a boolean, a null and an empty array, so the writer's handling of those values is
// compared as well.
TEST(ReplyWriter, SameTextAsTheJsonWriter) {
    const std::string cases[] = {
        "", "plain ascii text of some length", std::string("nul\0 and \x01\x1f\x7f", 11) + " ctl",
        "\"quoted\" \\ back \b\f\n\r\t", "\xC3\xA9t\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 mixed",
        std::string(37, 'a') + "\xE2\x82\xAC" + std::string(23, 'b') + "\"" + std::string(9, 'c'),
    };
    for (const auto& c : cases) {
        std::string mine;
        bridge::append_json_ascii(mine, json({c, 1, true, nullptr, json::array()}));
        EXPECT_EQ(mine, json({c, 1, true, nullptr, json::array()}).dump(-1, ' ', true)) << c;
    }
    std::string bad;
    bridge::append_json_string_ascii(bad, "a\xFF" "b\xC3");
    EXPECT_EQ(bad, R"("a\ufffdb\ufffd")");
    std::string del;
    bridge::append_json_string_ascii(del, "a\x7f");  // ASCII: stays as it is
    EXPECT_EQ(del, "\"a\x7f\"");
}

using Envelope = CallTest;

// Compares raw text, since a parsed reply would no longer show the member order: `ok` comes before
// `value`, but `error` before `ok`.
TEST_F(Envelope, SuccessAndFailureBodiesHaveExactMemberOrder) {
    EXPECT_EQ(bridge::handle_call(R"({"op":"instanceIndex"})", ctx), R"({"ok":true,"value":0})");
    EXPECT_EQ(bridge::handle_call(R"(["nope"])", ctx), R"({"error":"unknown sync op: nope","ok":false})");
    // `rfind(prefix, 0) == 0` means "starts with". The parser's own reason follows the prefix and
    // is left open here.
    EXPECT_EQ(bridge::handle_call("", ctx).rfind(R"({"error":"malformed sync call: )", 0), 0u);
}

// U+00E9 fits one UTF-16 unit. U+1F600 needs two: less 0x10000 it is 0xF600, whose upper ten bits
// 0x3D give d83d and whose lower ten bits 0x200 give de00.
TEST_F(Envelope, NonAsciiIsEscapedAsUtf16Units) {
    put(data + "/html/t.txt", "\xC3\xA9 \xF0\x9F\x98\x80 \"q\"\n");
    EXPECT_EQ(bridge::handle_call(R"(["readFile",["t.txt"]])", ctx),
              R"({"ok":true,"value":"\u00e9 \ud83d\ude00 \"q\"\n"})");
    EXPECT_EQ(bridge::escape_non_ascii("{\"v\":\"\xC3\xA9\"}"), R"({"v":"\u00e9"})");
    std::string invalid = "{\"v\":\"\xFF\"}";
    EXPECT_EQ(bridge::escape_non_ascii(invalid), invalid);
}

// The two conditions are broken one at a time, first the `trusted` flag with the right origin and
// then the origin with the flag set, so that neither refusal can hide behind the other.
TEST_F(Envelope, SchemeGateAndHeaders) {
    host::SchemeRequest req;
    req.method = "POST";
    req.body = R"(["instanceIndex"])";
    req.headers = {{"origin", "app://localhost"}};
    req.trusted = false;
    auto refused = bridge::sync_scheme_protocol(req, ctx);
    EXPECT_NE(refused.status, 200);
    EXPECT_TRUE(refused.body.empty());

    req.trusted = true;
    req.headers = {{"origin", "http://evil.example"}};
    EXPECT_NE(bridge::sync_scheme_protocol(req, ctx).status, 200);

    req.headers = {{"origin", "app://localhost"}};
    auto r = bridge::sync_scheme_protocol(req, ctx);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"ok":true,"value":0})");
    const host::Headers want = {{"Content-Type", "application/json"},
                                {"Access-Control-Allow-Origin", "app://localhost"},
                                {"Access-Control-Allow-Headers", "*"},
                                {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                {"Cache-Control", "no-store"}};
    EXPECT_EQ(r.headers, want);

    // The body still holds the instanceIndex call, yet the answer has no `value`: OPTIONS is
    // answered without running the operation. It carries the same headers as a POST.
    req.method = "OPTIONS";
    auto pre = bridge::sync_scheme_protocol(req, ctx);
    EXPECT_EQ(pre.status, 200);
    EXPECT_EQ(pre.body, R"({"ok":true})");
    EXPECT_EQ(pre.headers, want);
}

TEST_F(Envelope, AllOperationNamesRoute) {
    const char* ops[] = {"MD5", "MD5file", "MD5string", "encodeAccount", "jsLog", "readFile", "readAbsoluteFile",
                         "readFiles", "fileList", "folderList", "fileCopy", "fileCopyAbsolute", "fileOpsBatch",
                         "writeFile", "writeFileAbsolute", "deleteFile", "deleteAbsoluteFile", "createFolder",
                         "fileDataUrl", "imageFileInfo", "writeFileAbsoluteFromBase64",
                         "writeFileAbsoluteFromHEXString", "writeFileAbsoluteFromImageData", "getTempPath",
                         "projectPath", "getStoragePath", "applicationPath", "instanceIndex", "getQTRelease",
                         "systemAccentColor", "holdProject", "clearProject", "loadProject", "unpackProject",
                         "loadProjectConfig", "projectConfig", "saveProject", "saveToDownloads",
                         "ETSProject_fileList", "ETSProject_readFile", "ETSProject_readFiles"};
    // Pins the length of the list above, so a name dropped from it by accident is noticed. An
    // operation added to the router does not fail here; it has to be added to the list and the
    // count by hand.
    EXPECT_EQ(std::size(ops), 41u);
    for (const char* op : ops) EXPECT_TRUE(bridge::is_known_op(op)) << op;
    // Names are matched with their case.
    EXPECT_FALSE(bridge::is_known_op("readfile"));
}

// Argument positions in the messages count from zero, and an argument of the wrong type is
// reported just like a missing one.
TEST_F(Envelope, ArgumentAndGuardErrors) {
    EXPECT_EQ(err({"readFile", json::array()}), "readFile: missing string arg #0");
    EXPECT_EQ(err({"readFile", {5}}), "readFile: missing string arg #0");
    EXPECT_EQ(err({"writeFileAbsolute", {"/tmp/x"}}), "writeFileAbsolute: missing string arg #1");
    EXPECT_EQ(err({"readfile", json::array()}), "unknown sync op: readfile");
    const std::string promise_tail =
        "A native dialog result was not awaited - the calling function needs `await` and `async`. See `npm run "
        "codemod:dialogs`.";
    EXPECT_EQ(err({"readFile", {"[object Promise]"}}),
              "readFile: got a Promise where a string was expected (\"[object Promise]\"). " + promise_tail);
    // The operation is unknown, yet the Promise error wins, so that check runs before routing. It
    // passes over the number in front, looks for the marker anywhere in the text, and quotes the
    // argument with the quote mark and line feed escaped.
    EXPECT_EQ(err({"nope", {1, "a\"[object Promise]\n"}}),
              "nope: got a Promise where a string was expected (\"a\\\"[object Promise]\\n\"). " + promise_tail);
    // projectConfig is exempt from the Promise check. The call still fails, as `err` requires, but
    // for another reason.
    EXPECT_EQ(err({"projectConfig", {"[object Promise]"}}).find("got a Promise"), std::string::npos);
}

TEST(DebugQuote, ControlCharactersEscaped) {
    struct Case { std::string text, want; };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {std::string("\n\r\t\0", 4), "\"\\n\\r\\t\\0\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"a\xC2\x85" "b\xC2\x9F", "\"a\\u{85}b\\u{9f}\""},  // C1 controls
        {"\xC2\xA0\xC3\xA9", "\"\xC2\xA0\xC3\xA9\""},        // printable: as they are
    };
    for (const auto& c : cases) EXPECT_EQ(bridge::debug_quote(c.text), c.want) << c.text;
}

TEST_F(Envelope, FolderOperationsAndRelease) {
    EXPECT_EQ(ok({"projectPath"}), data + "/project");
    EXPECT_EQ(ok({"applicationPath"}), base);
    // One trailing slash is taken off the temp folder, so the root folder "/" turns into an empty
    // text.
    roots.temp = "/tmp/";
    EXPECT_EQ(ok({"getTempPath"}), "/tmp");
    roots.temp = "/";
    EXPECT_EQ(ok({"getTempPath"}), "");
    EXPECT_EQ(ok({"getStoragePath"}), data + "/config");
    // The value is a string that itself holds JSON, not an object, so the page has to parse it a
    // second time.
    EXPECT_EQ(ok({"getQTRelease"}), R"({"build":"0.1.0","runtime":"WebKitGTK","version":"210"})");
    // Without a callback in the context the colour is empty, which still counts as success. The
    // callback set on the next line is consulted on the following call.
    EXPECT_EQ(ok({"systemAccentColor"}), "");
    ctx.accent_colour = [] { return std::string("#3daee9"); };
    EXPECT_EQ(ok({"systemAccentColor"}), "#3daee9");
}

// Level names are matched with their case: "warn" and "info" are known, while "WARN" and a missing
// level are both logged as ERROR. A call without arguments logs an empty message and still answers
// true.
TEST_F(Envelope, JsLogLevelsAndTarget) {
    LogCapture log;
    EXPECT_EQ(ok({"jsLog", {"warn", "x1"}}), true);
    EXPECT_EQ(ok({"jsLog", {"WARN", "x2"}}), true);
    EXPECT_EQ(ok({"jsLog", {"info", "x3"}}), true);
    EXPECT_EQ(ok({"jsLog"}), true);
    auto all = log.all();
    EXPECT_NE(all.find("WARN  js] x1"), std::string::npos) << all;
    EXPECT_NE(all.find("ERROR js] x2"), std::string::npos) << all;
    EXPECT_NE(all.find("INFO  js] x3"), std::string::npos) << all;
    EXPECT_NE(all.find("ERROR js] \n"), std::string::npos) << all;
    EXPECT_EQ(ok({"jsLog", {"warn", "\x1b]0;title\x07\r"}}), true);
    EXPECT_EQ(log.count("WARN  js] \\u{1b}]0;title\\u{7}\\u{d}\n"), 1u) << log.all();
}

// Content arguments share the prefix "secret-content", so one search at the end covers the
// successful calls and the failing ones. A new operation that takes content should be added here
// with the same prefix.
TEST_F(Envelope, ContentArgumentsNeverReachTheLog) {
    LogCapture log;
    ok({"writeFileAbsolute", {base + "/w.txt", "secret-content-1"}});
    ok({"MD5string", {"secret-content-2"}});
    ok({"encodeAccount", {"secret-content-3"}});
    // Uses `call` because the outcome does not matter here, only what is logged.
    call({"saveProject", {"secret-content-4", base + "/p.vyr"}});
    // Failures whose page text quotes the content: the log names the argument by position and length.
    struct Failure { json body; std::string page_part, log_part; };
    // The lengths are those of the whole argument: "secret-content-5 [object Promise]" has 16 + 1
    // + 16 = 33 bytes, and "1,1,secret-content-7" has 4 + 16 = 20.
    const Failure failures[] = {
        {{"writeFileAbsolute", {base + "/w.txt", "secret-content-5 [object Promise]"}}, "secret-content-5",
         "writeFileAbsolute: got a Promise where a string was expected (argument #1, 33 bytes). A native"},
        {{"MD5string", {"secret-content-6[object Promise]"}}, "secret-content-6", "(argument #0, 32 bytes)"},
        {{"writeFileAbsoluteFromImageData", {base + "/i.png", "1,1,secret-content-7"}}, "secret-content-7",
         "imageData: bad byte (argument #1, 20 bytes): invalid digit found in string"},
        {{"writeFileAbsoluteFromBase64", {base + "/b", "secret-content-8"}}, "Invalid symbol",
         "base64 decode for " + base + "/b: not valid base64 (argument #1, 16 bytes)"},
        {{"writeFileAbsoluteFromHEXString", {base + "/h", "secret-content-9"}}, "Invalid character",
         "hex decode for " + base + "/h: not valid hex (argument #1, 16 bytes)"},
    };
    for (const auto& f : failures) {
        EXPECT_NE(err(f.body).find(f.page_part), std::string::npos) << f.body;  // the page's text as before
        // Exactly one matching entry, so the failure is logged, and logged once, with its content
        // replaced by position and length.
        EXPECT_EQ(log.count(f.log_part), 1u) << f.body;
    }
    auto all = log.all();
    EXPECT_EQ(all.find("secret-content"), std::string::npos) << all;
    // The decoder's own message names the offending symbol, which is a piece of the content, so it
    // may go to the page but not to the log.
    EXPECT_EQ(all.find("Invalid symbol"), std::string::npos) << all;
    // Shows that the capture works and that the operation was logged. Without it the searches
    // above would also pass on an empty log.
    EXPECT_NE(all.find("sync op: writeFileAbsolute"), std::string::npos) << all;
}

// In slot 2 a path below the data root's project folder leads to the same place below instances/2.
// The two files differ in content, so the answer tells which one was read.
TEST_F(Envelope, InstanceRemapOfTopLevelStrings) {
    use_slot(2);
    put(roots.instance + "/project/project.data", "mine");
    put(data + "/project/project.data", "shared");
    EXPECT_EQ(ok({"readAbsoluteFile", {data + "/project/project.data"}}), "mine");
    // Not remapped: a line feed, a relative text, a text too long for a path.
    EXPECT_EQ(bridge::remap_instance_arg(roots, data + "/project/project.data\n"), std::nullopt);
    EXPECT_EQ(bridge::remap_instance_arg(roots, "project/project.data"), std::nullopt);
    EXPECT_EQ(bridge::remap_instance_arg(roots, "/" + std::string(5000, 'a')), std::nullopt);
    // The path sits inside an array, so the remapping of top-level strings does not reach it.
    // readFiles has to resolve its elements itself.
    EXPECT_EQ(ok({"readFiles", {{data + "/project/project.data"}}}), json({"mine"}));  // resolved per element
    use_slot(0);
    // use_slot(0) leaves the instance folder at data/instances/0, so it is set back to the data
    // root as in SetUp. Slot 0 works on the data root directly and remaps nothing.
    roots.instance = data;
    EXPECT_EQ(bridge::remap_instance_arg(roots, data + "/project/x"), std::nullopt);
}

// One bad element does not fail the call, and the results keep their positions: an element that is
// no string or leaves the data root gives null, a missing file an empty string. Only a first
// argument that is no array is an error.
TEST_F(Envelope, ReadFilesElementwise) {
    put(data + "/html/index.html", "disk start");
    roots.html_on_disk = true;
    EXPECT_EQ(ok({"readFiles", {{"index.html", 5, "../../../x", "missing.txt"}}}),
              json({"disk start", nullptr, nullptr, ""}));
    EXPECT_EQ(err({"readFiles", {"index.html"}}), "readFiles: paths is not an array");
    EXPECT_EQ(err({"readFiles"}), "readFiles: paths is not an array");
}

TEST_F(Envelope, FileOpsBatchEntries) {
    put(base + "/a", "A");
    // The three-element and plain entries also keep this list an array: one made only of pairs
    // starting with a string would become a JSON object.
    auto v = ok({"fileOpsBatch",
                 {{{"delete", base + "/a"}, {"copy", base + "/b"}, {"move", base + "/b", base + "/c"}, "text",
                   json::array(), {"delete", base + "/a"}, {"copy", base + "/none", base + "/d"}}}});
    // Entries run in order and a failing one does not stop the rest. The first delete removes `a`,
    // so the second answers false. A copy without a target, the unknown "move", a text and an
    // empty array give null.
    EXPECT_EQ(v, json({true, nullptr, nullptr, nullptr, nullptr, false, "Source not found"}));
    EXPECT_FALSE(fs::exists(base + "/a"));
    EXPECT_EQ(err({"fileOpsBatch", {json::object()}}), "fileOpsBatch: ops is not an array");
}

}  // namespace
}  // namespace calls_test
