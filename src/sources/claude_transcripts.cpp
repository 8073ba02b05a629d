// The transcript step of the Claude Code source: lists the transcripts
// (~/.claude/projects/<folder>/<session>.jsonl) modified in the last three days, reads each one
// on from its stored read position, turns user prompts and assistant answers into items and
// keeps each session's Meta (title, first prompt, working folder, cost, prompt count).
//
// DESIGN: transcripts reach gigabytes, with single lines of several megabytes, so a transcript
// is never held in memory whole. It is read in chunks; the buffer holds one chunk plus the
// line being assembled, and only complete lines (ending in "\n") are taken. Items are written
// in batches, each in one transaction together with the read position just after its last
// line, and the Meta cache takes the summary as of that same position, so that a crash or a
// failed write between two batches neither loses nor repeats an item: the next pass goes on
// from the last committed line. Item ids carry the line's byte offset, so the items and the
// final position are the same whatever the chunk and batch sizes.
#include "sources/claude.hpp"

#include "log/log.hpp"
#include "sources/claude_record.hpp"
#include "util/clock.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

namespace tolvane::sources::claude {

namespace {

constexpr std::string_view log_module = "tolvane_core::sources::claude";
constexpr double three_days = 259200.0;
// Buffer capacity kept between lines: enough for the usual long lines.
constexpr std::size_t keep_bytes = std::size_t{8} << 20;

std::string path_text(const fs::path& p) {
    return text::to_valid_utf8(p.native());
}

double mtime_of(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

bool contains(std::string_view hay, std::string_view needle) {
    if (hay.size() < needle.size()) return false;
    return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// The text without its leading Unicode white space.
std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t next = i;
        if (!text::is_space(text::decode(s, next))) break;
        i = next;
    }
    return s.substr(i);
}

std::string system_error_text(int err) {
    return std::system_category().message(err);
}

// A file descriptor closed at scope end.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A byte buffer that grows without zero-filling and drops consumed bytes from its front.
class Buffer {
  public:
    char* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    // Room for `n` more bytes after size(); returns where they go. Doubles its capacity,
    // but not beyond `limit` unless the bytes need more.
    char* tail(std::size_t n, std::size_t limit) {
        if (size_ + n > cap_) reallocate(std::max(std::min(cap_ * 2, limit), size_ + n));
        return data_.get() + size_;
    }
    void grow(std::size_t n) { size_ += n; }
    void consume(std::size_t n) {
        if (n == 0) return;
        if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= std::min(n, size_);
    }
    void clear() { size_ = 0; }
    // Gives back memory above `keep` bytes of capacity.
    void trim(std::size_t keep) {
        if (cap_ > keep && size_ <= keep) reallocate(keep);
    }

  private:
    void reallocate(std::size_t cap) {
        auto fresh = std::make_unique_for_overwrite<char[]>(cap);
        if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
        data_ = std::move(fresh);
        cap_ = cap;
    }
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

// Reads one transcript from `start`, handing each complete line with its file offset to the
// line handler and calling the flush handler whenever a batch is full. The buffer never holds
// more than one chunk plus the line being assembled; a line longer than `max_line` is skipped.
class LineReader {
  public:
    LineReader(int fd, std::string_view path, std::uint64_t start, const ReadLimits& limits)
        : fd_(fd), path_(path), pos_(start), buf_start_(start), line_end_(start), limits_(limits) {}

    // The offset just after the last complete line seen.
    std::uint64_t line_end() const { return line_end_; }

