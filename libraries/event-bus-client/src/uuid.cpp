/*
 * Adapts the common UUID helper to this client, copying its bytes into Boost's type or passing its
 * text through.
 */
#include "uuid.hpp"

#include <algorithm>

#include "zorvan/common/random.hpp"

namespace zorvan::event_bus_client {

boost::uuids::uuid new_uuid() {
    const zorvan::UuidBytes bytes = zorvan::uuid_v4();
    boost::uuids::uuid uuid{};
    std::copy(bytes.begin(), bytes.end(), uuid.begin());
    return uuid;
}

std::string new_uuid_text() {
    return zorvan::uuid_v4_text();
}

}  // namespace zorvan::event_bus_client
