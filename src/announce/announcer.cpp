// Filled in next; see announcer.hpp.
