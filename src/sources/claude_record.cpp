// A streaming reader of transcript records (Boost.JSON's basic_parser): it follows the path of
// each value (top-level key; "message"; its "content"; the content's blocks) and keeps only
// the values the transcript step reads, with the same results as reading the whole document
// into a JSON value (a repeated key: the last one wins).
#include "sources/claude_record.hpp"

#include "util/json.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvane::sources::claude {

namespace {

namespace bj = boost::json;
using boost::system::error_code;

// The key texts the reader follows; longer keys are never among them.
constexpr std::size_t max_followed_key = 16;

// Events from basic_parser are routed into a Record: a frame is kept for each of the first four
// nesting levels with its role and last key, slot() turns the current frame and key into the field
// the next value fills, and string pieces are appended through target_.
class RecordHandler {
  public:
    // All sizes are left unlimited here, so the only bound the parser applies is the max_depth set
    // in read_record.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // String content is used as is; array content joins the "text" of the {"type":"text"} blocks
    // with "\n", as text_of does; with no content, text stays as record_ holds it.
    Record finish() {
        Record r = std::move(record_);
        if (content_ == Content::string) {
            r.text = std::move(content_text_);
        } else if (content_ == Content::array) {
            bool first = true;
            for (auto& b : blocks_) {
                if (!b.type || *b.type != "text" || !b.text) continue;
                if (!first) r.text += '\n';
                r.text += *b.text;
                first = false;
            }
        }
        return r;
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }

    // The slot is taken before push, from the parent frame's pending key, and reset clears any
    // earlier value of that key, so the last one wins. An object under "cwd", for example, leaves
    // cwd absent.
    bool on_object_begin(error_code&) {
        Slot s = slot();
        reset(s);
        Role role = Role::other;
        if (depth_ == 0)
            role = Role::top;
        else if (s == Slot::message)
            role = Role::message;
        else if (s == Slot::element) {
            role = Role::block;
            // Each object element of the content array gets its own Block, which the block_type
            // and block_text slots then fill through blocks_.back().
            blocks_.emplace_back();
        }
        push(role, true);
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        pop();
        return true;
    }
    bool on_array_begin(error_code&) {
        Slot s = slot();
        reset(s);
        Role role = Role::other;
        // Only an array under message's "content" becomes block content; an array anywhere else is
        // an unfollowed frame.
        if (s == Slot::content) {
            content_ = Content::array;
            role = Role::content;
        }
        push(role, false);
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        pop();
        return true;
    }

    // Keys may arrive in pieces; on_key brings the last piece and ends the key.
    bool on_key_part(bj::string_view sv, std::size_t, error_code&) {
        add_key(sv);
        return true;
    }
    bool on_key(bj::string_view sv, std::size_t, error_code&) {
        add_key(sv);
        in_key_ = false;
        return true;
    }

    bool on_string_part(bj::string_view sv, std::size_t, error_code&) {
        add_string(sv);
        return true;
    }
    bool on_string(bj::string_view sv, std::size_t, error_code&) {
        add_string(sv);
        // Clearing target_ means the next string chooses its target afresh from its own slot.
        in_string_ = false;
        target_ = nullptr;
        return true;
    }

    bool on_number_part(bj::string_view, error_code&) { return true; }
    // A number or null under a followed key clears it just as a string would, and sets isMeta or
    // isSidechain to false.
    bool on_int64(std::int64_t, bj::string_view, error_code&) { return scalar(false); }
    bool on_uint64(std::uint64_t, bj::string_view, error_code&) { return scalar(false); }
    bool on_double(double, bj::string_view, error_code&) { return scalar(false); }
    // Only a JSON true sets isMeta or isSidechain; a string "true" leaves them false.
    bool on_bool(bool b, error_code&) { return scalar(b); }
    bool on_null(error_code&) { return scalar(false); }
    bool on_comment_part(bj::string_view, error_code&) { return true; }
    bool on_comment(bj::string_view, error_code&) { return true; }

  private:
    // What a container frame is, for the values inside it.
    enum class Role : std::uint8_t { top, message, content, block, other };
    // What the next value fills.
    enum class Slot : std::uint8_t {
        none,
        type,
        cwd,
        timestamp,
        is_meta,
        is_sidechain,
        custom_title,
        ai_title,
        title,
        summary,
        message,
        content,
        element,
        block_type,
        block_text,
    };
    enum class Content : std::uint8_t { none, string, array };
    struct Frame {
        Role role = Role::other;
        bool object = false;
        bool long_key = false;
        // The last key read in this object; slot() reads it when that key's value begins.
        std::string key;
    };
    struct Block {
        std::optional<std::string> type;
        std::optional<std::string> text;
    };

    // Only the first four levels (record, message, content, block) hold followed values.
    static constexpr std::size_t followed_depth = 4;

    // Frames deeper than followed_depth are only counted, so their values and keys are never
    // stored. For {"message":{"content":[{"type":"text"}]}} the levels are top, message, content,
    // block.
    void push(Role role, bool object) {
        ++depth_;
        if (depth_ <= followed_depth) {
            Frame& f = frames_[depth_ - 1];
            f.role = role;
            f.object = object;
            f.long_key = false;
            f.key.clear();
        }
    }
    void pop() { --depth_; }

