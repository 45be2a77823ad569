#pragma once

#include <boost/uuid/uuid.hpp>
#include <string>

namespace zorvan::event_bus_client {

// A random version-4 UUID from the operating system's random source.
boost::uuids::uuid new_uuid();
// The same in its 36-character lower-case hyphenated form.
std::string new_uuid_text();

}  // namespace zorvan::event_bus_client
