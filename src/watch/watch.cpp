// The watcher's tasks.
#include "watch/watch.hpp"

namespace tolvane::watch {

runtime::Task spawn(const runtime::Executor&, std::vector<std::unique_ptr<sources::Source>>,
                    std::shared_ptr<db::Db>, EventSender, Periods) {
    return {};
}
bool ignored(const fs::path&) {
    return false;
}
std::vector<fs::path> arm(platform::FsWatcher&, std::span<const fs::path> paths, bool) {
    return {paths.begin(), paths.end()};
}
runtime::awaitable<std::vector<fs::path>> debounce(Batches::Receiver&, std::vector<fs::path> first,
                                                   std::chrono::milliseconds,
                                                   std::chrono::milliseconds) {
    co_return first;
}

}  // namespace tolvane::watch
