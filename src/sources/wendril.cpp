// Filled in next; see wendril.hpp.
