/*
 * Helpers for working with a project's files: listing a folder tree, reading a file whole, hashing
 * bytes and checking text. Listing follows symbolic links and passes over what it cannot open,
 * whereas reading reports its error to the caller. The UTF-8 check works on a prefix, and a text
 * is well formed when that prefix is the whole of it.
 */
#include "bridge/project_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <utility>

#include <openssl/evp.h>

#include "shell/roots.hpp"
#include "shell/skin.hpp"

namespace bridge {
namespace {

using DirId = std::pair<dev_t, ino_t>;

// Adds paths relative to the starting folder, in the order readdir gives them. The folder stays
// open while its subfolders are walked, so a deep tree holds one descriptor per level.
void walk(const std::string& abs, const std::string& rel, std::set<DirId>& seen, std::vector<std::string>& out) {
    DIR* d = ::opendir(abs.c_str());
    if (!d) return;
    struct stat self {};
    // Device and inode identify a folder whatever path led to it. This ends the recursion when a
    // link points back up the tree, and it means a folder reachable by two paths is listed under
    // the first one met.
    if (::fstat(::dirfd(d), &self) != 0 || !seen.insert({self.st_dev, self.st_ino}).second) {
        ::closedir(d);
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string child_abs = abs + "/" + e->d_name;
        std::string child_rel = rel.empty() ? std::string(name) : rel + "/" + e->d_name;
        unsigned char type = e->d_type;
        // Some file systems do not report a type, and a link's own type says nothing about its
        // target; stat follows the link and settles both. Sockets, FIFOs and devices end up in
        // neither branch below.
        if (type == DT_LNK || type == DT_UNKNOWN) {
            struct stat st {};
            if (::stat(child_abs.c_str(), &st) != 0) continue;  // broken link or gone
            type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (type == DT_DIR)
            walk(child_abs, child_rel, seen, out);
        else if (type == DT_REG)
            out.push_back(std::move(child_rel));
    }
    ::closedir(d);
}

}  // namespace

void collect_files(const std::string& folder, std::vector<std::string>& out) {
    std::set<DirId> seen;
    walk(folder, "", seen, out);
}

std::string archive_skin() { return std::string(shell::active_skin()); }

bool in_skin_icon_folder(std::string_view rel, std::string_view skin) {
    std::string prefix = "icons/";
    prefix.append(skin);
    return shell::path_has_prefix(rel, prefix);
}

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    // An MD5 digest is 16 bytes, hence 32 digits.
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        // High half first: 0xAF gives 'a' and then 'f'.
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::error_code read_whole_file(const std::string& path, std::string& buf) {
    buf.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {errno, std::generic_category()};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // The error is taken before close, which may overwrite errno.
        std::error_code ec = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory)
                                                  : std::error_code(errno, std::generic_category());
        ::close(fd);
        return ec;
    }
    // Read straight into the buffer; a file that grows meanwhile is read to its end all the same.
    size_t want = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
    size_t have = 0;
    buf.resize(want);
    char extra[16384];
    while (true) {
        // Once the expected size is in, reads go to `extra`, so finding the end of the file needs
        // no larger buffer. If a file of 10 bytes grows to 14, the last 4 arrive there and are
        // appended, and the next read returns 0.
        bool into_buf = have < want;
        char* dst = into_buf ? buf.data() + have : extra;
        size_t room = into_buf ? want - have : sizeof extra;
        ssize_t n = ::read(fd, dst, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::error_code ec(errno, std::generic_category());
            ::close(fd);
            buf.clear();
            return ec;
        }
        if (n == 0) break;
        if (into_buf) {
            have += static_cast<size_t>(n);
        } else {
            buf.resize(have);
            buf.append(extra, static_cast<size_t>(n));
            have = want = buf.size();
        }
    }
    ::close(fd);
    // A file that shrank after fstat leaves zero bytes from the first resize at the end: with 10
    // expected and 6 read, this cuts the buffer to 6.
    buf.resize(have);
    return {};
}

// Texts here are nearly all ASCII: eight bytes are tested at a time and only the other sequences are decoded
// (the well-formed byte sequences of the Unicode standard).
size_t utf8_valid_prefix(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    // Tests the index before touching the byte, so a sequence cut off by the end of the text
    // counts as malformed. The bounds can be narrowed for a second byte.
    auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        return k < n && p[k] >= lo && p[k] <= hi;
    };
    while (i < n) {
        if (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            // A set top bit in one of the eight bytes means something other than ASCII; the mask
            // works in either byte order. The block is then taken one character at a time.
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // C0 and C1 are not accepted as first bytes, since they could only spell values below
            // 0x80 in a longer form.
            if (!cont(i + 1)) return i;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
            // would be a surrogate (D800 to DFFF).
            unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
            // Answers where the sequence starts, not where it breaks, so cutting there leaves
            // whole characters: "abc" followed by E2 82 gives 3.
            if (!cont(i + 1, lo, hi) || !cont(i + 2)) return i;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            // After F0 a second byte below 90 would be overlong; after F4 one above 8F would go
            // past U+10FFFF.
            unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
            if (!cont(i + 1, lo, hi) || !cont(i + 2) || !cont(i + 3)) return i;
            i += 4;
        } else {
            // A stray continuation byte, C0, C1 or anything from F5 up cannot start a character.
            return i;
        }
    }
    return n;
}

bool well_formed_utf8(std::string_view s) { return utf8_valid_prefix(s) == s.size(); }

}  // namespace bridge