    Slot slot() const {
        if (depth_ == 0 || depth_ > followed_depth) return Slot::none;
        const Frame& f = frames_[depth_ - 1];
        // Inside the content array, every element is an element slot whatever precedes it; arrays
        // elsewhere and long keys give no slot.
        if (f.role == Role::content) return Slot::element;
        if (!f.object || f.long_key) return Slot::none;
        const std::string& k = f.key;
        switch (f.role) {
            case Role::top:
                if (k == "type") return Slot::type;
                if (k == "cwd") return Slot::cwd;
                if (k == "timestamp") return Slot::timestamp;
                if (k == "isMeta") return Slot::is_meta;
                if (k == "isSidechain") return Slot::is_sidechain;
                if (k == "customTitle") return Slot::custom_title;
                if (k == "aiTitle") return Slot::ai_title;
                if (k == "title") return Slot::title;
                if (k == "summary") return Slot::summary;
                if (k == "message") return Slot::message;
                return Slot::none;
            case Role::message:
                return k == "content" ? Slot::content : Slot::none;
            case Role::block:
                if (k == "type") return Slot::block_type;
                if (k == "text") return Slot::block_text;
                return Slot::none;
            default:
                return Slot::none;
        }
    }

    std::optional<std::string>* text_slot(Slot s) {
        switch (s) {
            case Slot::type:
                return &record_.type;
            case Slot::cwd:
                return &record_.cwd;
            case Slot::timestamp:
                return &record_.timestamp;
            case Slot::custom_title:
                return &record_.custom_title;
            case Slot::ai_title:
                return &record_.ai_title;
            case Slot::title:
                return &record_.title;
            case Slot::summary:
                return &record_.summary;
            case Slot::block_type:
                // This is valid only inside a block frame, whose on_object_begin has already
                // appended the Block.
                return &blocks_.back().type;
            case Slot::block_text:
                return &blocks_.back().text;
            default:
                return nullptr;
        }
    }

    // A new value for slot `s` replaces whatever an earlier value of the same key gave.
    void reset(Slot s) {
        if (auto* t = text_slot(s)) t->reset();
        if (s == Slot::is_meta) record_.is_meta = false;
        if (s == Slot::is_sidechain) record_.is_sidechain = false;
        // A repeated "message" or "content" key drops the content gathered so far, so only the
        // last one is read.
        if (s == Slot::message || s == Slot::content) {
            content_ = Content::none;
            content_text_.clear();
            blocks_.clear();
        }
    }

    // Non-string scalars reach this path, and `true_value` is true only for a JSON true.
    bool scalar(bool true_value) {
        Slot s = slot();
        reset(s);
        if (s == Slot::is_meta) record_.is_meta = true_value;
        if (s == Slot::is_sidechain) record_.is_sidechain = true_value;
        return true;
    }

    void add_key(bj::string_view sv) {
        if (depth_ == 0 || depth_ > followed_depth) return;
        Frame& f = frames_[depth_ - 1];
        // The first piece of a key clears the frame's previous key, so the key of each value
        // starts afresh.
        if (!in_key_) {
            in_key_ = true;
            f.key.clear();
            f.long_key = false;
        }
        if (f.long_key) return;
        // Once a key exceeds 16 bytes it is marked long and its later pieces are ignored, so a
        // long key that only begins with a followed name never matches.
        if (f.key.size() + sv.size() > max_followed_key) {
            f.long_key = true;
            return;
        }
        f.key.append(sv.data(), sv.size());
    }

    void add_string(bj::string_view sv) {
        // The first piece of a string chooses its target; later pieces only append. A string in an
        // unfollowed slot is never copied.
        if (!in_string_) {
            in_string_ = true;
            Slot s = slot();
            reset(s);
            target_ = nullptr;
            if (auto* t = text_slot(s)) {
                t->emplace();
                target_ = &**t;
            } else if (s == Slot::content) {
                content_ = Content::string;
                target_ = &content_text_;
            }
        }
        if (target_) target_->append(sv.data(), sv.size());
    }

    Record record_;
    Content content_ = Content::none;
    std::string content_text_;
    std::vector<Block> blocks_;
    std::array<Frame, followed_depth> frames_;
    std::size_t depth_ = 0;
    bool in_key_ = false;
    bool in_string_ = false;
    std::string* target_ = nullptr;
};

}  // namespace

// With `more` false the line is the whole input. The parser stops after one document and reports
// the bytes it used, and done() is false for an incomplete document.
std::optional<Record> read_record(std::string_view line) {
    bj::parse_options opt;
    // The nesting depth is capped by json::default_max_depth, so deeply nested lines fail instead
    // of recursing without bound.
    opt.max_depth = json::default_max_depth;
    bj::basic_parser<RecordHandler> parser(opt);
    error_code ec;
    std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
    if (ec || !parser.done()) return std::nullopt;
    // Only white space may follow the document.
    for (char c : line.substr(used))
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return std::nullopt;
    // A second document, or any non-white-space text after the first, has already returned absent
    // above.
    return parser.handler().finish();
}

}  // namespace tolvane::sources::claude
