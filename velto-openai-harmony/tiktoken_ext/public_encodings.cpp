#include "velto-openai-harmony/tiktoken_ext/public_encodings.hpp"

#include "platform/base/utf8.hpp"
#include "platform/http/client.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace velto_openai_harmony::tiktoken_ext {

const std::string_view kO200kDigest = "446a9538cb6c348e3516120d7c08b09f57c36495e2acfffe59a5bf8b0cfb1a2d";
const std::string_view kCl100kDigest = "223921b76ee99bde995b7ff738513eef100fb51d18c93597a113bcffe865b2a7";
const std::string_view kDefaultVocabBase = "https://openaipublic.blob.core.windows.net/encodings/";

namespace {

using tiktoken::Rank;

class Digest {
public:
    explicit Digest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
    ~Digest() { EVP_MD_CTX_free(ctx_); }
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
    std::string hex() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_, out, &n);
        static const char* kHex = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < n; ++i) {
            text += kHex[out[i] >> 4];
            text += kHex[out[i] & 15];
        }
        return text;
    }

private:
    EVP_MD_CTX* ctx_;
};

HarmonyError io_error(std::string message) {
    return HarmonyError("InvalidData", message, "Custom { kind: InvalidData, error: \"" + message + "\" }");
}

[[noreturn]] void download_io_error(const std::string& context, const std::string& error) {
    auto cause = std::make_shared<const HarmonyError>("IOError", "an underlying IO error occurred while " + context + ": " + error,
                                                      "IOError { context: \"" + context + "\" }");
    throw HarmonyError("DownloadOrLoadVocabFile", std::string("error downloading or loading vocab file: ") + cause->what(),
                       "DownloadOrLoadVocabFile(" + cause->debug() + ")", cause);
}

[[noreturn]] void download_error(std::shared_ptr<const HarmonyError> cause) {
    throw HarmonyError("DownloadOrLoadVocabFile", std::string("error downloading or loading vocab file: ") + cause->what(),
                       "DownloadOrLoadVocabFile(" + cause->debug() + ")", cause);
}

// Standard alphabet with canonical padding.
std::optional<std::string> decode_base64(std::string_view text, std::string& reason) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0) {
        reason = "Invalid input length";
        return std::nullopt;
    }
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0 || (v[k] = value(c)) < 0) {
                reason = "Invalid byte " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(i + k) + ".";
                return std::nullopt;
            }
        }
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>(n >> 16);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
        // Canonical: the bits below the last full byte are zero.
        if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) {
            reason = "Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[i + 3 - pad])) + ", offset " +
                     std::to_string(i + 3 - pad) + ".";
            return std::nullopt;
        }
    }
    return out;
}

std::string_view trim_end_white_space(std::string_view t) {
    while (!t.empty()) {
        const unsigned char c = static_cast<unsigned char>(t.back());
        if (c == ' ' || (c >= '\t' && c <= '\r')) t.remove_suffix(1);
        else if (t.ends_with("\xC2\x85") || t.ends_with("\xC2\xA0")) t.remove_suffix(2);
        else break;
    }
    return t;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !base::utf8::is_valid(v)) return std::nullopt;
    return std::string(v);
}

// A folder only this user may write, refusing a planted link.
void ensure_private_dir(const std::filesystem::path& dir, bool must_own) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) download_io_error("creating cache dir " + dir.string(), ec.message());
    if (!must_own) return;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
        download_io_error("creating cache dir " + dir.string(), "the folder is not a directory owned by this user");
    chmod(dir.c_str(), 0700);
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Digest d(EVP_sha256());
    d.update(bytes);
    return d.hex();
}

std::string cache_key(std::string_view url) {
    Digest d(EVP_sha1());
    d.update(url);
    return d.hex();
}

std::string_view vocab_file_name(VocabEncoding e) {
    return e == VocabEncoding::Cl100kBase ? "cl100k_base.tiktoken" : "o200k_base.tiktoken";
}

std::string_view vocab_digest(VocabEncoding e) { return e == VocabEncoding::Cl100kBase ? kCl100kDigest : kO200kDigest; }