    // Calls on_line(line, offset) for each complete line, in order; after each line, calls
    // batch_full() and, when it holds, flush(line_end) (which returns false to stop).
    // Throws std::system_error when reading fails.
    template <class OnLine, class BatchFull, class Flush>
    bool run(OnLine&& on_line, BatchFull&& batch_full, Flush&& flush) {
        const std::size_t chunk = limits_.chunk_bytes > 0 ? limits_.chunk_bytes : 1;
        std::size_t scan_from = 0;  // bytes of buf_ known to hold no "\n"
        for (;;) {
            char* into = buf_.tail(chunk, limits_.max_line_bytes + chunk);
            ssize_t n;
            do {
                n = ::pread(fd_, into, chunk, static_cast<off_t>(pos_));
            } while (n < 0 && errno == EINTR);
            if (n < 0) throw std::system_error(errno, std::system_category(), "read");
            if (n == 0) return true;  // end of file: the rest is a partial line
            buf_.grow(static_cast<std::size_t>(n));
            pos_ += static_cast<std::uint64_t>(n);

            std::size_t begin = 0;
            if (skipping_) {
                // Drop the rest of an over-long line up to its "\n".
                const void* nl = std::memchr(buf_.data(), '\n', buf_.size());
                if (!nl) {
                    buf_start_ += buf_.size();
                    buf_.clear();
                    scan_from = 0;
                    continue;
                }
                begin = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1;
                skipping_ = false;
                line_end_ = buf_start_ + begin;
                log::warn(
                    log_module,
                    fmt::format("transcript {}: line of {} bytes at offset {} skipped "
                                "(longer than {} bytes)",
                                path_, line_end_ - skip_from_, skip_from_, limits_.max_line_bytes));
                scan_from = begin;
            }

            // Hand over every complete line of the buffer.
            std::size_t search = std::max(begin, scan_from);
            while (search < buf_.size()) {
                const void* nl = std::memchr(buf_.data() + search, '\n', buf_.size() - search);
                if (!nl) break;
                auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
                std::string_view line(buf_.data() + begin, end - begin);
                on_line(line, buf_start_ + begin);
                begin = end + 1;
                search = begin;
                line_end_ = buf_start_ + begin;
                if (batch_full() && !flush(line_end_)) return false;
            }

            // Keep only the unfinished line.
            buf_.consume(begin);
            buf_start_ += begin;
            scan_from = buf_.size();
            if (buf_.size() > limits_.max_line_bytes) {
                skipping_ = true;
                skip_from_ = buf_start_;
                buf_start_ += buf_.size();
                buf_.clear();
                scan_from = 0;
            }
            // Give back the memory of an exceptionally long line once it is done.
            buf_.trim(std::max(keep_bytes, 2 * chunk));
        }
    }

