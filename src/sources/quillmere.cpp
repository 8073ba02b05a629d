// Filled in next; see quillmere.hpp.
