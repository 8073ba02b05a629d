// The long form of nested exceptions, one line.
#include "util/error.hpp"

namespace tolvane {

namespace {
// Recurses one level per nested exception: rethrow_if_nested throws nothing when none is nested,
// ending the chain. The ": " goes before every message but the first, so Error("load") around "no
// file" gives "load: no file".
void append_chain(const std::exception& e, std::string& out) {
    if (!out.empty()) out += ": ";
    out += e.what();
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        append_chain(inner, out);
    } catch (...) {
        out += ": unknown error";
    }
}
}  // namespace

std::string error_chain(const std::exception& e) {
    std::string out;
    append_chain(e, out);
    return out;
}

// Rethrows to recover the static type, then reuses the chain above.
std::string error_chain(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return error_chain(ex);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace tolvane
