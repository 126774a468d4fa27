/*
 * Reads zip archives through libzip: it lists the entry names, returns the text of one entry, or
 * joins the texts of many, whole or reduced to the start tags of one element. Entry reads go
 * through read_entry_text, which checks sizes and encoding on the way. The batch read splits its
 * names into consecutive chunks, gives each a thread with its own archive handle, and joins the
 * results in the order of the names. Failures yield empty text instead of an error.
 */
#include "bridge/knx_archive.hpp"

#include <sched.h>
#include <zip.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bridge/project_files.hpp"
#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace bridge {
namespace {

struct ZipCloser {
    // zip_discard frees the handle without trying to write anything back, which suits an archive
    // that is only read.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using Zip = std::unique_ptr<zip_t, ZipCloser>;

Zip open_zip(const std::string& path) {
    if (path.empty() || common::names_no_file(path)) return nullptr;
    int err = 0;
    return Zip(zip_open(path.c_str(), ZIP_RDONLY, &err));
}

// The largest output that deflate can produce from n compressed bytes (about 1032:1), with slack.
uint64_t deflate_bound(uint64_t n) { return n * 1040 + 1024; }

// The entry's bytes: stored or deflated only, CRC checked by libzip, sizes from the directory trusted only
// as far as the limits and the compressed size allow.
std::optional<std::string> read_entry_bytes(zip_t* z, const std::string& name) {
    zip_int64_t idx = zip_name_locate(z, name.c_str(), ZIP_FL_ENC_RAW);
    // c_str() ends at the first NUL, so a name with a NUL inside would find the entry named by its
    // first part; such names are refused.
    if (idx < 0 || name.find('\0') != std::string::npos) return std::nullopt;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(idx), ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
    const zip_uint64_t need = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    // libzip marks in valid which fields it filled in; the checks below may use these four only
    // when all are present.
    if ((st.valid & need) != need) return std::nullopt;
    if (st.encryption_method != ZIP_EM_NONE) return std::nullopt;
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return std::nullopt;
    if (st.size > kMaxEtsEntryBytes) return std::nullopt;
    // A stored entry must have equal sizes. A deflated one may claim no more than its compressed
    // bytes could yield: 100 compressed bytes allow at most 100 * 1040 + 1024 = 105024.
    if (st.comp_method == ZIP_CM_STORE ? st.size != st.comp_size : st.size > deflate_bound(st.comp_size))
        return std::nullopt;
    std::unique_ptr<zip_file_t, EntryCloser> f(zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0));
    if (!f) return std::nullopt;

