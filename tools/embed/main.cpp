// qm_embed: compresses every file under a folder into a generated C++ table (see host/core/embedded_table.hpp).
//   qm_embed --root DIR --out FILE.cpp --symbol host::embedded::NAME [--digests] [--replace KEY=PATH]...
// --digests also records the CSP hash source of every ".js" file; --replace takes the file of KEY (one that
// is under DIR) from PATH instead, a copy made at build time (the start page with the program's version).
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "embed_lib.hpp"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps line endings as they are on disk, so the compressed bytes match the file
// exactly. An empty file gives an empty string; one that can't be opened throws, which inside a
// worker is caught there.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(int argc, char** argv) {
    std::string root, out, symbol;
    bool digests = false;
    std::vector<std::pair<std::string, std::string>> replacements;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument by advancing the loop's own i, so the loop then steps past the
        // value. With "--root web --out x.cpp", i goes from 1 to 2 here and the loop resumes at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
            return argv[++i];
        };
        if (a == "--root") root = value();
        else if (a == "--out") out = value();
        else if (a == "--symbol") symbol = value();
        else if (a == "--digests") digests = true;
        else if (a == "--replace") {
            std::string v = value();
            // Splits at the first '=', so PATH may contain one but KEY can't: "/a.html=b=c.html"
            // gives "/a.html" and "b=c.html".
            size_t eq = v.find('=');
            if (eq == std::string::npos) throw std::runtime_error("--replace wants KEY=PATH: " + v);
            replacements.emplace_back(v.substr(0, eq), v.substr(eq + 1));
        }
        else throw std::runtime_error("unknown argument " + a);
    }
    if (root.empty() || out.empty() || symbol.empty()) throw std::runtime_error("usage: qm_embed --root DIR --out FILE --symbol NAME [--digests]");

    std::vector<embed::File> files;
    std::vector<fs::path> paths;
    for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
        if (!e.is_regular_file()) continue;
        std::string key = "/" + fs::relative(e.path(), root).generic_string();
        if (!embed::valid_key(key)) throw std::runtime_error("file name not usable as a key: " + key);
        files.push_back({key, {}});
        paths.push_back(e.path());
    }
    // Only the path changes, the key stays. This must come before sorting, while files and paths
    // still share indexes. If a key is given twice, the last path wins.
    for (const auto& [key, path] : replacements) {
        auto it = std::find_if(files.begin(), files.end(), [&](const embed::File& f) { return f.key == key; });
        if (it == files.end()) throw std::runtime_error("--replace: no file " + key + " under " + root);
        paths[static_cast<size_t>(it - files.begin())] = path;
    }
    // Byte order of keys, so the output does not depend on the directory listing.
    std::vector<size_t> order(files.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indexes rather than the files, so the same permutation can be applied to both files
    // and paths.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return files[a].key < files[b].key; });
    std::vector<embed::File> sorted;
    std::vector<fs::path> sorted_paths;
    for (size_t i : order) {
        sorted.push_back(std::move(files[i]));
        sorted_paths.push_back(paths[i]);
    }

    // Sized before the threads start: each worker writes only to the elements at its own index, so
    // these writes need no lock.
    std::vector<std::string> digest_list(sorted.size());
    std::atomic<size_t> next{0};
    std::string failure;
    std::mutex failure_mutex;
    auto worker = [&] {
        // fetch_add hands each index to exactly one worker; a worker stops once its number reaches
        // the file count.
        for (size_t i; (i = next.fetch_add(1)) < sorted.size();) {
            try {
                std::string plain = read_all(sorted_paths[i]);
                sorted[i].compressed = embed::brotli_compress(plain);
                if (digests && sorted[i].key.ends_with(".js")) digest_list[i] = embed::script_digest(plain);
            } catch (const std::exception& e) {
                std::lock_guard lock(failure_mutex);
                failure = e.what();
            }
        }
    };
    std::vector<std::thread> pool;
    // hardware_concurrency may return 0, hence the minimum of one: 0 gives 1 thread, 8 gives 8, 64
    // gives 16.
    unsigned n = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
    for (unsigned t = 0; t < n; ++t) pool.emplace_back(worker);
    for (auto& t : pool) t.join();
    if (!failure.empty()) throw std::runtime_error(failure);

    // Drops the slots of files that got no digest. From here on, positions in digest_list no
    // longer correspond to those in sorted.
    std::erase(digest_list, std::string());
    std::sort(digest_list.begin(), digest_list.end());
    std::string src = embed::generate_source(sorted, digest_list, symbol);

    // Written beside the target and renamed after the inner scope has closed the stream, so a
    // failed write leaves any earlier output untouched.
    std::string tmp = out + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << src;
        if (!o.flush()) throw std::runtime_error("cannot write " + tmp);
    }
    fs::rename(tmp, out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "qm_embed: " << e.what() << "\n";
        return 1;
    }
}
