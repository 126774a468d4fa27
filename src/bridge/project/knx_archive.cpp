#include "bridge/project/knx_archive.hpp"

#include <libdeflate.h>
#include <sched.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/project/project_files.hpp"
#include "bridge/project/project_limits.hpp"
#include "bridge/project/zip_layout.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/unicode_text.hpp"

namespace bridge {
namespace {

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct InflaterFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;
using Layout = std::optional<std::vector<bool>>;  // see overlapping_entries

Zip open_zip(const std::string& path) {
    if (path.empty() || common::names_no_file(path)) return nullptr;
    int err = 0;
    return Zip(zip_open(path.c_str(), ZIP_RDONLY, &err));
}

// The largest output that deflate can produce from n compressed bytes (about 1032:1), with slack.
uint64_t deflate_bound(uint64_t n) { return n * 1040 + 1024; }

struct EntryInfo {
    zip_uint64_t index;
    size_t size;       // uncompressed, as the directory declares it
    size_t comp_size;  // compressed
    bool deflated;
    uint32_t crc;
};

// The text of entry bytes: the byte-order mark dropped, invalid UTF-8 replaced. Valid text is passed as a
// view of the bytes; `spare` holds a repaired copy otherwise.
std::string_view entry_text(std::string_view bytes, std::string& spare) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (common::is_valid_utf8(bytes)) return bytes;
    spare = common::lossy_utf8(bytes);
    return spare;
}

// Reads entries of one open archive. libzip finds an entry and hands over its stored bytes; they are
// inflated in one piece (libdeflate) and checked against the entry's CRC-32. Only stored and deflated,
// unencrypted entries are read; sizes from the directory are bounded before anything is allocated for
// them, and the output buffer is sized only once the compressed bytes have really been read.
class EntryReader {
public:
    // `layout`: which entries overlap another (read once per call); those are never read.
    EntryReader(zip_t* z, const Layout& layout) : z_(z), layout_(layout), inflater_(libdeflate_alloc_decompressor()) {}

    std::optional<EntryInfo> find(const std::string& name) const {
        if (name.find('\0') != std::string::npos) return std::nullopt;
        zip_int64_t idx = zip_name_locate(z_, name.c_str(), ZIP_FL_ENC_RAW);
        if (idx < 0 || !layout_ || static_cast<size_t>(idx) >= layout_->size() || (*layout_)[static_cast<size_t>(idx)])
            return std::nullopt;
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z_, static_cast<zip_uint64_t>(idx), ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
        const zip_uint64_t need =
            ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_CRC;
        if ((st.valid & need) != need) return std::nullopt;
        if (st.encryption_method != ZIP_EM_NONE) return std::nullopt;
        if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
        if (st.size > kProjectLimits.ets_entry_bytes || st.comp_size > kProjectLimits.ets_entry_bytes) return std::nullopt;
        bool deflated = st.comp_method == ZIP_CM_DEFLATE;
        if (deflated ? st.size > deflate_bound(st.comp_size) : st.size != st.comp_size) return std::nullopt;
        // Deflate never needs much more room than the data itself: the compressed bytes held while inflating
        // stay within the entry's size.
        if (deflated && st.comp_size > st.size + st.size / 8 + 1024) return std::nullopt;
        return EntryInfo{static_cast<zip_uint64_t>(idx), static_cast<size_t>(st.size),
                         static_cast<size_t>(st.comp_size), deflated, st.crc};
    }

    // The entry's bytes into `dst`, which holds exactly e.size bytes.
    bool read_into(const EntryInfo& e, char* dst) {
        if (!e.deflated) return read_stored(e, dst, e.size) && crc_ok(e, dst);
        if (!inflater_ || !read_stored(e, nullptr, e.comp_size)) return false;
        size_t got = 0;
        auto r = libdeflate_deflate_decompress(inflater_.get(), raw_.data(), e.comp_size, dst, e.size, &got);
        return r == LIBDEFLATE_SUCCESS && got == e.size && crc_ok(e, dst);
    }

