// Identity queries, the parameter list, parameter reads and writes, messages, plug-in commands and the bus
// debug switch.
#include <fmt/format.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"
#include "session/core/command_task.hpp"
#include "session/core/command_ops.hpp"
#include "session/core/commands.hpp"
#include "session/core/param_ids.hpp"
#include "session/core/parameter_value.hpp"
#include "session/core/quantum_envelope.hpp"
#include "session/core/server_shell_ops.hpp"

namespace session {

using namespace detail;
using kelvo::Scope;
using kelvo::Value;

namespace {

// More ids than any server has parameters: a longer list is refused rather than read for hours.
constexpr std::size_t kParameterListLimit = 100'000;

// The id is a template argument, so each instantiation is a plain function that run_session_task
// accepts without a capture. The read carries a zero Byte, and the reply becomes the JSON answer.
template <std::uint32_t Id>
asio::awaitable<Answer> identity(const host::CommandCall&, VyrState& state) {
    Value zero = Value::Byte{0};
    auto r = co_await state.query(Id, std::move(zero));
    if (!r) co_return std::unexpected(r.error());
    co_return nlohmann::json(std::move(*r));
}

// Shared tail of the commands that expect no value back: the answer is null or the error of the
// send. What the server says to the frame is not part of it.
asio::awaitable<Answer> send_frame(VyrState& state, Scope scope, std::uint32_t id, Value value) {
    Bytes frame = frame_bytes(scope, id, std::move(value));
    auto r = co_await state.send(std::move(frame));
    co_return null_or_error(r);
}

asio::awaitable<Answer> parameters_uid(const host::CommandCall&, VyrState& state) {
    auto r = co_await query_parameters_uid(state);
    co_return r;
}

asio::awaitable<Answer> parameter_value(const host::CommandCall& c, VyrState& state) {
    auto uid = c.args.at("uid").get<std::uint32_t>();
    // The uid travels twice, as the frame's id and as its UInt value; query_parameters_uid builds
    // its reads the same way.
    Value value = Value::UInt{uid};
    auto r = co_await send_frame(state, Scope::Read, uid, std::move(value));
    co_return r;
}

asio::awaitable<Answer> send_parameter(const host::CommandCall& c, VyrState& state) {
    std::string uid = c.text("uid"), type = c.text("valueType"), value = c.text("value");
    auto r = co_await send_parameter_value(state, std::move(uid), std::move(type), std::move(value));
    co_return r;
}

asio::awaitable<Answer> message(const host::CommandCall& c, VyrState& state) {
    Value value = Value::String{c.text("message")};
    auto r = co_await send_frame(state, Scope::Write, param::QueryMessage, std::move(value));
    co_return r;
}

asio::awaitable<Answer> quantum(const host::CommandCall& c, VyrState& state) {
    const auto& text = c.text("payload");
    // The text is wrapped as raw bytes, without any conversion, and build copies them, so the
    // envelope doesn't depend on the call's arguments afterwards.
    auto envelope = QuantumEnvelope::build(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    Value value = Value::Binary{std::move(envelope)};
    auto r = co_await send_frame(state, Scope::Write, param::QueryQuantum, std::move(value));
    co_return r;
}

asio::awaitable<Answer> bus_debug(const host::CommandCall& c, VyrState& state) {
    // The switch goes out as a Byte of 1 or 0, not as a Bool value.
    std::uint8_t on = c.args.at("enable").get<bool>() ? 1 : 0;
    Value value = Value::Byte{on};
    auto r = co_await send_frame(state, Scope::Write, param::QueryBusDebug, std::move(value));
    co_return r;
}

}  // namespace

// Works in two stages: a request that waits for the id list, then one read frame for each listed
// id, sent in list order without waiting for values. An empty list sends nothing and still answers
// null.
asio::awaitable<Answer> query_parameters_uid(VyrState& state) {
    auto frame = frame_bytes(Scope::Read, param::QueryParametersUID, Value::Bool{false});
    auto r = co_await state.request(std::move(frame), param::QueryParametersUID, state.timings().default_request);
    if (!r) co_return std::unexpected(r.error());
    // get yields a null pointer when the reply holds another type, which becomes an error showing
    // the reply.
    const auto* list = r->get<Value::Binary>();
    if (!list) co_return std::unexpected(fmt::format("VYRQueryParametersUID: unexpected reply {}", r->debug_text()));
    const auto& b = list->v;
    // Four bytes make an id and the division drops a shorter tail: 10 bytes give 2 ids. That keeps
    // the reads of p[0] to p[3] below inside the buffer.
    const std::size_t count = b.size() / 4;
    if (count > kParameterListLimit)
        co_return std::unexpected(fmt::format("VYRQueryParametersUID: the server lists {} parameters, more than {}",
                                              count, kParameterListLimit));
    // Every read goes to the session that gave the list: when it ends, the reading ends with it.
    auto session = state.connection();
    if (!session) co_return std::unexpected(session.error());
    common::log::info(kCommandsLogTarget, "VYRQueryParametersUID: {} parameters, querying their values", count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto* p = b.data() + 4 * i;
        // Little-endian: the bytes 51 69 0F 00 (hex) give 0xF6951, which is 1010001. Each byte is
        // widened before its shift, so a high top byte isn't shifted into the sign of an int.
        std::uint32_t uid = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                            std::uint32_t(p[3]) << 24;
        Bytes frame = frame_bytes(Scope::Read, uid, Value::UInt{uid});
        auto sent = co_await session->send(std::move(frame));
        // The first failed send ends the loop with its error; reads already sent are not taken
        // back.
        if (!sent) co_return std::unexpected(sent.error());
    }
    // Null means that the reads were sent, not that their values have come.
    co_return nlohmann::json(nullptr);
}

// The texts are taken by value, so they live in the coroutine and don't depend on the caller's
// strings.
asio::awaitable<Answer> send_parameter_value(VyrState& state, std::string uid_text, std::string value_type,
                                             std::string value_text) {
    // Blanks around the uid are allowed, so " +42 " gives 42, while "-1" and "4x" are refused. The
    // uid is checked before the value, so when both are bad the error names the uid.
    auto uid = parse_u32(common::trim_unicode(uid_text));
    if (!uid) co_return std::unexpected("sendParameterValue: non-numeric uid " + common::debug_quote(uid_text));
    // The value is not trimmed, since blanks may belong to a text parameter; " 5" as an int is
    // therefore an error.
    auto value = parse_parameter_value(value_type, value_text);
    if (!value) co_return std::unexpected(value.error());
    auto r = co_await send_frame(state, Scope::Write, *uid, std::move(*value));
    co_return r;
}

// Each entry point below only binds a coroutine to the call; run_session_task supplies the session
// state it works on.
void vyr_serial(const CallPtr& c) { run_session_task(c, identity<param::QuerySerial>); }
void vyr_license_id(const CallPtr& c) { run_session_task(c, identity<param::QueryLicenseId>); }
void vyr_database_md5(const CallPtr& c) { run_session_task(c, identity<param::QueryDbMd5>); }
void vyr_server_version(const CallPtr& c) { run_session_task(c, identity<param::QueryServerVersion>); }
void vyr_query_parameters_uid(const CallPtr& c) { run_session_task(c, parameters_uid); }
void vyr_query_parameter_value(const CallPtr& c) { run_session_task(c, parameter_value); }
void vyr_send_parameter_value(const CallPtr& c) { run_session_task(c, send_parameter); }
void vyr_message_send(const CallPtr& c) { run_session_task(c, message); }
void vyr_quantum_command(const CallPtr& c) { run_session_task(c, quantum); }
void vyr_enable_bus_debug(const CallPtr& c) { run_session_task(c, bus_debug); }

}  // namespace session
