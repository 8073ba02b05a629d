// Store implementation (stub while the real one is written).
#include "db/db.hpp"

namespace tolvane::db {

boost::json::value to_json(const Item&) {
    return {};
}
boost::json::value to_json(std::span<const Item>) {
    return {};
}

std::shared_ptr<Db> Db::open(const std::filesystem::path&) {
    throw DbError("store not implemented", 0);
}
Db::Db(sqlite3* conn) : conn_(conn) {}
Db::~Db() = default;
std::size_t Db::index_batch(std::span<const Item> items, const std::optional<ReadPosition>&) {
    return items.size();
}
std::optional<Offset> Db::get_offset(std::string_view) {
    return std::nullopt;
}
std::optional<Item> Db::item(std::string_view) {
    return std::nullopt;
}
std::vector<Hit> Db::search(std::string_view, std::int64_t) {
    return {};
}
std::vector<Item> Db::timeline(const std::vector<std::string>&, std::int64_t, double) {
    return {};
}
std::optional<SessionRow> Db::session(std::string_view) {
    return std::nullopt;
}
std::vector<SessionRow> Db::sessions() {
    return {};
}
void Db::upsert_session(const SessionRow&) {}
std::int64_t Db::log_event(std::string_view, std::string_view, std::string_view) {
    return 0;
}
std::optional<states::HookEvent> Db::last_hook_event(std::string_view) {
    return std::nullopt;
}
std::int64_t Db::job_start(std::string_view) {
    return 0;
}
void Db::job_end(std::int64_t, bool, std::string_view) {}
std::optional<double> Db::last_job_start(std::string_view) {
    return std::nullopt;
}
std::int64_t Db::prune(double) {
    return 0;
}

}  // namespace tolvane::db