  private:
    int fd_;
    std::string_view path_;
    std::uint64_t pos_;        // next file offset to read
    std::uint64_t buf_start_;  // file offset of buf_[0]
    std::uint64_t line_end_;   // just after the last complete line
    std::uint64_t skip_from_ = 0;
    bool skipping_ = false;
    Buffer buf_;
    const ReadLimits& limits_;
};

// Applies one transcript line to the Meta and, for a qualifying prompt or answer, adds an item.
void handle_line(std::string_view line, std::uint64_t offset, const std::string& session_id,
                 Meta& meta, std::vector<db::Item>& items, std::size_t& item_bytes) {
    // Cost records: the session's cost, nothing else.
    if (line.size() >= 19 && contains(line, R"("type":"cost-state")")) {
        auto doc = json::parse(line);
        if (!doc) return;
        std::optional<double> cost;
        if (const auto* obj = doc->if_object()) cost = json::get_number(*obj, "totalCostUSD");
        // A number beyond the range of double has no value to show: the cost stays as it was.
        if (cost && !std::isfinite(*cost)) return;
        meta.cost = cost.value_or(0);
        return;
    }
    // Only lines that may be prompts, answers or titles are parsed.
    if (!contains(line, R"("type":"user")") && !contains(line, R"("type":"assistant")") &&
        !contains(line, "-title"))
        return;
    auto rec = read_record(line);
    if (!rec) return;
    const std::string type = rec->type.value_or("");

    // Title records.
    bool custom = type == "custom-title";
    if (custom || type == "summary" || type == "ai-title") {
        for (auto* t : {&rec->custom_title, &rec->ai_title, &rec->title, &rec->summary}) {
            if (!*t || (*t)->empty()) continue;
            if (custom) {
                meta.title = std::move(**t);
                meta.title_custom = true;
            } else if (!meta.title_custom) {
                meta.title = std::move(**t);
            }
            break;
        }
        return;
    }

    // Any other record: the working folder, the content and the time.
    std::optional<std::string>& line_cwd = rec->cwd;
    if (line_cwd && line_cwd->empty()) line_cwd.reset();
    if (meta.cwd.empty() && line_cwd) meta.cwd = *line_cwd;
    bool user = type == "user";
    if (!user && type != "assistant") return;
    if (rec->is_sidechain) return;
    if (user && rec->is_meta) return;

    const std::string& body = rec->text;
    std::string_view trimmed = text::trim(body);
    if (trimmed.empty()) return;
    if (user) {
        std::string_view lead = trim_start(body);
        if (lead.starts_with("<") || lead.starts_with("[Request interrupted") ||
            lead.starts_with("Caveat:"))
            return;
        ++meta.prompts;
        if (meta.first_prompt.empty()) meta.first_prompt = std::string(trimmed);
    }

    double at = 0;
    if (rec->timestamp)
        if (auto secs = rfc3339_seconds(*rec->timestamp)) at = *secs;
    const std::string& cwd = line_cwd ? *line_cwd : meta.cwd;
    items.push_back(
        parse_line(session_id, offset, cwd, at, user ? "claude_prompt" : "claude_answer", body));
    item_bytes += items.back().body.size() + items.back().title.size() + 128;
}

}  // namespace

struct ClaudeSource::Transcript {
    std::string session_id;
    fs::path path;
    double mtime = 0;
};

TranscriptPass ClaudeSource::index_transcripts(db::Db& db) {
    TranscriptPass pass;
    const double cutoff = util::unix_now() - three_days;

    // List the transcripts of the last three days.
    std::vector<Transcript> listed;
    const std::string internal_prefix = text::lower(mangle(path_text(internal_dir_)));
    const std::optional<std::string> admin_name =
        admin_dir_ ? std::optional(text::lower(mangle(path_text(*admin_dir_)))) : std::nullopt;
    std::error_code ec;
    fs::directory_iterator top(projects_dir_, ec), end;
    for (; !ec && top != end; top.increment(ec)) {
        const fs::path& folder = top->path();
        std::error_code ec2;
        if (!fs::is_directory(folder, ec2)) continue;
        std::string name = path_text(folder.filename());
        if (name.find("AppData-Local-Temp") != std::string::npos) continue;
        std::string lower = text::lower(name);
        if (lower.starts_with(internal_prefix)) continue;
        if (admin_name && lower == *admin_name) continue;

        fs::directory_iterator inner(folder, ec2);
        for (; !ec2 && inner != end; inner.increment(ec2)) {
            const fs::path& file = inner->path();
            if (file.extension() != ".jsonl") continue;
            struct stat st {};
            if (::lstat(file.c_str(), &st) != 0) continue;
            double mtime = mtime_of(st);
            if (st.st_mtim.tv_sec < 0 || mtime < cutoff) continue;
            listed.push_back({path_text(file.stem()), file, mtime});
        }
    }

    // Transcript times, then each transcript from its read position.
    for (const auto& t : listed)
        pass.times[t.session_id] = t.mtime;
    for (const auto& t : listed) {
        try {
            index_transcript(db, t, pass);
        } catch (const std::exception& e) {
            log::warn(log_module,
                      fmt::format("transcript {}: {}", path_text(t.path), error_chain(e)));
        }
    }
    return pass;
}

void ClaudeSource::index_transcript(db::Db& db, const Transcript& t, TranscriptPass& pass) {
    const std::string key = path_text(t.path);

    // Where to start, and with which summary.
    struct stat st {};
    if (::stat(t.path.c_str(), &st) != 0) {
        log::warn(log_module, fmt::format("transcript {}: {}", key, system_error_text(errno)));
        return;
    }
    const auto len = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t stored = 0;
    if (auto off = db.get_offset(key); off && off->offset > 0)
        stored = static_cast<std::uint64_t>(off->offset);
    if (len == stored) return;
    std::uint64_t start = 0;
    Meta meta;
    if (len < stored) {
        if (len == 0) return;  // emptied: keep the stored position, read nothing
    } else if (stored > 0) {
        start = stored;
        auto cached = meta_.find(t.session_id);
        meta = cached != meta_.end() ? cached->second : meta_from_db(db, t.session_id);
    }

    Fd fd{::open(t.path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) {
        log::warn(log_module, fmt::format("transcript {}: {}", key, system_error_text(errno)));
        return;
    }

    // Read, writing a batch whenever enough items are held and at the end.
    std::vector<db::Item> items;
    std::size_t item_bytes = 0;
    std::uint64_t committed = start;
    auto flush = [&](std::uint64_t offset) {
        try {
            pass.count += db.index_batch(
                items, db::ReadPosition{key, static_cast<std::int64_t>(offset), t.mtime});
        } catch (const std::exception& e) {
            log::warn(log_module, fmt::format("index {}: {}", key, error_chain(e)));
            return false;
        }
        meta_[t.session_id] = meta;
        committed = offset;
        items.clear();
        item_bytes = 0;
        return true;
    };
    auto batch_full = [&] {
        return items.size() >= limits_.batch_items || item_bytes >= limits_.batch_bytes;
    };
    auto on_line = [&](std::string_view line, std::uint64_t offset) {
        handle_line(line, offset, t.session_id, meta, items, item_bytes);
    };

    LineReader reader(fd.fd, key, start, limits_);
    try {
        if (!reader.run(on_line, batch_full, flush)) return;
    } catch (const std::system_error& e) {
        log::warn(log_module, fmt::format("transcript {}: {}", key, error_chain(e)));
        return;  // batches already written stay; the rest is read again next pass
    }
    if (reader.line_end() > committed) flush(reader.line_end());
}

}  // namespace tolvane::sources::claude