    // The entry's bytes into `buf` (its capacity reused).
    bool read(const EntryInfo& e, std::string& buf) {
        if (e.deflated) {
            if (!inflater_ || !read_stored(e, nullptr, e.comp_size)) return false;
            buf.resize(e.size);  // bounded by the compressed bytes now in hand
            size_t got = 0;
            auto r = libdeflate_deflate_decompress(inflater_.get(), raw_.data(), e.comp_size, buf.data(), e.size, &got);
            return r == LIBDEFLATE_SUCCESS && got == e.size && crc_ok(e, buf.data());
        }
        if (!read_stored(e, nullptr, e.size)) return false;
        buf.assign(raw_.data(), e.size);
        return crc_ok(e, buf.data());
    }

private:
    // The entry's stored bytes (n of them), into `dst` or else into raw_, which grows only as data arrives.
    bool read_stored(const EntryInfo& e, char* dst, size_t n) {
        std::unique_ptr<zip_file_t, EntryCloser> f(zip_fopen_index(z_, e.index, ZIP_FL_COMPRESSED));
        if (!f) return false;
        if (!dst) raw_.resize(std::min(n, std::max(raw_.capacity(), size_t{8} << 20)));
        size_t have = 0;
        while (have < n) {
            if (!dst && have == raw_.size()) raw_.resize(std::min(n, raw_.size() * 2));
            char* to = dst ? dst + have : raw_.data() + have;
            size_t room = dst ? n - have : raw_.size() - have;
            zip_int64_t got = zip_fread(f.get(), to, room);
            if (got <= 0) return false;  // damaged, or shorter than the directory says
            have += static_cast<size_t>(got);
        }
        return true;
    }

    static bool crc_ok(const EntryInfo& e, const char* data) {
        return static_cast<uint32_t>(libdeflate_crc32(0, data, e.size)) == e.crc;
    }

    zip_t* z_;
    const Layout& layout_;
    std::string raw_;
    std::unique_ptr<libdeflate_decompressor, InflaterFree> inflater_;
};

std::optional<std::string> read_entry_text(zip_t* z, const Layout& layout, const std::string& name) {
    EntryReader reader(z, layout);
    auto e = reader.find(name);
    std::string buf, spare;
    if (!e || !reader.read(*e, buf)) return std::nullopt;
    std::string_view text = entry_text(buf, spare);
    if (text.data() == spare.data()) return spare;
    if (text.size() != buf.size()) buf.erase(0, buf.size() - text.size());
    return buf;
}

// Code page 437, bytes 0x80 to 0xFF.
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void append_entry_name(std::string& out, std::string_view raw) {
    if (common::is_valid_utf8(raw)) {
        out.append(raw);
        return;
    }
    for (unsigned char b : raw) append_utf8(out, b < 0x80 ? char32_t{b} : kCp437High[b - 0x80]);
}

unsigned available_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned hc = std::thread::hardware_concurrency();
    return hc > 0 ? hc : 1;
}

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string read_ets_entries(const std::string& archive, const Layout& layout, const std::vector<std::string>& chunk,
                             std::string_view tag) {
    Zip z = open_zip(archive);
    if (!z) return {};
    EntryReader reader(z.get(), layout);
    std::vector<std::optional<EntryInfo>> entries;
    entries.reserve(chunk.size());
    size_t expected = 0;
    for (const auto& name : chunk) {
        entries.push_back(reader.find(name));
        if (entries.back()) expected += entries.back()->size + 1;
    }
    std::string out, buf, spare;
    out.reserve(std::min(expected, kProjectLimits.ets_entry_bytes));  // address space only, until text arrives
    for (size_t i = 0; i < chunk.size(); ++i) {
        const std::string& name = chunk[i];
        const auto& e = entries[i];
        bool ok = e && reader.read(*e, buf);
        if (!ok)
            common::log::warn(kFsOpsTarget, "ETSProject_readFiles: cannot read {} from {}", common::lossy_utf8(name),
                              common::lossy_utf8(archive));
        std::string_view text = ok ? entry_text(buf, spare) : std::string_view();
        if (tag.empty()) {
            out.append(text);
            out.push_back('\n');
        } else if (ok) {
            extract_start_tags(text, tag, out);
        }
    }
    return out;
}