std::vector<std::pair<std::string, Rank>> special_tokens(VocabEncoding e) {
    std::vector<std::pair<std::string, Rank>> out;
    auto reserved = [&](Rank from, Rank to) {
        for (Rank r = from; r <= to; ++r) out.emplace_back("<|reserved_" + std::to_string(r) + "|>", r);
    };
    switch (e) {
        case VocabEncoding::O200kBase: reserved(199998, 201088); break;
        case VocabEncoding::O200kHarmony: {
            const char* named[] = {"<|startoftext|>",     "<|endoftext|>",       "<|reserved_200000|>", "<|reserved_200001|>",
                                   "<|return|>",          "<|constrain|>",       "<|reserved_200004|>", "<|channel|>",
                                   "<|start|>",           "<|end|>",             "<|message|>",         "<|reserved_200009|>",
                                   "<|reserved_200010|>", "<|reserved_200011|>", "<|call|>",            "<|reserved_200013|>"};
            for (Rank i = 0; i < 16; ++i) out.emplace_back(named[i], 199998 + i);
            reserved(200014, 201088);
            break;
        }
        case VocabEncoding::Cl100kBase:
            out = {{"<|endoftext|>", 100257}, {"<|fim_prefix|>", 100258}, {"<|fim_middle|>", 100259},
                   {"<|fim_suffix|>", 100260}, {"<|endofprompt|>", 100276}};
            break;
    }
    return out;
}

