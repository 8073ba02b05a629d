// Filled in next; see whatsapp.hpp.
