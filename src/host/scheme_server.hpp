// Serves our custom schemes to the web views: pages of the app scheme, local files, named commands and the
// blocking calls, and decides which requests are trusted. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "host/core/file_source.hpp"
#include "host/core/types.hpp"

typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitWebContext WebKitWebContext;

namespace host {

class Runtime;
class WindowTable;
struct Window;

class SchemeServer {
public:
    using SyncFn = std::function<SchemeResponse(const SchemeRequest&)>;
    using DispatchFn = std::function<void(Invocation&&)>;

    // `assets` may be null (every page is then not found); `dispatch` takes each command a page sends.
    SchemeServer(const WindowTable& windows, Runtime& runtime, std::shared_ptr<const FileSource> assets,
                 std::map<std::string, SyncFn> sync_schemes, DispatchFn dispatch);
    SchemeServer(const SchemeServer&) = delete;
    SchemeServer& operator=(const SchemeServer&) = delete;

    // Registers the app, command and local-file schemes and each blocking-call scheme with the context,
    // all as secure and CORS-enabled.
    void serve_on(WebKitWebContext* context);

    // Only the injected script knows these: local-file addresses carry the first, bodies it turned into
    // bytes the second. New in every process.
    const std::string& file_key() const { return file_key_; }
    const std::string& body_key() const { return body_key_; }
    // One of the schemes registered by serve_on (`scheme` in lower case).
    bool serves(std::string_view scheme) const;

private:
    bool trusted(WebKitURISchemeRequest* req, const Headers& headers, Window** out) const;
    void serve_page(WebKitURISchemeRequest* req);
    void serve_local_file(WebKitURISchemeRequest* req);
    void serve_sync(WebKitURISchemeRequest* req);
    void serve_ipc(WebKitURISchemeRequest* req);

    const WindowTable& windows_;
    Runtime& runtime_;
    std::shared_ptr<const FileSource> assets_;
    std::map<std::string, SyncFn> sync_schemes_;
    DispatchFn dispatch_;
    const std::string file_key_;
    const std::string body_key_;
};

}  // namespace host
