/*
 * Pins down the shell's command table and how a command's JSON payload is checked, down to the
 * exact wording of the errors. The extraction tests look a command up with find_command, pass its
 * definition and a payload to extract_args, and compare either the extracted arguments or the
 * error. The close prompt is also parsed directly through parse_close_prompt, whose errors come
 * without the "invalid args" prefix. Error texts are compared whole, so rewording a message in the
 * shell means changing the matching case here.
 */
#include <gtest/gtest.h>

#include <set>

#include "shell/command_args.hpp"

using nlohmann::json;
using shell::ArgKind;

namespace {

// Folds both outcomes into one string so a table of cases can be compared with a single EXPECT_EQ:
// the error text on refusal, or the marker "<accepted>", which no expected error equals.
std::string reject(std::string_view cmd, const json& payload, bool raw = false) {
    const auto* def = shell::find_command(cmd);
    EXPECT_NE(def, nullptr) << cmd;
    // ASSERT_NE cannot be used in a function that returns a value, so the null definition is
    // reported by the EXPECT above and the function leaves here before dereferencing it.
    if (!def) return "";
    auto r = shell::extract_args(*def, payload, raw);
    return r ? "<accepted>" : r.error();
}

}  // namespace

TEST(CommandTable, SixtyNamesFifteenOnTheMainThread) {
    const auto& table = shell::command_table();
    EXPECT_EQ(table.size(), 60u);
    // A set drops repeated names, so its size of 60 next to the table's size of 60 proves that
    // every name is unique.
    std::set<std::string_view> names;
    int main_count = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        if (c.mode == shell::Mode::main) ++main_count;
        EXPECT_GE(c.name.size(), 7u);
        EXPECT_LE(c.name.size(), 31u);
    }
    EXPECT_EQ(names.size(), 60u);
    EXPECT_EQ(main_count, 15);
    // Lookup is exact: neither a different letter case nor a trailing space finds a command.
    EXPECT_EQ(shell::find_command("Exit_App"), nullptr);
    EXPECT_EQ(shell::find_command("exit_app "), nullptr);
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
    // null.
    ASSERT_NE(shell::find_command("save_project_raw"), nullptr);
    EXPECT_TRUE(shell::find_command("save_project_raw")->raw_body);
}

TEST(ExtractArgs, RejectionTexts) {
    struct Case {
        const char* cmd;
        json payload;
        bool raw;
        const char* want;
    };
    // The wording depends on the kind of mistake. A payload that is not an object counts as
    // lacking the key, so the array case reads like the empty object. A value of the wrong JSON
    // type gives "invalid type", while an integer outside the range gives "invalid value":
    // 4294967296 is one past the largest u32, 65536 one past the largest u16, and -1 is below
    // both. The string "5" and the number 1.5 are refused as types and never converted. A raw call
    // is refused for its bytes payload before any key is looked for.
    const Case cases[] = {
        {"set_window_title", json::object(), false,
         "invalid args `title` for command `set_window_title`: command set_window_title missing required key title"},
        {"set_window_title", json::array({"t"}), false,
         "invalid args `title` for command `set_window_title`: command set_window_title missing required key title"},
        {"set_window_title", {{"title", nullptr}}, false,
         "invalid args `title` for command `set_window_title`: invalid type: null, expected a string"},
        {"set_window_title", {{"title", 5}}, false,
         "invalid args `title` for command `set_window_title`: invalid type: integer `5`, expected a string"},
        {"window_set_integrated_title_bar", {{"integrated", "true"}}, false,
         "invalid args `integrated` for command `window_set_integrated_title_bar`: invalid type: string \"true\", "
         "expected a boolean"},
        {"vyr_query_parameter_value", {{"uid", "5"}}, false,
         "invalid args `uid` for command `vyr_query_parameter_value`: invalid type: string \"5\", expected u32"},
        {"vyr_query_parameter_value", {{"uid", 4294967296ull}}, false,
         "invalid args `uid` for command `vyr_query_parameter_value`: invalid value: integer `4294967296`, expected u32"},
        {"vyr_query_parameter_value", {{"uid", -1}}, false,
         "invalid args `uid` for command `vyr_query_parameter_value`: invalid value: integer `-1`, expected u32"},
        {"vyr_query_parameter_value", {{"uid", 1.5}}, false,
         "invalid args `uid` for command `vyr_query_parameter_value`: invalid type: floating point `1.5`, expected u32"},
        {"vyr_open_web_configurator", {{"port", 65536}}, false,
         "invalid args `port` for command `vyr_open_web_configurator`: invalid value: integer `65536`, expected u16"},
        {"save_project_async", json(), true,
         "invalid args `json` for command `save_project_async`: command save_project_async expected a value for key json "
         "but the IPC call used a bytes payload"},
        {"vyr_connect", {{"ip", "h"}, {"port", "1"}, {"user", "u"}}, false,
         "invalid args `password` for command `vyr_connect`: command vyr_connect missing required key password"},
        {"smoke_report", {{"results", 3}}, false,
         "invalid args `results` for command `smoke_report`: invalid type: integer `3`, expected a sequence"},
        {"set_close_prompt", {{"prompt", {{"message", "m"}, {"cancel", "c"}}}}, false,
         "invalid args `prompt` for command `set_close_prompt`: missing field `yes`"},
        {"set_close_prompt", {{"prompt", json::array({"a", "b"})}}, false,
         "invalid args `prompt` for command `set_close_prompt`: invalid length 2, expected struct ClosePrompt with 3 "
         "elements"},
        {"set_close_prompt", {{"prompt", true}}, false,
         "invalid args `prompt` for command `set_close_prompt`: invalid type: boolean `true`, expected struct ClosePrompt"},
        {"update_download", {{"onProgress", nullptr}}, false,
         "invalid args `onProgress` for command `update_download`: invalid channel value `null`, expected a string in "
         "the `__CHANNEL__:ID` format"},
        {"vyr_discover", json::object(), false,
         "invalid args `onDevice` for command `vyr_discover`: command vyr_discover missing required key onDevice"},
    };
    for (const auto& c : cases) EXPECT_EQ(reject(c.cmd, c.payload, c.raw), c.want) << c.cmd << " " << c.payload.dump();
}

