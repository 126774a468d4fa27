/*
 * Puts the desktop's own handling around the program's HTTP client: each exchange has its address
 * rewritten by web_url_text first, and a transfer gets a detached thread. The remaining functions
 * reduce an address to what a log line may show and test header values.
 */
#include "desktop/web_client.hpp"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <thread>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "desktop/web_url.hpp"

namespace desktop {

HttpResult web_exchange(HttpRequest request, const std::function<bool(const HttpHead&)>& on_head,
                        const std::function<bool(std::string_view)>& on_chunk) {
    request.url = web_url_text(request.url);
    return common::http_exchange(request, on_head, on_chunk);
}

void run_transfer(std::function<void()> fn) {
    // Nothing joins the thread, so `fn` must own what it uses. An exception leaving a thread
    // function would end the whole program, hence the catch.
    std::thread([fn = std::move(fn)] {
        try {
            fn();
        } catch (const std::exception& e) {
            common::log::error(common::log_target::kMisc, "transfer failed: {}", e.what());
        }
    }).detach();
}

std::string url_for_log(std::string_view url) {
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
    std::string text = web_url_text(url);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return "<bad URL>";
    // Setting a part to null removes it from the parsed address.
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    char* out = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return "<bad URL>";
    std::string s(out);
    curl_free(out);
    return s;
}

bool valid_header_value(std::string_view value) {
    // Read as unsigned, so bytes from 0x80 up pass instead of comparing as negative numbers.
    for (unsigned char ch : value)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
    return true;
}

}  // namespace desktop
