// File-change notification on inotify.
#include "platform/fs_watch.hpp"

namespace tolvane::platform {

struct FsWatcher::Impl {};
FsWatcher::FsWatcher(Handler) : impl_(std::make_unique<Impl>()) {}
FsWatcher::~FsWatcher() = default;
bool FsWatcher::add(const std::filesystem::path&, bool) {
    return false;
}

}  // namespace tolvane::platform
