// Filled in next; see dorvik.hpp.
