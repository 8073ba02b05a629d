// The pass helpers shared by the sources.
#include "sources/source.hpp"

#include <sqlite3.h>

namespace tolvane::sources {

std::uint64_t Seen::hash(const db::Item&) {
    return 0;
}
std::vector<db::Item> Seen::changed(std::span<const db::Item> items) const {
    return {items.begin(), items.end()};
}
void Seen::record(std::span<const db::Item>) {}
std::size_t store_changed(db::Db&, Seen&, std::span<const db::Item>) {
    return 0;
}
std::size_t store_changed_with(db::Db&, Seen&, std::span<const db::Item>,
                               const std::function<void(std::span<const db::Item>)>&) {
    return 0;
}
bool is_busy(const std::exception&) {
    return false;
}
bool is_busy(const std::exception_ptr&) {
    return false;
}
std::size_t settle_error(std::string_view, const std::exception&) {
    return 0;
}
Connection& Connection::operator=(Connection&& o) noexcept {
    std::swap(db_, o.db_);
    return *this;
}
Connection::~Connection() {
    if (db_) sqlite3_close(db_);
}
Connection open_ro(const fs::path&) {
    return Connection(nullptr);
}
std::vector<boost::json::object> query_maps(const Connection&, std::string_view) {
    return {};
}
std::vector<boost::json::object> query_maps(const Connection&, std::string_view, std::int64_t) {
    return {};
}
std::optional<double> parse_ts(std::string_view) {
    return std::nullopt;
}

}  // namespace tolvane::sources