std::string read_ets_entries_guarded(const std::string& archive, const Layout& layout,
                                     const std::vector<std::string>& chunk, std::string_view tag) {
    try {
        return read_ets_entries(archive, layout, chunk, tag);
    } catch (...) {  // a chunk that failed abnormally contributes nothing
        return {};
    }
}

}  // namespace

void extract_start_tags(std::string_view text, std::string_view tag, std::string& out) {
    std::string needle = "<";
    needle.append(tag);
    size_t pos = 0;
    while (true) {
        size_t lt = text.find(needle, pos);
        if (lt == std::string_view::npos) return;
        size_t gt = text.find('>', lt);
        if (gt == std::string_view::npos) return;
        size_t i = lt + 1;
        while (i < gt && !ascii_space(text[i]) && text[i] != '/') ++i;
        if (i < gt && ascii_space(text[i])) {
            out.append(text.substr(lt, gt - lt + 1));
            out.push_back('\n');
        }
        pos = gt + 1;
    }
}

std::string ets_file_list(const std::string& archive) {
    Zip z = open_zip(archive);
    if (!z) return {};
    zip_int64_t n = zip_get_num_entries(z.get(), 0);
    std::string out;
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (!name) return {};
        // One name per line: a name holding a line feed would read as two.
        if (std::strchr(name, '\n')) {
            common::log::warn(kFsOpsTarget, "ETSProject_fileList: skipping an entry whose name holds a line feed: {}",
                              common::debug_quote(common::lossy_utf8(name)));
            continue;
        }
        append_entry_name(out, name);
        out.push_back('\n');
    }
    return out;
}

std::string ets_read_file(const std::string& archive, const std::string& entry) {
    std::optional<std::string> text;
    if (Zip z = open_zip(archive)) text = read_entry_text(z.get(), overlapping_entries(archive), entry);
    if (!text) {
        common::log::warn(kFsOpsTarget, "ETSProject_readFile: cannot read {} from {}", common::lossy_utf8(entry),
                          common::lossy_utf8(archive));
        return {};
    }
    return std::move(*text);
}

namespace {

// Runs fn(c) for every chunk, each on a thread of its own, all started before any is joined; a chunk whose
// thread cannot be started runs here in its turn.
void run_chunks(size_t count, const std::function<void(size_t)>& fn) {
    std::vector<std::thread> threads;
    threads.reserve(count);
    for (size_t c = 0; c < count; ++c) {
        try {
            threads.emplace_back(fn, c);
        } catch (const std::system_error&) {
            threads.emplace_back();
        }
    }
    for (size_t c = 0; c < count; ++c) {
        if (threads[c].joinable())
            threads[c].join();
        else
            fn(c);
    }
}

// The texts of all the names without a tag: the answer is laid out from the sizes in the central directory
// and every thread inflates its entries straight into their places. Only entries whose text differs from
// their bytes (a byte-order mark, invalid UTF-8, a failure) make the answer be assembled again.
std::string read_all_texts(const std::string& archive, const Layout& layout, const std::vector<std::string>& names,
                           const std::vector<size_t>& sizes, size_t per) {
    const size_t n = names.size();
    std::vector<size_t> offset(n + 1, 0);
    for (size_t i = 0; i < n; ++i) offset[i + 1] = offset[i] + sizes[i] + 1;

    enum class State : unsigned char { exact, replaced, failed };
    std::vector<State> state(n, State::exact);
    std::vector<std::string> replaced(n);
    const size_t chunks = (n + per - 1) / per;
    std::vector<unsigned char> abnormal(chunks, 0);

    std::string out;
    out.resize_and_overwrite(offset[n], [&](char* dst, size_t len) {
        run_chunks(chunks, [&](size_t c) {
            try {
                Zip z = open_zip(archive);
                if (!z) {
                    abnormal[c] = 1;  // as a thread that cannot open the archive: nothing, and no warning
                    return;
                }
                EntryReader reader(z.get(), layout);
                std::string buf, spare;
                for (size_t i = c * per; i < std::min(n, (c + 1) * per); ++i) {
                    const size_t size = offset[i + 1] - offset[i] - 1;
                    char* slot = dst + offset[i];
                    auto e = reader.find(names[i]);
                    bool ok = false;
                    if (e && e->size == size) {
                        ok = reader.read_into(*e, slot);
                        std::string_view bytes(slot, size);
                        if (ok && (bytes.starts_with("\xEF\xBB\xBF") || !common::is_valid_utf8(bytes))) {
                            replaced[i] = std::string(entry_text(bytes, spare));
                            state[i] = State::replaced;
                        }
                    } else if (e && e->size <= size && reader.read(*e, buf)) {  // the file changed meanwhile
                        ok = true;
                        replaced[i] = std::string(entry_text(buf, spare));
                        state[i] = State::replaced;
                    }
                    if (!ok) {
                        state[i] = State::failed;
                        common::log::warn(kFsOpsTarget, "ETSProject_readFiles: cannot read {} from {}",
                                          common::lossy_utf8(names[i]), common::lossy_utf8(archive));
                    }
                    slot[size] = '\n';
                }
            } catch (...) {
                abnormal[c] = 1;
            }
        });
        return len;
    });

    bool exact = std::all_of(abnormal.begin(), abnormal.end(), [](unsigned char a) { return a == 0; }) &&
                 std::all_of(state.begin(), state.end(), [](State s) { return s == State::exact; });
    if (exact) return out;
    std::string fixed;
    for (size_t i = 0; i < n; ++i) {
        if (abnormal[i / per]) continue;
        if (state[i] == State::exact)
            fixed.append(out, offset[i], offset[i + 1] - offset[i] - 1);
        else if (state[i] == State::replaced)
            fixed.append(replaced[i]);
        fixed.push_back('\n');
    }
    return fixed;
}

}  // namespace

