// The WhatsApp source: indexes the messages that the local WhatsApp bridge keeps in
// "store/messages.db" of the bridge folder, read after a row cursor kept in the store's
// offsets table, with chat and sender names from the contact tables of "store/whatsapp.db".
// Both bridge stores are opened read-only for one pass and never written. Driven by the watcher.
#pragma once

#include "config/config.hpp"
#include "db/db.hpp"
#include "events/core_event.hpp"
#include "sources/source.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane::sources::whatsapp {

namespace fs = std::filesystem;

// The server part of identifiers of accounts named by a phone number.
inline constexpr std::string_view PHONE_JID_SUFFIX = "@s.whatsapp.net";

// The read-position key of the message cursor in the store's offsets table.
inline constexpr std::string_view CURSOR_KEY = "whatsapp:messages.db";

// Identifier text -> display name, from the bridge's contact and linked-identifier tables.
using Names = std::unordered_map<std::string, std::string>;

// The display name of `jid`: a `hint` (a chat's name) that is neither a phone number (only
// digits once "+" removed, or empty) nor the identifier's user part wins; else the map's
// name; else "+" and the user part for a phone identifier; else the hint, else the user part.
std::string name_of(const Names& names, std::string_view jid, std::optional<std::string_view> hint);

class WhatsAppSource final : public PassSource {
  public:
    // bridge_dir = config::whatsapp_bridge(paths); keeps a copy of the paths for the message
    // language. Reads nothing, creates nothing.
    explicit WhatsAppSource(const config::Paths& paths);

    // --- Source ---
    std::string_view name() const override;  // "whatsapp"
    // bridge_dir/store (watched without recursion) and "messages.db" in it, so that a message
    // store that is a link is watched where it leads.
    std::vector<fs::path> watch_paths() const override;

    // Reads the messages after the stored cursor (from the start when the store's largest row
    // lies below it: a store made anew), page by page, and writes each page's items with the
    // cursor at its last row in one transaction; queues one "items_indexed" with the
    // total. 0 without a log line when "messages.db" does not exist. Throws (SQLite or store
    // error) when "messages.db" cannot be opened or queried or a write fails; the pages
    // already written stay with their cursor, and the next pass goes on from there.
    std::size_t pass(db::Db& db) override;

  private:
    fs::path bridge_dir_;
    std::optional<config::Paths> paths_;
};

}  // namespace tolvane::sources::whatsapp