std::filesystem::path vocab_cache_dir() {
    if (auto dir = env_text("TIKTOKEN_RS_CACHE_DIR")) return *dir;
    if (auto xdg = env_text("XDG_CACHE_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
        return std::filesystem::path(*xdg) / "tiktoken-rs-cache";
    if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".cache" / "tiktoken-rs-cache";
    return std::filesystem::temp_directory_path() / ("tiktoken-rs-cache-" + std::to_string(getuid()));
}

std::filesystem::path fetch_vocab_file(const std::string& url, std::string_view expected_digest) {
    const std::filesystem::path dir = vocab_cache_dir();
    // Only a folder under the shared temporary directory must prove it is ours.
    ensure_private_dir(dir, !env_text("TIKTOKEN_RS_CACHE_DIR") && dir.parent_path() == std::filesystem::temp_directory_path());
    const std::filesystem::path path = dir / cache_key(url);
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
        std::ifstream in(path, std::ios::binary);
        if (!in) download_io_error("opening file " + path.string(), std::strerror(errno));
        Digest d(EVP_sha256());
        char buf[8192];
        while (in.read(buf, sizeof buf) || in.gcount() > 0) d.update(std::string_view(buf, static_cast<std::size_t>(in.gcount())));
        if (in.bad()) download_io_error("copying file " + path.string() + " contents to hasher", std::strerror(errno));
        if (d.hex() == expected_digest) return path;
        std::filesystem::remove(path, ec);
    }

    http::Response response = [&] {
        try {
            http::BlockingClient client;
            http::Response r = client.get(url).send();
            if (r.status() >= 400 && r.status() <= 599)
                throw base::Error("HTTP status client error (" + std::to_string(r.status()) + ") for url (" + url + ")");
            return r;
        } catch (const base::Error& e) {
            download_error(std::make_shared<const HarmonyError>(
                "FailedToDownloadOrLoadVocabFile", "failed to download or load vocab file",
                "FailedToDownloadOrLoadVocabFile(" + std::string(e.what()) + ")",
                std::make_shared<const HarmonyError>("Http", e.what(), e.what())));
        }
    }();
    // Written beside the cache file and renamed into place once verified.
    std::string temp = (dir / (cache_key(url) + ".XXXXXX")).string();
    const int fd = mkstemp(temp.data());
    if (fd < 0) download_io_error("creating file " + path.string(), std::strerror(errno));
    Digest d(EVP_sha256());
    auto fail_write = [&](const std::string& context, const std::string& error) {
        close(fd);
        std::filesystem::remove(temp, ec);
        download_io_error(context, error);
    };
    while (true) {
        std::optional<std::string> chunk;
        try {
            chunk = response.read_chunk();
        } catch (const base::Error& e) {
            fail_write("reading from response " + url, e.what());
        }
        if (!chunk) break;
        for (std::size_t done = 0; done < chunk->size();) {
            const ssize_t n = write(fd, chunk->data() + done, chunk->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail_write("writing to file " + path.string(), std::strerror(errno));
            done += static_cast<std::size_t>(n);
        }
        d.update(*chunk);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        std::filesystem::remove(temp, ec);
        download_io_error("writing to file " + path.string(), std::strerror(errno));
    }
    const std::string computed = d.hex();
    if (computed != expected_digest) {
        std::filesystem::remove(temp, ec);
        download_error(std::make_shared<const HarmonyError>(
            "HashMismatch", "hash mismatch for remote file " + url,
            "HashMismatch { file_url: \"" + url + "\", expected_hash: \"" + std::string(expected_digest) +
                "\", computed_hash: \"" + computed + "\" }"));
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        download_io_error("writing to file " + path.string(), ec.message());
    }
    return path;
}

std::unordered_map<std::string, Rank> read_vocab_file(const std::filesystem::path& path,
                                                      std::optional<std::string_view> expected_digest) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw HarmonyError("NotFound", std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")",
                                "Os { code: " + std::to_string(errno) + " }");
    std::unordered_map<std::string, Rank> out;
    Digest d(EVP_sha256());
    std::string line;
    std::size_t number = 0;
    while (true) {
        line.clear();
        if (!std::getline(in, line)) break;
        const bool had_newline = !in.eof();
        ++number;
        if (!base::utf8::is_valid(line)) throw io_error("stream did not contain valid UTF-8");
        if (expected_digest) {
            d.update(line);
            if (had_newline) d.update("\n");
        }
        const std::string_view text = trim_end_white_space(line);
        const std::size_t space = text.find(' ');
        if (space == std::string_view::npos)
            throw io_error("expected token and rank, could not split on ' ' at line " + std::to_string(number));
        std::string reason;
        std::optional<std::string> token = decode_base64(text.substr(0, space), reason);
        if (!token) throw io_error("failed to decode base64 token at line " + std::to_string(number) + ": " + reason);
        std::string_view rank_text = text.substr(space + 1);
        if (rank_text.starts_with('+')) rank_text.remove_prefix(1);
        Rank rank = 0;
        const auto [end, ec] = std::from_chars(rank_text.data(), rank_text.data() + rank_text.size(), rank);
        if (rank_text.empty() || ec != std::errc() || end != rank_text.data() + rank_text.size()) {
            const std::string why = ec == std::errc::result_out_of_range ? "number too large to fit in target type"
                                    : rank_text.empty()                 ? "cannot parse integer from empty string"
                                                                        : "invalid digit found in string";
            throw io_error("failed to parse rank at line " + std::to_string(number) + ": " + why);
        }
        out.insert_or_assign(std::move(*token), rank);
        if (!had_newline) break;
    }
    if (expected_digest) {
        const std::string computed = d.hex();
        if (computed != *expected_digest)
            throw io_error("hash mismatch: computed=" + computed + ", expected=" + std::string(*expected_digest));
    }
    return out;
}

tiktoken::CoreBPE build_core_bpe(const std::filesystem::path& path, std::optional<std::string_view> expected_digest,
                                 const std::vector<std::pair<std::string, Rank>>& specials, std::string_view pattern) {
    std::unordered_map<std::string, Rank> encoder;
    try {
        encoder = read_vocab_file(path, expected_digest);
    } catch (const HarmonyError& e) {
        auto cause = std::make_shared<const HarmonyError>(e);
        throw HarmonyError("InvalidTiktokenVocabFile", std::string("invalid tiktoken vocab file: ") + e.what(),
                           "InvalidTiktokenVocabFile(" + e.debug() + ")", cause);
    }
    std::unordered_map<std::string, Rank> special;
    special.reserve(specials.size());
    for (const auto& [text, rank] : specials) special.insert_or_assign(text, rank);
    try {
        return tiktoken::CoreBPE::create(std::move(encoder), std::move(special), pattern);
    } catch (const base::Error& e) {
        throw HarmonyError("CoreBPECreationFailed", std::string("failed to create CoreBPE: ") + e.what(),
                           "CoreBPECreationFailed(" + std::string(e.what()) + ")",
                           std::make_shared<const HarmonyError>("CoreBPE", e.what(), e.what()));
    }
}

tiktoken::CoreBPE load_harmony_encoding(VocabEncoding e) {
    const std::string_view pattern = e == VocabEncoding::Cl100kBase ? tiktoken::kCl100kPattern : tiktoken::kO200kPattern;
    const std::string file(vocab_file_name(e));
    if (auto base = env_text("TIKTOKEN_ENCODINGS_BASE")) {
        const std::filesystem::path path = base->empty() ? std::filesystem::path(file) : std::filesystem::path(*base) / file;
        return build_core_bpe(path, vocab_digest(e), special_tokens(e), pattern);
    }
    const std::filesystem::path path = fetch_vocab_file(std::string(kDefaultVocabBase) + file, vocab_digest(e));
    return build_core_bpe(path, std::nullopt, special_tokens(e), pattern);
}

}  // namespace velto_openai_harmony::tiktoken_ext