std::expected<std::string, std::string> ets_read_files(const std::string& archive, std::string_view names,
                                                       std::string_view tag) {
    std::vector<std::string> list;
    size_t i = 0;
    while (i <= names.size()) {
        size_t j = names.find('\n', i);
        if (j == std::string_view::npos) j = names.size();
        auto piece = common::trim_unicode(names.substr(i, j - i));
        if (!piece.empty()) list.emplace_back(piece);
        i = j + 1;
    }
    const size_t n = list.size();
    if (n == 0) return std::string();
    Zip plan_zip = open_zip(archive);
    if (!plan_zip) return std::string();
    // What the call will inflate is known from the directory before anything is read; past the bound the
    // call is refused (each entry named counts each time it is named).
    const Layout layout = overlapping_entries(archive);
    std::vector<size_t> sizes(n, 0);
    uint64_t total = 0;
    {
        EntryReader planner(plan_zip.get(), layout);
        for (size_t i = 0; i < n; ++i) {
            if (auto e = planner.find(list[i])) sizes[i] = e->size;
            total += sizes[i];
        }
    }
    plan_zip.reset();
    if (total > kProjectLimits.ets_call_bytes)
        return std::unexpected(fmt::format("ETSProject_readFiles: the named entries hold {} bytes, more than the {} "
                                           "one call reads",
                                           total, kProjectLimits.ets_call_bytes));
    const size_t workers = std::max<size_t>(1, std::min<size_t>(available_threads(), n));
    const size_t per = (n + workers - 1) / workers;
    if (tag.empty()) return read_all_texts(archive, layout, list, sizes, per);

    std::vector<std::vector<std::string>> chunks;
    for (size_t at = 0; at < n; at += per)
        chunks.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(at),
                            list.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + per)));
    std::vector<std::string> results(chunks.size());
    run_chunks(chunks.size(), [&](size_t c) { results[c] = read_ets_entries_guarded(archive, layout, chunks[c], tag); });
    size_t answer = 0;
    for (const auto& r : results) answer += r.size();
    // Concatenate in chunk order; the copies run in parallel, which also spreads the page faults of a large
    // answer over the threads.
    std::vector<size_t> at(results.size(), 0);
    for (size_t c = 1; c < results.size(); ++c) at[c] = at[c - 1] + results[c - 1].size();
    std::string out;
    out.resize_and_overwrite(answer, [&](char* dst, size_t len) {
        run_chunks(results.size(), [&](size_t c) {
            std::memcpy(dst + at[c], results[c].data(), results[c].size());
            std::string().swap(results[c]);
        });
        return len;
    });
    return out;
}

}  // namespace bridge
