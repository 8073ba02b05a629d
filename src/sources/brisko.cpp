// Filled in next; see brisko.hpp.