    const size_t declared = static_cast<size_t>(st.size);
    std::string out;
    out.resize(std::min<size_t>(declared, size_t{8} << 20));  // grows as data really arrives
    size_t have = 0;
    while (have < declared) {
        // Doubles up to the declared size: an entry of 20 MiB goes through buffers of 8, 16 and 20
        // MiB. The cap means out ends at exactly the declared length.
        if (have == out.size()) out.resize(std::min(declared, out.size() * 2));
        zip_int64_t n = zip_fread(f.get(), out.data() + have, out.size() - have);
        if (n < 0) return std::nullopt;
        if (n == 0) return std::nullopt;  // shorter than the directory says
        have += static_cast<size_t>(n);
    }
    // Read on to the end, where libzip compares the CRC; more data than declared is damage.
    char probe[1];
    if (zip_fread(f.get(), probe, 1) != 0) return std::nullopt;
    return out;
}

// Text of an entry: the byte-order mark dropped, invalid UTF-8 replaced.
std::optional<std::string> read_entry_text(zip_t* z, const std::string& name) {
    auto bytes = read_entry_bytes(z, name);
    if (!bytes) return std::nullopt;
    std::string_view v = *bytes;
    bool bom = v.starts_with("\xEF\xBB\xBF");
    if (bom) v.remove_prefix(3);
    if (!common::is_valid_utf8(v)) return common::lossy_utf8(v);
    // v points into bytes, so the mark is erased only after the last use of v.
    if (bom) bytes->erase(0, 3);
    return std::move(*bytes);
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

// Three bytes are the longest form needed: the characters passed in come from ASCII or the table
// above, whose values all lie below 0x10000.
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

// Decides by the bytes alone: a name that is valid UTF-8 is kept, any other is read as code page
// 437 throughout. A lone byte 0x81 is not valid UTF-8, so it becomes U+00FC, written as C3 BC.
void append_entry_name(std::string& out, std::string_view raw) {
    if (common::is_valid_utf8(raw)) {
        out.append(raw);
        return;
    }
    for (unsigned char b : raw) append_utf8(out, b < 0x80 ? char32_t{b} : kCp437High[b - 0x80]);
}

// Counts the processors this process may run on, so one pinned to 2 of 16 gets 2. If the affinity
// call fails, the hardware count is used, and since that may be 0 the result is raised to at least
// 1.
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

// Unicode white space (U+0009 to U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) at either end of a name.
constexpr std::string_view kWideSpace[] = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

// Returns the byte length of the white space character at the chosen end, or 0 if there is none,
// which is what ends the loops in trim_unicode. Comparing whole sequences keeps the trim from
// cutting a multi-byte character in half.
size_t space_at(std::string_view v, bool front) {
    if (v.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(front ? v.front() : v.back());
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    for (auto m : kWideSpace)
        if (front ? v.starts_with(m) : v.ends_with(m)) return m.size();
    return 0;
}

std::string_view trim_unicode(std::string_view s) {
    while (size_t n = space_at(s, true)) s.remove_prefix(n);
    while (size_t n = space_at(s, false)) s.remove_suffix(n);
    return s;
}

std::string read_ets_entries(const std::string& archive, const std::vector<std::string>& chunk, std::string_view tag) {
    // Each call opens its own handle, because one libzip handle must not be used by several
    // threads at once.
    Zip z = open_zip(archive);
    if (!z) return {};
    std::string out;
    for (const auto& name : chunk) {
        auto text = read_entry_text(z.get(), name);
        if (!text)
            common::log::warn(kFsOpsTarget, "ETSProject_readFiles: cannot read {} from {}", common::lossy_utf8(name),
                              common::lossy_utf8(archive));
        // Without a tag each name adds a newline even if its entry could not be read, so that
        // entry leaves an empty line. With a tag an unreadable entry adds nothing.
        if (tag.empty()) {
            if (text) out.append(*text);
            out.push_back('\n');
        } else if (text) {
            extract_start_tags(*text, tag, out);
        }
    }
    return out;
}

std::string read_ets_entries_guarded(const std::string& archive, const std::vector<std::string>& chunk,
                                     std::string_view tag) {
    // An exception that escaped a thread's function would end the whole program through
    // std::terminate.
    try {
        return read_ets_entries(archive, chunk, tag);
    } catch (...) {  // a chunk that failed abnormally contributes nothing
        return {};
    }
}

}  // namespace

// Appends matching start tags to out, one after another, each with its brackets and a newline. A
// tag counts only if white space follows its name, so one without attributes is passed over,
// whether closed by a slash or not. Closing tags never match, since their slash stands directly
// after the opening bracket.
void extract_start_tags(std::string_view text, std::string_view tag, std::string& out) {
    std::string needle = "<";
    needle.append(tag);
    size_t pos = 0;
    while (true) {
        size_t lt = text.find(needle, pos);
        if (lt == std::string_view::npos) return;
        size_t gt = text.find('>', lt);
        // A tag cut off by the end of the text is dropped, and nothing after it can be complete
        // either.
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
        // One name that cannot be had discards the whole list, so a caller does not get a partial
        // one.
        if (!name) return {};
        append_entry_name(out, name);
        out.push_back('\n');
    }
    return out;
}

std::string ets_read_file(const std::string& archive, const std::string& entry) {
    std::optional<std::string> text;
    // The archive is closed at the end of this statement; text owns its bytes and outlives it.
    if (Zip z = open_zip(archive)) text = read_entry_text(z.get(), entry);
    if (!text) {
        common::log::warn(kFsOpsTarget, "ETSProject_readFile: cannot read {} from {}", common::lossy_utf8(entry),
                          common::lossy_utf8(archive));
        return {};
    }
    return std::move(*text);
}

std::string ets_read_files(const std::string& archive, std::string_view names, std::string_view tag) {
    std::vector<std::string> list;
    size_t i = 0;
    // The <= lets the piece after the last newline be taken, even an empty one, which is then
    // dropped. "a\r\n\nb" gives a and b: trimming removes the carriage return and the empty line
    // is skipped.
    while (i <= names.size()) {
        size_t j = names.find('\n', i);
        if (j == std::string_view::npos) j = names.size();
        auto piece = trim_unicode(names.substr(i, j - i));
        if (!piece.empty()) list.emplace_back(piece);
        i = j + 1;
    }
    const size_t n = list.size();
    if (n == 0) return {};
    const size_t workers = std::max<size_t>(1, std::min<size_t>(available_threads(), n));
    // Rounded up, so 10 names on 4 workers make chunks of 3, 3, 3 and 1. It can also need fewer
    // chunks than workers: 9 names on 8 workers go two at a time into 5 chunks.
    const size_t per = (n + workers - 1) / workers;
    std::vector<std::vector<std::string>> chunks;
    for (size_t at = 0; at < n; at += per)
        chunks.emplace_back(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(at)),
                            std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(std::min(n, at + per))));

    // Sized before any thread starts and not resized later, so each thread can write its own slot
    // without a lock.
    std::vector<std::string> results(chunks.size());
    std::vector<std::thread> threads;
    // With the room reserved, emplace_back does not have to reallocate while earlier threads are
    // already running.
    threads.reserve(chunks.size());
    for (size_t c = 0; c < chunks.size(); ++c) {
        try {
            threads.emplace_back([&, c] { results[c] = read_ets_entries_guarded(archive, chunks[c], tag); });
        } catch (const std::system_error&) {
            // No thread to be had: this chunk is read here, in its turn.
            threads.emplace_back();
        }
    }
    size_t total = 0;
    for (size_t c = 0; c < threads.size(); ++c) {
        // An empty thread object holds the place of a chunk whose thread could not start, which
        // keeps c the same in threads, chunks and results. A running thread is joined before its
        // result is read.
        if (threads[c].joinable())
            threads[c].join();
        else
            results[c] = read_ets_entries_guarded(archive, chunks[c], tag);
        total += results[c].size();
    }
    std::string out;
    out.reserve(total);
    // Joined by chunk number and not by finishing time, so the output follows the order of the
    // names.
    for (auto& r : results) out.append(r);
    return out;
}

}  // namespace bridge
