#pragma once
// Wiping ordinary memory that held a secret: a plain string's whole buffer, every string of a JSON value (a
// page call's decoded arguments, a reply that carried a one-time token). Memory that is secret from the start
// lives in crypto::SecretBuffer instead; these are for the copies that library interfaces force on us.
#include <cstddef>
#include <string>

#include "base/json.hpp"

namespace dovevid {

// Zeroes the bytes in a way the compiler cannot drop as a dead store.
void wipe_memory(void* bytes, std::size_t size);
// Zeroes the string's whole capacity (not only its length) and empties it.
void wipe_string(std::string& text);
// Zeroes every string value inside the value (member names are the program's own words), then leaves it null.
void wipe_json_strings(Json& value);

}  // namespace dovevid
