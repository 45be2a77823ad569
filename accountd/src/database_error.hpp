#pragma once
// Failures of the SQLite layer and of the connection pool, before they become a
// UserError. Kept free of sqlite3.h so that most files need not see it.

#include <string>

namespace accountd {

struct DatabaseError {
    int code = 0;         // SQLite's extended result code
    std::string message;  // SQLite's own text, shown unchanged to callers
};

// A check-out that found no usable connection in time.
struct PoolError {
    std::string last_connection_error;  // empty when no attempt to connect failed
};

}  // namespace accountd
