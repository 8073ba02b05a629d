// Placeholder command line.
#include "main/cli.hpp"

namespace tolvane::cli {
int main(int, char**) { return 2; }
std::optional<boost::json::object> probe(std::uint16_t) { return std::nullopt; }
bool stop() { return true; }
}  // namespace tolvane::cli
