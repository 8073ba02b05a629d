// Stub: filled in next.
#include "main/http_client.hpp"
