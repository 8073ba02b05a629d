// A SQLite writer whose syncs take long, as on a slow, busy or network disk: a file system
// layer ("VFS") over SQLite's own that waits before each sync it passes on. In WAL mode a commit
// is written to the log, synced, and only then marked in the log's index, so such a writer's
// commit becomes visible well after its log was written.
#pragma once

#include <chrono>

namespace tolvane::test {

// The name of the layer to open a store through (sqlite3_open_v2's last argument), registered
// on first use. Each sync of a file opened through it waits `delay` first; the delay is shared
// by every such file and may change between calls.
const char* slow_sync_vfs(std::chrono::milliseconds delay);

}  // namespace tolvane::test
