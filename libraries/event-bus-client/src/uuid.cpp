#include "uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace zorvan::event_bus_client {

boost::uuids::uuid new_uuid() {
    // The generator is not thread-safe; one per thread reads the system source.
    thread_local boost::uuids::random_generator generator;
    return generator();
}

std::string new_uuid_text() {
    return boost::uuids::to_string(new_uuid());
}

}  // namespace zorvan::event_bus_client
