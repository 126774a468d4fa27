#include "session/discovery/device_registry.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "session/discovery/http_text.hpp"

namespace session {
namespace {

using json = nlohmann::json;

// A SAX pass that refuses a member the reader relies on when it is given twice (a DOM would keep the last
// one silently). Members that are ignored may repeat.
class DuplicateCheck : public json::json_sax_t {
public:
    std::optional<std::string> fault;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }

    bool start_object(std::size_t) override {
        Role role = Role::other;
        if (stack_.empty()) role = Role::reply;
        else if (stack_.back().role == Role::devices) role = Role::entry;
        if (role == Role::entry) ++entries_;
        stack_.push_back({role, {}, 0});
        return true;
    }
    bool key(string_t& k) override {
        Frame& f = stack_.back();
        f.key = k;
        if (f.role == Role::reply && k == "devices") return first(f, 1, "duplicate member `devices`");
        if (f.role == Role::entry && (k == "ip" || k == "license"))
            return first(f, k == "ip" ? 1 : 2, fmt::format("devices[{}]: duplicate member `{}`", entries_ - 1, k));
        return true;
    }
    bool end_object() override { return pop(); }
    bool start_array(std::size_t) override {
        bool devices = !stack_.empty() && stack_.back().role == Role::reply && stack_.back().key == "devices";
        stack_.push_back({devices ? Role::devices : Role::other, {}, 0});
        return true;
    }
    bool end_array() override { return pop(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        fault = e.what();
        return false;
    }

private:
    enum class Role { reply, devices, entry, other };
    struct Frame {
        Role role;
        std::string key;
        unsigned seen;   // bits of the checked members met so far
    };

    bool value() { return true; }
    bool pop() {
        stack_.pop_back();
        return true;
    }
    bool first(Frame& f, unsigned bit, std::string text) {
        if (f.seen & bit) {
            fault = std::move(text);
            return false;
        }
        f.seen |= bit;
        return true;
    }

    std::vector<Frame> stack_;
    size_t entries_ = 0;
};

std::expected<std::string, std::string> text_member(const json& entry, size_t index, const char* name) {
    auto it = entry.find(name);
    if (it == entry.end()) return std::unexpected(fmt::format("devices[{}]: missing member `{}`", index, name));
    if (!it->is_string())
        return std::unexpected(fmt::format("devices[{}]: member `{}` is {}, expected a string", index, name,
                                           it->type_name()));
    return it->get<std::string>();
}

}  // namespace

std::string device_registry_url() {
    const char* v = std::getenv(kDeviceRegistryUrlVar);
    return v && *v ? std::string(v) : std::string(kDeviceRegistryUrl);
}

std::expected<std::vector<CloudRegistryDevice>, std::string> parse_registry_reply(std::string_view text) {
    DuplicateCheck check;
    if (!json::sax_parse(text, &check, json::input_format_t::json, true))
        return std::unexpected(check.fault.value_or("not valid JSON"));
    json reply = json::parse(text, nullptr, false);
    if (!reply.is_object()) return std::unexpected(fmt::format("the reply is {}, expected an object", reply.type_name()));
    std::vector<CloudRegistryDevice> devices;
    auto list = reply.find("devices");
    if (list == reply.end()) return devices;
    if (!list->is_array())
        return std::unexpected(fmt::format("member `devices` is {}, expected an array", list->type_name()));
    for (size_t i = 0; i < list->size(); ++i) {
        const json& entry = (*list)[i];
        if (!entry.is_object())
            return std::unexpected(fmt::format("devices[{}] is {}, expected an object", i, entry.type_name()));
        auto ip = text_member(entry, i, "ip");
        if (!ip) return std::unexpected(ip.error());
        auto license = text_member(entry, i, "license");
        if (!license) return std::unexpected(license.error());
        devices.push_back({std::move(*ip), std::move(*license)});
    }
    return devices;
}

std::expected<std::vector<CloudRegistryDevice>, std::string> fetch_registry_devices(
    const std::string& url, std::chrono::milliseconds limit) {
    auto body = http_get_text(url, limit);
    if (!body) {
        static constexpr const char* stages[] = {"client", "request", "status", "body"};
        return std::unexpected(fmt::format("{}: {}", stages[static_cast<int>(body.error().stage)], body.error().text));
    }
    auto devices = parse_registry_reply(*body);
    if (!devices) return std::unexpected("parse: " + devices.error());
    return devices;
}

bool is_ip_literal(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    std::string z(text);
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, z.c_str(), &v4) == 1 || inet_pton(AF_INET6, z.c_str(), &v6) == 1;
}

std::optional<std::string_view> unprobed_scope(std::string_view ip, const std::vector<uint32_t>& broadcasts) {
    if (ip.find('\0') != std::string_view::npos) return std::nullopt;
    std::string z(ip);
    in_addr a4{};
    in6_addr a6{};
    uint32_t v4 = 0;
    if (inet_pton(AF_INET, z.c_str(), &a4) == 1) {
        v4 = ntohl(a4.s_addr);
    } else if (inet_pton(AF_INET6, z.c_str(), &a6) == 1) {
        const uint8_t* b = a6.s6_addr;
        if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return "unspecified";
        if (IN6_IS_ADDR_LOOPBACK(&a6)) return "loopback";
        if (IN6_IS_ADDR_MULTICAST(&a6)) return "multicast";
        if (IN6_IS_ADDR_LINKLOCAL(&a6)) return "link-local";
        // ::ffff:a.b.c.d and the old ::a.b.c.d reach the IPv4 address they carry.
        if (!IN6_IS_ADDR_V4MAPPED(&a6) && !IN6_IS_ADDR_V4COMPAT(&a6)) return std::nullopt;
        v4 = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
    } else {
        return std::nullopt;
    }
    if ((v4 >> 24) == 127) return "loopback";
    if ((v4 >> 24) == 0) return "unspecified";
    if ((v4 >> 28) == 0xE) return "multicast";
    if (v4 == 0xFFFFFFFFu || std::find(broadcasts.begin(), broadcasts.end(), v4) != broadcasts.end()) return "broadcast";
    if ((v4 >> 16) == 0xA9FE) return "link-local";
    return std::nullopt;
}

std::vector<uint32_t> local_broadcasts() {
    std::vector<uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next)
        if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr && i->ifa_broadaddr->sa_family == AF_INET)
            out.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr));
    freeifaddrs(list);
    return out;
}

std::string url_host(std::string_view ip) {
    return ip.find(':') != std::string_view::npos ? fmt::format("[{}]", ip) : std::string(ip);
}

}  // namespace session