TEST(ExtractArgs, AcceptedValuesAndOptionalDefaults) {
    const auto* exec = shell::find_command("vyr_execute");
    ASSERT_NE(exec, nullptr);
    // An optional argument that is missing and one that is null have the same result: the key is
    // absent from the extracted arguments, so a command has only one case to test for.
    for (const json& payload : {json{{"command", "ls"}}, json{{"command", "ls"}, {"timeoutSecs", nullptr}}}) {
        auto r = shell::extract_args(*exec, payload, false);
        ASSERT_TRUE(r) << r.error();
        EXPECT_FALSE(r->contains("timeoutSecs"));
    }
    // 4294967295 is the largest u32 and must pass unchanged; one more is refused in
    // RejectionTexts.
    auto uid = shell::extract_args(*shell::find_command("vyr_query_parameter_value"), {{"uid", 4294967295u}}, false);
    ASSERT_TRUE(uid);
    EXPECT_EQ((*uid)["uid"], 4294967295u);

    auto chan = shell::extract_args(*shell::find_command("update_download"), {{"onProgress", "__CHANNEL__:42"}}, false);
    ASSERT_TRUE(chan);
    // A channel arrives as the string "__CHANNEL__:42", but the extracted argument is just its
    // number, 42.
    EXPECT_EQ((*chan)["onProgress"], 42);

    // A payload that is not an object leaves every optional argument absent; unknown keys are ignored.
    const auto* prompt = shell::find_command("set_close_prompt");
    // Holds only because the prompt is optional; a required argument with the same payloads is
    // refused, as the title cases in RejectionTexts show.
    for (const json& payload : {json(nullptr), json("x"), json{{"other", 1}}, json{{"prompt", nullptr}}}) {
        auto r = shell::extract_args(*prompt, payload, false);
        ASSERT_TRUE(r) << payload.dump();
        EXPECT_FALSE(r->contains("prompt"));
    }
    // Unknown members inside the prompt are ignored too, here "x", and do not disturb the three
    // known ones.
    auto withExtra =
        shell::extract_args(*prompt, {{"prompt", {{"message", "m"}, {"yes", "y"}, {"cancel", "c"}, {"x", 1}}}}, false);
    ASSERT_TRUE(withExtra);
    EXPECT_EQ((*withExtra)["prompt"]["yes"], "y");

    // Commands without arguments accept any payload, a raw body included.
    EXPECT_TRUE(shell::extract_args(*shell::find_command("exit_app"), json(), true));
}

TEST(ClosePrompt, ObjectAndArrayForms) {
    // The array form goes by position: message, yes, cancel. The object form below goes by name,
    // so its members may come in any order.
    EXPECT_EQ(shell::parse_close_prompt(json::array({"m", "y", "c"})).value(), (shell::ClosePrompt{"m", "y", "c"}));
    EXPECT_EQ(shell::parse_close_prompt({{"cancel", "c"}, {"message", "m"}, {"yes", "y"}}).value(),
              (shell::ClosePrompt{"m", "y", "c"}));
    // The error names only the bad value; extract_args is what adds the argument and command in
    // front.
    EXPECT_EQ(shell::parse_close_prompt({{"message", 1}, {"yes", "y"}, {"cancel", "c"}}).error(),
              "invalid type: integer `1`, expected a string");
}

TEST(ClosePrompt, AMemberGivenTwiceIsRefused) {
    const auto* prompt = shell::find_command("set_close_prompt");
    ASSERT_NE(prompt, nullptr);
    // A json object holds each key once, so a repeated member can no longer be seen in this value.
    // The repeats are therefore passed to extract_args separately, as pairs of argument name and
    // member name.
    const json value = {{"prompt", {{"message", "b"}, {"yes", "y"}, {"cancel", "c"}}}};
    struct Case {
        std::vector<host::RepeatedMember> repeated;
        const char* want;
    };
    // A repeat is refused only if its pair names this argument and one of the members it knows. In
    // the second case "other" is skipped and the search goes on to "cancel"; in the last,
    // "message" is known but belongs to an argument called "title", so it does not count.
    const Case cases[] = {
        {{{"prompt", "message"}}, "invalid args `prompt` for command `set_close_prompt`: duplicate field `message`"},
        {{{"prompt", "other"}, {"prompt", "cancel"}},
         "invalid args `prompt` for command `set_close_prompt`: duplicate field `cancel`"},
        {{{"prompt", "other"}}, "<accepted>"},  // members it does not know are ignored, repeated or not
        {{{"title", "message"}}, "<accepted>"},
    };
    for (const auto& c : cases) {
        auto r = shell::extract_args(*prompt, value, false, c.repeated);
        EXPECT_EQ(r ? std::string("<accepted>") : r.error(), c.want);
    }
}

TEST(CommandTable, RootsBeforeSetUp) {
    const auto* def = shell::find_command("dialog_select_image");
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->states.size(), 1u);
    EXPECT_EQ(def->states[0], shell::StateKind::roots);
    // The second argument is the field name quoted in the text; the command name comes from the
    // definition.
    EXPECT_EQ(shell::state_not_managed(*def, "roots"),
              "state not managed for field `roots` on command `dialog_select_image`. You must call `.manage()` before "
              "using this command");
}
